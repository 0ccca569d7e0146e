// HMAC-SHA-256 with prepared inner and outer states, and the client side of the challenge exchange.
#include "tunneled/auth/secret/secret_authenticator.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <variant>

namespace ftptunnel {
namespace {

constexpr std::size_t DIGEST_SIZE = 32;
constexpr std::size_t BLOCK_SIZE = 64;

using Digest = std::array<unsigned char, DIGEST_SIZE>;

// OpenSSL fails here only when memory runs out: a fault, not an outcome for callers to handle.
void check(int ok)
{
    if (ok != 1)
        throw std::runtime_error("SHA-256 via OpenSSL failed");
}

EVP_MD_CTX* new_context()
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr)
        throw std::bad_alloc();
    return context;
}

}  // namespace

void SecretAuthenticator::ContextFree::operator()(EVP_MD_CTX* context) const noexcept
{
    EVP_MD_CTX_free(context);
}

SecretAuthenticator::SecretAuthenticator(Context inner, Context outer) noexcept
    : inner_(std::move(inner)), outer_(std::move(outer))
{
}

SecretAuthenticator SecretAuthenticator::from_secret(std::string_view secret)
{
    const EVP_MD* sha256 = EVP_sha256();
    std::array<unsigned char, BLOCK_SIZE> block{};  // the 32-byte key, then zeros
    unsigned int length = 0;
    check(EVP_Digest(secret.data(), secret.size(), block.data(), &length, sha256, nullptr));

    auto absorb = [&](unsigned char pad) {
        std::array<unsigned char, BLOCK_SIZE> padded;
        for (std::size_t i = 0; i < BLOCK_SIZE; ++i)
            padded[i] = block[i] ^ pad;
        Context context(new_context());
        check(EVP_DigestInit_ex(context.get(), sha256, nullptr));
        check(EVP_DigestUpdate(context.get(), padded.data(), padded.size()));
        OPENSSL_cleanse(padded.data(), padded.size());
        return context;
    };
    Context inner = absorb(0x36);
    Context outer = absorb(0x5C);
    OPENSSL_cleanse(block.data(), block.size());
    return SecretAuthenticator(std::move(inner), std::move(outer));
}

std::string SecretAuthenticator::respond(const Uuid& challenge) const
{
    // Work on copies: the prepared states are shared by every connection task of the tunnel client.
    auto finish = [](const EVP_MD_CTX* prepared, const unsigned char* data, std::size_t size) {
        Context context(new_context());
        check(EVP_MD_CTX_copy_ex(context.get(), prepared));
        check(EVP_DigestUpdate(context.get(), data, size));
        Digest digest;
        unsigned int length = 0;
        check(EVP_DigestFinal_ex(context.get(), digest.data(), &length));
        return digest;
    };
    Digest inner = finish(inner_.get(), challenge.bytes.data(), challenge.bytes.size());
    Digest mac = finish(outer_.get(), inner.data(), inner.size());

    static constexpr char HEX[] = "0123456789abcdef";
    std::string answer;
    answer.reserve(2 * mac.size());
    for (unsigned char byte : mac) {
        answer.push_back(HEX[byte >> 4]);
        answer.push_back(HEX[byte & 0x0F]);
    }
    return answer;
}

asio::awaitable<Result<void>> SecretAuthenticator::authenticate_client(FramedStream& stream) const
{
    auto received = co_await stream.receive_timed();
    if (!received)
        co_return std::move(received).error();
    const auto* challenge = received->has_value() ? std::get_if<downstream::Challenge>(&**received) : nullptr;
    if (challenge == nullptr)
        co_return Error("expected authentication challenge, but no secret was required");
    // A named message: g++ 12 destroys temporaries inside a co_await operand twice.
    const UpstreamMessage answer = upstream::Authenticate{respond(challenge->challenge)};
    co_return co_await stream.send(answer);
}

}  // namespace ftptunnel
