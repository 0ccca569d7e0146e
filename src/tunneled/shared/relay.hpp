// The byte relay between a local connection and a tunnel data connection.
#pragma once

#include "tunneled/shared/error.hpp"

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstddef>

namespace ftptunnel {

// Copies both ways at once until either direction ends or fails; then both connections are closed. No half-close.
asio::awaitable<Result<void>> relay(asio::ip::tcp::socket local, asio::ip::tcp::socket data);

namespace detail {

inline constexpr std::size_t RELAY_BUFFER_SIZE = 8192;

// GCC 12 pairs the aligned allocation inside Asio's coroutine-frame allocator with the frame's operator delete
// when it inlines both, and warns about a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// One direction of a relay: success at the reader's end of stream, otherwise the first failure. Each piece read
// is written out whole before the next read. A template so that tests can give it a writer that accepts nothing.
template <class Reader, class Writer>
asio::awaitable<Result<void>> copy_stream(Reader& from, Writer& to)
{
    constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
    // The relay cancels the direction that did not finish. An operation that completed just before that still
    // resumes us, so look at the cancellation state before starting another one, rather than let co_await throw.
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    const auto cancelled = [&cancellation] { return cancellation.cancelled() != asio::cancellation_type::none; };

    std::array<std::byte, RELAY_BUFFER_SIZE> buffer;
    for (;;) {
        if (cancelled())
            co_return Error::from_code(asio::error::operation_aborted);
        auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), as_tuple);
        if (read_error == asio::error::eof)
            co_return Result<void>{};
        if (read_error)
            co_return Error::from_code(read_error);
        for (std::size_t written = 0; written < n;) {
            if (cancelled())
                co_return Error::from_code(asio::error::operation_aborted);
            auto [write_error, accepted] =
                co_await to.async_write_some(asio::buffer(buffer.data() + written, n - written), as_tuple);
            if (write_error)
                co_return Error::from_code(write_error);
            if (accepted == 0)
                co_return Error("write zero byte into writer");
            written += accepted;
        }
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace detail
}  // namespace ftptunnel
