// The registry of announced public connections: claims, expiry, per-tunnel bounds, and closing what it drops.
#include "server/pending_connections.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace ftptunnel::server {
namespace {

using namespace std::chrono_literals;
using Clock = PendingConnections::Clock;

// Counts the entries of /proc/self/fd. The directory iterator's own descriptor is listed in every
// count alike, so the difference between two counts is exact.
std::size_t open_descriptors()
{
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

// Builds distinct ids from a small number: byte 0 is n and byte 15 is n*7 truncated to a byte, so
// id(1) gives 1 and 7. The other bytes are left as a default Uuid holds them.
Uuid id(std::uint8_t n)
{
    Uuid uuid;
    uuid.bytes[0] = n;
    uuid.bytes[15] = static_cast<std::uint8_t>(n * 7);
    return uuid;
}

class PendingConnectionsTest : public ::testing::Test {
protected:
    // The reactor opens its own descriptors with the first socket; have that happen before any count.
    PendingConnectionsTest() { open_socket().close(); }

    // Returns an opened but unconnected IPv4 socket holding one descriptor. Callers move it into
    // the registry, which then owns it.
    asio::ip::tcp::socket open_socket()
    {
        asio::ip::tcp::socket socket(io_);
        socket.open(asio::ip::tcp::v4());
        return socket;
    }

    asio::io_context io_;
    const Clock::time_point now_ = Clock::now();
};

// A claim at 9s, inside the 10s deadline, hands the socket out exactly once and removes it from
// both the total and the tunnel's count. Closing it brings the descriptor count back to where it
// started.
TEST_F(PendingConnectionsTest, ClaimTakesAnAnnouncedSocketOnce)
{
    const auto before = open_descriptors();
    PendingConnections pending(8);
    ASSERT_TRUE(pending.add(id(1), 1, open_socket(), now_ + 10s));
    EXPECT_FALSE(pending.claim(id(2), now_).has_value()) << "an id never issued";

    auto claimed = pending.claim(id(1), now_ + 9s);
    ASSERT_TRUE(claimed.has_value());
    EXPECT_TRUE(claimed->is_open());
    EXPECT_FALSE(pending.claim(id(1), now_).has_value()) << "a second claim of the same id";
    EXPECT_EQ(pending.size(), 0u);
    EXPECT_EQ(pending.waiting_for(1), 0u);
    claimed->close();
    EXPECT_EQ(open_descriptors(), before);
}

// Deadlines are 1s, 2s and 5s. The claim at exactly 1s fails, so an entry is already expired at
// its deadline. That claim also closes entry 1, leaving expire at 3s only entry 2 to remove, hence
// 1. Entry 3 of tunnel 2 then stays, one descriptor above the start.
TEST_F(PendingConnectionsTest, ExpiredEntriesAreClosedByClaimAndSweep)
{
    const auto before = open_descriptors();
    PendingConnections pending(8);
    ASSERT_TRUE(pending.add(id(1), 1, open_socket(), now_ + 1s));
    ASSERT_TRUE(pending.add(id(2), 1, open_socket(), now_ + 2s));
    ASSERT_TRUE(pending.add(id(3), 2, open_socket(), now_ + 5s));

    EXPECT_FALSE(pending.claim(id(1), now_ + 1s).has_value()) << "claimed at its deadline";
    EXPECT_EQ(pending.expire(now_ + 3s), 1u);
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.waiting_for(1), 0u);
    EXPECT_EQ(pending.waiting_for(2), 1u);
    EXPECT_EQ(open_descriptors(), before + 1);
    EXPECT_TRUE(pending.claim(id(3), now_ + 4s).has_value());
    EXPECT_EQ(open_descriptors(), before);
}

// The bound of 2 counts per tunnel: a third socket for tunnel 1 is refused while tunnel 2 still
// gets one. A duplicate id is refused even under another tunnel. Every refused socket is closed by
// add, so only the three accepted ones show in the count.
TEST_F(PendingConnectionsTest, BoundsEachTunnelOnItsOwn)
{
    const auto before = open_descriptors();
    PendingConnections pending(2);
    EXPECT_TRUE(pending.add(id(1), 1, open_socket(), now_ + 10s));
    EXPECT_TRUE(pending.add(id(2), 1, open_socket(), now_ + 10s));
    EXPECT_FALSE(pending.add(id(3), 1, open_socket(), now_ + 10s)) << "third for tunnel 1";
    EXPECT_TRUE(pending.add(id(4), 2, open_socket(), now_ + 10s)) << "another tunnel is not affected";
    EXPECT_FALSE(pending.add(id(4), 3, open_socket(), now_ + 10s)) << "an id already waiting";
    EXPECT_EQ(pending.size(), 3u);
    EXPECT_EQ(open_descriptors(), before + 3) << "refused sockets are closed";

    // The claimed socket is a temporary here and is closed at the end of this statement; what
    // matters is the place it frees in tunnel 1.
    ASSERT_TRUE(pending.claim(id(1), now_).has_value());
    EXPECT_TRUE(pending.add(id(5), 1, open_socket(), now_ + 10s)) << "a claim frees a place";
}

// drop_tunnel returns how many entries it closed and leaves other tunnels' entries alone. Whatever
// is left at the end of the block is closed by the registry's destructor.
TEST_F(PendingConnectionsTest, DroppingATunnelClosesOnlyItsSockets)
{
    const auto before = open_descriptors();
    {
        PendingConnections pending(8);
        ASSERT_TRUE(pending.add(id(1), 1, open_socket(), now_ + 10s));
        ASSERT_TRUE(pending.add(id(2), 1, open_socket(), now_ + 10s));
        ASSERT_TRUE(pending.add(id(3), 2, open_socket(), now_ + 10s));
        EXPECT_EQ(pending.drop_tunnel(1), 2u);
        EXPECT_EQ(open_descriptors(), before + 1);
        EXPECT_FALSE(pending.claim(id(1), now_).has_value());
        EXPECT_EQ(pending.waiting_for(2), 1u);
    }
    EXPECT_EQ(open_descriptors(), before) << "the registry closes what it still holds when destroyed";
}

}  // namespace
}  // namespace ftptunnel::server
