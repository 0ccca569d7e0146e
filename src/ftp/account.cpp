// Account checks over SHA-256 digests with CRYPTO_memcmp.
#include "ftp/account.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace ftptunnel::ftp {

// Only the SHA-256 digests of the name and password are kept; the object never stores their plain
// text.
Account::Account(std::string_view name, std::string_view password)
    : name_(digest(name)), password_(digest(password))
{
}

Account::Digest Account::digest(std::string_view text) noexcept
{
    Digest out{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

bool Account::matches(std::string_view name, std::string_view password) const noexcept
{
    const auto given_name = digest(name);
    const auto given_password = digest(password);
    // Both comparisons always run, and their results are joined with a bitwise OR rather than ||,
    // so a wrong name never skips the password comparison and changes the time taken.
    const int name_differs = CRYPTO_memcmp(given_name.data(), name_.data(), name_.size());
    const int password_differs = CRYPTO_memcmp(given_password.data(), password_.data(), password_.size());
    return (name_differs | password_differs) == 0;
}

}  // namespace ftptunnel::ftp
