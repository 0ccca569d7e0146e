// Frame cutting over a byte buffer, and the socket reads, writes and time limit around it.
#include "tunneled/shared/framed_stream.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace ftptunnel {
namespace {

// Initial size of the read buffer and the size reserved for the write buffer; the read buffer
// doubles when it is full.
constexpr std::size_t BUFFER_CAPACITY = 8192;
constexpr std::string_view FRAME_ERROR = "frame error, invalid byte length";
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

// ---- FrameBuffer -------------------------------------------------------------------------------------------------

FrameBuffer::FrameBuffer() : buffer_(BUFFER_CAPACITY) {}

// Returns the free tail for the next read. An emptied buffer restarts at offset 0. When bytes
// remain past begin_ and less than half is free, they move to the front: with 8192 bytes, begin_
// 6000 and end_ 6100, the free tail is 2092, below 4096, so 100 bytes move.
std::span<std::byte> FrameBuffer::prepare()
{
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (begin_ > 0 && buffer_.size() - end_ < buffer_.size() / 2) {
        // At most a partial frame (256 bytes) is left when the caller takes frames before reading.
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Grows only when no space could be reclaimed, such as a full buffer with begin_ at 0.
    if (end_ == buffer_.size())
        buffer_.resize(buffer_.size() * 2);
    return {buffer_.data() + end_, buffer_.size() - end_};
}

void FrameBuffer::commit(std::size_t n)
{
    assert(n <= buffer_.size() - end_);
    end_ += n;
}

void FrameBuffer::mark_end_of_stream() noexcept { end_of_stream_ = true; }

// Looks for the zero delimiter only within the first FRAME_LIMIT + 1 buffered bytes. scan_
// remembers how far it has looked, so after 10 bytes without a zero, a later call with 15 bytes
// scans only bytes 10 to 14.
FrameBuffer::Status FrameBuffer::next(std::string& payload)
{
    const std::byte* start = buffer_.data() + begin_;
    const std::size_t buffered = end_ - begin_;
    const std::size_t window = std::min(buffered, FRAME_LIMIT + 1);
    if (scan_ < window) {
        if (const void* hit = std::memchr(start + scan_, 0, window - scan_)) {
            const auto length = static_cast<std::size_t>(static_cast<const std::byte*>(hit) - start);
            payload.assign(reinterpret_cast<const char*>(start), length);
            // The delimiter is consumed but not copied into the payload. scan_ restarts because
            // the next frame begins at the new begin_.
            begin_ += length + 1;
            scan_ = 0;
            return Status::frame;
        }
        scan_ = window;
    }
    // A payload of exactly FRAME_LIMIT bytes still passes, because its delimiter at index
    // FRAME_LIMIT lies inside the window.
    if (buffered > FRAME_LIMIT)
        return Status::too_long;
    if (!end_of_stream_)
        return Status::need_more;
    // Reports end only once the stream has ended and nothing is buffered.
    if (buffered == 0)
        return Status::end;
    // The peer closed after an unterminated frame: it counts as if a delimiter had followed.
    payload.assign(reinterpret_cast<const char*>(start), buffered);
    begin_ = end_ = scan_ = 0;
    return Status::frame;
}

// Copies out the unread bytes and empties the buffer, so later reads start fresh.
std::vector<std::byte> FrameBuffer::take_rest()
{
    std::vector<std::byte> rest(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                                buffer_.begin() + static_cast<std::ptrdiff_t>(end_));
    begin_ = end_ = scan_ = 0;
    return rest;
}

// ---- FramedStream ------------------------------------------------------------------------------------------------

FramedStream::FramedStream(asio::ip::tcp::socket socket) : socket_(std::move(socket))
{
    write_buffer_.reserve(BUFFER_CAPACITY);
}

asio::awaitable<Result<void>> FramedStream::send(const UpstreamMessage& message)
{
    co_return co_await send_frame(encode(message));
}

asio::awaitable<Result<void>> FramedStream::send_frame(std::string_view payload)
{
    write_buffer_.append(payload);
    // Each frame is its payload followed by a single zero byte, appended to the write buffer
    // before draining.
    write_buffer_ += '\0';
    co_return co_await drain_frames(socket_, write_buffer_);
}

asio::awaitable<Result<std::optional<DownstreamMessage>>> FramedStream::receive()
{
    // Returns the coroutine directly; a null deadline means no time limit.
    return receive_within(nullptr);
}

asio::awaitable<Result<std::optional<DownstreamMessage>>> FramedStream::receive_timed()
{
    // The timer lives in this coroutine's frame, so it stays valid for the whole of
    // receive_within.
    asio::steady_timer deadline(socket_.get_executor(), WIRE_TIMEOUT);
    co_return co_await receive_within(&deadline);
}

asio::awaitable<Result<std::optional<std::string>>> FramedStream::receive_frame()
{
    return next_frame(nullptr);
}

FramedStream::Raw FramedStream::into_raw() &&
{
    return Raw{std::move(socket_), frames_.take_rest()};
}

asio::awaitable<Result<std::optional<DownstreamMessage>>> FramedStream::receive_within(asio::steady_timer* deadline)
{
    auto frame = co_await next_frame(deadline);
    if (!frame)
        co_return std::move(frame).error();
    if (!*frame)
        co_return std::optional<DownstreamMessage>();
    co_return parse_downstream(**frame);
}

asio::awaitable<Result<std::optional<std::string>>> FramedStream::next_frame(asio::steady_timer* deadline)
{
    using namespace asio::experimental::awaitable_operators;
    std::string payload;
    for (;;) {
        // After a failure, the next call reports end of stream once and clears the flag.
        if (failed_) {
            failed_ = false;
            co_return std::optional<std::string>();
        }
        switch (frames_.next(payload)) {
        case FrameBuffer::Status::frame:
            co_return std::optional<std::string>(std::move(payload));
        case FrameBuffer::Status::end:
            co_return std::optional<std::string>();
        case FrameBuffer::Status::too_long:
            failed_ = true;
            co_return Error(std::string(FRAME_ERROR),
                            Error("more than " + std::to_string(FRAME_LIMIT) + " bytes without a frame delimiter"));
        case FrameBuffer::Status::need_more:
            break;
        }

        std::error_code ec;
        if (deadline) {
            // The read races the timer; with asio's || operator, whichever finishes first cancels
            // the other. Index 1 means the timer won.
            auto outcome = co_await (read_more() || deadline->async_wait(as_tuple));
            if (outcome.index() == 1)
                co_return Error("timed out waiting for initial message");
            ec = std::get<0>(outcome);
        } else {
            ec = co_await read_more();
        }
        // EOF is not an error: it lets next() return a trailing unterminated frame, or end once
        // the buffer is empty.
        if (ec == asio::error::eof) {
            frames_.mark_end_of_stream();
        } else if (ec) {
            failed_ = true;
            co_return Error(std::string(FRAME_ERROR), ec);
        }
    }
}

asio::awaitable<std::error_code> FramedStream::read_more()
{
    std::span<std::byte> room = frames_.prepare();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()), as_tuple);
    // The reported count is committed even when the read ended with an error.
    frames_.commit(n);
    co_return ec;
}

}  // namespace ftptunnel
