// The shared-secret challenge exchange: HMAC-SHA-256 keyed by SHA-256(secret), prepared once per tunnel client.
#pragma once

#include "tunneled/shared/error.hpp"
#include "tunneled/shared/framed_stream.hpp"
#include "tunneled/shared/uuid.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace ftptunnel {

class SecretAuthenticator {
public:
    // Digests the secret and absorbs the key blocks; the secret text itself is not kept.
    static SecretAuthenticator from_secret(std::string_view secret);

    // The 64 lower-case hex digits of HMAC-SHA-256 over the challenge's 16 bytes. Safe to call concurrently.
    std::string respond(const Uuid& challenge) const;

    // Answers the server's opening Challenge on a fresh stream.
    asio::awaitable<Result<void>> authenticate_client(FramedStream& stream) const;

private:
    struct ContextFree {
        void operator()(EVP_MD_CTX* context) const noexcept;
    };
    using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

    SecretAuthenticator(Context inner, Context outer) noexcept;

    // SHA-256 after the key block XOR 0x36 and XOR 0x5C; never changed, only copied from.
    Context inner_;
    Context outer_;
};

}  // namespace ftptunnel
