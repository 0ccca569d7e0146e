// FramedStream over loopback TCP: frames as the peer sends them, the time limit, send errors and the raw hand-over.
#include "tunneled/shared/framed_stream.hpp"

#include "loopback.hpp"

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace ftptunnel {
namespace {

using namespace std::string_literals;
using namespace test;

using Received = Result<std::optional<DownstreamMessage>>;

// "message:<json>", "none" or "error:<outermost description>".
std::string describe(const Received& received)
{
    // Only the outermost error description is kept; causes are checked separately where they
    // matter.
    if (!received)
        return "error:" + received.error().description();
    // The message is re-encoded, so equivalent inputs compare equal. For example, both heartbeat
    // forms become "Heartbeat" and an upper-case Connection ID comes back in lower case.
    return *received ? "message:" + encode(**received) : "none";
}

class FramedStreamTest : public ::testing::Test {
protected:
    // With SIGPIPE ignored, writing to a reset peer returns an error instead of ending the test
    // process.
    void SetUp() override { ignore_sigpipe(); }

    // Receives `count` times (untimed) and describes each result.
    std::vector<std::string> receive_n(FramedStream& stream, int count)
    {
        return run(io, [](FramedStream& s, int n) -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> results;
            for (int i = 0; i < n; ++i)
                results.push_back(describe(co_await s.receive()));
            co_return results;
        }(stream, count));
    }

    asio::io_context io;
};

TEST_F(FramedStreamTest, ReturnsEachFrameOfOneWriteAsItsOwnResult)
{
    struct Case {
        const char* name;
        std::string frame;  // payload without the delimiter
        std::string expected;
    };
    // "hello 65536" is one past the largest 16-bit port, -1 is negative and 2121.0 is not an
    // integer; all three fail parsing. A lone delimiter is an empty payload, which also fails to
    // parse.
    const Case cases[] = {
        {"heartbeat as bare string", R"("Heartbeat")", R"(message:"Heartbeat")"},
        {"heartbeat as object", R"({"Heartbeat":null})", R"(message:"Heartbeat")"},
        {"null frame is no message", "null", "none"},
        {"lone delimiter", "", "error:unable to parse message"},
        {"hello 65536", R"({"Hello":65536})", "error:unable to parse message"},
        {"hello -1", R"({"Hello":-1})", "error:unable to parse message"},
        {"hello 2121.0", R"({"Hello":2121.0})", "error:unable to parse message"},
        {"hello", R"({"Hello":2121})", R"(message:{"Hello":2121})"},
        {"upper-case connection id",
         R"({"Connection":"6F1C2A3E-9B4D-4E2F-8A7C-1D3E5F709B21"})",
         R"(message:{"Connection":"6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21"})"},
        {"error text", R"({"Error":"no\ttunnel"})", R"(message:{"Error":"no\ttunnel"})"},
        {"256-byte payload", R"({"Error":")" + std::string(FRAME_LIMIT - 12, 'e') + R"("})",
         R"(message:{"Error":")" + std::string(FRAME_LIMIT - 12, 'e') + R"("})"},
    };
    // The wrapper adds 12 characters ({"Error":" is 10 and "} is 2), so the last payload is
    // exactly FRAME_LIMIT bytes long.
    ASSERT_EQ(cases[std::size(cases) - 1].frame.size(), FRAME_LIMIT);

    // Two connected loopback sockets: ours is wrapped in the stream, and the peer plays the
    // server.
    auto [ours, peer] = socket_pair(io);
    std::string wire;
    for (const auto& c : cases)
        wire += c.frame + '\0';
    // All frames in one write, and the peer stays open: a receive that read the socket again would hang.
    asio::write(peer, asio::buffer(wire));
    FramedStream stream(std::move(ours));
    auto results = receive_n(stream, static_cast<int>(std::size(cases)));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(results[i], cases[i].expected) << cases[i].name;
}

TEST_F(FramedStreamTest, FrameOf257BytesFailsTheStream)
{
    auto [ours, peer] = socket_pair(io);
    // One byte past the limit with no delimiter. The receive must fail on length alone.
    asio::write(peer, asio::buffer(std::string(FRAME_LIMIT + 1, 'x')));
    FramedStream stream(std::move(ours));
    auto received = run(io, stream.receive());
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().description(), "frame error, invalid byte length");
    // The description is fixed, but the underlying frame error is kept as the cause.
    EXPECT_NE(received.error().cause(), nullptr);
    // The stream is failed: the next receive reports no message.
    EXPECT_EQ(describe(run(io, stream.receive())), "none");
}

