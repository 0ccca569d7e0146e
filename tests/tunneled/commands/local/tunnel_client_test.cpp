// TunnelClient against a scripted tunnel server: set-up outcomes, the control-message table and relayed connections.
#include "tunneled/commands/local/connect.hpp"
#include "tunneled/commands/local/tunnel_client.hpp"

#include "console/ansi.hpp"
#include "fake_server.hpp"

#include <asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <functional>
#include <string>
#include <vector>

namespace ftptunnel {
namespace {

using namespace std::chrono_literals;
using testing::frame;
using testing::read_frame;
using testing::run_bounded;
using testing::use_tuple;
using testing::write_all;
using tcp = asio::ip::tcp;

// Fixed 64-character token put into the environment below; the tests check that it reaches the
// Hello frame on the wire but never the console output.
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Fixed UUID used in the Challenge, Connection and Accept frames, so expected wire text can be
// written out literally; the relay helper parses it with Uuid::parse.
constexpr const char* ID = "6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21";

// The account must be in place before the first tunnel reads it.
const bool account_set = [] {
    // Overwrite flag 1 replaces any value already set in the test environment. Running inside a
    // namespace-scope initialiser puts both variables in place before any TEST body creates a
    // tunnel.
    setenv("FTPTUNNEL_ID_USER", "alice.tunnel", 1);
    setenv("FTPTUNNEL_ID_TOKEN", TOKEN, 1);
    return true;
}();

// Builds the part of a console line from the coloured label onward: colour, label, reset, padding,
// message. For example, (red, "ERROR", "   ", "x") yields red + "ERROR" + reset + "   x". The
// padding widths used below ("    " after four-letter labels, "   " after ERROR, " " after
// WARNING) make each message start in the same column. Tests look for these tails with find, so
// anything printed before the label is not pinned down.
std::string line_tail(std::string_view colour, std::string_view label, std::string_view gap, std::string_view message)
{
    std::string tail(colour);
    tail.append(label).append(ANSI_RESET).append(gap).append(message);
    return tail;
}

// Waits on a timer bound to the calling coroutine's executor. use_tuple makes a cancelled or
// failed wait return its error instead of throwing.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(use_tuple);
}

// Binds to loopback port 0 so the system picks a free port, and port() reports it to the client.
// Each test builds its own context and server, so no two cases share a socket.
struct FakeServer {
    asio::io_context& context;
    tcp::acceptor acceptor{context, {asio::ip::make_address("127.0.0.1"), 0}};
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    // EXPECT_FALSE is used rather than an ASSERT because an ASSERT's plain return statement is not
    // allowed inside a coroutine. On error the failure is recorded and the unconnected socket is
    // still returned.
    asio::awaitable<tcp::socket> accept()
    {
        auto [error, socket] = co_await acceptor.async_accept(use_tuple);
        EXPECT_FALSE(error) << error.message();
        co_return std::move(socket);
    }

