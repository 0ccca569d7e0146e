// The settings one FTP server runs with, given as values so that tests can run it over any root and ports.
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace ftptunnel::ftp {

// A control connection that sends no command, and whose transfers move no data, for this long is told so (221)
// and closed.
inline constexpr std::chrono::seconds FTP_IDLE_TIMEOUT{600};
// A passive listener waits this long for its one data connection, then closes without a word.
inline constexpr std::chrono::seconds PASSIVE_ACCEPT_TIMEOUT{15};

struct ServerConfig {
    std::string root = "/";
    std::string account_name;
    std::string account_password;  // never printed, logged or shown
    std::string greeting;
    asio::ip::tcp::endpoint listen_endpoint;
    std::uint16_t passive_start = 0;  // passive ports are drawn from start to end, both included
    std::uint16_t passive_end = 0;
    std::chrono::steady_clock::duration idle_timeout = FTP_IDLE_TIMEOUT;
    std::chrono::steady_clock::duration passive_accept_timeout = PASSIVE_ACCEPT_TIMEOUT;
    // Once a connection is to close, its last replies get this long; a client that never reads is then cut off.
    std::chrono::steady_clock::duration close_grace = std::chrono::seconds(10);
};

}  // namespace ftptunnel::ftp
