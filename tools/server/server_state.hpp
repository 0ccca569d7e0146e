// What every connection task of the server shares: the settings, the pending public connections and counters.
#pragma once

#include "challenge.hpp"
#include "event_log.hpp"
#include "options.hpp"
#include "pending_connections.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

namespace ftptunnel::server {

// After a failed accept (out of descriptors, mostly) a listener rests this long instead of spinning.
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF{100};

// Tasks hold it through std::shared_ptr. Everything but `pending` and the counters is read-only after start-up.
struct ServerState {
    ServerState(asio::io_context::executor_type executor_, ServerOptions options_)
        : executor(executor_),
          options(std::move(options_)),
          public_address(asio::ip::make_address(options.public_address)),
          verifier(options.secret ? std::optional<ChallengeVerifier>(std::in_place, *options.secret) : std::nullopt),
          log(options.quiet),
          pending(options.max_pending)
    {
    }

    asio::io_context::executor_type executor;  // every connection gets its own strand of it
    const ServerOptions options;
    const asio::ip::address public_address;
    const std::optional<ChallengeVerifier> verifier;  // present when a secret is configured
    const EventLog log;
    PendingConnections pending;  // locks itself
    std::atomic<std::size_t> open_tunnels{0};
    std::atomic<std::size_t> open_handshakes{0};
    std::atomic<TunnelId> next_tunnel{1};
};

// Every socket we accept forwards what it is given at once: Nagle's wait for an ACK would hold back the second of
// two quick Connection frames (clients never write on the control connection, so ACKs come late) and stall FTP's
// small command/reply turns in relays.
template <class Socket>
void send_without_delay(Socket& socket)
{
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

// Holds one unit of a counter for as long as it lives; refuses when the counter is at its limit.
class CountedSlot {
public:
    CountedSlot(std::atomic<std::size_t>& counter, std::size_t limit) : counter_(counter)
    {
        held_ = counter_.fetch_add(1) < limit;
        if (!held_)
            counter_.fetch_sub(1);
    }
    ~CountedSlot() { release(); }
    CountedSlot(const CountedSlot&) = delete;
    CountedSlot& operator=(const CountedSlot&) = delete;

    bool held() const noexcept { return held_; }
    void release() noexcept
    {
        if (held_)
            counter_.fetch_sub(1);
        held_ = false;
    }

private:
    std::atomic<std::size_t>& counter_;
    bool held_;
};

}  // namespace ftptunnel::server
