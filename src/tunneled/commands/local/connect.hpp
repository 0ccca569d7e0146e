// TCP connect by host and port within WIRE_TIMEOUT, for the tunnel server and for local services alike.
#pragma once

#include "tunneled/shared/error.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <string_view>

namespace ftptunnel {

// Resolution and every connection attempt share one WIRE_TIMEOUT budget. Fails with
// "Could not connect to " + host + ":" + port, the reason kept as the cause.
asio::awaitable<Result<asio::ip::tcp::socket>> connect_with_timeout(std::string_view host, std::uint16_t port);

}  // namespace ftptunnel
