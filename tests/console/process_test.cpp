// Ending the process from any thread, and the environment settings that are read once.
#include "console/process.hpp"
#include "console/settings.hpp"

#include "child_process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace ftptunnel {
namespace {

// exit_process must flush both stdio and iostream buffers, skip atexit handlers, and end the whole
// process with the given status, even when called from a worker thread.
TEST(ExitProcess, FlushesStandardOutputThenEndsAtOnceFromAnyThread)
{
    auto outcome = testing::run_in_child([] {
        // Writes straight to the descriptor, past any buffer, so its absence from the output shows
        // the atexit handlers did not run.
        std::atexit([] { ::write(STDOUT_FILENO, "atexit ran", 10); });
        std::printf("stdio ");
        // There is no flush here, so the text reaches the file only through the flush in
        // exit_process.
        std::cout << "iostream";
        // The expected stderr shows a newline is appended to the text.
        write_stderr_line("fatal: reason");
        std::thread worker([] { exit_process(1); });
        worker.join();
        // The join never returns, so this is never printed.
        std::printf(" returned");
    });
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "stdio iostream");
    EXPECT_EQ(outcome.err, "fatal: reason\n");
}

// The host is read from FTPTUNNEL_SERVER on first use and kept for the process; unset and empty
// both give "localhost". Each case runs in its own child because the value, once read, is kept.
TEST(Settings, TunnelServiceHostFromEnvironmentReadOnce)
{
    struct Case {
        const char* name;
        const char* value;  // nullptr: unset
        const char* expected;
    };
    const Case cases[] = {
        {"unset falls back", nullptr, "localhost"},
        {"empty falls back", "", "localhost"},
        {"set is used", "tunnel.example", "tunnel.example"},
    };
    for (const auto& c : cases) {
        auto outcome = testing::run_in_child([&c] {
            if (c.value)
                ::setenv("FTPTUNNEL_SERVER", c.value, 1);
            else
                ::unsetenv("FTPTUNNEL_SERVER");
            std::string first = tunnel_service_host();
            ::setenv("FTPTUNNEL_SERVER", "changed.example", 1);
            std::printf("%s %s", first.c_str(), tunnel_service_host().c_str());
        });
        EXPECT_EQ(outcome.out, std::string(c.expected) + " " + c.expected) << c.name;
    }
}

TEST(Settings, EnvironmentTellsUnsetFromEmpty)
{
    ::setenv("FTPTUNNEL_TEST_EMPTY", "", 1);
    ::setenv("FTPTUNNEL_TEST_SET", "v a l", 1);
    ::unsetenv("FTPTUNNEL_TEST_UNSET");
    // Set to empty must come back as an empty string, not as nullopt.
    EXPECT_EQ(environment("FTPTUNNEL_TEST_EMPTY"), std::optional<std::string>(""));
    EXPECT_EQ(environment("FTPTUNNEL_TEST_SET"), std::optional<std::string>("v a l"));
    // Only an unset variable gives nullopt.
    EXPECT_EQ(environment("FTPTUNNEL_TEST_UNSET"), std::nullopt);
}

}  // namespace
}  // namespace ftptunnel