TEST_F(FramedStreamTest, ReassemblesAFrameSplitAcrossSegments)
{
    auto [ours, peer] = socket_pair(io);
    spawn(io, [](tcp::socket& p) -> asio::awaitable<void> {
        // The first frame's delimiter only arrives at the start of the fourth piece. The 20 ms
        // gaps make each piece a separate read.
        for (std::string_view piece : {"{\"He"s, "llo\":21"s, "21}"s, "\0{\"Hello\":"s, "1}\0"s}) {
            co_await write_text(p, piece);
            co_await sleep_for(20ms);
        }
    }(peer));
    FramedStream stream(std::move(ours));
    EXPECT_EQ(receive_n(stream, 2),
              (std::vector<std::string>{R"(message:{"Hello":2121})", R"(message:{"Hello":1})"}));
}

TEST_F(FramedStreamTest, UnterminatedMessageBeforeCloseIsTheLastFrame)
{
    auto [ours, peer] = socket_pair(io);
    asio::write(peer, asio::buffer(R"({"Hello":2121})"s));
    // Closing right after an unterminated payload makes it the last frame; later receives give no
    // message.
    peer.close();
    FramedStream stream(std::move(ours));
    EXPECT_EQ(receive_n(stream, 3), (std::vector<std::string>{R"(message:{"Hello":2121})", "none", "none"}));
}

TEST_F(FramedStreamTest, PartialFrameThenResetIsAFrameError)
{
    auto [ours, peer] = socket_pair(io);
    asio::write(peer, asio::buffer(R"({"Hel)"s));
    FramedStream stream(std::move(ours));
    spawn(io, [](tcp::socket& p) -> asio::awaitable<void> {
        // The delay lets the receive start waiting with the partial bytes already buffered before
        // the reset arrives.
        co_await sleep_for(50ms);
        reset(p);
    }(peer));
    auto received = run(io, stream.receive());
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().description(), "frame error, invalid byte length");
    ASSERT_NE(received.error().cause(), nullptr);
    // The reset is reported with the frame-error description, but the socket error code is kept.
    EXPECT_EQ(received.error().code(), asio::error::connection_reset);
    EXPECT_EQ(describe(run(io, stream.receive())), "none");
}

TEST_F(FramedStreamTest, ReceiveFrameReturnsRawPayloads)
{
    auto [ours, peer] = socket_pair(io);
    // receive_frame does no parsing: "not json" comes back as it is, the empty payload between the
    // two delimiters is a frame, and "tail" is the last frame at close.
    asio::write(peer, asio::buffer("not json\0\0tail"s));
    peer.close();
    FramedStream stream(std::move(ours));
    auto frames = run(io, [](FramedStream& s) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (;;) {
            auto frame = co_await s.receive_frame();
            // Stops on an error or on "no frame", whichever comes first.
            if (!frame || !*frame)
                co_return out;
            out.push_back(**frame);
        }
    }(stream));
    EXPECT_EQ(frames, (std::vector<std::string>{"not json", "", "tail"}));
}

// ---- The time limit --------------------------------------------------------------------------------------------

TEST_F(FramedStreamTest, TimedReceiveGivesUpAfterThreeSeconds)
{
    auto [ours, peer] = socket_pair(io);
    FramedStream stream(std::move(ours));
    auto start = std::chrono::steady_clock::now();
    auto received = run(io, stream.receive_timed());
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().description(), "timed out waiting for initial message");
    // The lower bound allows 50 ms of timer slack; the upper bound allows 2 s of scheduling delay.
    EXPECT_GE(elapsed, WIRE_TIMEOUT - 50ms);
    EXPECT_LT(elapsed, WIRE_TIMEOUT + 2s);
}

