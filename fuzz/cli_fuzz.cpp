// The command line from arbitrary argument vectors: the input is the arguments, separated by NUL bytes (an argv
// string cannot hold one). The parse never throws, fails only with status 1 and a message, stops at its first
// failure, and every value it keeps is one the user gave.
#include "fuzz_check.hpp"

#include "console/cli.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace ftptunnel;

namespace {

const std::string DEFAULT_SERVER = "tunnel.example";

// The port rule stated plainly: an optional "+", then decimal digits, at most 65535.
std::optional<std::uint16_t> port_model(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const auto first = text.find_first_not_of('0');
    const auto digits = first == std::string_view::npos ? std::string_view("0") : text.substr(first);
    if (digits.size() > 5 || std::stoul(std::string(digits)) > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(std::string(digits)));
}

bool given(const std::vector<std::string>& args, const std::string& value)
{
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == value)
            return true;
    return false;
}

bool given_port(const std::vector<std::string>& args, std::uint16_t value)
{
    for (std::size_t i = 1; i < args.size(); ++i)
        if (port_model(args[i]) == value)
            return true;
    return false;
}

bool same(const CliParse& a, const CliParse& b)
{
    const auto& ac = a.arguments.client;
    const auto& bc = b.arguments.client;
    const auto& as = a.arguments.server;
    const auto& bs = b.arguments.server;
    return a.errors == b.errors && a.exit_status == b.exit_status && ac.address == bc.address &&
           ac.server == bc.server && ac.secret == bc.secret && ac.file == bc.file && ac.static_port == bc.static_port &&
           ac.port == bc.port && ac.control_port == bc.control_port && ac.auth == bc.auth && ac.verbose == bc.verbose &&
           as.secret == bs.secret && as.file == bs.file && as.min_port == bs.min_port && as.max_port == bs.max_port &&
           as.control_port == bs.control_port && as.require_id == bs.require_id && as.verbose == bs.verbose;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> args;
    if (size > 0) {
        const std::string_view input(reinterpret_cast<const char*>(data), size);
        std::size_t pos = 0;
        for (;;) {
            const auto end = input.find('\0', pos);
            args.emplace_back(input.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
            if (end == std::string_view::npos)
                break;
            pos = end + 1;
        }
    }

    for (const auto& arg : args)
        FUZZ_CHECK(parse_port(arg) == port_model(arg));

    const CliParse parse = parse_cli(args, DEFAULT_SERVER);
    FUZZ_CHECK(same(parse, parse_cli(args, DEFAULT_SERVER)));

    // A failure ends the process with status 1 and says why; messages are whole lines.
    if (parse.exit_status)
        FUZZ_CHECK(*parse.exit_status == 1 && !parse.errors.empty());
    FUZZ_CHECK(parse.errors.empty() || parse.errors.back() == '\n');

    // The parse stops at its first failure: anything after it changes nothing.
    if (parse.exit_status) {
        auto longer = args;
        longer.insert(longer.end(), {"-p", "1", "--use", "elsewhere", "-v", "bogus"});
        FUZZ_CHECK(same(parse, parse_cli(longer, DEFAULT_SERVER)));
    }

    // Every value kept is a default or an argument the user gave.
    const auto& client = parse.arguments.client;
    const auto& server = parse.arguments.server;
    FUZZ_CHECK(client.server == DEFAULT_SERVER || given(args, client.server));
    FUZZ_CHECK(client.address == "localhost" || given(args, client.address));
    for (const auto* text : {&client.secret, &client.file, &server.secret, &server.file})
        FUZZ_CHECK(!*text || given(args, **text));
    FUZZ_CHECK(client.port == 8080 || given_port(args, client.port));
    FUZZ_CHECK(client.control_port == 7835 || given_port(args, client.control_port));
    FUZZ_CHECK(server.control_port == 7835 || given_port(args, server.control_port));
    FUZZ_CHECK(server.min_port == 1024 || given_port(args, server.min_port));
    FUZZ_CHECK(server.max_port == 65535 || given_port(args, server.max_port));
    FUZZ_CHECK(!client.static_port || given_port(args, *client.static_port));
    FUZZ_CHECK(client.verbose == server.verbose);
    FUZZ_CHECK(!client.verbose || given(args, "-v") || given(args, "--verbose"));
    FUZZ_CHECK(!client.auth || given(args, "-a") || given(args, "--auth"));
    FUZZ_CHECK(!server.require_id || given(args, "-id") || given(args, "--require-id"));

    // Arguments that are all plain ports (and no option) set the local port to the last one, without a word.
    if (args.size() > 1) {
        bool all_ports = true;
        for (std::size_t i = 1; i < args.size() && all_ports; ++i)
            all_ports = port_model(args[i]).has_value();
        if (all_ports) {
            FUZZ_CHECK(!parse.exit_status && parse.errors.empty());
            FUZZ_CHECK(client.port == *port_model(args.back()));
        }
    }
    return 0;
}
