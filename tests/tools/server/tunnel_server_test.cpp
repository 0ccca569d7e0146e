// ftptunnel-server against scripted tunnel clients on 127.0.0.1: tunnels, relays, authentication, refusals, and
// peers that send garbage or nothing. Every test ends with the server holding no descriptor it did not start with.
#include "server/tunnel_server.hpp"
#include "support/descriptor_exhaustion.hpp"

#include "tunneled/commands/local/tunnel_client.hpp"
#include "tunneled/shared/framed_stream.hpp"
#include "tunneled/shared/messages.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace ftptunnel::server {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::awaitable;
// A completion token that hands back the error code (and byte count) as a tuple instead of
// throwing, so a script can check a failure with EXPECT and carry on.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// No script step waits longer than this for the server.
constexpr auto STEP_LIMIT = 3s;

// ASSERT_* returns, which a coroutine cannot do; this co_returns instead.
#define CO_REQUIRE(condition)                                  \
    if (!(condition)) {                                        \
        ADD_FAILURE() << "requirement failed: " #condition;    \
        co_return;                                             \
    } else                                                     \
        (void)0

// Client and server share this process, so the count covers both sides. That is why start() takes
// its baseline only after both reactors have opened their own descriptors.
std::size_t open_descriptors()
{
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

const asio::ip::address LOOPBACK = asio::ip::make_address("127.0.0.1");

// A failed connect is recorded as a test failure, but the socket is still returned so the script
// can go on.
awaitable<tcp::socket> connect_to(std::uint16_t port)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect({LOOPBACK, port}, as_tuple);
    EXPECT_FALSE(ec) << "connect to port " << port << ": " << ec.message();
    co_return socket;
}

// What a raw read saw within STEP_LIMIT.
struct Received {
    std::string bytes;
    bool closed = false;     // the peer closed (or reset) the connection
    bool timed_out = false;  // neither enough bytes nor a close in time
};

// Reads until `wanted` bytes have come, the peer closes, or STEP_LIMIT passes.
awaitable<Received> read_bytes(tcp::socket& socket, std::size_t wanted)
{
    using namespace asio::experimental::awaitable_operators;
    Received received;
    // One deadline covers the whole read rather than each chunk, so a peer trickling bytes cannot
    // stretch the wait past STEP_LIMIT.
    asio::steady_timer deadline(co_await asio::this_coro::executor, STEP_LIMIT);
    char buffer[512];
    while (received.bytes.size() < wanted) {
        // `||` waits for whichever finishes first and cancels the other: index 0 means the read
        // completed, index 1 means the timer fired.
        auto outcome =
            co_await (socket.async_read_some(asio::buffer(buffer), as_tuple) || deadline.async_wait(as_tuple));
        if (outcome.index() == 1) {
            received.timed_out = true;
            break;
        }
        auto [ec, n] = std::get<0>(outcome);
        // The count is appended before the error is examined, so any bytes reported together with
        // an error are kept.
        received.bytes.append(buffer, n);
        if (ec) {
            received.closed = true;
            break;
        }
    }
    co_return received;
}

// Waits for the peer to close; any bytes before the close are returned as well.
awaitable<Received> read_until_closed(tcp::socket& socket) { return read_bytes(socket, SIZE_MAX); }

awaitable<void> write_bytes(tcp::socket& socket, std::string_view bytes)
{
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), as_tuple);
    // A failed write is recorded as a failure but does not end the script.
    EXPECT_FALSE(ec) << ec.message();
}

// The next message other than a heartbeat; nothing at end of stream, timeout or garbage.
awaitable<std::optional<DownstreamMessage>> next_message(FramedStream& stream, bool skip_heartbeats = true)
{
    // The loop skips at most 1000 heartbeats, so a server that sends nothing else still ends the
    // wait, with nullopt.
    for (int i = 0; i < 1000; ++i) {
        auto message = co_await stream.receive_timed();
        // An empty value at either level of the result ends the wait with nullopt, so callers see
        // one outcome for every case listed above.
        if (!message || !*message)
            co_return std::nullopt;
        if (!skip_heartbeats || !std::holds_alternative<downstream::Heartbeat>(**message))
            co_return std::move(*message);
    }
    co_return std::nullopt;
}

// Returns a pointer into the caller's optional, or nullptr when it is empty or holds another
// alternative.
template <class T>
const T* as(const std::optional<DownstreamMessage>& message)
{
    return message ? std::get_if<T>(&*message) : nullptr;
}
template <class T>
bool holds(const std::optional<DownstreamMessage>& message)
{
    return message && std::holds_alternative<T>(*message);
}
// A pointer into a temporary would dangle once the statement ends.
template <class T>
const T* as(std::optional<DownstreamMessage>&&) = delete;

