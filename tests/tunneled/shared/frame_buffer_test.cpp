// Frame cutting without sockets: the 256-byte limit, frames split and joined across reads, and end of stream.
#include "tunneled/shared/framed_stream.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace ftptunnel {
namespace {

using namespace std::string_literals;
using Status = FrameBuffer::Status;

// Copies through prepare and commit in pieces no larger than the free space offered, so input
// longer than the buffer's room takes several rounds.
void put(FrameBuffer& frames, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto room = frames.prepare();
        std::size_t n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        frames.commit(n);
        bytes.remove_prefix(n);
    }
}

// What next() says after each chunk arrives: "frame:<payload>", "need more", "too long" or "end".
std::vector<std::string> cut(const std::vector<std::string>& chunks, bool close_after)
{
    // Records, after each chunk, every status next() returns, up to and including the first one
    // that is not a frame.
    std::vector<std::string> events;
    FrameBuffer frames;
    std::string payload;
    auto drain = [&] {
        for (;;) {
            switch (frames.next(payload)) {
            case Status::frame: events.push_back("frame:" + payload); continue;
            case Status::need_more: events.push_back("need more"); return;
            case Status::too_long: events.push_back("too long"); return;
            case Status::end: events.push_back("end"); return;
            }
        }
    };
    for (const auto& chunk : chunks) {
        put(frames, chunk);
        drain();
        // Stops after "too long"; the buffer stays refused from then on, as the next test shows.
        if (events.back() == "too long")
            return events;
    }
    if (close_after) {
        // Marking the end lets an unterminated remainder come out as a last frame before "end".
        frames.mark_end_of_stream();
        drain();
    }
    return events;
}

TEST(FrameBuffer, CutsFramesAsTheyArrive)
{
    // limit is a payload of exactly FRAME_LIMIT bytes; over is one byte more.
    const std::string limit(FRAME_LIMIT, 'x');
    const std::string over(FRAME_LIMIT + 1, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool close_after;
        std::vector<std::string> expected;
    };
    // Notes on the cases: fed one byte at a time, the first FRAME_LIMIT bytes each give "need
    // more" and the next gives "too long". A delimiter arriving after 257 bytes is too late,
    // because the refusal comes before it is seen. 3000 delimiters in a row give 3000 empty
    // frames.
    const Case cases[] = {
        {"one frame", {"abc\0"s}, false, {"frame:abc", "need more"}},
        {"256-byte payload is accepted", {limit + '\0'}, false, {"frame:" + limit, "need more"}},
        {"257 bytes without delimiter are refused", {over}, false, {"too long"}},
        {"257 bytes arriving one at a time are refused", std::vector<std::string>(FRAME_LIMIT + 1, "x"), false,
         [&] {
             std::vector<std::string> e(FRAME_LIMIT, "need more");
             e.push_back("too long");
             return e;
         }()},
        {"delimiter as the 258th byte is too late", {over + '\0'}, false, {"too long"}},
        {"256 bytes then the delimiter later", {limit, "\0"s}, false, {"need more", "frame:" + limit, "need more"}},
        {"two frames in one read", {"a\0b\0"s}, false, {"frame:a", "frame:b", "need more"}},
        {"frame split across reads", {"{\"He", "llo\":", "2121}\0"s}, false,
         {"need more", "need more", "frame:{\"Hello\":2121}", "need more"}},
        {"frame and a half", {"a\0bc"s, "d\0"s}, false, {"frame:a", "need more", "frame:bcd", "need more"}},
        {"lone delimiter is an empty frame", {"\0"s}, false, {"frame:", "need more"}},
        {"unterminated rest at close is a last frame", {"{\"Hello\":2121}"}, true,
         {"need more", "frame:{\"Hello\":2121}", "end"}},
        {"256 unterminated bytes at close", {limit}, true, {"need more", "frame:" + limit, "end"}},
        {"close after whole frames", {"a\0"s}, true, {"frame:a", "need more", "end"}},
        {"close with nothing", {}, true, {"end"}},
        {"over-long rest at close", {over}, true, {"too long"}},
        {"long run of small frames",
         {std::string(3000, '\0')}, false,
         [] {
             std::vector<std::string> e(3000, "frame:");
             e.push_back("need more");
             return e;
         }()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cut(c.chunks, c.close_after), c.expected) << c.name;
}

TEST(FrameBuffer, StaysRefusedAfterTooLong)
{
    FrameBuffer frames;
    // 300 bytes with no delimiter exceed the limit; the second call shows the refusal does not
    // reset.
    put(frames, std::string(300, 'x'));
    std::string payload;
    EXPECT_EQ(frames.next(payload), Status::too_long);
    EXPECT_EQ(frames.next(payload), Status::too_long);
}

TEST(FrameBuffer, TakeRestReturnsWhatFollowsTheLastFrame)
{
    FrameBuffer frames;
    // The bytes after the first frame include a zero byte, which take_rest must return as data
    // rather than as a delimiter.
    put(frames, "{\"Hello\":1}\0raw\0bytes"s);
    std::string payload;
    ASSERT_EQ(frames.next(payload), Status::frame);
    EXPECT_EQ(payload, "{\"Hello\":1}");
    auto rest = frames.take_rest();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rest.data()), rest.size()), "raw\0bytes"s);
    // The rest is handed over only once; a second call finds nothing.
    EXPECT_TRUE(frames.take_rest().empty());
}

TEST(FrameBuffer, MemoryStaysAtItsInitialSizeWhateverArrives)
{
    FrameBuffer frames;
    EXPECT_EQ(frames.capacity(), 8192u);
    std::string payload;
    std::size_t seen = 0;
    // Frames of every length up to the limit, delivered in reads of the full free space, many times over.
    std::string stream;
    // Payload lengths 0 to 256 add up to 32896 bytes, plus 257 delimiters gives 33153 bytes per
    // round. That is about four times the 8192-byte capacity, so consumed space must be reused.
    for (std::size_t length = 0; length <= FRAME_LIMIT; ++length)
        stream += std::string(length, 'y') + '\0';
    for (int round = 0; round < 20; ++round) {
        std::string_view left = stream;
        while (!left.empty()) {
            auto room = frames.prepare();
            std::size_t n = std::min(room.size(), left.size());
            std::memcpy(room.data(), left.data(), n);
            frames.commit(n);
            left.remove_prefix(n);
            // Frames are taken after every commit so the space they occupied is free for the next
            // prepare.
            while (frames.next(payload) == Status::frame)
                ++seen;
        }
    }
    // 257 frames per round over 20 rounds gives 5140.
    EXPECT_EQ(seen, 20 * (FRAME_LIMIT + 1));
    EXPECT_EQ(frames.capacity(), 8192u);
}

}  // namespace
}  // namespace ftptunnel
