// The process-wide command line, parsed on first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ftptunnel {

struct CliArguments {
    struct Client {
        std::string address = "localhost";
        std::string server;  // defaults to the tunnel service host
        std::optional<std::string> secret;
        std::optional<std::string> file;
        std::optional<std::uint16_t> static_port;
        std::uint16_t port = 8080;
        std::uint16_t control_port = 7835;
        bool auth = false;
        bool verbose = false;
    };
    struct Server {
        std::optional<std::string> secret;
        std::optional<std::string> file;
        std::uint16_t min_port = 1024;
        std::uint16_t max_port = 65535;
        std::uint16_t control_port = 7835;
        bool require_id = false;
        bool verbose = false;
    };
    Client client;
    Server server;

    // The record built from the process arguments; the first call builds it (and may end the process).
    static const CliArguments& instance();
};

// Hands the process arguments over from main(); nothing is parsed here.
void set_process_arguments(int argc, char** argv);

// The parse itself, for tests: `args` excludes the program name. Messages go to `errors`, one per line; when the
// command line must end the process, `exit_status` is set and the partially built record is returned.
struct CliParse {
    CliArguments arguments;
    std::string errors;
    std::optional<int> exit_status;
};
CliParse parse_cli(const std::vector<std::string>& args, const std::string& default_server);

// A valid port: one or more decimal digits, optionally after a single "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept;

}  // namespace ftptunnel