// Builds the Hello a script sends: `port` is the public port asked for (nullopt asks for none in
// particular), and credentials default to none.
upstream::Hello hello_for(std::optional<std::uint16_t> port, std::optional<IdCredentials> credentials = {})
{
    return upstream::Hello{0, std::move(credentials), port};
}

class TunnelServerTest : public ::testing::Test {
protected:
    // Forces the server onto loopback with a control port picked by the system. public_address
    // becomes loopback unless the test set its own. The descriptor baseline is taken last, once
    // both reactors are up.
    void start(ServerOptions options)
    {
        options.bind_address = "127.0.0.1";
        options.control_port = 0;
        if (options.public_address == ServerOptions{}.public_address)
            options.public_address = "127.0.0.1";
        options.quiet = true;
        server_ = std::make_unique<TunnelServer>(server_io_, std::move(options));
        // start reports the bound port before any thread runs, so control_port_ is known at once
        // and a failure ends the test here.
        auto bound = server_->start();
        ASSERT_TRUE(bound.ok()) << bound.error().description();
        control_port_ = bound->port();
        // Two threads run the server's context, so its handlers may run concurrently while the
        // scripts drive it.
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { server_io_.run(); });
        // The client's reactor opens its descriptors with its first socket; have that happen before the count.
        tcp::socket(client_io_).open(tcp::v4());
        baseline_ = open_descriptors();
    }

    void start() { start(ServerOptions{}); }

    // Runs one client script on the test thread, bounded in time.
    void run(std::function<awaitable<void>()> script)
    {
        // use_future only queues the script; it starts running when client_io_ runs on this
        // thread.
        auto done = asio::co_spawn(client_io_, script(), asio::use_future);
        // run_for leaves the context stopped once it runs out of work, so without restart a second
        // run() in the same test would return at once.
        client_io_.restart();
        // At most 30 s; it returns earlier once the script and everything it started have
        // finished.
        client_io_.run_for(30s);
        ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the script did not finish";
        // get rethrows any exception that escaped the script.
        done.get();
    }

    // Opens a control connection and asks for a tunnel; yields the server's reply.
    awaitable<std::optional<DownstreamMessage>> open_tunnel(FramedStream& control, upstream::Hello hello)
    {
        // Heartbeats are not skipped here, so the first frame after the Hello is taken as the
        // reply, whether Hello or Error.
        EXPECT_TRUE((co_await control.send(std::move(hello))).ok());
        co_return co_await next_message(control, false);
    }

    // Yields 0 when the reply is not a Hello, and callers treat 0 as a tunnel that did not open.
    awaitable<std::uint16_t> open_tunnel_port(FramedStream& control, std::optional<std::uint16_t> port = {})
    {
        const auto reply = co_await open_tunnel(control, hello_for(port));
        const auto* granted = as<downstream::Hello>(reply);
        EXPECT_NE(granted, nullptr) << "no Hello for the tunnel";
        co_return granted ? granted->public_port : 0;
    }

    // Waits up to 300 × 10 ms = 3 s for the server to close its ends of the connections the
    // scripts closed. It then requires both the descriptor count and the pending registry to be
    // back where start() left them.
    void TearDown() override
    {
        if (server_) {
            // Connections the clients closed must be gone on the server's side too.
            for (int i = 0; i < 300 && (open_descriptors() > baseline_ || server_->state().pending.size() > 0); ++i)
                std::this_thread::sleep_for(10ms);
            EXPECT_EQ(open_descriptors(), baseline_) << "descriptors leaked";
            EXPECT_EQ(server_->state().pending.size(), 0u) << "registry entries leaked";
        }
        // The work guard keeps run() from returning while idle, so the threads end only through
        // stop.
        server_io_.stop();
        for (auto& thread : threads_)
            thread.join();
    }

    // The concurrency hint of 2 matches the two threads that start() launches.
    asio::io_context server_io_{2};
    // Without this guard, server_io_.run() could return whenever no handler is queued, ending a
    // server thread mid-test.
    asio::executor_work_guard<asio::io_context::executor_type> keep_running_{server_io_.get_executor()};
    std::vector<std::thread> threads_;
    std::unique_ptr<TunnelServer> server_;
    std::uint16_t control_port_ = 0;
    std::size_t baseline_ = 0;
    asio::io_context client_io_;
    // Listeners that stand in for other programs. As fixture members they are destroyed after
    // TearDown's count, and when opened before start() they are part of the baseline.
    std::vector<tcp::acceptor> outside_listeners_;
};

