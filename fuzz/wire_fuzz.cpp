// Bytes from the wire as both peers read them: cut into frames by the frame buffer, every frame read as a message
// of either direction. A message that is read must encode to a payload that travels as exactly one frame and reads
// back as the same message. The input is a script: a control byte c, then, for c < 0xFF, c + 1 bytes that arrive as
// one read; c == 0xFF closes the stream.
#include "fuzz_check.hpp"

#include "tunneled/shared/framed_stream.hpp"
#include "tunneled/shared/messages.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

using namespace ftptunnel;

namespace {

// The frames a fresh buffer cuts from `bytes` followed by the end of the stream.
std::vector<std::string> cut(std::string_view bytes)
{
    FrameBuffer frames;
    while (!bytes.empty()) {
        auto room = frames.prepare();
        const std::size_t n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        frames.commit(n);
        bytes.remove_prefix(n);
    }
    frames.mark_end_of_stream();
    std::vector<std::string> out;
    std::string payload;
    while (frames.next(payload) == FrameBuffer::Status::frame)
        out.push_back(payload);
    return out;
}

// The text of a message that was read sends as one frame and reads back as itself, the same kind of message.
template <class Message, class Parse>
void check_round_trip(const Message& message, Parse parse)
{
    const std::string text = encode(message);
    FUZZ_CHECK(!text.empty() && text.find('\0') == std::string::npos);
    const auto frames = cut(text + '\0');
    FUZZ_CHECK(frames.size() == 1 && frames[0] == text);
    auto again = parse(text);
    FUZZ_CHECK(again && *again);
    FUZZ_CHECK((*again)->index() == message.index());
    FUZZ_CHECK(encode(**again) == text);
}

void read_frame(const std::string& payload)
{
    FUZZ_CHECK(payload.size() <= FRAME_LIMIT && payload.find('\0') == std::string::npos);

    auto down = parse_downstream(payload);
    if (!down)
        FUZZ_CHECK(down.error().description() == "unable to parse message" && down.error().cause() != nullptr);
    else if (*down)
        check_round_trip(**down, [](std::string_view text) { return parse_downstream(text); });

    auto up = parse_upstream(payload);
    if (!up)
        FUZZ_CHECK(up.error().description() == "unable to parse message" && up.error().cause() != nullptr);
    else if (*up)
        check_round_trip(**up, [](std::string_view text) { return parse_upstream(text); });

    // JSON null is the one payload both sides skip; nothing else reads as "no message".
    if ((down && !*down) || (up && !*up))
        FUZZ_CHECK(down && !*down && up && !*up);
}

// Takes and reads frames until the buffer wants more; false once the stream has failed or ended.
bool take_frames(FrameBuffer& frames)
{
    std::string payload;
    for (;;) {
        switch (frames.next(payload)) {
        case FrameBuffer::Status::frame:
            read_frame(payload);
            continue;
        case FrameBuffer::Status::need_more:
            return true;
        case FrameBuffer::Status::too_long:
        case FrameBuffer::Status::end:
            return false;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FrameBuffer frames;
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t control = data[at++];
        if (control == 0xFF) {
            frames.mark_end_of_stream();
            FUZZ_CHECK(!take_frames(frames));
            return 0;
        }
        std::size_t length = std::min<std::size_t>(control + 1u, size - at);
        while (length > 0) {
            auto room = frames.prepare();
            const std::size_t n = std::min(room.size(), length);
            std::memcpy(room.data(), data + at, n);
            frames.commit(n);
            at += n;
            length -= n;
            if (!take_frames(frames))
                return 0;
        }
    }
    return 0;
}
