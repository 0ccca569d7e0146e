// Parsing the command line of ftptunnel-server.
#include "options.hpp"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ftptunnel::server {
namespace {

// Each option listed here takes a value; any other argument starting with '-' is refused as
// unknown, except the flags matched earlier in parse_options.
constexpr std::array<std::string_view, 11> VALUE_OPTIONS = {
    "--bind",        "--control-port", "--public-address", "--map",         "--heartbeat",  "--accept-timeout",
    "--handshake-timeout", "--max-pending", "--max-tunnels", "--secret-file", "--accounts"};

// Up to a million seconds with up to three decimals; "0.25" is 250 ms.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text)
{
    // Splits at the first '.': for "1.5", whole is "1" and fraction is "5". With no dot, substr(0,
    // npos) takes the whole text and fraction stays empty.
    const auto dot = text.find('.');
    const auto whole = text.substr(0, dot);
    auto fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    const auto digits = [](std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; };
    // Rejects signs, spaces, an empty whole part as in ".5", a bare trailing dot as in "3." and
    // more than three decimals. The seven-digit cap keeps the number small enough for the range
    // check below.
    if (whole.empty() || whole.size() > 7 || !digits(whole) || fraction.size() > 3 || !digits(fraction) ||
        (dot != std::string_view::npos && fraction.empty()))
        return std::nullopt;
    long long seconds = 0;
    // The digit checks above guarantee this conversion succeeds, so its result is not examined.
    std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
    if (seconds > 1'000'000)
        return std::nullopt;
    long long millis = 0;
    // Pads the fraction to three digits. "5" builds 5, 50, then 500, so "1.5" yields 1 * 1000 +
    // 500 = 1500 ms.
    for (std::size_t i = 0; i < 3; ++i)
        millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    return std::chrono::milliseconds(seconds * 1000 + millis);
}

std::optional<std::size_t> parse_count(std::string_view text)
{
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "12x" stops early, while "" and "-3" fail outright. 0 and
    // anything above a million are refused, so "1000001" gives nullopt.
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 1'000'000)
        return std::nullopt;
    return value;
}

