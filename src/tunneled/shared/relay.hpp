// The byte relay between a local connection and a tunnel data connection.
#pragma once

#include "tunneled/shared/error.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace ftptunnel {

// Copies both ways at once until either direction ends or fails; then both connections are closed. No half-close.
asio::awaitable<Result<void>> relay(asio::ip::tcp::socket local, asio::ip::tcp::socket data);

}  // namespace ftptunnel
