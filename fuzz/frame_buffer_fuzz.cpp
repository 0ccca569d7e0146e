// Frame cutting against a plain model of the byte stream. The input is a script: a control byte c, then, for
// c < 0xFF, c + 1 bytes that arrive as one read; c == 0xFF closes the stream. Every frame must be what the model
// says, and the buffer must never grow, whatever arrives.
#include "fuzz_check.hpp"

#include "tunneled/shared/framed_stream.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace ftptunnel;

namespace {

constexpr std::size_t INITIAL_CAPACITY = 8192;

struct Model {
    std::string received;  // every byte committed
    std::size_t taken = 0;  // bytes already returned as frames, delimiters included

    std::string_view rest() const { return std::string_view(received).substr(taken); }
};

// Takes frames until the buffer wants more; false once the stream has failed or ended.
bool take_frames(FrameBuffer& frames, Model& model, bool closed)
{
    std::string payload;
    for (;;) {
        const std::string_view rest = model.rest();
        const std::size_t delimiter = rest.substr(0, FRAME_LIMIT + 1).find('\0');
        switch (frames.next(payload)) {
        case FrameBuffer::Status::frame:
            if (delimiter != std::string_view::npos) {
                FUZZ_CHECK(payload == rest.substr(0, delimiter));
                model.taken += delimiter + 1;
            } else {
                FUZZ_CHECK(closed && !rest.empty() && rest.size() <= FRAME_LIMIT);
                FUZZ_CHECK(payload == rest);
                model.taken += rest.size();
            }
            FUZZ_CHECK(payload.size() <= FRAME_LIMIT);
            continue;
        case FrameBuffer::Status::need_more:
            FUZZ_CHECK(!closed && delimiter == std::string_view::npos && rest.size() <= FRAME_LIMIT);
            return true;
        case FrameBuffer::Status::too_long:
            FUZZ_CHECK(delimiter == std::string_view::npos && rest.size() > FRAME_LIMIT);
            return false;
        case FrameBuffer::Status::end:
            FUZZ_CHECK(closed && rest.empty());
            return false;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FrameBuffer frames;
    Model model;
    std::size_t at = 0;
    bool going = true;
    while (going && at < size) {
        const std::uint8_t control = data[at++];
        if (control == 0xFF) {
            frames.mark_end_of_stream();
            going = take_frames(frames, model, true);
            FUZZ_CHECK(!going);
            break;
        }
        std::size_t length = std::min<std::size_t>(control + 1u, size - at);
        while (length > 0) {
            auto room = frames.prepare();
            FUZZ_CHECK(!room.empty());
            const std::size_t n = std::min(room.size(), length);
            std::memcpy(room.data(), data + at, n);
            frames.commit(n);
            model.received.append(reinterpret_cast<const char*>(data + at), n);
            at += n;
            length -= n;
            going = take_frames(frames, model, false);
            FUZZ_CHECK(frames.capacity() == INITIAL_CAPACITY);
            if (!going)
                break;
        }
    }
    if (going) {
        auto rest = frames.take_rest();
        FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()) == model.rest());
    }
    return 0;
}
