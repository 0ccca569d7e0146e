// FramedStream: a TCP socket that carries zero-byte-delimited control frames, until it is handed back raw.
#pragma once

#include "tunneled/shared/error.hpp"
#include "tunneled/shared/messages.hpp"

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ftptunnel {

// The limit for a TCP connect to the tunnel server or a local port, and for the first message on a fresh connection.
inline constexpr std::chrono::seconds WIRE_TIMEOUT{3};
// The largest frame payload accepted from a peer: 256 is accepted, 257 is not.
inline constexpr std::size_t FRAME_LIMIT = 256;

// Cuts frames off the front of a byte buffer; no I/O, so the codec is testable and fuzzable on its own.
class FrameBuffer {
public:
    enum class Status { frame, need_more, too_long, end };

    FrameBuffer();

    // Room to read into; call commit() with what the read delivered.
    std::span<std::byte> prepare();
    void commit(std::size_t n);
    void mark_end_of_stream() noexcept;

    // Takes the next frame into `payload` when one is complete (or, at end of stream, the unterminated rest).
    Status next(std::string& payload);

    // Bytes received after the last frame that next() returned.
    std::vector<std::byte> take_rest();

    // The read buffer's size: 8192 bytes, whatever a peer sends, as long as frames are taken before each prepare().
    std::size_t capacity() const noexcept { return buffer_.size(); }

private:
    std::vector<std::byte> buffer_;
    std::size_t begin_ = 0;  // first byte not yet returned
    std::size_t end_ = 0;    // one past the last received byte
    std::size_t scan_ = 0;   // how far past begin_ the current partial frame has been searched
    bool end_of_stream_ = false;
};

class FramedStream {
public:
    explicit FramedStream(asio::ip::tcp::socket socket);

    asio::awaitable<Result<void>> send(const UpstreamMessage& message);
    // Writes one frame whose payload is already encoded (servers and tests use this for their side).
    asio::awaitable<Result<void>> send_frame(std::string_view payload);

    // The next message; nothing at end of stream or for a null frame. No time limit.
    asio::awaitable<Result<std::optional<DownstreamMessage>>> receive();
    // As receive(), bounded by WIRE_TIMEOUT: "timed out waiting for initial message".
    asio::awaitable<Result<std::optional<DownstreamMessage>>> receive_timed();
    // The next raw frame payload; nothing at end of stream. Errors: "frame error, invalid byte length".
    asio::awaitable<Result<std::optional<std::string>>> receive_frame();

    struct Raw {
        asio::ip::tcp::socket socket;
        std::vector<std::byte> pending;  // read from the socket but not returned as frames; deliver these first
    };
    Raw into_raw() &&;

    asio::ip::tcp::socket& socket() noexcept { return socket_; }

private:
    // The next frame; `deadline`, when given, bounds the socket reads.
    asio::awaitable<Result<std::optional<std::string>>> next_frame(asio::steady_timer* deadline);
    // One socket read into the frame buffer; what it delivered stays there even when the read is cancelled.
    asio::awaitable<std::error_code> read_more();
    asio::awaitable<Result<std::optional<DownstreamMessage>>> receive_within(asio::steady_timer* deadline);

    asio::ip::tcp::socket socket_;
    FrameBuffer frames_;
    std::string write_buffer_;
    bool failed_ = false;
};

// Writes `pending` out completely, removing what each write accepts: a send that is cancelled half-way leaves just
// the unwritten rest, which the next send writes first. A template so that tests can drive it with a stream that
// accepts nothing, which a TCP socket never does.
template <class AsyncWriteStream>
asio::awaitable<Result<void>> drain_frames(AsyncWriteStream& stream, std::string& pending)
{
    while (!pending.empty()) {
        auto [ec, n] = co_await stream.async_write_some(asio::buffer(pending),
                                                        asio::experimental::as_tuple(asio::use_awaitable));
        pending.erase(0, n);
        if (ec)
            co_return Error::from_code(ec);
        if (n == 0)
            co_return Error("failed to write frame to transport");
    }
    co_return Result<void>{};
}

}  // namespace ftptunnel
