// The command-line parser: fields, messages and exits per argument list; the process-wide record.
#include "console/cli.hpp"

#include "child_process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <tuple>

namespace ftptunnel {
namespace {

// Spelled out with raw bytes so a wrong colour constant cannot hide behind itself.
std::string bang(const std::string& body)
{
    // Builds one expected error line: the red, bold " ! " marker, then the body, a reset and a
    // newline. Each message is whole, so two errors compare as two concatenated bang() results in
    // argument order.
    return "\x1b[31m\x1b[1m ! \x1b[39m" + body + "\x1b[0m\n";
}

// Ties every client and server field the parser can set into one tuple of references, so one
// EXPECT_EQ checks the whole record; a field left out here would go unchecked in every case.
auto fields(const CliArguments& a)
{
    const auto& c = a.client;
    const auto& s = a.server;
    return std::tie(c.address, c.server, c.secret, c.file, c.static_port, c.port, c.control_port, c.auth, c.verbose,
                    s.secret, s.file, s.min_port, s.max_port, s.control_port, s.require_id, s.verbose);
}

// Only ASCII digits are accepted, with at most one leading '+' and any number of leading zeros, up
// to 65535. Text whose value overflows even 64 bits must be rejected rather than wrap back into
// range.
TEST(ParsePort, AcceptsDigitsWithOptionalPlusUpTo65535)
{
    struct Case {
        const char* name;
        std::string text;
        // An empty optional means the text is rejected.
        std::optional<std::uint16_t> expected;
    };
    const Case cases[] = {
        {"plain", "2121", 2121},
        {"zero", "0", 0},
        {"largest", "65535", 65535},
        {"leading plus", "+80", 80},
        {"leading zeros", "00080", 80},
        {"many leading zeros", "000000000000000000000065535", 65535},
        {"one above range", "65536", std::nullopt},
        {"digits that overflow 64 bits", "99999999999999999999999999", std::nullopt},
        {"minus sign", "-80", std::nullopt},
        {"empty", "", std::nullopt},
        {"plus alone", "+", std::nullopt},
        {"double plus", "++1", std::nullopt},
        {"plus minus", "+-1", std::nullopt},
        {"leading space", " 1", std::nullopt},
        {"trailing space", "1 ", std::nullopt},
        {"trailing letter", "1a", std::nullopt},
        {"hex", "0x10", std::nullopt},
        {"embedded nul", std::string("1\0" "2", 3), std::nullopt},
    };
    // The case name is streamed into the failure message so a failing row can be told apart.
    for (const auto& c : cases)
        EXPECT_EQ(parse_port(c.text), c.expected) << c.name;
}

// Each row is passed to parse_cli without a program name, so args[0] is the sub-command. The row
// also gives edits to the default record, the exact error text and the exit status.
TEST(ParseCli, FieldsMessagesAndExits)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Starts from a default record whose server is "default.example" and changes only the
        // fields this row expects to be set.
        std::function<void(CliArguments&)> expect;  // applied to the defaults
        std::string errors;
        // Empty when parsing ran to the end. A value (1 in every row) means a fatal error stopped
        // parsing and asks the caller to end the process.
        std::optional<int> exit_status;
    };
    // No edits: the parsed record must equal the defaults.
    const auto same = [](CliArguments&) {};
    // The rows show how the parser treats each kind of problem. An invalid port-like value ends
    // with status 1, except an invalid static port, which is only reported. A missing value is
    // reported only for sub-commands that use that option and never ends parsing. An option for
    // another sub-command still consumes its value.
    const Case cases[] = {
        {"no arguments keep defaults", {}, same, "", {}},
        {"sub-command alone keeps defaults", {"local"}, same, "", {}},
        {"first argument is never scanned", {"-v"}, same, "", {}},
        {"verbose after sub-command sets both",
         {"local", "-v"},
         [](CliArguments& a) { a.client.verbose = a.server.verbose = true; },
         "",
         {}},
        {"unknown sub-command still scans the rest",
         {"Local", "--verbose", "-s", "kept-out", "-f", "x", "-cp", "1"},
         [](CliArguments& a) { a.client.verbose = a.server.verbose = true; },
         "",
         {}},
        {"bare port sets client port", {"local", "9000"}, [](CliArguments& a) { a.client.port = 9000; }, "", {}},
        {"bare port with plus", {"local", "+80"}, [](CliArguments& a) { a.client.port = 80; }, "", {}},
        {"bare port zero", {"local", "0"}, [](CliArguments& a) { a.client.port = 0; }, "", {}},
        {"bare port out of range ends", {"local", "70000"}, same, bang(" Invalid port argument: 70000"), 1},
        {"negative bare port ends", {"local", "-80"}, same, bang(" Invalid port argument: -80"), 1},
        {"unknown option ends", {"local", "--help"}, same, bang(" Invalid port argument: --help"), 1},
        {"empty argument ends", {"local", ""}, same, bang(" Invalid port argument: "), 1},
        {"missing port continues",
         {"local", "-p", }, same, bang(" Missing port"), {}},
        {"invalid port ends", {"local", "-p", "x"}, same, bang(" Invalid port"), 1},
        {"exit stops parsing; earlier messages and fields stay",
         {"local", "-v", "-sp", "x", "--port", " 1", "-a", "-u"},
         [](CliArguments& a) { a.client.verbose = a.server.verbose = true; },
         bang(" Invalid static port") + bang(" Invalid port"),
         1},
        {"invalid static port continues",
         {"local", "-sp", "99999", "-v"},
         [](CliArguments& a) { a.client.verbose = a.server.verbose = true; },
         bang(" Invalid static port"),
         {}},
        {"missing static port is silent", {"local", "-sp"}, same, "", {}},
        {"static port set", {"local", "--static-port", "+0"}, [](CliArguments& a) { a.client.static_port = 0; }, "", {}},
        {"secret consumed silently for about", {"about", "-s", "hunter2"}, same, "", {}},
        {"missing secret silent for about", {"about", "--secret"}, same, "", {}},
        {"missing secret reported for server", {"server", "-s"}, same, bang(" Missing secret"), {}},
        {"secret for local", {"local", "-s", "pw"}, [](CliArguments& a) { a.client.secret = "pw"; }, "", {}},
        {"secret for server, last one wins",
         {"server", "-s", "one", "--secret", "two"},
         [](CliArguments& a) { a.server.secret = "two"; },
         "",
         {}},
        {"control port for server only",
         {"server", "-cp", "7000"},
         [](CliArguments& a) { a.server.control_port = 7000; },
         "",
         {}},
        {"control port for local only",
         {"local", "--control-port", "7001"},
         [](CliArguments& a) { a.client.control_port = 7001; },
         "",
         {}},
        {"control port consumed for compose, even invalid", {"compose", "-cp", "nonsense", "5"},
         [](CliArguments& a) { a.client.port = 5; }, "", {}},
        {"missing control port silent for auth", {"auth", "-cp"}, same, "", {}},
        {"missing control port reported for local", {"local", "-cp"}, same, bang(" Missing control port"), {}},
        {"invalid control port ends for server", {"server", "-cp", "65536"}, same, bang(" Invalid control port"), 1},
        {"file for server", {"server", "-f", "a.toml"}, [](CliArguments& a) { a.server.file = "a.toml"; }, "", {}},
        {"file for compose", {"compose", "--file", "b.yml"}, [](CliArguments& a) { a.client.file = "b.yml"; }, "",
         {}},
        {"file ignored for local", {"local", "-f", "c"}, same, "", {}},
        {"missing file silent for plugin", {"plugin", "-f"}, same, "", {}},
        {"missing file reported for compose", {"compose", "-f"}, same, bang(" Missing file"), {}},
        {"min port whatever the sub-command",
         {"local", "--min-port", "2000"},
         [](CliArguments& a) { a.server.min_port = 2000; },
         "",
         {}},
        {"invalid max port ends", {"server", "--max-port", "1a"}, same, bang(" Invalid maximum port"), 1},
        {"missing min port", {"server", "--min-port"}, same, bang(" Missing minimum port"), {}},
        {"texts and flags",
         {"local", "-u", "tunnel.example", "-h", "0.0.0.0", "-a", "-id", "--max-port", "3000", "--use", "t2",
          "--address", "::1", "--auth", "--require-id"},
         [](CliArguments& a) {
             // "-u" and "--use" both set client.server, so the later "t2" replaces
             // "tunnel.example".
             a.client.server = "t2";
             a.client.address = "::1";
             // "-a" and "--auth" both set the flag; giving it twice has no further effect.
             a.client.auth = true;
             // "-id" and "--require-id" set the server's flag even under the local sub-command.
             a.server.require_id = true;
             // Port options that name the server's range are kept whatever the sub-command, as the
             // min-port row also shows.
             a.server.max_port = 3000;
         },
         "",
         {}},
        {"missing texts are each reported and parsing goes on",
         {"local", "-h"}, same, bang(" Missing address"), {}},
        {"missing server", {"local", "-v", "-u"},
         [](CliArguments& a) { a.client.verbose = a.server.verbose = true; }, bang(" Missing server"), {}},
        {"an option word is taken as a value", {"local", "-u", "-v"}, [](CliArguments& a) { a.client.server = "-v"; },
         "", {}},
    };
    // Each row gets a fresh expected record, so edits from one row never leak into the next.
    for (const auto& c : cases) {
        CliArguments expected;
        // Must match the second argument of parse_cli, which supplies the default server instead
        // of the environment.
        expected.client.server = "default.example";
        c.expect(expected);
        // parse_cli only returns the exit status and does not end the process, so these rows can
        // run in this process.
        CliParse parse = parse_cli(c.args, "default.example");
        EXPECT_EQ(fields(parse.arguments), fields(expected)) << c.name;
        EXPECT_EQ(parse.errors, c.errors) << c.name;
        EXPECT_EQ(parse.exit_status, c.exit_status) << c.name;
    }
}

