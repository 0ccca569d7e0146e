// Computing and checking answers to secret challenges.
#include "challenge.hpp"

#include "digest.hpp"

#include <openssl/crypto.h>

namespace ftptunnel::server {

ChallengeVerifier::ChallengeVerifier(std::string_view secret) : key_(sha256(secret)) {}

std::string ChallengeVerifier::expected_answer(const Uuid& challenge) const
{
    static constexpr char digits[] = "0123456789abcdef";
    const auto mac = hmac_sha256(key_, challenge.bytes);
    std::string hex;
    hex.reserve(mac.size() * 2);
    for (const auto byte : mac) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0f]);
    }
    return hex;
}

bool ChallengeVerifier::accepts(const Uuid& challenge, std::string_view answer) const
{
    const auto expected = expected_answer(challenge);
    // The length is public (always 64), so only the content needs the constant-time compare.
    return answer.size() == expected.size() && CRYPTO_memcmp(expected.data(), answer.data(), expected.size()) == 0;
}

}  // namespace ftptunnel::server
