// The tunnel server: the control-port listener, the dispatch of new connections and the expiry sweep.
#pragma once

#include "options.hpp"
#include "server_state.hpp"
#include "tunneled/shared/error.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>

namespace ftptunnel::server {

// The io_context must outlive the server: declare it first. Stopping the io_context stops the server. The options
// are as parse_options() yields them; a public address that does not parse throws.
class TunnelServer {
public:
    TunnelServer(asio::io_context& io, ServerOptions options);

    // Binds the control port and starts serving on the io_context; yields the bound endpoint (its port is the
    // free one picked when the control port is 0).
    Result<asio::ip::tcp::endpoint> start();

    const ServerState& state() const noexcept { return *state_; }

private:
    asio::io_context& io_;
    std::shared_ptr<ServerState> state_;
};

// Reports a task's escaped exception: a bug, so that task ends loudly and nothing else does.
void report_task_fault(std::exception_ptr fault);

}  // namespace ftptunnel::server
