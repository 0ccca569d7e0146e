// FramedStream: a TCP socket that carries zero-byte-delimited control frames, until it is handed back raw.
#pragma once

#include "tunneled/shared/error.hpp"
#include "tunneled/shared/messages.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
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
    asio::ip::tcp::socket socket_;
    FrameBuffer frames_;
    std::string write_buffer_;
    bool failed_ = false;
};

}  // namespace ftptunnel
