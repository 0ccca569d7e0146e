// A tunnel: the control connection of a client that said Hello, and the public listener opened for it.
#pragma once

#include "server_state.hpp"
#include "tunneled/shared/framed_stream.hpp"
#include "tunneled/shared/messages.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

namespace ftptunnel::server {

// Checks the account, opens the public port and answers Hello (or Error), then announces every public connection
// until the control connection ends; then closes the port and drops the connections still waiting.
asio::awaitable<void> serve_tunnel(std::shared_ptr<ServerState> state, FramedStream control, upstream::Hello hello,
                                   std::string peer);

}  // namespace ftptunnel::server