TEST_F(TunnelServerTest, RelaysAnAnnouncedConnectionBothWays)
{
    ServerOptions options;
    // 50 ms makes a heartbeat arrive well within STEP_LIMIT while the tunnel is idle.
    options.heartbeat = 50ms;
    start(std::move(options));
    run([this]() -> awaitable<void> {
        FramedStream control(co_await connect_to(control_port_));
        const auto port = co_await open_tunnel_port(control);
        if (port == 0)
            co_return;
        // Heartbeats are not skipped here, so the first frame must itself be a Heartbeat.
        const auto beat = co_await next_message(control, false);
        EXPECT_NE(as<downstream::Heartbeat>(beat), nullptr) << "heartbeats while idle";

        // Connecting to the public port makes the server announce a Connection, with an id, on the
        // control stream; the bytes written meanwhile wait on the server.
        auto user = co_await connect_to(port);
        co_await write_bytes(user, "from the user");
        const auto announced = co_await next_message(control);
        const auto* connection = as<downstream::Connection>(announced);
        if (!connection) {
            ADD_FAILURE() << "no Connection announced";
            co_return;
        }

        // The first raw bytes travel in the same segment as Accept, as a quick client may send them.
        auto data = co_await connect_to(control_port_);
        // The Accept frame ends with '\0', and everything after it is raw data for the user. The
        // server must not swallow those bytes while reading the frame.
        std::string opening = encode(UpstreamMessage{upstream::Accept{connection->connection_id}});
        opening.push_back('\0');
        opening += "early bytes";
        co_await write_bytes(data, opening);

        // 13 is the length of "from the user"; those bytes had waited since before the data
        // connection was joined to the user.
        EXPECT_EQ((co_await read_bytes(data, 13)).bytes, "from the user");
        EXPECT_EQ((co_await read_bytes(user, 11)).bytes, "early bytes");
        co_await write_bytes(data, "from the service");
        EXPECT_EQ((co_await read_bytes(user, 16)).bytes, "from the service");

        // Closing the user's side must make the server close the data side without sending
        // anything on it.
        user.close();
        const auto end = co_await read_until_closed(data);
        EXPECT_TRUE(end.closed) << "closing the user's side ends the data connection";
        EXPECT_TRUE(end.bytes.empty());
    });
}

TEST_F(TunnelServerTest, ServesManyConnectionsOfOneTunnelAtOnce)
{
    start();
    run([this]() -> awaitable<void> {
        FramedStream control(co_await connect_to(control_port_));
        const auto port = co_await open_tunnel_port(control);
        if (port == 0)
            co_return;
        constexpr int users_count = 8;
        std::vector<tcp::socket> users;
        for (int i = 0; i < users_count; ++i)
            users.push_back(co_await connect_to(port));
        // Announcements arrive in accept order, which need not be connect order: match them up by content.
        std::vector<tcp::socket> data;
        // Each announcement is answered on its own data connection, so the id, not the order,
        // decides which user a data connection is joined to.
        for (int i = 0; i < users_count; ++i) {
            const auto connection_message = co_await next_message(control);
            const auto* connection = as<downstream::Connection>(connection_message);
            if (!connection) {
                ADD_FAILURE() << "announcement " << i << " missing";
                co_return;
            }
            data.push_back(co_await connect_to(control_port_));
            std::string accept = encode(UpstreamMessage{upstream::Accept{connection->connection_id}});
            accept.push_back('\0');
            co_await write_bytes(data.back(), accept);
        }
        for (int i = 0; i < users_count; ++i)
            co_await write_bytes(users[i], "user " + std::to_string(i) + ".");
        // A set accepts any pairing of users with data connections, yet still needs every user's
        // bytes to arrive on some connection.
        std::set<std::string> seen;
        for (auto& socket : data)
            seen.insert((co_await read_bytes(socket, 7)).bytes);
        for (int i = 0; i < users_count; ++i)
            EXPECT_TRUE(seen.contains("user " + std::to_string(i) + ".")) << i;
    });
}

