// The settings of ftptunnel-server: its command line, and the secrets it takes only from files or the environment.
#pragma once

#include "accounts.hpp"
#include "port_map.hpp"
#include "tunneled/shared/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ftptunnel::server {

// Environment variables read at start-up.
inline constexpr const char* SECRET_VARIABLE = "FTPTUNNEL_SERVER_SECRET";
inline constexpr const char* ACCOUNTS_VARIABLE = "FTPTUNNEL_SERVER_ACCOUNTS";

struct ServerOptions {
    std::string bind_address = "0.0.0.0";
    std::uint16_t control_port = 7835;  // 0: any free port, printed at start
    std::string public_address = "0.0.0.0";
    PortMap port_map;
    std::chrono::milliseconds heartbeat{30'000};  // 0: no heartbeats
    std::chrono::milliseconds accept_timeout{10'000};
    std::chrono::milliseconds handshake_timeout{3'000};
    std::size_t max_pending = 1024;  // per tunnel
    std::size_t max_tunnels = 1024;
    std::optional<std::string> secret;  // never printed
    Accounts accounts;                  // empty: any credentials are accepted
    bool quiet = false;
    bool help = false;
};

// Looks a variable up; tests pass their own instead of the process environment.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_environment(const char* name);

// `args` excludes the program name. Reads the secret and accounts files that the options name.
Result<ServerOptions> parse_options(const std::vector<std::string>& args, const EnvironmentLookup& environment);

// The text of --help.
std::string usage();

}  // namespace ftptunnel::server