Result<std::string> read_file(const std::string& path, std::string_view what)
{
    // Binary mode hands the bytes over unchanged, so a CRLF ending arrives as "\r\n" and the
    // caller must trim it.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Error("cannot read the " + std::string(what) + " file " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A file written by an editor ends with a line break that is not part of the secret.
std::string without_trailing_line_breaks(std::string text)
{
    // Only trailing CR and LF are removed; spaces, tabs and inner line breaks stay part of the
    // text.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

bool valid_address(const std::string& text)
{
    std::error_code ec;
    // The error_code overload reports IPv4 or IPv6 text that does not parse instead of throwing.
    // Addresses accepted here are later parsed by ServerState's throwing make_address.
    asio::ip::make_address(text, ec);
    return !ec;
}

}  // namespace

std::optional<std::string> process_environment(const char* name)
{
    // An unset variable gives nullopt, while a set but empty one gives an empty string;
    // parse_options treats both as absent.
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

Result<ServerOptions> parse_options(const std::vector<std::string>& args, const EnvironmentLookup& environment)
{
    ServerOptions options;
    std::optional<std::string> secret_file;
    std::optional<std::string> accounts_file;

    // Options apply in order, so a repeated option keeps its last value. The exception is --map,
    // whose rules accumulate.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        // Returns at once: later arguments, even invalid ones, are ignored, and no secret or
        // accounts file is read.
        if (name == "--help" || name == "-h") {
            options.help = true;
            return options;
        }
        if (name == "--quiet" || name == "-q") {
            options.quiet = true;
            continue;
        }
        // The error names only the part before '=', so "--token=abc" is reported as "--token"
        // without echoing its value.
        if (name == "--secret" || name == "--token" || name.starts_with("--secret=") || name.starts_with("--token="))
            return Error(name.substr(0, name.find('=')) + " is not accepted on the command line, where other users "
                         "can read it; use " + SECRET_VARIABLE + ", --secret-file or --accounts");

        // Every other option takes a value, given as the next argument or after '='.
        if (!name.starts_with("-"))
            return Error("unexpected argument '" + name + "' (see --help)");
        // Splits at the first '=': "--map=2121=2221" gives option "--map" and value "2121=2221".
        const auto equals = name.find('=');
        const std::string option = name.substr(0, equals);
        if (std::find(VALUE_OPTIONS.begin(), VALUE_OPTIONS.end(), option) == VALUE_OPTIONS.end())
            return Error("unknown option " + option + " (see --help)");
        std::string value;
        // The next argument is taken as the value even when it looks like an option. "--bind
        // --quiet" tries "--quiet" as an address and fails.
        if (equals != std::string::npos)
            value = name.substr(equals + 1);
        else if (i + 1 < args.size())
            value = args[++i];
        else
            return Error(name + " needs a value");
        const auto invalid = [&](std::string_view expected) {
            return Error("invalid value '" + value + "' for " + option + ": expected " + std::string(expected));
        };

        // Both addresses are checked here so that building ServerState from these options does not
        // throw.
        if (option == "--bind" || option == "--public-address") {
            if (!valid_address(value))
                return invalid("an IP address");
            (option == "--bind" ? options.bind_address : options.public_address) = value;
        } else if (option == "--control-port") {
            const auto port = parse_port_number(value);
            if (!port)
                return invalid("a port number from 0 to 65535");
            options.control_port = *port;
        } else if (option == "--map") {
            // PortMap rejects malformed rules and a FROM port mapped twice; its error is returned
            // unchanged.
            if (auto added = options.port_map.add_rule(value); !added)
                return std::move(added).error();
        } else if (option == "--heartbeat") {
            const auto seconds = parse_seconds(value);
            if (!seconds)
                return invalid("seconds (0 for none)");
            options.heartbeat = *seconds;
        } else if (option == "--accept-timeout" || option == "--handshake-timeout") {
            const auto seconds = parse_seconds(value);
            // A zero timeout is refused, unlike the heartbeat, where 0 turns heartbeats off.
            if (!seconds || seconds->count() == 0)
                return invalid("seconds above 0");
            (option == "--accept-timeout" ? options.accept_timeout : options.handshake_timeout) = *seconds;
        } else if (option == "--max-pending" || option == "--max-tunnels") {
            const auto count = parse_count(value);
            if (!count)
                return invalid("a count from 1 to 1000000");
            (option == "--max-pending" ? options.max_pending : options.max_tunnels) = *count;
        } else if (option == "--secret-file") {
            // Files are only noted during the loop and read after it. A later --help therefore
            // returns without touching them, and a repeated --secret-file reads only the last
            // path.
            secret_file = value;
        } else if (option == "--accounts") {
            accounts_file = value;
        }
    }

    // An explicit file wins over the environment.
    if (secret_file) {
        // A file holding only line breaks trims to empty and is an error. An empty environment
        // value, by contrast, simply leaves the secret unset.
        auto content = read_file(*secret_file, "secret");
        if (!content)
            return std::move(content).error();
        auto secret = without_trailing_line_breaks(std::move(*content));
        if (secret.empty())
            return Error("the secret file " + *secret_file + " is empty");
        options.secret = std::move(secret);
    } else if (auto secret = environment(SECRET_VARIABLE); secret && !secret->empty()) {
        options.secret = std::move(*secret);
    }

    std::optional<std::string> accounts_text;
    // Names the source in error messages: the accounts file path or the variable name.
    std::string origin;
    if (accounts_file) {
        auto content = read_file(*accounts_file, "accounts");
        if (!content)
            return std::move(content).error();
        accounts_text = std::move(*content);
        origin = "accounts file " + *accounts_file;
    } else if (auto text = environment(ACCOUNTS_VARIABLE); text && !text->empty()) {
        accounts_text = std::move(*text);
        origin = ACCOUNTS_VARIABLE;
    }
    if (accounts_text) {
        // The origin is passed along so that parse errors can name where the text came from.
        auto accounts = Accounts::parse(*accounts_text, origin);
        if (!accounts)
            return std::move(accounts).error();
        // A source with no entries is refused rather than stored, since an empty Accounts accepts
        // any credentials.
        if (accounts->empty())
            return Error(origin + " holds no account");
        options.accounts = std::move(*accounts);
    }
    return options;
}

std::string usage()
{
    // The defaults listed here restate the ServerOptions initializers and the parser limits;
    // changing either means changing this text too.
    return R"(Usage: ftptunnel-server [options]

A tunnel server for ftptunnel clients: accepts their control and data connections, publishes the ports
they ask for and announces every public connection to the tunnel that owns the port.

Options:
  --bind ADDR               address of the control listener (default 0.0.0.0)
  --control-port PORT       control port for tunnel clients (default 7835; 0 picks a free one)
  --public-address ADDR     address the published ports are opened on (default 0.0.0.0)
  --map FROM=TO             publish a requested port FROM as port TO (TO 0: any free port); repeatable
  --heartbeat SECONDS       interval of Heartbeat messages on control connections (default 30; 0: none)
  --accept-timeout SECONDS  how long a public connection waits for its tunnel client (default 10)
  --handshake-timeout SECONDS
                            how long a new connection may take to send each opening message (default 3)
  --max-pending COUNT       public connections waiting per tunnel; more are refused (default 1024)
  --max-tunnels COUNT       tunnels open at once; more are refused (default 1024)
  --secret-file FILE        demand the shared-secret exchange on every connection, with the secret in FILE
                            (trailing line breaks are ignored)
  --accounts FILE           admit only tunnel clients whose ID credentials match a line "username token"
  -q, --quiet               print nothing
  -h, --help                print this text

Environment:
  FTPTUNNEL_SERVER_SECRET    the shared secret, when --secret-file is not given
  FTPTUNNEL_SERVER_ACCOUNTS  accounts as in the file, entries separated by line breaks or ';',
                             when --accounts is not given

Secrets and tokens are never taken from the command line and never printed.
)";
}

}  // namespace ftptunnel::server