    // Accepts a control connection, records the client's Hello, answers with `reply` and holds the connection
    // open for `hold`.
    asio::awaitable<void> answer_hello(std::optional<std::string>& hello, std::string reply,
                                       std::chrono::milliseconds hold)
    {
        // The Hello is stored before the reply is written, so a test can check what the client
        // sent even when the reply makes the set-up fail. read_frame leaves it empty if the client
        // closes first.
        auto socket = co_await accept();
        std::string buffer;
        hello = co_await read_frame(socket, buffer);
        co_await write_all(socket, std::move(reply));
        // Keeps the socket open so the client reacts to the reply rather than to an end of stream.
        // A zero hold closes the socket right after the reply, which is how the end-of-stream case
        // is produced.
        co_await sleep_for(hold);
    }
};

// Connects a client without a secret and with ID authentication off unless asked.
asio::awaitable<Result<TunnelClient>> connect_client(std::uint16_t control_port, bool id_authentication = false,
                                                     std::optional<std::string> secret = std::nullopt,
                                                     std::uint16_t local_port = 2121,
                                                     std::string local_host = "0.0.0.0")
{
    // The fourth argument, 2121, is the value that appears as the last element of every expected
    // Hello array below. Everything else in the set-up is fixed, so cases differ only in control
    // port, ID authentication, secret and local address.
    co_return co_await TunnelClient::connect(std::move(local_host), local_port, "127.0.0.1", 2121,
                                             std::move(secret), control_port, id_authentication, std::nullopt);
}

// Set-up followed by one step on the connected client: the forwarding loop, or one relayed connection.
asio::awaitable<Result<void>> connect_then_listen(std::uint16_t control_port, std::optional<std::string> secret,
                                                  std::uint16_t local_port)
{
    // The local host is loopback so that relayed connections reach the test's own local-service
    // acceptor.
    auto client = co_await connect_client(control_port, false, std::move(secret), local_port, "127.0.0.1");
    // A failed set-up passes its error on unchanged, so the test sees connect's own description.
    if (!client)
        co_return std::move(client).error();
    // The client is moved into listen. The tests below expect listen to return ok once the server
    // closes the control connection.
    co_return co_await TunnelClient::listen(std::move(*client));
}

asio::awaitable<Result<void>> connect_then_relay(std::uint16_t control_port, std::optional<std::string> secret,
                                                 std::uint16_t local_port)
{
    auto client = co_await connect_client(control_port, false, std::move(secret), local_port, "127.0.0.1");
    if (!client)
        co_return std::move(client).error();
    // Relays exactly one connection for the fixed ID by calling handle_connection directly,
    // instead of waiting for a Connection message on the control stream.
    co_return co_await client->handle_connection(*Uuid::parse(ID));
}

TEST(TunnelClientSetup, RepliesOtherThanHelloFailWithTheirDescription)
{
    // close_after selects a zero hold, so the server closes right after its reply; otherwise it
    // stays open for four seconds.
    struct Case {
        const char* name;
        std::string reply;
        bool close_after;
        std::string expected;
    };
    // Notes on the cases: "end of stream" sends nothing and closes. "null frame" is reported like
    // an end of stream. "over-long frame" is 300 bytes with no delimiter. "silence" sends nothing
    // while the server holds the connection for 4000 ms, long enough for the client's timed wait
    // to expire first.
    const std::vector<Case> cases = {
        {"error", frame(R"({"Error":"port 2121 is taken"})"), false, "Server Error: port 2121 is taken"},
        {"challenge", frame(std::string(R"({"Challenge":")") + ID + "\"}"), false,
         "Server Error: Server requires authentication, but no client secret was provided"},
        {"heartbeat", frame(R"("Heartbeat")"), false, "Server Error: unexpected initial non-hello message"},
        {"connection", frame(std::string(R"({"Connection":")") + ID + "\"}"), false,
         "Server Error: unexpected initial non-hello message"},
        {"end of stream", "", true, "Server Error: unexpected EOF"},
        {"null frame", frame("null"), false, "Server Error: unexpected EOF"},
        {"unparsable", frame(R"({"Hello":-1})"), false, "unable to parse message"},
        {"over-long frame", std::string(300, 'x'), false, "frame error, invalid byte length"},
        {"silence", "", false, "timed out waiting for initial message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context context;
        FakeServer server{context};
        std::optional<std::string> hello;
        // The reply is copied into the coroutine, so the table entry does not need to outlive the
        // spawn.
        asio::co_spawn(context, server.answer_hello(hello, c.reply, c.close_after ? 0ms : 4000ms), asio::detached);

        ::testing::internal::CaptureStdout();
        // run_bounded gives up after its default ten seconds. An empty optional therefore means
        // the set-up never finished, and the next assertion catches that.
        auto result = run_bounded(context, connect_client(server.port()));
        const auto printed = ::testing::internal::GetCapturedStdout();

        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->ok());
        EXPECT_EQ(result->error().description(), c.expected);
        // Without ID authentication the middle element of the Hello is null. The same Hello is
        // expected in every case, including those where the reply is rejected.
        EXPECT_EQ(hello, std::optional<std::string>(R"({"Hello":[0,null,2121]})"));
        // A failed set-up only returns its error. Printing it is left to the caller.
        EXPECT_EQ(printed, "") << "a failed set-up prints nothing itself";
    }
}

TEST(TunnelClientSetup, AnnouncesTheGrantedPortWithCredentialsNeverShown)
{
    asio::io_context context;
    FakeServer server{context};
    std::optional<std::string> hello;
    // The server grants 2221, not the 2121 that was asked for, so the "Listening at" line must
    // show the server's value.
    asio::co_spawn(context, server.answer_hello(hello, frame(R"({"Hello":2221})"), 200ms), asio::detached);

    ::testing::internal::CaptureStdout();
    // The second argument turns on ID authentication, so the credentials from the environment go
    // into the Hello.
    auto result = run_bounded(context, connect_client(server.port(), true));
    const auto printed = ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(result && result->ok());
    // With authentication on, the null slot is replaced by an object holding the user name and
    // token from the environment.
    EXPECT_EQ(hello, std::optional<std::string>(std::string(R"({"Hello":[0,{"username":"alice.tunnel","token":")") +
                                                TOKEN + R"("},2121]})"));
    // The rule as the INIT line renders it: the local address in blue, an arrow, then the server
    // host in italic magenta.
    std::string rule(ANSI_BLUE);
    rule.append("0.0.0.0:2121").append(ANSI_DEFAULT_FG).append("->").append(ANSI_ITALIC).append(ANSI_MAGENTA);
    rule.append("127.0.0.1").append(ANSI_DEFAULT_FG);
    const std::vector<std::string> expected_in_order = {
        line_tail(ANSI_BLUE, "INIT", "    ", "Starting tunneling for " + rule) + "\n",
        line_tail(ANSI_CYAN, "AUTH", "    ", "Using Tallowmere ID Authentication") + "\n",
        line_tail(ANSI_GREEN, "INFO", "    ",
                  std::string("Connected to server ") + std::string(ANSI_MAGENTA) + std::string(ANSI_ITALIC) +
                      "127.0.0.1" + std::string(ANSI_RESET)) + "\n",
        line_tail(ANSI_GREEN, "INFO", "    ",
                  std::string("Listening at ") + std::string(ANSI_BLUE) + "127.0.0.1:2221" +
                      std::string(ANSI_DEFAULT_FG)) + "\n",
    };
    // Each search starts where the previous piece ended, so the pieces must appear in this order.
    // Other output may appear between them.
    std::size_t at = 0;
    for (const auto& piece : expected_in_order) {
        const auto found = printed.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
        at = found + piece.size();
    }
    // The token is sent in the Hello but must not appear anywhere in the printed output.
    EXPECT_EQ(printed.find(TOKEN), std::string::npos);
}

