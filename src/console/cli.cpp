// The command-line parser and the process-wide record built from it on first use.
#include "console/cli.hpp"

#include "console/ansi.hpp"
#include "console/process.hpp"
#include "console/settings.hpp"

#include <array>
#include <mutex>

namespace ftptunnel {
namespace {

// The values are the positions of the words in sub_command's table, and the cast from an index
// depends on that order.
enum class SubCommand { local = 0, server = 1, compose = 2, auth = 3, about = 4, plugin = 5 };

// Matches the first argument exactly and case-sensitively; any other word gives nullopt, and then
// every sub-command-specific option consumes its value and drops it.
std::optional<SubCommand> sub_command(std::string_view word)
{
    static constexpr std::array<std::string_view, 6> WORDS = {"local", "server", "compose", "auth", "about", "plugin"};
    for (std::size_t i = 0; i < WORDS.size(); ++i)
        if (WORDS[i] == word)
            return static_cast<SubCommand>(i);
    return std::nullopt;
}

// Each message becomes one line: a bold red marker, the body in the default colour, a reset and a
// newline. instance() later splits the messages on that newline.
void add_message(std::string& errors, std::string_view body)
{
    errors.append(ANSI_RED).append(ANSI_BOLD).append(" ! ").append(ANSI_DEFAULT_FG);
    errors.append(body).append(ANSI_RESET).append("\n");
}

// Walks the arguments after the sub-command word; each handler consumes the value it needs.
class Parser {
public:
    // Holds references only, so args and out must outlive the parser; parse_cli uses it as a
    // temporary.
    Parser(const std::vector<std::string>& args, CliParse& out) : args_(args), out_(out) {}

    void run()
    {
        auto& client = out_.arguments.client;
        auto& server = out_.arguments.server;
        std::optional<SubCommand> sub;
        if (!args_.empty())
            sub = sub_command(args_[0]);

        // Starts at 1 because args_[0] is always taken as the sub-command word. The loop stops
        // after the first fail(), whereas a missing value only adds a message and parsing
        // continues.
        for (next_ = 1; next_ < args_.size() && !out_.exit_status;) {
            const std::string& arg = args_[next_++];
            if (arg == "-p" || arg == "--port") {
                port_into(client.port, "port");
            } else if (arg == "-u" || arg == "--use") {
                text_into(client.server, "server");
            } else if (arg == "-cp" || arg == "--control-port") {
                // The value goes to the client or server record depending on the sub-command;
                // otherwise it is still consumed, so it is not read as a bare port.
                if (sub == SubCommand::local)
                    port_into(client.control_port, "control port");
                else if (sub == SubCommand::server)
                    port_into(server.control_port, "control port");
                else
                    take_value();
            } else if (arg == "-sp" || arg == "--static-port") {
                // An invalid static port is reported but neither stops the parse nor sets an exit
                // status, unlike ports read through port_into.
                if (const std::string* value = take_value()) {
                    if (auto port = parse_port(*value))
                        client.static_port = *port;
                    else
                        add_message(out_.errors, " Invalid static port");
                }
            } else if (arg == "-h" || arg == "--address") {
                text_into(client.address, "address");
            } else if (arg == "-f" || arg == "--file") {
                if (sub == SubCommand::server)
                    optional_text_into(server.file, "file");
                else if (sub == SubCommand::compose)
                    optional_text_into(client.file, "file");
                else
                    take_value();
            } else if (arg == "-s" || arg == "--secret") {
                if (sub == SubCommand::local)
                    optional_text_into(client.secret, "secret");
                else if (sub == SubCommand::server)
                    optional_text_into(server.secret, "secret");
                else
                    take_value();
            } else if (arg == "--min-port") {
                port_into(server.min_port, "minimum port");
            } else if (arg == "--max-port") {
                port_into(server.max_port, "maximum port");
            } else if (arg == "-a" || arg == "--auth") {
                client.auth = true;
            } else if (arg == "-v" || arg == "--verbose") {
                client.verbose = true;
                server.verbose = true;
            } else if (arg == "-id" || arg == "--require-id") {
                server.require_id = true;
            } else if (auto port = parse_port(arg)) {
                client.port = *port;
            } else {
                fail(std::string(" Invalid port argument: ").append(arg));
            }
        }
    }

private:
    // Returns null at the end of the arguments. Otherwise it advances past the value even if that
    // value looks like a flag: "-p -v" takes "-v" as the port and fails with " Invalid port".
    const std::string* take_value()
    {
        return next_ < args_.size() ? &args_[next_++] : nullptr;
    }

    const std::string* value_or_missing(std::string_view name)
    {
        const std::string* value = take_value();
        if (value == nullptr)
            add_message(out_.errors, std::string(" Missing ").append(name));
        return value;
    }

    void port_into(std::uint16_t& field, std::string_view name)
    {
        const std::string* value = value_or_missing(name);
        if (value == nullptr)
            return;
        if (auto port = parse_port(*value))
            field = *port;
        else
            fail(std::string(" Invalid ").append(name));
    }

    void text_into(std::string& field, std::string_view name)
    {
        if (const std::string* value = value_or_missing(name))
            field = *value;
    }

    void optional_text_into(std::optional<std::string>& field, std::string_view name)
    {
        if (const std::string* value = value_or_missing(name))
            field = *value;
    }

    void fail(std::string_view body)
    {
        add_message(out_.errors, body);
        out_.exit_status = 1;
    }

    const std::vector<std::string>& args_;
    CliParse& out_;
    // run() resets this before reading, so the initial value is never used.
    std::size_t next_ = 1;
};

std::mutex arguments_mutex;
// Filled by set_process_arguments and copied once, when instance() first builds the record.
std::vector<std::string> process_arguments;  // guarded by arguments_mutex

}  // namespace

// Traces: "+8080" gives 8080, "00080" gives 80, "65536" reaches 65536 on its last digit and gives
// nullopt, and "+", "" and "-1" give nullopt.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535)  // stops before a long digit string could overflow
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

CliParse parse_cli(const std::vector<std::string>& args, const std::string& default_server)
{
    CliParse out;
    // Set before parsing so that -u/--use can overwrite it.
    out.arguments.client.server = default_server;
    Parser(args, out).run();
    return out;
}

void set_process_arguments(int argc, char** argv)
{
    std::vector<std::string> args;
    // Starts at 1 to drop the program name, since parse_cli expects arguments without it.
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    // Only the hand-over is locked; the copies are made before taking the lock.
    std::lock_guard lock(arguments_mutex);
    process_arguments = std::move(args);
}

const CliArguments& CliArguments::instance()
{
    // The function-local static is the once-guard: concurrent first callers wait for the one build.
    static const CliArguments record = [] {
        std::vector<std::string> args;
        {
            std::lock_guard lock(arguments_mutex);
            // Copies under the lock and parses outside it. Once the record is built, later calls
            // to set_process_arguments do not change it.
            args = process_arguments;
        }
        CliParse parse = parse_cli(args, tunnel_service_host());
        std::string_view errors = parse.errors;
        // Writes each newline-terminated message as its own line. add_message ends every message
        // with "\n", so nothing is left over.
        for (std::size_t end = errors.find('\n'); end != std::string_view::npos; end = errors.find('\n')) {
            write_stderr_line(errors.substr(0, end));
            errors.remove_prefix(end + 1);
        }
        // Ends the process here, before the record is returned, whenever the parse set an exit
        // status.
        if (parse.exit_status)
            exit_process(*parse.exit_status);
        return parse.arguments;
    }();
    return record;
}

}  // namespace ftptunnel