// The returned pointers point into the strings' own buffers. args must stay alive and unresized
// while argv is used. The trailing nullptr follows main's argv[argc] convention.
std::vector<char*> argv_of(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Building the process-wide record from bad arguments must write its messages to stderr, keep
// earlier buffered stdout, and end with status 1 before the caller continues.
TEST(CliArgumentsInstance, FailingBuildEndsProcessWithStatusOneAfterItsMessages)
{
    auto outcome = testing::run_in_child([] {
        // Unlike the parse_cli rows, this list starts with the program name, so "local" is the
        // second entry.
        std::vector<std::string> args = {"ftptunnel", "local", "-sp", "x", "70000", "-v"};
        auto argv = argv_of(args);
        set_process_arguments(static_cast<int>(args.size()), argv.data());
        // There is no newline, so this text is still in the stdio buffer; it appears in the output
        // only if the exit flushes stdout.
        std::printf("logged before the build");
        // The build happens on whichever task thread asks first.
        std::thread([] { CliArguments::instance(); }).join();
        // Printing this would add to outcome.out and fail the check below, which shows the call
        // did not return.
        std::printf("unreachable");
    });
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 1);
    // The invalid static port is only reported, and parsing goes on. The bare 70000 is what ends
    // it, so "-v" after it is never reached.
    EXPECT_EQ(outcome.err, bang(" Invalid static port") + bang(" Invalid port argument: 70000"));
    EXPECT_EQ(outcome.out, "logged before the build");
}