TEST(TunnelClientSetup, SecretExchangeComesBeforeHello)
{
    asio::io_context context;
    FakeServer server{context};
    std::vector<std::string> received;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        auto socket = co_await server.accept();
        co_await write_all(socket, frame(std::string(R"({"Challenge":")") + ID + "\"}"));
        std::string buffer;
        // Reads exactly two frames. If the client sends fewer before closing, received comes up
        // short and the comparison below fails.
        for (int i = 0; i < 2; ++i)
            if (auto payload = co_await read_frame(socket, buffer))
                received.push_back(*payload);
        co_await write_all(socket, frame(R"({"Hello":2121})"));
        co_await sleep_for(200ms);
    }, asio::detached);

    ::testing::internal::CaptureStdout();
    // A secret is given, so the client must answer the challenge before saying Hello.
    auto result = run_bounded(context, connect_client(server.port(), false, "s3cret"));
    ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(result && result->ok());
    // The order of this vector is the wire order: Authenticate must come before Hello.
    const std::vector<std::string> expected = {
        R"({"Authenticate":"8450bcf991c8e16d7541fd013c031b2371b02087dd0113961014d4b5ccf84a50"})",
        R"({"Hello":[0,null,2121]})",
    };
    EXPECT_EQ(received, expected);
}

TEST(TunnelClientSetup, UnreachableControlPortEndsTheProcessWithTheServerErrorLine)
{
    // The probe acceptor closes at the end of the block, leaving a port number with no listener
    // for the client to fail against.
    std::uint16_t closed_port;
    {
        asio::io_context context;
        tcp::acceptor probe(context, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = probe.local_endpoint().port();
    }
    // The expected error line: a space, a bold red "!", a reset, two spaces, then the server error
    // text with the port.
    std::string expected = " ";
    expected.append(ANSI_RED).append(ANSI_BOLD).append("!").append(ANSI_RESET);
    expected.append("  Server Error: Could not connect to 127.0.0.1:" + std::to_string(closed_port));
    // EXPECT_EXIT runs the block in a child process and matches the text against that child's
    // stderr. The std::exit(0) makes the test fail if connect returns instead of ending the
    // process with code 1.
    EXPECT_EXIT(
        {
            asio::io_context context;
            run_bounded(context, connect_client(closed_port));
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), ::testing::HasSubstr(expected));
}

TEST(ConnectWithTimeout, FailureNamesHostAndPortAndKeepsTheReason)
{
    asio::io_context context;
    // .invalid is a reserved top-level domain that never resolves, so the connect fails during
    // name lookup.
    auto result = run_bounded(context, connect_with_timeout("no-such-host.invalid", 9));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().description(), "Could not connect to no-such-host.invalid:9");
    // The description names only host and port; the underlying resolver or socket error must
    // survive as the cause.
    EXPECT_NE(result->error().cause(), nullptr);
}