TEST_F(TunnelServerTest, PublishesRequestedAndMappedPorts)
{
    // A port that is free now, to map a request onto.
    tcp::acceptor probe(client_io_, {LOOPBACK, 0});
    // The probe is closed again before start(), so the port is free for the server to bind.
    const auto free_port = probe.local_endpoint().port();
    probe.close();

    ServerOptions options;
    // "1=P" maps a request for port 1 onto the free port; "2=0" lets the system pick the port for
    // a request of 2.
    ASSERT_TRUE(options.port_map.add_rule("1=" + std::to_string(free_port)).ok());
    ASSERT_TRUE(options.port_map.add_rule("2=0").ok());
    start(std::move(options));
    run([&]() -> awaitable<void> {
        FramedStream mapped(co_await connect_to(control_port_));
        EXPECT_EQ(co_await open_tunnel_port(mapped, 1), free_port);
        FramedStream any(co_await connect_to(control_port_));
        const auto any_port = co_await open_tunnel_port(any, 2);
        EXPECT_NE(any_port, 0);
        // Any non-zero port other than 2 shows the 0 target was replaced by a port the system
        // chose.
        EXPECT_NE(any_port, 2);
        // The granted port really is open on the public address.
        auto user = co_await connect_to(free_port);
        EXPECT_TRUE(holds<downstream::Connection>(co_await next_message(mapped)));
    });
}

// As on one machine with ftptunnel: its FTP server holds 0.0.0.0:P and a passive listener 127.0.0.1:Q. Publishing
// on 127.0.0.2 gets Q under its own number; P only under another one.
TEST_F(TunnelServerTest, PublishesBesideTheLocalServiceOnAnotherLoopbackAddress)
{
    auto& ftp_control = outside_listeners_.emplace_back(client_io_, tcp::endpoint{asio::ip::address_v4::any(), 0});
    const auto control_like = ftp_control.local_endpoint().port();
    auto& passive = outside_listeners_.emplace_back(client_io_, tcp::endpoint{LOOPBACK, 0});
    const auto passive_like = passive.local_endpoint().port();

    ServerOptions options;
    options.public_address = "127.0.0.2";
    // The control-like port is mapped to 0 so it moves; the passive-like port has no rule and
    // keeps its number.
    ASSERT_TRUE(options.port_map.add_rule(std::to_string(control_like) + "=0").ok());
    start(std::move(options));
    run([&]() -> awaitable<void> {
        FramedStream passive_tunnel(co_await connect_to(control_port_));
        EXPECT_EQ(co_await open_tunnel_port(passive_tunnel, passive_like), passive_like);
        FramedStream control_tunnel(co_await connect_to(control_port_));
        const auto moved = co_await open_tunnel_port(control_tunnel, control_like);
        EXPECT_NE(moved, control_like);

        tcp::socket user(co_await asio::this_coro::executor);
        auto [ec] = co_await user.async_connect({asio::ip::make_address("127.0.0.2"), passive_like}, as_tuple);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_TRUE(holds<downstream::Connection>(co_await next_message(passive_tunnel)));
    });
}

TEST_F(TunnelServerTest, RefusesPortsThatAreTaken)
{
    // Another program's listener, held until after the descriptor count of TearDown.
    auto& other_program = outside_listeners_.emplace_back(client_io_, tcp::endpoint{LOOPBACK, 0});
    const auto taken = other_program.local_endpoint().port();
    start();
    run([&]() -> awaitable<void> {
        FramedStream first(co_await connect_to(control_port_));
        // own_port stays held while the loop runs, because `first` lives until the end of the
        // script.
        const auto own_port = co_await open_tunnel_port(first);

        struct Case {
            std::string name;
            std::uint16_t port;
        };
        // Named, not a temporary in the loop header: GCC 12 destroys those twice in coroutines.
        const std::vector<Case> cases = {{"held by another program", taken}, {"held by another tunnel", own_port}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            FramedStream control(co_await connect_to(control_port_));
            const auto reply = co_await open_tunnel(control, hello_for(c.port));
            const auto* error = as<downstream::Error>(reply);
            CO_REQUIRE(error != nullptr);
            // The message carries the requested port and the system's text for the failed bind.
            EXPECT_EQ(error->message, "port " + std::to_string(c.port) + " is not available: Address already in use");
            // The server closes the control connection after an Error, so the next read ends with
            // nullopt.
            EXPECT_FALSE((co_await next_message(control)).has_value()) << "closed after the Error";
        }
    });
}

