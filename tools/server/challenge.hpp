// The server side of the shared-secret exchange: the answer a challenge expects, and its check.
#pragma once

#include "tunneled/shared/uuid.hpp"

#include <array>
#include <string>
#include <string_view>

namespace ftptunnel::server {

class ChallengeVerifier {
public:
    // The secret is digested at once and not kept.
    explicit ChallengeVerifier(std::string_view secret);

    // Lower-case hex of HMAC-SHA-256 keyed with SHA-256(secret) over the challenge's 16 bytes.
    std::string expected_answer(const Uuid& challenge) const;
    // Compares in constant time; only the exact 64-character lower-case form is accepted.
    bool accepts(const Uuid& challenge, std::string_view answer) const;

private:
    std::array<unsigned char, 32> key_;
};

}  // namespace ftptunnel::server
