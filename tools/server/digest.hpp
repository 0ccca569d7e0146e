// SHA-256 and HMAC-SHA-256 through OpenSSL, for the account and challenge checks.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace ftptunnel::server {

std::array<unsigned char, 32> sha256(std::string_view data);
std::array<unsigned char, 32> hmac_sha256(std::span<const unsigned char> key, std::span<const unsigned char> data);

}  // namespace ftptunnel::server
