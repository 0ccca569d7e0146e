// The settings one FTP server runs with, given as values so that tests can run it over any root and ports.
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace ftptunnel::ftp {

struct ServerConfig {
    std::string root = "/";
    std::string account_name;
    std::string account_password;  // never printed, logged or shown
    std::string greeting;
    asio::ip::tcp::endpoint listen_endpoint;
    std::uint16_t passive_start = 0;  // passive ports are drawn from start to end, both included
    std::uint16_t passive_end = 0;
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(600);
    std::chrono::steady_clock::duration passive_accept_timeout = std::chrono::seconds(15);
    // Once a connection is to close, its last replies get this long; a client that never reads is then cut off.
    std::chrono::steady_clock::duration close_grace = std::chrono::seconds(10);
};

}  // namespace ftptunnel::ftp
