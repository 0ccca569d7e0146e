// An FTP server run in-process on its own io_context, served by two threads until destroyed.
#pragma once

#include "ftp/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace ftptunnel::ftp {

class RunningServer {
public:
    explicit RunningServer(ServerConfig config) : server_(std::move(config), io_.get_executor())
    {
        asio::co_spawn(io_, server_.run(), [](std::exception_ptr, Result<void>) {});
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_.run(); });
        // The port is 0 until the listener is bound; tests assert on it, so a server that cannot start shows there.
        for (int i = 0; i < 500 && server_.bound_port() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~RunningServer()
    {
        io_.stop();
        for (auto& thread : threads_)
            thread.join();
    }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    std::uint16_t port() const { return server_.bound_port(); }

private:
    asio::io_context io_;
    Server server_;
    std::vector<std::thread> threads_;
};

}  // namespace ftptunnel::ftp
