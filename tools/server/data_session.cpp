// Relaying a claimed public connection.
#include "data_session.hpp"

#include "tunneled/shared/relay.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace ftptunnel::server {

asio::awaitable<void> serve_data(std::shared_ptr<ServerState> state, FramedStream data, Uuid id, std::string peer)
{
    auto public_socket = state->pending.claim(id, PendingConnections::Clock::now());
    if (!public_socket) {
        state->log.line("refused a data connection from " + peer + ": unknown or expired connection id");
        co_return;
    }
    // Clients may send their first raw bytes right behind Accept; they came in with the frames.
    auto raw = std::move(data).into_raw();
    if (!raw.pending.empty()) {
        auto [ec, n] = co_await asio::async_write(*public_socket, asio::buffer(raw.pending),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
    }
    (void)co_await relay(std::move(*public_socket), std::move(raw.socket));
}

}  // namespace ftptunnel::server
