// A scripted tunnel server on loopback for the client's tests: it accepts, reads frames and writes raw bytes.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ftptunnel::testing {

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

inline std::string frame(std::string_view payload)
{
    std::string bytes(payload);
    bytes.push_back('\0');
    return bytes;
}

// Reads one zero-terminated frame; nothing when the peer closes first.
inline asio::awaitable<std::optional<std::string>> read_frame(asio::ip::tcp::socket& socket, std::string& buffer)
{
    auto [error, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\0', use_tuple);
    if (error)
        co_return std::nullopt;
    std::string payload = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    co_return payload;
}

inline asio::awaitable<void> write_all(asio::ip::tcp::socket& socket, std::string bytes)
{
    co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
}

// Runs `task` on `context` until it ends or `limit` passes; yields its result.
template <class T>
std::optional<T> run_bounded(asio::io_context& context, asio::awaitable<T> task,
                             std::chrono::seconds limit = std::chrono::seconds(10))
{
    std::optional<T> result;
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
        [](std::exception_ptr fault) {
            if (fault)
                std::rethrow_exception(fault);
        });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!result && std::chrono::steady_clock::now() < deadline)
        context.run_one_for(std::chrono::milliseconds(50));
    return result;
}

inline int open_descriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

}  // namespace ftptunnel::testing
