// Public connections announced to a tunnel client and waiting for its data connection to claim them.
#pragma once

#include "tunneled/shared/uuid.hpp"

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace ftptunnel::server {

using TunnelId = std::uint64_t;

// Shared by every connection task, hence the lock. Entries hold sockets that no task is using; whoever removes an
// entry owns its socket from then on, so a claim and an expiry can never both get one.
class PendingConnections {
public:
    using Clock = std::chrono::steady_clock;

    explicit PendingConnections(std::size_t limit_per_tunnel) : limit_per_tunnel_(limit_per_tunnel) {}
    ~PendingConnections() { clear(); }
    PendingConnections(const PendingConnections&) = delete;
    PendingConnections& operator=(const PendingConnections&) = delete;

    // Keeps the socket until `deadline`. Refused (the socket closed, false returned) when the tunnel already has
    // its limit waiting or the id is taken.
    bool add(const Uuid& id, TunnelId tunnel, asio::ip::tcp::socket socket, Clock::time_point deadline);

    // Takes the socket of an id that was announced and has not expired; nothing for any other id.
    std::optional<asio::ip::tcp::socket> claim(const Uuid& id, Clock::time_point now);

    // Closes the sockets whose deadline has passed; returns how many.
    std::size_t expire(Clock::time_point now);
    // Closes every socket waiting for the tunnel; returns how many.
    std::size_t drop_tunnel(TunnelId tunnel);
    void clear();

    std::size_t size() const;
    std::size_t waiting_for(TunnelId tunnel) const;

private:
    struct UuidHash {
        std::size_t operator()(const Uuid& id) const noexcept;
    };
    struct Entry {
        TunnelId tunnel;
        asio::ip::tcp::socket socket;
        Clock::time_point deadline;
    };
    void forget(std::unordered_map<Uuid, Entry, UuidHash>::iterator it);

    const std::size_t limit_per_tunnel_;
    mutable std::mutex mutex_;
    std::unordered_map<Uuid, Entry, UuidHash> entries_;     // guarded by mutex_
    std::unordered_map<TunnelId, std::size_t> per_tunnel_;  // guarded by mutex_
};

}  // namespace ftptunnel::server
