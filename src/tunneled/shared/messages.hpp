// The tunnel control messages in both directions and their exact compact-JSON text.
#pragma once

#include "tunneled/shared/error.hpp"
#include "tunneled/shared/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ftptunnel {

struct IdCredentials {
    std::optional<std::string> username;
    std::optional<std::string> token;
};

// Client to server.
namespace upstream {
struct Authenticate { std::string answer; };
struct Hello {
    std::uint16_t reserved_port = 0;
    std::optional<IdCredentials> credentials;
    std::optional<std::uint16_t> static_port;
};
struct Accept { Uuid connection_id; };
}  // namespace upstream
using UpstreamMessage = std::variant<upstream::Authenticate, upstream::Hello, upstream::Accept>;

// Server to client.
namespace downstream {
struct Challenge { Uuid challenge; };
struct Hello { std::uint16_t public_port = 0; };
struct Heartbeat {};
struct Connection { Uuid connection_id; };
struct Error { std::string message; };
}  // namespace downstream
using DownstreamMessage = std::variant<downstream::Challenge, downstream::Hello, downstream::Heartbeat,
                                       downstream::Connection, downstream::Error>;

// The frame payload (without the 0x00 delimiter) of a message.
std::string encode(const UpstreamMessage& message);
std::string encode(const DownstreamMessage& message);

// Reads one frame payload. Yields nothing for the JSON literal null; fails with "unable to parse message" for
// anything that is not exactly one of the accepted forms.
Result<std::optional<DownstreamMessage>> parse_downstream(std::string_view payload);
// The server's side of the same protocol, for the bundled tunnel server and the fake servers of the tests.
Result<std::optional<UpstreamMessage>> parse_upstream(std::string_view payload);

}  // namespace ftptunnel
