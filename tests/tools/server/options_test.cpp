// The command line of ftptunnel-server, where its secrets come from, and the port map.
#include "server/options.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace ftptunnel::server {
namespace {

using namespace std::chrono_literals;

// Builds a lookup over a fixed map, used in place of the process environment. Names missing from
// the map yield nullopt, so an empty map behaves as an environment that sets none of the server's
// variables.
EnvironmentLookup environment_of(std::map<std::string, std::string> variables)
{
    // The map is moved into the lambda's capture, so the returned lookup owns it and stays usable
    // after the caller's argument is gone.
    return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
        const auto it = variables.find(name);
        if (it == variables.end())
            return std::nullopt;
        return it->second;
    };
}

// A file under the test's own temporary folder, removed with the test.
class TempFile {
public:
    // The name joins the process id with a per-process counter. Separate test processes, and
    // several TempFiles in one test, therefore each get their own path.
    explicit TempFile(const std::string& content)
        : path_(std::filesystem::temp_directory_path() /
                ("ftptunnel-server-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++)))
    {
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the content is on disk before the constructor returns.
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() { std::filesystem::remove(path_); }
    std::string path() const { return path_.string(); }

private:
    // One counter is shared by every TempFile in the process; each construction takes the next
    // value as its suffix.
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

// The Case members carry the server's defaults as initializers, so a case names only what its
// arguments change. For example, "ports and addresses" still expects a heartbeat of 30s and
// max_pending of 1024.
TEST(ServerOptions, ParsesTheCommandLine)
{
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::uint16_t control_port = 7835;
        std::string bind = "0.0.0.0";
        std::string public_address = "0.0.0.0";
        std::chrono::milliseconds heartbeat = 30s;
        std::chrono::milliseconds accept_timeout = 10s;
        std::chrono::milliseconds handshake_timeout = 3s;
        std::size_t max_pending = 1024;
        bool quiet = false;
        bool help = false;
    };
    // "help stops parsing" succeeds only if parsing ends at --help, because the following
    // "--bogus" would otherwise be an unknown option. The fractional case traces 0.25 s to 250 ms,
    // 1.5 s to 1500 ms and 0.1 s to 100 ms.
    const std::vector<Case> cases = {
        {.name = "defaults", .args = {}},
        {.name = "ports and addresses",
         .args = {"--bind", "127.0.0.1", "--control-port", "0", "--public-address", "127.0.0.2"},
         .control_port = 0,
         .bind = "127.0.0.1",
         .public_address = "127.0.0.2"},
        {.name = "values after equals signs", .args = {"--control-port=9000", "--heartbeat=2"},
         .control_port = 9000, .heartbeat = 2s},
        {.name = "fractional seconds",
         .args = {"--heartbeat", "0.25", "--accept-timeout", "1.5", "--handshake-timeout", "0.1"},
         .heartbeat = 250ms,
         .accept_timeout = 1500ms,
         .handshake_timeout = 100ms},
        {.name = "heartbeat off", .args = {"--heartbeat", "0"}, .heartbeat = 0ms},
        {.name = "pending bound and quiet", .args = {"--max-pending", "8", "-q"}, .max_pending = 8, .quiet = true},
        {.name = "help stops parsing", .args = {"--help", "--bogus"}, .help = true},
        {.name = "IPv6 bind", .args = {"--bind", "::1"}, .bind = "::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty environment leaves the secret and the accounts unset, which the last two
        // checks of the loop rely on.
        auto options = parse_options(c.args, environment_of({}));
        ASSERT_TRUE(options.ok()) << options.error().description();
        EXPECT_EQ(options->control_port, c.control_port);
        EXPECT_EQ(options->bind_address, c.bind);
        EXPECT_EQ(options->public_address, c.public_address);
        EXPECT_EQ(options->heartbeat, c.heartbeat);
        EXPECT_EQ(options->accept_timeout, c.accept_timeout);
        EXPECT_EQ(options->handshake_timeout, c.handshake_timeout);
        EXPECT_EQ(options->max_pending, c.max_pending);
        EXPECT_EQ(options->quiet, c.quiet);
        EXPECT_EQ(options->help, c.help);
        EXPECT_FALSE(options->secret.has_value());
        EXPECT_TRUE(options->accounts.empty());
    }
}

// Each case only requires its fragment to appear in the error, so the rest of the wording may
// change. The fragments name the option or the rule that was broken.
TEST(ServerOptions, RefusesBadCommandLines)
{
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string error_part;
    };
    // Zero is read per option: a heartbeat of 0 is valid (it turns heartbeats off), while an
    // accept timeout of 0 and a map source of 0 are refused, even though a map target of 0 is
    // accepted by PortMap below. A value finer than whole milliseconds, 1.2345 s, is refused.
    const std::vector<Case> cases = {
        {"port too large", {"--control-port", "70000"}, "--control-port"},
        {"negative port", {"--control-port", "-1"}, "--control-port"},
        {"missing value", {"--control-port"}, "needs a value"},
        {"host name for an address", {"--bind", "localhost"}, "IP address"},
        {"mapping without target", {"--map", "2000"}, "FROM=TO"},
        {"mapping from port 0", {"--map", "0=5000"}, "FROM=TO"},
        {"mapping with a sign", {"--map", "+2000=5000"}, "FROM=TO"},
        {"port mapped twice", {"--map", "2000=5000", "--map", "2000=5001"}, "mapped twice"},
        {"too many decimals", {"--heartbeat", "1.2345"}, "--heartbeat"},
        {"zero accept timeout", {"--accept-timeout", "0"}, "above 0"},
        {"zero pending bound", {"--max-pending", "0"}, "--max-pending"},
        {"unknown option", {"--verbose"}, "unknown option"},
        {"stray argument", {"7835"}, "unexpected argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = parse_options(c.args, environment_of({}));
        ASSERT_FALSE(options.ok());
        EXPECT_NE(options.error().description().find(c.error_part), std::string::npos)
            << options.error().description();
    }
}

// Each way of passing a secret on the command line is refused. The error must name SECRET_VARIABLE
// as the place for it, and must never contain the value that was given.
TEST(ServerOptions, NeverTakesSecretsFromTheCommandLineNorRepeatsThem)
{
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--secret", "hunter2"}, {"--secret=hunter2"}, {"--token", "hunter2"}}) {
        SCOPED_TRACE(args.front());
        auto options = parse_options(args, environment_of({}));
        ASSERT_FALSE(options.ok());
        EXPECT_EQ(options.error().description().find("hunter2"), std::string::npos);
        EXPECT_NE(options.error().description().find(SECRET_VARIABLE), std::string::npos);
    }
}

// Both TempFiles live until the end of the test, so the paths stored in the cases stay valid while
// the loop runs.
TEST(ServerOptions, ReadsTheSecretFromAFileOrTheEnvironment)
{
    const TempFile with_newline("file secret\n");
    const TempFile empty("\n");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::map<std::string, std::string> environment;
        std::optional<std::string> secret;  // nothing: expect no secret
        std::string error_part;             // set: expect this error instead
    };
    // The cases fix the precedence and edge cases. --secret-file wins over the environment, and
    // the file's trailing line break is stripped. An empty environment value counts as no secret,
    // but a file holding only "\n" is an error rather than no secret.
    const std::vector<Case> cases = {
        {"none", {}, {}, std::nullopt, ""},
        {"environment", {}, {{SECRET_VARIABLE, "env secret"}}, "env secret", ""},
        {"empty environment value means none", {}, {{SECRET_VARIABLE, ""}}, std::nullopt, ""},
        {"file without its line break", {"--secret-file", with_newline.path()}, {}, "file secret", ""},
        {"file wins over environment", {"--secret-file", with_newline.path()}, {{SECRET_VARIABLE, "env"}},
         "file secret", ""},
        {"empty file", {"--secret-file", empty.path()}, {}, std::nullopt, "is empty"},
        {"missing file", {"--secret-file", "/nonexistent/secret"}, {}, std::nullopt, "cannot read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = parse_options(c.args, environment_of(c.environment));
        // A non-empty error_part selects the failure branch, and the expected secret is then not
        // looked at.
        if (!c.error_part.empty()) {
            ASSERT_FALSE(options.ok());
            EXPECT_NE(options.error().description().find(c.error_part), std::string::npos);
            continue;
        }
        ASSERT_TRUE(options.ok()) << options.error().description();
        EXPECT_EQ(options->secret, c.secret);
    }
}

TEST(ServerOptions, ReadsAccountsFromAFileOrTheEnvironment)
{
    // The file mixes a comment, a blank line and a tab separator, so all three must be accepted by
    // the account parser.
    const TempFile accounts("# operators\nalice 0123abcd\n\nbob\tfeedbeef\n");
    const TempFile broken("alice 0123abcd\nbob\n");
    const TempFile only_comments("# nobody yet\n");

    auto from_file = parse_options({"--accounts", accounts.path()}, environment_of({}));
    ASSERT_TRUE(from_file.ok()) << from_file.error().description();
    EXPECT_TRUE(from_file->accounts.admits("alice", "0123abcd"));
    EXPECT_TRUE(from_file->accounts.admits("bob", "feedbeef"));

    // The environment form separates entries with ';' instead of line breaks.
    auto from_environment = parse_options({}, environment_of({{ACCOUNTS_VARIABLE, "carol c0ffee;dave d00d"}}));
    ASSERT_TRUE(from_environment.ok()) << from_environment.error().description();
    EXPECT_TRUE(from_environment->accounts.admits("dave", "d00d"));
    // No --accounts is given in this call, so only the environment's entries are loaded and alice
    // is refused.
    EXPECT_FALSE(from_environment->accounts.admits("alice", "0123abcd"));

    auto bad_entry = parse_options({"--accounts", broken.path()}, environment_of({}));
    ASSERT_FALSE(bad_entry.ok());
    EXPECT_NE(bad_entry.error().description().find("entry 2"), std::string::npos);

    auto no_account = parse_options({"--accounts", only_comments.path()}, environment_of({}));
    ASSERT_FALSE(no_account.ok());
    // A file that yields zero accounts is refused outright rather than loaded as an empty set.
    EXPECT_NE(no_account.error().description().find("no account"), std::string::npos);
}

// Every listed option and both variable names must appear in the usage text. This includes
// --max-tunnels, which no parsing case above exercises.
TEST(ServerOptions, UsageNamesEveryOption)
{
    const auto text = usage();
    for (const char* option : {"--bind", "--control-port", "--public-address", "--map", "--heartbeat",
                               "--accept-timeout", "--handshake-timeout", "--max-pending", "--max-tunnels",
                               "--secret-file", "--accounts", "--quiet", "--help", SECRET_VARIABLE, ACCOUNTS_VARIABLE})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

// Rules have the form "FROM=TO", and public_port_for looks a requested port up once. A target is
// therefore never mapped again: 2121 gives 2221, and 2221 stays 2221. A target of 0 comes back as
// 0.
TEST(PortMap, PublishesMappedPortsAndKeepsTheRest)
{
    PortMap map;
    ASSERT_TRUE(map.add_rule("2121=2221").ok());
    ASSERT_TRUE(map.add_rule("3000=0").ok());
    struct Case {
        std::string name;
        std::uint16_t requested;
        std::uint16_t expected;
    };
    const std::vector<Case> cases = {
        {"mapped port", 2121, 2221},
        {"mapped to any free port", 3000, 0},
        {"unmapped port keeps its number", 2122, 2122},
        {"a rule's target is not itself mapped", 2221, 2221},
    };
    for (const auto& c : cases)
        EXPECT_EQ(map.public_port_for(c.requested), c.expected) << c.name;
}

// Only plain decimal digits from 0 to 65535 parse, and leading zeros are allowed ("00080" is 80).
// A sign, an inner space, a hex prefix, the empty string and anything over 65535 all give nullopt.
TEST(PortMap, ParsesPortNumbersStrictly)
{
    struct Case {
        std::string text;
        std::optional<std::uint16_t> expected;
    };
    const std::vector<Case> cases = {
        {"0", 0}, {"65535", 65535}, {"00080", 80}, {"65536", std::nullopt}, {"", std::nullopt},
        {"+80", std::nullopt}, {"8 0", std::nullopt}, {"123456", std::nullopt}, {"0x50", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_port_number(c.text), c.expected) << '"' << c.text << '"';
}

}  // namespace
}  // namespace ftptunnel::server
