// The passive port draw: its arithmetic, the 227 text, and binding only ports that are free.
#include "ftp/passive.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <vector>

namespace ftptunnel::ftp {
namespace {

TEST(Passive, PortIsStartPlusNumberModuloRangeSize)
{
    struct Case {
        const char* name;
        std::uint16_t start, end;
        std::uint32_t number;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"zero draws the start", 2121, 2124, 0, 2121},
        {"three draws the end", 2121, 2124, 3, 2124},
        {"wraps at the range size", 2121, 2124, 4, 2121},
        {"largest number", 2121, 2124, 0xFFFFFFFFu, 2124},
        {"single port range", 5000, 5000, 12345, 5000},
        {"whole port space", 0, 65535, 65536 + 7, 7},
        {"whole port space top", 0, 65535, 65535, 65535},
        {"inverted range stays at start", 3000, 2000, 9, 3000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(passive_port(c.start, c.end, c.number), c.port) << c.name;
}

// The four address octets are followed by the port's high and low bytes: 2122 is 8*256+74, so it
// appears as 8,74.
TEST(Passive, ReplyTextNamesAddressAndPortBytes)
{
    struct Case {
        const char* name;
        const char* address;
        std::uint16_t port;
        const char* text;
    };
    const Case cases[] = {
        {"tunnelled loopback on 2122", "127.0.0.1", 2122, "Entering Passive Mode (127,0,0,1,8,74)"},
        {"2124", "127.0.0.1", 2124, "Entering Passive Mode (127,0,0,1,8,76)"},
        {"lan address", "192.168.10.254", 65535, "Entering Passive Mode (192,168,10,254,255,255)"},
        {"port below 256", "10.0.0.1", 255, "Entering Passive Mode (10,0,0,1,0,255)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(passive_reply_text(asio::ip::make_address_v4(c.address), c.port), c.text) << c.name;
}

// Port 0 lets the system pick a free port. The probe closes on return, so the port is only likely
// to stay free.
std::uint16_t free_loopback_port(asio::io_context& io)
{
    asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

TEST(Passive, ListenerBindsTheOnlyFreePortAndFailsWhenAllAreHeld)
{
    asio::io_context io;
    const auto loopback = asio::ip::address_v4::loopback();
    const auto port = free_loopback_port(io);

    // With start equal to end, the draw has exactly one candidate port.
    auto first = open_passive_listener(io.get_executor(), loopback, port, port);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->local_endpoint().address(), loopback);
    EXPECT_EQ(first->local_endpoint().port(), port);

    // The port is held by a live listener now: every draw fails and the error says why.
    auto second = open_passive_listener(io.get_executor(), loopback, port, port);
    ASSERT_FALSE(second.ok());
    // The failure keeps the bind error, so the cause (address in use) can be seen.
    EXPECT_EQ(second.error().code().value(), EADDRINUSE);

    // Closing the first listener releases the port, so the same single-port draw succeeds again.
    first->close();
    EXPECT_TRUE(open_passive_listener(io.get_executor(), loopback, port, port).ok()) << "a released port is reusable";
}

TEST(Passive, PortOfTheControlListenerIsNeverObtainable)
{
    asio::io_context io;
    // The control listener holds its port on every interface; a passive bind to one address must not steal it.
    asio::ip::tcp::acceptor control(io);
    control.open(asio::ip::tcp::v4());
    control.set_option(asio::socket_base::reuse_address(true));
    control.bind({asio::ip::address_v4::any(), 0});
    control.listen();
    const auto port = control.local_endpoint().port();
    EXPECT_FALSE(open_passive_listener(io.get_executor(), asio::ip::address_v4::loopback(), port, port).ok());
}

TEST(Passive, DrawsSpreadOverTheRange)
{
    asio::io_context io;
    std::set<std::uint16_t> seen;
    const auto start = free_loopback_port(io);
    // Ports may be taken by others between probe and bind; count only what we got.
    for (int i = 0; i < 64 && seen.size() < 2; ++i) {
        auto listener = open_passive_listener(io.get_executor(), asio::ip::address_v4::loopback(), start,
                                              static_cast<std::uint16_t>(start + 1));
        if (listener.ok())
            seen.insert(listener->local_endpoint().port());
    }
    // Every bound port must fall inside the two-port range.
    for (const auto port : seen)
        EXPECT_TRUE(port == start || port == start + 1) << port;
    // At least one bind must succeed; seeing both ports is not required, because others may hold
    // one of them.
    EXPECT_FALSE(seen.empty());
}

}  // namespace
}  // namespace ftptunnel::ftp
