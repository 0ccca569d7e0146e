// Parsing and checking of ID accounts.
#include "accounts.hpp"

#include "digest.hpp"

#include <openssl/crypto.h>

#include <string>

namespace ftptunnel::server {
namespace {

// Only these four characters count as space; any other byte stays part of a field.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

}  // namespace

Result<Accounts> Accounts::parse(std::string_view text, std::string_view origin)
{
    Accounts accounts;
    std::size_t line_number = 0;
    while (!text.empty()) {
        // An entry ends at a newline or a ';', so "alice t1;bob t2" holds two accounts, and no
        // token can contain ';'.
        const auto end = text.find_first_of("\n;");
        const auto line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Skipped blank and '#' entries are counted too, so the number in an error text is the
        // entry's position, counting ';' separators, not only lines.
        ++line_number;
        if (line.empty() || line.front() == '#')
            continue;
        const auto gap = line.find_first_of(" \t");
        const auto username = line.substr(0, gap);
        // Trimming what follows the first gap lets several spaces or tabs separate the fields.
        // Whitespace left inside the token means a third field, which the next check rejects.
        const auto token = gap == std::string_view::npos ? std::string_view{} : trim(line.substr(gap));
        if (token.empty() || token.find_first_of(" \t") != std::string_view::npos)
            return Error(std::string(origin) + ", entry " + std::to_string(line_number) +
                         ": expected 'username token'");
        accounts.accounts_.push_back({sha256(username), sha256(token)});
    }
    return accounts;
}

bool Accounts::admits(std::string_view username, std::string_view token) const
{
    const auto user_digest = sha256(username);
    const auto token_digest = sha256(token);
    // No early exit: every account is compared, so the time taken says nothing about which one matched.
    int matched = 0;
    for (const auto& account : accounts_) {
        const int user_equal = CRYPTO_memcmp(account.username.data(), user_digest.data(), user_digest.size()) == 0;
        const int token_equal = CRYPTO_memcmp(account.token.data(), token_digest.data(), token_digest.size()) == 0;
        // Bitwise & and |= are used instead of && and ||, so no comparison is skipped once a match
        // is found.
        matched |= user_equal & token_equal;
    }
    return matched != 0;
}

}  // namespace ftptunnel::server