// The control-message table: what each message prints, and whether the loop goes on.
TEST(TunnelClientListen, ControlMessageTable)
{
    struct Case {
        const char* name;
        // After these messages the server shuts down its sending side, so the client sees an end
        // of stream once they are read.
        std::string messages;                // written after the Hello reply, then the server closes
        std::vector<std::string> printed;    // line tails expected in order
        std::optional<std::string> failure;  // listen's error, if it fails
    };
    // Printed whenever the control connection ends without an error, and expected last in every
    // non-failing case.
    const auto lost = line_tail(ANSI_RED, "ERROR", "   ", "Lost connection to tunneled instance");
    // Notes on the cases: heartbeats in either form print nothing; a server error is printed and
    // the loop goes on; an unexpected Hello or Challenge gives a warning and the loop goes on.
    // After "null" the Error frame is never read, which the exact line count below enforces. 257
    // bytes is one past the frame limit, and 2121.0 is not accepted as a port.
    const std::vector<Case> cases = {
        {"heartbeat prints nothing", frame(R"("Heartbeat")") + frame(R"({"Heartbeat":null})"), {lost}, {}},
        {"server error continues", frame(R"({"Error":"maintenance at noon"})"),
         {line_tail(ANSI_RED, "ERROR", "   ", "Server error: maintenance at noon"), lost}, {}},
        {"unexpected hello", frame(R"({"Hello":2121})"),
         {line_tail(ANSI_YELLOW, "WARNING", " ", "Unexpected hello"), lost}, {}},
        {"unexpected challenge", frame(std::string(R"({"Challenge":")") + ID + "\"}"),
         {line_tail(ANSI_YELLOW, "WARNING", " ", "Unexpected challenge"), lost}, {}},
        {"end of stream", "", {lost}, {}},
        {"null ends the loop", frame("null") + frame(R"({"Error":"never read"})"), {lost}, {}},
        {"over-long frame", std::string(257, 'x'), {}, "frame error, invalid byte length"},
        {"unparsable frame", frame(R"({"Hello":2121.0})"), {}, "unable to parse message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context context;
        FakeServer server{context};
        std::string traffic;
        asio::co_spawn(context, [&]() -> asio::awaitable<void> {
            auto socket = co_await server.accept();
            std::string buffer;
            // The client's Hello is read and discarded. This table is only about what follows it.
            co_await read_frame(socket, buffer);
            co_await write_all(socket, frame(R"({"Hello":2121})") + c.messages);
            // In failure cases the server stays open for a second without closing. The client's
            // error must therefore come from the bad frame, not from an end of stream.
            if (c.failure) {
                co_await sleep_for(1s);
                co_return;
            }
            // Half-closing gives the client its end of stream while this side can still read, so
            // anything the client writes afterwards is captured.
            socket.shutdown(tcp::socket::shutdown_send);
            // Whatever the client sends from here on is traffic it should not send.
            char chunk[256];
            // Reads until the client closes or fails, collecting every byte it sent after the
            // Hello.
            for (;;) {
                auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
                if (error)
                    break;
                traffic.append(chunk, n);
            }
        }, asio::detached);

        ::testing::internal::CaptureStdout();
        auto outcome = run_bounded(context, [&]() -> asio::awaitable<Result<void>> {
            auto client = co_await connect_client(server.port());
            if (!client)
                co_return std::move(client).error();
            co_return co_await TunnelClient::listen(std::move(*client));
        }());
        const auto printed = ::testing::internal::GetCapturedStdout();
        // Counting starts at the "Listening at" line, so set-up output does not affect the line
        // count.
        const auto after_setup = printed.substr(printed.find("Listening at "));

        ASSERT_TRUE(outcome.has_value());
        if (c.failure) {
            ASSERT_FALSE(outcome->ok());
            EXPECT_EQ(outcome->error().description(), *c.failure);
        } else {
            EXPECT_TRUE(outcome->ok());
        }
        std::size_t at = 0, lines = 0;
        for (const auto& piece : c.printed) {
            const auto found = after_setup.find(piece, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\nin: " << after_setup;
            at = found + piece.size();
        }
        for (char ch : after_setup)
            lines += ch == '\n';
        // The count is exact, so any extra line, such as one for the Error frame after "null",
        // fails the case. In failure cases this means no line at all after the set-up.
        EXPECT_EQ(lines, c.printed.size() + 1) << after_setup;  // +1: the end of the "Listening at" line
        // None of the control messages may make the client write anything back, heartbeats
        // included.
        EXPECT_EQ(traffic, "");
    }
}

// A relayed connection: Accept on a new data connection, buffered bytes first, then both ways until one side ends.
TEST(TunnelClientConnection, ClaimsWithAcceptAndRelaysBothWays)
{
    asio::io_context context;
    FakeServer server{context};
    // Stands in for the service being tunneled; the client connects to it for each relayed
    // connection.
    tcp::acceptor local_service(context, {asio::ip::make_address("127.0.0.1"), 0});
    const auto local_port = local_service.local_endpoint().port();
    // Counted after both acceptors are open. Once every relayed socket is closed the count must
    // return to this value, so a socket the client left open shows up as a difference.
    const int descriptors_before = testing::open_descriptors();

    std::optional<std::string> accept_frame, local_received, public_received;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        auto control = co_await server.accept();
        std::string buffer;
        // The control connection starts with a Challenge because the client is given a secret.
        co_await write_all(control, frame(std::string(R"({"Challenge":")") + ID + "\"}"));
        co_await read_frame(control, buffer);  // Authenticate
        co_await read_frame(control, buffer);  // Hello
        co_await write_all(control, frame(R"({"Hello":2121})"));

        // The second connection to the same acceptor is the data connection that handle_connection
        // opens.
        auto data = co_await server.accept();
        // Bytes sent right behind the challenge reach the client before Accept: they must arrive first locally.
        co_await write_all(data, frame(std::string(R"({"Challenge":")") + ID + "\"}") + "early ");
        std::string data_buffer;
        co_await read_frame(data, data_buffer);  // Authenticate
        accept_frame = co_await read_frame(data, data_buffer);
        // Raw bytes with no delimiter: after Accept the data connection is no longer framed.
        co_await write_all(data, "bytes from the public side");

        // The client opens this connection to the local service once the data connection is
        // claimed.
        auto [accept_error, local] = co_await local_service.async_accept(use_tuple);
        std::string got(32, '\0');
        // "early " (6 bytes) plus "bytes from the public side" (26 bytes) is exactly 32, so the
        // read completes when both parts have arrived without waiting for the connection to close.
        auto [read_error, n] = co_await asio::async_read(local, asio::buffer(got.data(), 32), use_tuple);
        local_received = got.substr(0, n);
        co_await write_all(local, "reply from the local service");
        local.close();  // the local side ends: the data connection must close too

        std::string rest;
        // Reads until end of stream, so this completes only if the client relays the reply and
        // then closes its data side.
        co_await asio::async_read(data, asio::dynamic_buffer(rest), use_tuple);
        public_received = rest;
    }, asio::detached);

    ::testing::internal::CaptureStdout();
    auto outcome = run_bounded(context, connect_then_relay(server.port(), "s3cret", local_port));
    ::testing::internal::GetCapturedStdout();
    // Keeps the context running after the relay returns, so the server coroutine can finish
    // reading and every socket can close before descriptors are counted.
    context.run_for(1s);

    ASSERT_TRUE(outcome.has_value());
    // The streamed description is only evaluated if the expectation fails, that is, when the
    // outcome holds an error.
    EXPECT_TRUE(outcome->ok()) << outcome->error().description();
    EXPECT_EQ(accept_frame, std::optional<std::string>(std::string(R"({"Accept":")") + ID + "\"}"));
    EXPECT_EQ(local_received, std::optional<std::string>("early bytes from the public side"));
    EXPECT_EQ(public_received, std::optional<std::string>("reply from the local service"));
    EXPECT_EQ(testing::open_descriptors(), descriptors_before);
}

