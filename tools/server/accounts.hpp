// The ID accounts a tunnel client may present in its Hello, checked without timing leaks.
#pragma once

#include "tunneled/shared/error.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace ftptunnel::server {

class Accounts {
public:
    // Entries "username token", one per line (or separated by ';'); blank lines and lines starting with '#' are
    // skipped. `origin` names the source in error texts, which never quote a line: it may hold a token.
    static Result<Accounts> parse(std::string_view text, std::string_view origin);

    bool empty() const noexcept { return accounts_.empty(); }

    // Whether the pair matches one account. Takes the same time whichever account matches, or none.
    bool admits(std::string_view username, std::string_view token) const;

private:
    using Digest = std::array<unsigned char, 32>;
    struct Account {
        Digest username;
        Digest token;
    };
    // Digests rather than texts, so that comparing never depends on where the texts differ or on their lengths.
    std::vector<Account> accounts_;
};

}  // namespace ftptunnel::server