// Five callers, four concurrent and one after, must all get the same record, built from the
// process arguments with the environment's service host as the default server.
TEST(CliArgumentsInstance, BuiltOnceForConcurrentCallersWithTheServiceHostAsDefault)
{
    auto outcome = testing::run_in_child([] {
        ::setenv("FTPTUNNEL_SERVER", "tunnel.example", 1);
        // "-s" without a value gives the single " Missing secret" message that is counted below.
        std::vector<std::string> args = {"ftptunnel", "local", "-v", "-s"};
        auto argv = argv_of(args);
        set_process_arguments(static_cast<int>(args.size()), argv.data());
        // Each slot gets the address one thread received, so the check below can compare all of
        // them.
        const CliArguments* seen[4] = {};
        {
            // The jthreads join when this block ends, so every slot is filled before it is read.
            std::vector<std::jthread> callers;
            for (auto& slot : seen)
                callers.emplace_back([&slot] { slot = &CliArguments::instance(); });
        }
        // The call after the threads must return the already-built record, not build it again.
        const CliArguments& record = CliArguments::instance();
        bool same = true;
        for (auto* p : seen)
            same = same && p == &record;
        // Bools are printed as 0 or 1, so "same=1 verbose=1" means every address matched and "-v"
        // was applied.
        std::printf("same=%d verbose=%d server=%s", same, record.client.verbose, record.client.server.c_str());
    });
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "same=1 verbose=1 server=tunnel.example");
    // Five calls produce a single message line, which shows the build and its output happened
    // once.
    EXPECT_EQ(outcome.err, bang(" Missing secret")) << "the record is built, and its messages written, once";
}

}  // namespace
}  // namespace ftptunnel
