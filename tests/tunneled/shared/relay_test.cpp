// The relay over loopback TCP: bytes both ways, one end closing or failing ends both, and nothing leaks.
#include "tunneled/shared/relay.hpp"

#include "loopback.hpp"

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <random>
#include <thread>

namespace ftptunnel {
namespace {

using namespace std::string_literals;
using namespace test;

// The four sockets of one relayed connection: user <-> local | relay | data <-> server.
struct Relayed {
    tcp::socket user;    // the local service's end of the local connection
    tcp::socket server;  // the tunnel server's end of the data connection
};

// Builds two loopback pairs and relays between local and data on a strand of io; only the far ends
// come back. finished is captured by reference and set once when the relay ends, with its Result
// or an escaped exception, so it must outlive the relay.
Relayed start_relay(asio::io_context& io, std::promise<Result<void>>& finished)
{
    auto [local, user] = socket_pair(io);
    auto [data, server] = socket_pair(io);
    asio::co_spawn(asio::make_strand(io), relay(std::move(local), std::move(data)),
                   [&finished](std::exception_ptr failure, Result<void> result) {
                       if (failure)
                           finished.set_exception(failure);
                       else
                           finished.set_value(std::move(result));
                   });
    return {std::move(user), std::move(server)};
}

std::string random_bytes(std::size_t size, unsigned seed)
{
    // A seeded generator makes the data repeatable, so a failing comparison recurs with the same
    // bytes; each char keeps the low byte of a draw.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(generator());
    return bytes;
}

// Writes `out` while reading `in_size` bytes; returns what was read.
asio::awaitable<std::string> exchange(tcp::socket& socket, const std::string& out, std::size_t in_size)
{
    using namespace asio::experimental::awaitable_operators;
    std::string in(in_size, '\0');
    // Writing and reading together matters with megabytes each way. A side that wrote everything
    // before reading could stall once the socket buffers filled, because the relay would have
    // nowhere to put the bytes coming back.
    co_await (asio::async_write(socket, asio::buffer(out), asio::use_awaitable) &&
              asio::async_read(socket, asio::buffer(in), asio::use_awaitable));
    co_return in;
}

// Waits for the peer's end: true when the socket reports end of stream or a reset within `limit`.
bool ends_within(tcp::socket& socket, std::chrono::milliseconds limit)
{
    // A blocking socket lets the receive timeout, not the io_context, bound the wait.
    socket.non_blocking(false);
    timeval timeout{0, static_cast<suseconds_t>(limit.count() * 1000)};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    for (;;) {
        // Bytes still in flight are read and dropped one at a time. Only end of stream or a reset
        // counts as ended; any other error, such as the receive timeout, counts as not ended.
        ssize_t n = ::recv(socket.native_handle(), &byte, 1, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;  // timed out
    }
}

class RelayTest : public ::testing::Test {
protected:
    // Writing to a peer that is gone raises SIGPIPE, which would end the process; ignoring it
    // turns such writes into error codes.
    void SetUp() override { ignore_sigpipe(); }
};

TEST_F(RelayTest, CopiesMebibytesBothWaysByteForByteOnAThreadPool)
{
    // 4 << 20 is 4,194,304 bytes. The download is 12345 bytes longer, so mixing up the directions
    // shows as a size mismatch.
    constexpr std::size_t SIZE = 4 << 20;
    const std::string upload = random_bytes(SIZE, 1);
    const std::string download = random_bytes(SIZE + 12345, 2);

    asio::io_context io;
    std::promise<Result<void>> finished;
    auto [user, server] = start_relay(io, finished);
    std::promise<std::string> at_server;
    std::promise<std::string> at_user;
    asio::co_spawn(asio::make_strand(io), exchange(server, download, upload.size()),
                   [&](std::exception_ptr, std::string got) { at_server.set_value(std::move(got)); });
    asio::co_spawn(asio::make_strand(io), exchange(user, upload, download.size()),
                   [&](std::exception_ptr, std::string got) { at_user.set_value(std::move(got)); });
    // Two threads run the same io_context, so the relay and both exchanges, each on its own
    // strand, can run in parallel.
    std::thread worker([&] { io.run(); });
    std::thread other([&] { io.run(); });

    auto user_got = at_user.get_future().get();
    auto server_got = at_server.get_future().get();
    EXPECT_TRUE(user_got == download) << "download differs";
    EXPECT_TRUE(server_got == upload) << "upload differs";
    // Both directions are idle now; the user leaving ends the relay.
    asio::post(user.get_executor(), [&] { user.close(); });
    // A normal close ends the relay with success. After that io has no work left, so both run
    // calls return and the joins finish.
    auto result = finished.get_future().get();
    EXPECT_TRUE(result);
    worker.join();
    other.join();
}

TEST_F(RelayTest, EitherSideClosingClosesTheOtherAtOnce)
{
    for (bool user_leaves : {true, false}) {
        SCOPED_TRACE(user_leaves ? "user closes" : "server closes");
        asio::io_context io;
        std::promise<Result<void>> finished;
        auto [user, server] = start_relay(io, finished);
        std::thread worker([&] { io.run(); });
        auto& leaving = user_leaves ? user : server;
        auto& staying = user_leaves ? server : user;
        // One message from the staying side proves the relay is running in that direction before
        // the close.
        asio::write(staying, asio::buffer("last words"s));
        std::string got(10, '?');
        asio::read(leaving, asio::buffer(got));
        EXPECT_EQ(got, "last words");
        auto start = std::chrono::steady_clock::now();
        leaving.close();
        EXPECT_TRUE(ends_within(staying, 2000ms));
        // The 2000 ms receive timeout only caps the wait; the end must actually arrive within 1 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        auto result = finished.get_future().get();
        EXPECT_TRUE(result);
        worker.join();
    }
}

TEST_F(RelayTest, PeerResetEndsTheRelayWithTheSocketError)
{
    asio::io_context io;
    std::promise<Result<void>> finished;
    auto [user, server] = start_relay(io, finished);
    std::thread worker([&] { io.run(); });
    // A reset rather than an orderly close makes the relay's read fail with the reset error, and
    // the relay must still close the server side.
    reset(user);
    EXPECT_TRUE(ends_within(server, 2000ms));
    auto result = finished.get_future().get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), asio::error::connection_reset);
    // The connection task shows the outermost description: the OS's own text.
    EXPECT_EQ(result.error().description(), std::error_code(ECONNRESET, std::system_category()).message());
    worker.join();
}

TEST_F(RelayTest, VanishedPeerEndsOnlyItsOwnRelay)
{
    asio::io_context io;
    std::promise<Result<void>> first_finished;
    std::promise<Result<void>> second_finished;
    auto first = start_relay(io, first_finished);
    auto second = start_relay(io, second_finished);
    std::thread worker([&] { io.run(); });

    // The first server vanishes while the user keeps sending: the relay's writes towards it fail.
    reset(first.server);
    // The loop sends 64 chunks of 64 KiB, 4 MiB in all, and stops at the first failed write, since
    // the relay may close the user's socket once its own write fails.
    const std::string chunk(64 << 10, 'z');
    for (int i = 0; i < 64; ++i) {
        std::error_code ignored;
        asio::write(first.user, asio::buffer(chunk), ignored);
        if (ignored)
            break;
    }
    auto result = first_finished.get_future().get();
    EXPECT_FALSE(result);
    // Only that some error code is set is checked, because which failure the relay meets first is
    // not fixed.
    EXPECT_TRUE(result.error().code());

    // The second relay is untouched.
    asio::write(second.user, asio::buffer("still here"s));
    std::string got(10, '?');
    asio::read(second.server, asio::buffer(got));
    EXPECT_EQ(got, "still here");
    // Closing the server end lets the second relay finish with success, leaving io without work so
    // the worker returns.
    second.server.close();
    EXPECT_TRUE(second_finished.get_future().get());
    worker.join();
}

TEST_F(RelayTest, NoDescriptorLeaks)
{
    // Counted before the io_context exists and compared after its scope ends, so descriptors the
    // io_context holds itself do not count.
    int before = open_descriptors();
    {
        asio::io_context io;
        for (int i = 0; i < 10; ++i) {
            std::promise<Result<void>> finished;
            auto [user, server] = start_relay(io, finished);
            std::thread worker([&] { io.run(); });
            asio::write(user, asio::buffer("ping"s));
            std::string got(4, '?');
            asio::read(server, asio::buffer(got));
            // Each round ends a different way: odd rounds reset the server end, even rounds close
            // the user end.
            if (i % 2)
                reset(server);
            else
                user.close();
            (void)finished.get_future().get();
            worker.join();
            // run returned once its work ran out; restart lets the next round's run process
            // handlers again.
            io.restart();
        }
    }
    EXPECT_EQ(open_descriptors(), before);
}

// A stream for one direction of copy_stream: it delivers `input` in one read and then ends, and accepts at most
// `write_limit` bytes per write.
struct FakeStream {
    using executor_type = asio::any_io_executor;
    executor_type executor;
    std::string input;
    // Zero makes every write complete with 0 bytes and no error.
    std::size_t write_limit = SIZE_MAX;
    // Everything accepted so far, in order.
    std::string written;

