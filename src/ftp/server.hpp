// The FTP server: the control listener and one task per control connection, each on its own strand.
#pragma once

#include "ftp/config.hpp"
#include "tunneled/shared/error.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace ftptunnel::ftp {

struct ServerContext;

// RETR uses sendfile(2), which raises SIGPIPE on a broken data connection: the process must ignore SIGPIPE.
class Server {
public:
    // `executor` is the thread pool's (not a strand): every connection gets a strand of its own from it.
    Server(ServerConfig config, asio::any_io_executor executor);

    // Binds the listener with address reuse and serves forever. Returns only when it cannot start, with
    // "io error" caused by the operating system's reason.
    asio::awaitable<Result<void>> run();

    // The port the listener is bound to, 0 until it is listening; for callers that asked for an ephemeral port.
    std::uint16_t bound_port() const noexcept { return bound_port_.load(); }

private:
    std::shared_ptr<const ServerContext> context_;
    asio::any_io_executor executor_;
    std::atomic<std::uint16_t> bound_port_{0};
};

}  // namespace ftptunnel::ftp