TEST_F(FramedStreamTest, TimedReceiveReturnsAMessageArrivingJustBeforeTheDeadline)
{
    auto [ours, peer] = socket_pair(io);
    FramedStream stream(std::move(ours));
    spawn(io, [](tcp::socket& p) -> asio::awaitable<void> {
        co_await write_text(p, R"({"Hel)");
        // The frame is completed 600 ms before the time limit, so it must be returned rather than
        // time out.
        co_await sleep_for(WIRE_TIMEOUT - 600ms);
        co_await write_text(p, "lo\":2121}\0"s);
    }(peer));
    EXPECT_EQ(describe(run(io, stream.receive_timed())), R"(message:{"Hello":2121})");
}

TEST_F(FramedStreamTest, BytesReadBeforeTheTimeoutStayBuffered)
{
    auto [ours, peer] = socket_pair(io);
    FramedStream stream(std::move(ours));
    spawn(io, [](tcp::socket& p) -> asio::awaitable<void> {
        co_await sleep_for(500ms);
        // The partial frame arrives halfway through the timed wait and is never completed within
        // it.
        co_await write_text(p, R"({"Hello")");
    }(peer));
    auto received = run(io, stream.receive_timed());
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().description(), "timed out waiting for initial message");
    // Completing the frame after the timeout must yield the whole message, so the bytes read
    // before the timeout were kept.
    asio::write(peer, asio::buffer(":2121}\0"s));
    EXPECT_EQ(describe(run(io, stream.receive())), R"(message:{"Hello":2121})");
}

TEST_F(FramedStreamTest, TimedReceiveWorksOnAStrandOfAThreadPool)
{
    // Many streams at once, each on its own strand of a two-thread context, all timed.
    asio::io_context pool;
    constexpr int STREAMS = 50;
    std::vector<SocketPair> pairs;
    for (int i = 0; i < STREAMS; ++i)
        pairs.push_back(socket_pair(pool));
    std::atomic<int> good = 0;
    for (auto& pair : pairs) {
        auto strand = asio::make_strand(pool);
        // Each stream and its writer share one strand, so their handlers never run at the same
        // time even with two threads on the pool.
        asio::co_spawn(strand, [](FramedStream stream, std::atomic<int>& ok) -> asio::awaitable<void> {
            auto first = co_await stream.receive_timed();
            auto second = co_await stream.receive_timed();
            if (describe(first) == R"(message:{"Hello":1})" && describe(second) == R"(message:"Heartbeat")")
                ++ok;
        }(FramedStream(std::move(pair.ours)), good), asio::detached);
        asio::co_spawn(strand, [](tcp::socket& p) -> asio::awaitable<void> {
            // The heartbeat is split with a 10 ms gap, so the second timed receive has to wait on
            // the socket again.
            co_await write_text(p, "{\"Hello\":1}\0\"Heart"s);
            co_await sleep_for(10ms);
            co_await write_text(p, "beat\"\0"s);
        }(pair.peer), asio::detached);
    }
    // The helper thread and the main thread both run the pool; the counter is atomic because
    // either may increment it.
    std::thread helper([&] { pool.run(); });
    pool.run();
    helper.join();
    EXPECT_EQ(good, STREAMS);
}

// ---- Sending ---------------------------------------------------------------------------------------------------

TEST_F(FramedStreamTest, SendWritesTheExactFrame)
{
    auto [ours, peer] = socket_pair(io);
    FramedStream stream(std::move(ours));
    auto sent = run(io, stream.send(upstream::Hello{0, std::nullopt, 2121}));
    ASSERT_TRUE(sent);
    // The 23-character JSON plus its delimiter is 24 bytes.
    std::string wire(24, '?');
    asio::read(peer, asio::buffer(wire));
    EXPECT_EQ(wire, "{\"Hello\":[0,null,2121]}\0"s);
    // Nothing may follow the single frame.
    EXPECT_EQ(peer.available(), 0u);
}

TEST_F(FramedStreamTest, SendToAResetPeerFailsWithTheSocketError)
{
    auto [ours, peer] = socket_pair(io);
    reset(peer);
    FramedStream stream(std::move(ours));
    // Reading first makes sure the reset has arrived; then every write must fail.
    (void)run(io, stream.receive());
    auto sent = run(io, stream.send(upstream::Accept{Uuid::random_v4()}));
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().code());
    // The description is the socket error's own message, with no wording added.
    EXPECT_EQ(sent.error().description(), sent.error().code().message());
}