    executor_type get_executor() const { return executor; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token)
    {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                // Copies as much of input as the buffers hold and drops it, so input larger than
                // the buffers takes several reads. An empty input reports eof with 0 bytes.
                std::size_t n = asio::buffer_copy(b, asio::buffer(input));
                input.erase(0, n);
                std::error_code ec = n == 0 ? asio::error::eof : std::error_code();
                // The completion is posted rather than called inside the initiation, so the
                // handler never runs before async_read_some returns.
                asio::post(executor, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token)
    {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                // Accepts at most write_limit bytes of the buffers, so the caller sees a short
                // write.
                std::string bytes(std::min(write_limit, asio::buffer_size(b)), '\0');
                asio::buffer_copy(asio::buffer(bytes), b);
                written += bytes;
                asio::post(executor, [h = std::move(handler), n = bytes.size()]() mutable {
                    std::move(h)(std::error_code(), n);
                });
            },
            token, buffers);
    }
};

TEST_F(RelayTest, CopyEndsAtEndOfStreamAfterShortWrites)
{
    asio::io_context io;
    // The 1000-byte write limit makes every write short, so copy_stream must keep writing until
    // each read's bytes are all out. The extra 7 bytes leave a last partial chunk.
    FakeStream from{io.get_executor(), random_bytes(3 * detail::RELAY_BUFFER_SIZE + 7, 3), SIZE_MAX, {}};
    FakeStream to{io.get_executor(), {}, 1000, {}};
    const std::string expected = from.input;
    // run drives io until the copy finishes or the guard time passes.
    auto copied = run(io, detail::copy_stream(from, to));
    EXPECT_TRUE(copied);
    EXPECT_TRUE(to.written == expected);
}

TEST_F(RelayTest, WriterAcceptingNothingFailsTheCopy)
{
    asio::io_context io;
    FakeStream from{io.get_executor(), "bytes", SIZE_MAX, {}};
    // A writer that succeeds with zero bytes is treated by copy_stream as a failure with the
    // description checked below.
    FakeStream to{io.get_executor(), {}, 0, {}};
    auto copied = run(io, detail::copy_stream(from, to));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().description(), "write zero byte into writer");
}

}  // namespace
}  // namespace ftptunnel
