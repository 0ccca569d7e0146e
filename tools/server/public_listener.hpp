// Opening the public listener of a tunnel, with the refusal text its client is shown.
#pragma once

#include "tunneled/shared/error.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>

namespace ftptunnel::server {

// Binds address:port (port 0: any free one) with address reuse and listens. Fails with "port 2121 is not
// available: Address already in use" and the like.
Result<asio::ip::tcp::acceptor> open_public_listener(const asio::any_io_executor& executor,
                                                     const asio::ip::address& address, std::uint16_t port);

}  // namespace ftptunnel::server