TEST_F(TunnelServerTest, ClosingTheControlConnectionEndsTheTunnel)
{
    start();
    run([this]() -> awaitable<void> {
        // Held in an optional so the script can close the control connection midway with reset.
        std::optional<FramedStream> control(std::in_place, co_await connect_to(control_port_));
        const auto port = co_await open_tunnel_port(*control);
        if (port == 0)
            co_return;
        auto user = co_await connect_to(port);
        const auto connection_message = co_await next_message(*control);
        const auto* connection = as<downstream::Connection>(connection_message);
        CO_REQUIRE(connection != nullptr);
        const auto id = connection->connection_id;
        // Closing the control connection ends the tunnel: the server must drop the waiting user,
        // forget the announced id and close the public listener.
        control.reset();

        EXPECT_TRUE((co_await read_until_closed(user)).closed) << "the waiting public connection is dropped";
        auto data = co_await connect_to(control_port_);
        std::string accept = encode(UpstreamMessage{upstream::Accept{id}});
        accept.push_back('\0');
        co_await write_bytes(data, accept);
        EXPECT_TRUE((co_await read_until_closed(data)).closed) << "its id is forgotten";

        tcp::socket late(co_await asio::this_coro::executor);
        auto [ec] = co_await late.async_connect({LOOPBACK, port}, as_tuple);
        // connection_refused shows nothing listens on the port any more.
        EXPECT_EQ(ec, asio::error::connection_refused) << "the public port is closed";
    });
}

TEST_F(TunnelServerTest, BoundsTheNumberOfOpenTunnels)
{
    ServerOptions options;
    options.max_tunnels = 1;
    start(std::move(options));
    run([this]() -> awaitable<void> {
        std::optional<FramedStream> first(std::in_place, co_await connect_to(control_port_));
        EXPECT_NE(co_await open_tunnel_port(*first), 0);

        FramedStream second(co_await connect_to(control_port_));
        // With max_tunnels 1 and the first tunnel still open, the second must get an Error.
        const auto error_message = co_await open_tunnel(second, hello_for(std::nullopt));
        const auto* error = as<downstream::Error>(error_message);
        CO_REQUIRE(error != nullptr);
        EXPECT_EQ(error->message, "the server has too many tunnels open");

        // A closed tunnel gives its place back, once the server has noticed the close.
        first.reset();
        std::uint16_t port = 0;
        // The server notices the close on its own time, so opening is retried up to 100 times 20
        // ms apart, about 2 s. Each refused attempt's connection closes when `next` leaves scope.
        for (int attempt = 0; attempt < 100 && port == 0; ++attempt) {
            FramedStream next(co_await connect_to(control_port_));
            const auto reply = co_await open_tunnel(next, hello_for(std::nullopt));
            if (const auto* granted = as<downstream::Hello>(reply))
                port = granted->public_port;
            else
                co_await asio::steady_timer(co_await asio::this_coro::executor, 20ms).async_wait(as_tuple);
        }
        EXPECT_NE(port, 0);
    });
}

TEST_F(TunnelServerTest, ClosesDataConnectionsForUnknownOrExpiredIds)
{
    ServerOptions options;
    // 200 ms is far below STEP_LIMIT, so the unclaimed user is closed while the script is still
    // waiting on it.
    options.accept_timeout = 200ms;
    start(std::move(options));
    run([this]() -> awaitable<void> {
        FramedStream control(co_await connect_to(control_port_));
        const auto port = co_await open_tunnel_port(control);
        if (port == 0)
            co_return;
        auto user = co_await connect_to(port);
        const auto connection_message = co_await next_message(control);
        const auto* connection = as<downstream::Connection>(connection_message);
        CO_REQUIRE(connection != nullptr);
        const auto expired_id = connection->connection_id;
        EXPECT_TRUE((co_await read_until_closed(user)).closed) << "nobody claimed it within the accept timeout";

        struct Case {
            std::string name;
            Uuid id;
        };
        // A random v4 id stands for one the server never handed out.
        const std::vector<Case> cases = {{"expired", expired_id}, {"never issued", Uuid::random_v4()}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto data = co_await connect_to(control_port_);
            std::string accept = encode(UpstreamMessage{upstream::Accept{c.id}});
            accept.push_back('\0');
            // The bytes after the Accept must be neither relayed nor answered; the server closes
            // the connection without writing.
            co_await write_bytes(data, accept + "payload");
            const auto end = co_await read_until_closed(data);
            EXPECT_TRUE(end.closed);
            EXPECT_TRUE(end.bytes.empty());
        }
    });
}

TEST_F(TunnelServerTest, RefusesPublicConnectionsBeyondThePendingBound)
{
    ServerOptions options;
    // Two waiting public connections per tunnel at most.
    options.max_pending = 2;
    start(std::move(options));
    run([this]() -> awaitable<void> {
        FramedStream control(co_await connect_to(control_port_));
        const auto port = co_await open_tunnel_port(control);
        if (port == 0)
            co_return;
        std::vector<tcp::socket> users;
        for (int i = 0; i < 2; ++i) {
            users.push_back(co_await connect_to(port));
            EXPECT_TRUE(holds<downstream::Connection>(co_await next_message(control)));
        }
        // The system completes the third connection, and the server then closes it because two are
        // already waiting for this tunnel.
        auto third = co_await connect_to(port);
        EXPECT_TRUE((co_await read_until_closed(third)).closed);
        // A one-byte read that times out shows the first user is still open; a close would have
        // ended the read with closed set.
        const auto first_still_waiting = co_await read_bytes(users[0], 1);
        EXPECT_TRUE(first_still_waiting.timed_out) << "the two announced ones are kept";
    });
}

