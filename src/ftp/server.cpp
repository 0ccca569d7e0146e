// The accept loop: errors while accepting one connection never stop it.
#include "ftp/server.hpp"

#include "ftp/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <openssl/crypto.h>

#include <chrono>
#include <exception>

namespace ftptunnel::ftp {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// Out of descriptors or memory, accept fails at once again; a pause keeps that from spinning a worker.
constexpr auto ACCEPT_ERROR_PAUSE = std::chrono::milliseconds(100);

std::shared_ptr<const ServerContext> make_context(ServerConfig config)
{
    Account account(config.account_name, config.account_password);
    OPENSSL_cleanse(config.account_password.data(), config.account_password.size());
    config.account_password.clear();
    return std::make_shared<const ServerContext>(ServerContext{std::move(config), account});
}

}  // namespace

Server::Server(ServerConfig config, asio::any_io_executor executor)
    : context_(make_context(std::move(config))), executor_(std::move(executor))
{
}

asio::awaitable<Result<void>> Server::run()
{
    const auto& endpoint = context_->config.listen_endpoint;
    asio::ip::tcp::acceptor acceptor(executor_);
    std::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        co_return Error("io error", ec);
    bound_port_.store(acceptor.local_endpoint(ec).port());

    asio::steady_timer pause(executor_);
    for (;;) {
        const asio::any_io_executor strand = asio::make_strand(executor_);
        auto [accept_error, socket] = co_await acceptor.async_accept(strand, use_tuple);
        if (accept_error) {
            if (accept_error != asio::error::connection_aborted) {
                pause.expires_after(ACCEPT_ERROR_PAUSE);
                co_await pause.async_wait(use_tuple);
            }
            continue;
        }
        // A failing connection ends alone; the engine writes nothing to the console.
        asio::co_spawn(strand, serve_session(std::move(socket), context_), [](std::exception_ptr) {});
    }
}

}  // namespace ftptunnel::ftp
