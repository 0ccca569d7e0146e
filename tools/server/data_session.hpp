// A data connection: a tunnel client's claim on an announced public connection, relayed once claimed.
#pragma once

#include "server_state.hpp"
#include "tunneled/shared/framed_stream.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

namespace ftptunnel::server {

// Takes the public connection waiting under `id` and relays it; closes at once for an unknown or expired id.
asio::awaitable<void> serve_data(std::shared_ptr<ServerState> state, FramedStream data, Uuid id, std::string peer);

}  // namespace ftptunnel::server