// A connection whose set-up stalls must not hold up the next announcement: each runs as a task of its own.
TEST(TunnelClientConnection, BackToBackAnnouncementsAreServedConcurrently)
{
    const std::string first = "11111111-2222-4333-8444-555555555555";
    const std::string second = "66666666-7777-4888-9999-aaaaaaaaaaaa";
    asio::io_context context;
    FakeServer server{context};
    tcp::acceptor local_service(context, {asio::ip::make_address("127.0.0.1"), 0});
    const auto local_port = local_service.local_endpoint().port();

    std::vector<std::pair<std::string, bool>> accepts;  // Accept frame, and whether its challenge was held back
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
            auto [error, local] = co_await local_service.async_accept(use_tuple);
            (void)error;
        }
    }, asio::detached);
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        auto control = co_await server.accept();
        std::string buffer;
        co_await write_all(control, frame(std::string(R"({"Challenge":")") + ID + "\"}"));
        co_await read_frame(control, buffer);
        co_await read_frame(control, buffer);
        // The Hello and both Connection frames go out in one write, so the client receives the two
        // announcements back to back.
        co_await write_all(control, frame(R"({"Hello":2121})") + frame(R"({"Connection":")" + first + "\"}") +
                                        frame(R"({"Connection":")" + second + "\"}"));
        for (int i = 0; i < 2; ++i) {
            // The socket is held by shared_ptr so it outlives this loop iteration; the spawned
            // coroutine keeps its own copy of the pointer.
            auto data = std::make_shared<tcp::socket>(co_await server.accept());
            // Only the first data connection accepted stalls, for 1500 ms, before sending its
            // challenge.
            const bool held_back = i == 0;
            asio::co_spawn(context, [&, data, held_back]() -> asio::awaitable<void> {
                if (held_back)
                    co_await sleep_for(1500ms);
                co_await write_all(*data, frame(std::string(R"({"Challenge":")") + ID + "\"}"));
                std::string data_buffer;
                co_await read_frame(*data, data_buffer);
                if (auto accept = co_await read_frame(*data, data_buffer))
                    accepts.emplace_back(*accept, held_back);
                co_await sleep_for(500ms);
            }, asio::detached);
        }
        // Waits up to 100 × 50 ms = 5 s for both Accepts, then closes the control connection,
        // which ends listen.
        for (int i = 0; i < 100 && accepts.size() < 2; ++i)
            co_await sleep_for(50ms);
        control.close();
    }, asio::detached);

    ::testing::internal::CaptureStdout();
    auto outcome = run_bounded(context, connect_then_listen(server.port(), "s3cret", local_port));
    ::testing::internal::GetCapturedStdout();
    context.run_for(1s);

    ASSERT_TRUE(outcome && outcome->ok());
    ASSERT_EQ(accepts.size(), 2u);
    // If announcements were served one at a time, the stalled connection's Accept would arrive
    // first.
    EXPECT_FALSE(accepts[0].second) << "the stalled connection held up the other one";
    EXPECT_TRUE(accepts[1].second);
    std::vector<std::string> claimed = {accepts[0].first, accepts[1].first};
    // Which data connection carries which ID is not fixed, so the claimed IDs are compared as a
    // sorted set.
    std::sort(claimed.begin(), claimed.end());
    EXPECT_EQ(claimed, (std::vector<std::string>{R"({"Accept":")" + first + "\"}", R"({"Accept":")" + second + "\"}"}));
}

