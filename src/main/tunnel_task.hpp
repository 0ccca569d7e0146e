// One tunnel task: set-up and forwarding loop for one local port; its errors end the process.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>

namespace ftptunnel {

inline constexpr const char* TUNNEL_LOCAL_HOST = "0.0.0.0";
inline constexpr std::uint16_t TUNNEL_CONTROL_PORT = 7835;

asio::awaitable<void> tunnel_task(std::uint16_t port);

}  // namespace ftptunnel