TEST_F(FramedStreamTest, SendOnAClosedSocketFailsWithTheSocketError)
{
    auto [ours, peer] = socket_pair(io);
    FramedStream stream(std::move(ours));
    stream.socket().close();
    auto sent = run(io, stream.send(upstream::Hello{}));
    ASSERT_FALSE(sent);
    // Writing on a closed descriptor reports bad_descriptor.
    EXPECT_EQ(sent.error().code(), asio::error::bad_descriptor);
    EXPECT_EQ(sent.error().description(), sent.error().code().message());
}

// A writer that accepts at most `limit` bytes per write; 0 stands for a transport that accepts nothing.
struct StingyWriter {
    using executor_type = asio::any_io_executor;
    // Completions are posted here, so a handler never runs inside the call that started the write.
    executor_type executor;
    std::size_t limit;
    std::string written;

    executor_type get_executor() const { return executor; }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token)
    {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                // Accepts at most limit bytes per call and reports how many it took; a limit of 0
                // reports zero bytes.
                std::size_t n = std::min(limit, asio::buffer_size(b));
                std::string bytes(n, '\0');
                asio::buffer_copy(asio::buffer(bytes), b);
                written += bytes;
                asio::post(executor, [h = std::move(handler), n]() mutable { std::move(h)(std::error_code(), n); });
            },
            token, buffers);
    }
};

TEST_F(FramedStreamTest, DrainWritesEverythingThroughShortWrites)
{
    // A limit of 3 forces the 24-byte frame through eight short writes.
    StingyWriter writer{io.get_executor(), 3, {}};
    std::string pending = "{\"Hello\":[0,null,2121]}\0"s;
    auto drained = run(io, drain_frames(writer, pending));
    EXPECT_TRUE(drained);
    // pending is consumed as bytes are written, so an empty string means the whole frame went out.
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(writer.written, "{\"Hello\":[0,null,2121]}\0"s);
}

TEST_F(FramedStreamTest, DrainFailsWhenTheTransportAcceptsNothing)
{
    // A transport that accepts nothing must end the drain with an error.
    StingyWriter writer{io.get_executor(), 0, {}};
    std::string pending = "{}\0"s;
    auto drained = run(io, drain_frames(writer, pending));
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().description(), "failed to write frame to transport");
}

// ---- Hand-over -------------------------------------------------------------------------------------------------

TEST_F(FramedStreamTest, IntoRawReturnsTheSocketAndTheUnreadBytes)
{
    auto [ours, peer] = socket_pair(io);
    asio::write(peer, asio::buffer("{\"Hello\":1}\0raw \0bytes"s));
    FramedStream stream(std::move(ours));
    // The first frame is read, which leaves "raw \0bytes" buffered behind it.
    EXPECT_EQ(describe(run(io, stream.receive())), R"(message:{"Hello":1})");
    auto raw = std::move(stream).into_raw();
    // pending holds exactly the buffered bytes, embedded zero byte included, and no more.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.pending.data()), raw.pending.size()), "raw \0bytes"s);
    // The socket goes on where the buffered bytes end.
    asio::write(peer, asio::buffer("more"s));
    std::string more(4, '?');
    asio::read(raw.socket, asio::buffer(more));
    EXPECT_EQ(more, "more");
}

TEST_F(FramedStreamTest, IntoRawWithNothingPending)
{
    auto [ours, peer] = socket_pair(io);
    FramedStream stream(std::move(ours));
    // into_raw is also valid before anything has been read; the socket stays open.
    auto raw = std::move(stream).into_raw();
    EXPECT_TRUE(raw.pending.empty());
    EXPECT_TRUE(raw.socket.is_open());
}

TEST_F(FramedStreamTest, NoDescriptorLeaks)
{
    // Counted before the local context exists, so every socket and the context's own descriptors
    // must be gone by the check.
    int before = open_descriptors();
    {
        asio::io_context local;
        for (int i = 0; i < 20; ++i) {
            auto [ours, peer] = socket_pair(local);
            asio::write(peer, asio::buffer("{\"Hello\":1}\0"s));
            FramedStream stream(std::move(ours));
            (void)run(local, stream.receive_timed());
        }
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace ftptunnel