TEST(TunnelClientConnection, LocalServiceDownFailsWithItsAddressAndClosesTheDataConnection)
{
    asio::io_context context;
    FakeServer server{context};
    std::uint16_t closed_port;
    {
        // The acceptor closes at the end of the block, leaving a port with no local service for
        // the relay to connect to.
        tcp::acceptor probe(context, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = probe.local_endpoint().port();
    }
    bool data_closed = false;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        auto control = co_await server.accept();
        std::string buffer;
        co_await read_frame(control, buffer);
        co_await write_all(control, frame(R"({"Hello":2121})"));
        auto data = co_await server.accept();
        std::string data_buffer;
        // No secret is given, so there is no challenge and the first data frame is the Accept.
        co_await read_frame(data, data_buffer);
        char byte;
        auto [error, n] = co_await data.async_read_some(asio::buffer(&byte, 1), use_tuple);
        // Only a clean end of stream counts: the client must close the data connection without
        // sending anything after Accept.
        data_closed = error == asio::error::eof;
    }, asio::detached);

    ::testing::internal::CaptureStdout();
    auto outcome = run_bounded(context, connect_then_relay(server.port(), std::nullopt, closed_port));
    ::testing::internal::GetCapturedStdout();
    // Lets the server coroutine observe the close after the relay has already returned its error.
    context.run_for(500ms);

    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().description(), "Could not connect to 127.0.0.1:" + std::to_string(closed_port));
    EXPECT_TRUE(data_closed);
}

}  // namespace
}  // namespace ftptunnel