TEST_F(TunnelServerTest, DemandsTheSecretOnEveryConnection)
{
    ServerOptions options;
    options.secret = "shared secret";
    start(std::move(options));
    const ChallengeVerifier right("shared secret");
    const ChallengeVerifier wrong("guess");

    // Answers the challenge with `verifier`'s answer, or not at all.
    const auto answer = [](FramedStream& stream, const ChallengeVerifier* verifier) -> awaitable<void> {
        const auto challenge_message = co_await next_message(stream, false);
        const auto* challenge = as<downstream::Challenge>(challenge_message);
        EXPECT_NE(challenge, nullptr) << "the server speaks first";
        if (challenge && verifier) {
            const UpstreamMessage authenticate =
                upstream::Authenticate{verifier->expected_answer(challenge->challenge)};
            const auto sent = co_await stream.send(authenticate);
            EXPECT_TRUE(sent.ok());
        }
    };

    run([&]() -> awaitable<void> {
        struct Case {
            std::string name;
            const ChallengeVerifier* verifier;
            std::string error;  // empty: the tunnel opens
        };
        const std::vector<Case> cases = {
            {"right secret", &right, ""},
            {"wrong secret", &wrong, "authentication failed: wrong shared secret"},
            {"no answer", nullptr, "this server requires a shared secret"},
        };
        // Keeps the granted tunnel's control connection alive past the loop, since the loop's own
        // `control` is destroyed at the end of each pass.
        std::optional<FramedStream> open_control;
        std::uint16_t port = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            FramedStream control(co_await connect_to(control_port_));
            co_await answer(control, c.verifier);
            const auto reply = co_await open_tunnel(control, hello_for(std::nullopt));
            if (c.error.empty()) {
                const auto* granted = as<downstream::Hello>(reply);
                // Only the right-secret case reaches here, and its port is the one the
                // data-connection part below connects to.
                CO_REQUIRE(granted != nullptr);
                port = granted->public_port;
                open_control.emplace(std::move(control));
            } else {
                const auto* error = as<downstream::Error>(reply);
                CO_REQUIRE(error != nullptr);
                EXPECT_EQ(error->message, c.error);
                EXPECT_FALSE((co_await next_message(control)).has_value()) << "closed after the Error";
            }
        }

        // Data connections: a wrong answer gets the connection closed without a word, and leaves the public
        // connection to be claimed by the right one.
        auto user = co_await connect_to(port);
        const auto connection_message = co_await next_message(*open_control);
        const auto* connection = as<downstream::Connection>(connection_message);
        CO_REQUIRE(connection != nullptr);
        const auto id = connection->connection_id;
        // The wrong answer comes first, so its refusal must leave the entry in place for the right
        // one to claim.
        const std::vector<const ChallengeVerifier*> verifiers = {&wrong, &right};
        for (const ChallengeVerifier* verifier : verifiers) {
            FramedStream data(co_await connect_to(control_port_));
            co_await answer(data, verifier);
            const UpstreamMessage accept = upstream::Accept{id};
            EXPECT_TRUE((co_await data.send(accept)).ok());
            // into_raw hands over the socket together with any bytes already buffered; none are
            // expected, because the server sends nothing after an Accept.
            auto raw = std::move(data).into_raw();
            EXPECT_TRUE(raw.pending.empty());
            if (verifier == &wrong) {
                const auto end = co_await read_until_closed(raw.socket);
                EXPECT_TRUE(end.closed);
                EXPECT_TRUE(end.bytes.empty()) << "no Error frame into a relayed stream";
            } else {
                co_await write_bytes(user, "ping");
                // The right answer joins this data connection to the waiting user, so bytes from
                // the user arrive here raw.
                EXPECT_EQ((co_await read_bytes(raw.socket, 4)).bytes, "ping");
            }
        }
    });
}

