// SHA-256 and HMAC-SHA-256 through OpenSSL's one-shot calls.
#include "digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace ftptunnel::server {

std::array<unsigned char, 32> sha256(std::string_view data)
{
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    // A failed call or a length other than 32 throws, so the function never returns a partly
    // filled digest.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32)
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

std::array<unsigned char, 32> hmac_sha256(std::span<const unsigned char> key, std::span<const unsigned char> data)
{
    std::array<unsigned char, 32> mac{};
    unsigned int length = 0;
    // HMAC takes the key length as an int, hence the cast.
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &length) ==
            nullptr ||
        length != 32)
        throw std::runtime_error("HMAC-SHA-256 failed");
    return mac;
}

}  // namespace ftptunnel::server
