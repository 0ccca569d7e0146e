// Test support: connected loopback TCP pairs, and running coroutines to completion under a time guard.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ftptunnel::test {

using asio::ip::tcp;
using namespace std::chrono_literals;

struct SocketPair {
    tcp::socket ours;
    tcp::socket peer;
};

inline SocketPair socket_pair(asio::io_context& io)
{
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket ours(io);
    ours.connect(acceptor.local_endpoint());
    return {std::move(ours), acceptor.accept()};
}

// Closing with a zero linger time sends a reset instead of an orderly end of stream.
inline void reset(tcp::socket& socket)
{
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
}

// Starts a helper coroutine; an exception in it fails the test from inside io_context::run.
inline void spawn(asio::io_context& io, asio::awaitable<void> task)
{
    asio::co_spawn(io, std::move(task), [](std::exception_ptr failure) {
        if (failure)
            std::rethrow_exception(failure);
    });
}

// Runs `task` (and whatever else is queued) until it completes; a task that is still running after `guard`
// is a hang and fails the test.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task, std::chrono::steady_clock::duration guard = 20s)
{
    // co_spawn hands a default-constructed T to its handler on failure, and Result has no default; so the value
    // travels through a wrapper that returns nothing.
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(
        io,
        [](asio::awaitable<T> t, std::optional<T>& out) -> asio::awaitable<void> { out.emplace(co_await std::move(t)); }(
            std::move(task), value),
        [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!done && std::chrono::steady_clock::now() < deadline)
        io.run_one_until(deadline);
    if (!done)
        throw std::runtime_error("task did not finish in time");
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*value);
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> write_text(tcp::socket& socket, std::string_view bytes)
{
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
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

inline void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace ftptunnel::test