TEST_F(TunnelServerTest, AdmitsOnlyConfiguredAccounts)
{
    ServerOptions options;
    // The cases vary the token only in its last hex digit, so the match must be exact over the
    // whole token.
    auto accounts = Accounts::parse("operator 5e998153795ed80c08aaba4f4dce4f64", "test");
    ASSERT_TRUE(accounts.ok());
    options.accounts = std::move(*accounts);
    start(std::move(options));
    run([this]() -> awaitable<void> {
        struct Case {
            std::string name;
            std::optional<IdCredentials> credentials;
            bool admitted;
        };
        const std::vector<Case> cases = {
            {"matching account", IdCredentials{"operator", "5e998153795ed80c08aaba4f4dce4f64"}, true},
            {"wrong token", IdCredentials{"operator", "5ec27cb20c61da3fdbb5650624e2a043"}, false},
            {"unknown user", IdCredentials{"intruder", "5e998153795ed80c08aaba4f4dce4f64"}, false},
            {"token missing", IdCredentials{"operator", std::nullopt}, false},
            {"no credentials", std::nullopt, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            FramedStream control(co_await connect_to(control_port_));
            const auto reply = co_await open_tunnel(control, hello_for(std::nullopt, c.credentials));
            if (c.admitted) {
                EXPECT_NE(as<downstream::Hello>(reply), nullptr);
            } else {
                const auto* error = as<downstream::Error>(reply);
                CO_REQUIRE(error != nullptr);
                EXPECT_EQ(error->message, "account refused");
                EXPECT_FALSE((co_await next_message(control)).has_value()) << "closed after the Error";
            }
        }
    });
}

TEST_F(TunnelServerTest, ClosesConnectionsThatDoNotSpeakTheProtocol)
{
    ServerOptions options;
    // 200 ms closes silent or stuck peers long before STEP_LIMIT.
    options.handshake_timeout = 200ms;
    start(std::move(options));
    run([this]() -> awaitable<void> {
        struct Case {
            std::string name;
            std::string bytes;
        };
        // Each case breaks the protocol in one way. Frames end in '\0', so "half a frame" never
        // completes and has to wait out the handshake timeout, and the 5000 bytes of 'x' carry no
        // terminator at all.
        const std::vector<Case> cases = {
            {"silence", ""},
            {"half a frame", "{\"Hello\":[0,nu"},
            {"not JSON", std::string("GET / HTTP/1.1\r\n\r\n") + '\0'},
            {"empty frame", std::string(1, '\0')},
            {"over-long frame", std::string(5000, 'x')},
            {"port out of range", std::string("{\"Hello\":[0,null,70000]}") + '\0'},
            {"server message", std::string("\"Heartbeat\"") + '\0'},
            {"authenticate without a secret", std::string("{\"Authenticate\":\"00\"}") + '\0'},
            {"null frame", std::string("null") + '\0'},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto socket = co_await connect_to(control_port_);
            if (!c.bytes.empty())
                co_await write_bytes(socket, c.bytes);
            const auto end = co_await read_until_closed(socket);
            EXPECT_TRUE(end.closed);
            // The server answers nothing before closing, not even an Error.
            EXPECT_TRUE(end.bytes.empty()) << end.bytes;
        }
        // A flood of connections that each go silent; the server closes them all and still serves tunnels.
        std::vector<tcp::socket> flood;
        // 100 silent connections at once must all be closed by the handshake timeout without
        // stopping the control port's accept loop.
        for (int i = 0; i < 100; ++i)
            flood.push_back(co_await connect_to(control_port_));
        for (auto& socket : flood)
            EXPECT_TRUE((co_await read_until_closed(socket)).closed);
        FramedStream control(co_await connect_to(control_port_));
        EXPECT_NE(co_await open_tunnel_port(control), 0);
    });
}

// Out of descriptors, both accept loops (control port and public port) fail at once for as long as a connection
// waits: they must neither end nor spin a core, and must serve the waiting connections once descriptors are back.
TEST_F(TunnelServerTest, AcceptLoopsRideOutRunningOutOfDescriptors)
{
    start();
    std::optional<FramedStream> control;
    std::uint16_t port = 0;
    // The tunnel is opened before descriptors run out; `control` and `port` are declared outside
    // so they outlive this run.
    run([&]() -> awaitable<void> {
        control.emplace(co_await connect_to(control_port_));
        port = co_await open_tunnel_port(*control);
    });
    ASSERT_NE(port, 0);

    // Both client sockets are opened before the limit drops, so during the exhaustion only the
    // server's accepts need new descriptors.
    tcp::socket newcomer(client_io_);
    tcp::socket user(client_io_);
    newcomer.open(tcp::v4());
    user.open(tcp::v4());
    {
        const ftptunnel::test_support::DescriptorsExhausted exhausted;  // every accept of the server fails with EMFILE
        ASSERT_TRUE(exhausted.active());
        std::error_code control_ec;
        std::error_code public_ec;
        // These blocking connects succeed because the system completes the connections before the
        // server accepts them; the connections then wait there.
        newcomer.connect({LOOPBACK, control_port_}, control_ec);
        user.connect({LOOPBACK, port}, public_ec);
        ASSERT_FALSE(control_ec) << control_ec.message();
        ASSERT_FALSE(public_ec) << public_ec.message();
        // For 3 s the server's two threads keep facing failing accepts on both ports while this
        // thread sleeps.
        const double share = ftptunnel::test_support::cpu_share_while_sleeping(std::chrono::seconds(3));
        // Generous: a loop that retries without pause burns a whole core; one that waits uses next to nothing.
        EXPECT_LT(share, 0.25) << "share of a core used during 3 s of EMFILE";
    }

    // Once the scope has restored the limit, both waiting connections must get through: the public
    // one shows up as an announcement and the control one gets a tunnel.
    run([&]() -> awaitable<void> {
        EXPECT_TRUE(holds<downstream::Connection>(co_await next_message(*control)))
            << "the public connection is announced once accept works again";
        // newcomer was connected during the exhaustion; it is wrapped only now to send its Hello.
        FramedStream second(std::move(newcomer));
        EXPECT_NE(co_await open_tunnel_port(second), 0) << "the waiting control connection is served";
    });
}

// The project's own tunnel client against the server: the secret answer, the account check and the relay as the
// client really runs them.
TEST_F(TunnelServerTest, ServesTheRealTunnelClient)
{
    // The client reads its account from the environment once, on first use.
    ::setenv("FTPTUNNEL_ID_USER", "interop.user", 1);
    ::setenv("FTPTUNNEL_ID_TOKEN", "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0", 1);
    ServerOptions options;
    options.secret = "interop secret";
    // The account matches the values set in the environment above, so only the client's choice to
    // send credentials decides the account check.
    auto accounts =
        Accounts::parse("interop.user 0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0", "test");
    ASSERT_TRUE(accounts.ok());
    options.accounts = std::move(*accounts);

    // The local service, which echoes one connection; opened before start() counts the descriptors.
    auto& service = outside_listeners_.emplace_back(client_io_, tcp::endpoint{LOOPBACK, 0});
    const auto service_port = service.local_endpoint().port();
    // A port free right now, for the client to request as its public port.
    tcp::acceptor probe(client_io_, {LOOPBACK, 0});
    const auto public_port = probe.local_endpoint().port();
    probe.close();
    start(std::move(options));

    run([&]() -> awaitable<void> {
        struct Case {
            std::string name;
            std::string secret;
            bool id_authentication;
            std::string error;  // empty: the tunnel comes up
        };
        // The client reports the server's Error text prefixed with "Server Error: ".
        const std::vector<Case> refused = {
            {"wrong secret", "guess", true, "Server Error: authentication failed: wrong shared secret"},
            {"no credentials", "interop secret", false, "Server Error: account refused"},
        };
        for (const auto& c : refused) {
            SCOPED_TRACE(c.name);
            auto client = co_await TunnelClient::connect("127.0.0.1", service_port, "127.0.0.1", public_port,
                                                         c.secret, control_port_, c.id_authentication, std::nullopt);
            // A refused client must return an error rather than a connected client.
            CO_REQUIRE(!client.ok());
            EXPECT_EQ(client.error().description(), c.error);
        }

        auto client = co_await TunnelClient::connect("127.0.0.1", service_port, "127.0.0.1", public_port,
                                                     std::string("interop secret"), control_port_, true,
                                                     std::nullopt);
        // The real client must pass both the secret answer and the account check.
        CO_REQUIRE(client.ok());

        // Accepts one local connection, reads the 5 bytes "hello", and answers them with " back"
        // appended, 10 bytes in all.
        const auto echo = [&]() -> awaitable<void> {
            auto [ec, local] = co_await service.async_accept(as_tuple);
            EXPECT_FALSE(ec) << ec.message();
            const auto request = co_await read_bytes(local, 5);
            co_await write_bytes(local, request.bytes + " back");
        };
        // Reaches the service only through the tunnel's public port, so "hello back" arriving
        // proves the relay works in both directions.
        const auto user = [&]() -> awaitable<void> {
            auto socket = co_await connect_to(public_port);
            co_await write_bytes(socket, "hello");
            EXPECT_EQ((co_await read_bytes(socket, 10)).bytes, "hello back");
        };
        using namespace asio::experimental::awaitable_operators;
        // The user finishing ends the forwarding loop too: `||` cancels it.
        co_await (TunnelClient::listen(std::move(*client)) || (echo() && user()));
    });
}

}  // namespace
}  // namespace ftptunnel::server
