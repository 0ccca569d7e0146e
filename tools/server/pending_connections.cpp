// The registry of announced public connections.
#include "pending_connections.hpp"

#include <cstring>

namespace ftptunnel::server {

std::size_t PendingConnections::UuidHash::operator()(const Uuid& id) const noexcept
{
    // Our ids are random, so any eight of their bytes hash well.
    std::size_t hash = 0;
    // memcpy copies the first sizeof hash bytes without the alignment and aliasing concerns of a
    // pointer cast.
    std::memcpy(&hash, id.bytes.data(), sizeof hash);
    return hash;
}

bool PendingConnections::add(const Uuid& id, TunnelId tunnel, asio::ip::tcp::socket socket,
                             Clock::time_point deadline)
{
    const std::lock_guard lock(mutex_);
    // operator[] creates a zero counter for a new tunnel. A refusal with the counter still at zero
    // erases it again, so per_tunnel_ keeps no zero entries, as forget() also ensures.
    auto& waiting = per_tunnel_[tunnel];
    if (waiting >= limit_per_tunnel_ || entries_.contains(id)) {
        if (waiting == 0)
            per_tunnel_.erase(tunnel);
        std::error_code ignored;
        // Closing on refusal means the caller's socket never outlives a failed add.
        socket.close(ignored);
        return false;
    }
    entries_.emplace(id, Entry{tunnel, std::move(socket), deadline});
    ++waiting;
    return true;
}

std::optional<asio::ip::tcp::socket> PendingConnections::claim(const Uuid& id, Clock::time_point now)
{
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end())
        return std::nullopt;
    // A deadline equal to now counts as passed, as in expire(). A claim therefore never returns a
    // connection past its deadline, even before the sweep has run.
    if (it->second.deadline <= now) {
        forget(it);
        return std::nullopt;
    }
    // The socket is moved out before forget() erases the entry, so only the moved-from socket is
    // destroyed and the caller's stays open.
    auto socket = std::move(it->second.socket);
    forget(it);
    return socket;
}

std::size_t PendingConnections::expire(Clock::time_point now)
{
    const std::lock_guard lock(mutex_);
    std::size_t expired = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        // next is taken before forget() because erasing invalidates only the erased iterator.
        const auto next = std::next(it);
        if (it->second.deadline <= now) {
            forget(it);
            ++expired;
        }
        it = next;
    }
    return expired;
}

std::size_t PendingConnections::drop_tunnel(TunnelId tunnel)
{
    const std::lock_guard lock(mutex_);
    std::size_t dropped = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        const auto next = std::next(it);
        if (it->second.tunnel == tunnel) {
            forget(it);
            ++dropped;
        }
        it = next;
    }
    return dropped;
}

void PendingConnections::clear()
{
    const std::lock_guard lock(mutex_);
    // Destroying the entries closes every socket still held; the destructor relies on this.
    entries_.clear();
    per_tunnel_.clear();
}

std::size_t PendingConnections::size() const
{
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t PendingConnections::waiting_for(TunnelId tunnel) const
{
    const std::lock_guard lock(mutex_);
    const auto it = per_tunnel_.find(tunnel);
    return it == per_tunnel_.end() ? 0 : it->second;
}

// Callers hold mutex_. Erasing the entry destroys a socket still in it, which closes it.
void PendingConnections::forget(std::unordered_map<Uuid, Entry, UuidHash>::iterator it)
{
    const auto counter = per_tunnel_.find(it->second.tunnel);
    // A counter decremented to zero is erased, so waiting_for() reports 0 and per_tunnel_ holds
    // only tunnels that have waiters.
    if (counter != per_tunnel_.end() && --counter->second == 0)
        per_tunnel_.erase(counter);
    entries_.erase(it);
}

}  // namespace ftptunnel::server
