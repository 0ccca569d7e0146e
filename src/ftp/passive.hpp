// Passive listeners: the port draw over the configured range, the bind, and the 227 text.
#pragma once

#include "tunneled/shared/error.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace ftptunnel::ftp {

// Draws per PASV; with one port of four free, all of them miss it in (3/4)^9 of cases.
inline constexpr int PASSIVE_BIND_ATTEMPTS = 9;

// The port that a random number picks from start..end (both included).
std::uint16_t passive_port(std::uint16_t start, std::uint16_t end, std::uint32_t number) noexcept;

// "Entering Passive Mode (h1,h2,h3,h4,p1,p2)".
std::string passive_reply_text(const asio::ip::address_v4& address, std::uint16_t port);

// A listening socket on `address` at a port drawn from start..end with address reuse, after at most
// PASSIVE_BIND_ATTEMPTS draws from the operating system's random source. A failed bind (the port is held) moves on
// to the next draw; a failure to create or set up the socket ends the attempts at once.
Result<asio::ip::tcp::acceptor> open_passive_listener(const asio::any_io_executor& executor,
                                                      const asio::ip::address_v4& address, std::uint16_t start,
                                                      std::uint16_t end);

}  // namespace ftptunnel::ftp
