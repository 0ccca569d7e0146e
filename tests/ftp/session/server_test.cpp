// The FTP server run in-process over a temporary root on 127.0.0.1, driven by real clients (ftplib, raw sockets and
// curl in ftp_scenarios.py), and its start-up failure.
#include "ftp/server.hpp"
#include "support/descriptor_exhaustion.hpp"
#include "support/running_ftp_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace ftptunnel::ftp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each client scenario runs against an in-process server over a fresh temporary root, and the test
// checks the script's exit status and that the process's descriptor count returns to its value
// from just after start-up. A scenario row gives a script function, the account to log in as and
// the idle timeout. The control port, root, credentials and a passive range of four consecutive
// ports found free just before start-up go to the script on its command line. The ServerStart
// tests cover the listener: an unopenable root, descriptor exhaustion, and a port already taken.
constexpr int PASSIVE_RANGE = 4;

class TempDir {
public:
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable buffer; on
    // success it holds the created directory's path.
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "ftp-session-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // Removes the directory with everything in it; errors are dropped, since a throwing destructor
    // during unwinding would terminate.
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The first port of `count` consecutive ports that are free on 127.0.0.1 right now.
std::uint16_t free_port_range(int count)
{
    asio::io_context io;
    // Up to 200 random bases are tried; a short read from getrandom ends the search, and the
    // function then throws.
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::uint32_t number = 0;
        if (::getrandom(&number, sizeof number, 0) != sizeof number)
            break;
        // Below the kernel's ephemeral range, so outgoing connections do not take them meanwhile.
        const auto base = static_cast<std::uint16_t>(20000 + number % 12000);
        // Each probe stays bound while the next port is tried, so the ports are checked together;
        // all are released on return, and the range is only likely, not certain, to be free when
        // the server binds it.
        std::vector<asio::ip::tcp::acceptor> probes;
        bool all_free = true;
        for (int i = 0; i < count && all_free; ++i) {
            asio::ip::tcp::acceptor probe(io);
            std::error_code ec;
            probe.open(asio::ip::tcp::v4(), ec);
            if (!ec)
                probe.bind({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(base + i)}, ec);
            // A failed open or bind ends this base; the next attempt draws another.
            all_free = !ec;
            probes.push_back(std::move(probe));
        }
        if (all_free)
            return base;
    }
    throw std::runtime_error("no free port range");
}

// The iterator's own descriptor is counted too, but it is open in every call, so two counts still
// compare exactly.
std::size_t open_fd_count()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

struct Scenario {
    const char* name;  // a function of ftp_scenarios.py
    const char* account_name;
    std::chrono::seconds idle_timeout;
};

// gtest uses this overload to print the parameter in failure messages, showing only the scenario
// name.
void PrintTo(const Scenario& scenario, std::ostream* out)
{
    *out << scenario.name;
}

class ServerScenario : public ::testing::TestWithParam<Scenario> {
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_P(ServerScenario, HoldsWithRealClients)
{
    const auto& scenario = GetParam();
    TempDir temp;
    const auto root = temp.path() / "root";
    fs::create_directory(root);

    ServerConfig config;
    config.root = root.string();
    config.account_name = scenario.account_name;
    config.account_password = "s3cret pass";
    config.greeting = "Welcome to my FTP server";
    config.listen_endpoint = {asio::ip::address_v4::loopback(), 0};
    // With PASSIVE_RANGE 4 and a base of 24000, the server may use 24000 to 24003.
    config.passive_start = free_port_range(PASSIVE_RANGE);
    config.passive_end = static_cast<std::uint16_t>(config.passive_start + PASSIVE_RANGE - 1);
    config.idle_timeout = scenario.idle_timeout;
    config.passive_accept_timeout = 1s;
    config.close_grace = 1s;

    RunningServer server(config);
    ASSERT_NE(server.port(), 0) << "server did not start";
    // Taken after start-up, so the descriptors the running server already holds appear in both
    // counts.
    const auto fds_before = open_fd_count();

    // Every value is single-quoted for the shell, and stderr is merged into the pipe so the
    // script's complaints appear in the failure message.
    const std::string command = std::string("python3 '") + FTP_SCENARIOS + "' " + scenario.name + " 127.0.0.1 " +
                                std::to_string(server.port()) + " '" + root.string() + "' '" + scenario.account_name +
                                "' '" + "s3cret pass" + "' " + std::to_string(config.passive_start) + " " +
                                std::to_string(config.passive_end) + " 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char chunk[4096];
    // fread returns 0 at end of file or on error, which ends the loop.
    while (const auto n = std::fread(chunk, 1, sizeof chunk, pipe))
        output.append(chunk, n);
    // pclose yields the wait status, which is 0 only for a normal exit with code 0.
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << output;

    // Sessions end when their clients go, and unclaimed passive listeners after 1 s: then every descriptor is back.
    auto fds_after = open_fd_count();
    // Polls up to 50 times at 100 ms, about 5 s, well beyond the 1 s passive accept timeout and
    // close grace.
    for (int i = 0; i < 50 && fds_after != fds_before; ++i) {
        std::this_thread::sleep_for(100ms);
        fds_after = open_fd_count();
    }
    EXPECT_EQ(fds_after, fds_before) << "descriptors leaked";
}

// Scenarios that wait on the server's idle handling get a 1 s timeout; the rest get 600 s. The
// test name is the scenario name, so names must be unique and valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Ftp, ServerScenario,
                         ::testing::Values(Scenario{"typical", "alice", 600s}, Scenario{"before_login", "alice", 600s},
                                           Scenario{"login_rules", "alice", 600s},
                                           Scenario{"file_commands", "alice", 600s},
                                           Scenario{"site_md5_ftp_user", "ftp", 600s},
                                           Scenario{"transfers", "alice", 600s},
                                           Scenario{"no_data_connection", "alice", 600s},
                                           Scenario{"abort", "alice", 600s},
                                           Scenario{"passive_ports_held", "alice", 600s},
                                           Scenario{"bad_lines", "alice", 600s}, Scenario{"idle_timeout", "alice", 1s},
                                           Scenario{"client_never_reads", "alice", 1s},
                                           Scenario{"curl_client", "alice", 600s},
                                           Scenario{"retr_client_vanishes", "alice", 600s},
                                           Scenario{"stor_client_vanishes", "alice", 600s},
                                           Scenario{"silent_and_trickling_clients", "alice", 1s},
                                           Scenario{"pasv_flood", "alice", 600s}),
                         [](const ::testing::TestParamInfo<Scenario>& row) { return std::string(row.param.name); });

// Passive ports and timeouts are left at ServerConfig's defaults; these tests only use the control
// connection.
ServerConfig loopback_config(const fs::path& root)
{
    ServerConfig config;
    config.root = root.string();
    config.account_name = "alice";
    config.account_password = "pw";
    config.greeting = "Welcome to my FTP server";
    config.listen_endpoint = {asio::ip::address_v4::loopback(), 0};
    return config;
}

// The first bytes the server sends on a new control connection, or what ended the wait (5 s at most).
std::string first_bytes(std::uint16_t port)
{
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::address_v4::loopback(), port});
    // The 5 s receive timeout makes read_some fail rather than block if the server never sends.
    const timeval limit{5, 0};
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[256];
    std::error_code ec;
    const auto n = client.read_some(asio::buffer(buffer), ec);
    // Returns what a single read delivers, or the error text, such as "error: End of file" when
    // the server closes without a greeting.
    return ec ? "error: " + ec.message() : std::string(buffer, n);
}

TEST(ServerStart, RootThatCannotBeOpenedEndsOnlyThatConnection)
{
    TempDir temp;
    // The root does not exist yet when the server starts.
    RunningServer server(loopback_config(temp.path() / "missing"));
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(first_bytes(server.port()), "error: End of file");
    // The next connection is greeted once the directory exists, so the root is opened for each
    // connection, not once at start-up.
    fs::create_directory(temp.path() / "missing");
    EXPECT_EQ(first_bytes(server.port()), "220 Welcome to my FTP server\r\n") << "the listener serves on";
}

// Out of descriptors, accept fails at once for as long as a connection waits: the listener must neither stop nor
// spin a core meanwhile, and must serve the waiting connection once descriptors are free again.
TEST(ServerStart, AcceptFailuresDoNotStopTheListener)
{
    TempDir temp;
    RunningServer server(loopback_config(temp.path()));
    ASSERT_NE(server.port(), 0);

    asio::io_context io;
    asio::ip::tcp::socket client(io);
    // The socket is opened before descriptors run out, so the client side still has its own
    // descriptor.
    client.open(asio::ip::tcp::v4());
    {
        const test_support::DescriptorsExhausted exhausted;  // the server's next accept fails with EMFILE
        ASSERT_TRUE(exhausted.active());
        // The connection completes in the kernel's backlog even though the server cannot accept it
        // yet.
        client.connect({asio::ip::address_v4::loopback(), server.port()});
        const double share = test_support::cpu_share_while_sleeping(std::chrono::seconds(3));
        // Generous: a loop that retries without pause burns a whole core; one that waits uses next to nothing.
        EXPECT_LT(share, 0.25) << "share of a core used during 3 s of EMFILE";
    }

    // With the exhaustion scope left, descriptors are free again, and the connection that waited
    // must be greeted within 5 s.
    const timeval limit{5, 0};
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[256];
    std::error_code ec;
    const auto n = client.read_some(asio::buffer(buffer), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(buffer, n), "220 Welcome to my FTP server\r\n");
    EXPECT_EQ(first_bytes(server.port()), "220 Welcome to my FTP server\r\n");
}

TEST(ServerStart, PortInUseIsAnIoErrorCarryingTheOsReason)
{
    asio::io_context io;
    // Binding port 0 takes an ephemeral port, and holding it open makes the server's bind to the
    // same endpoint fail with EADDRINUSE.
    asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::loopback(), 0});
    ServerConfig config;
    config.root = "/";
    config.listen_endpoint = holder.local_endpoint();

    Server server(config, io.get_executor());
    std::optional<Result<void>> outcome;
    // The handler ignores the exception pointer and keeps only the Result.
    asio::co_spawn(io, server.run(), [&](std::exception_ptr, Result<void> result) { outcome = std::move(result); });
    // run_for bounds the wait; if run never finishes, outcome stays empty and the next assertion
    // fails.
    io.run_for(5s);

    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    // The error carries a generic description, while the OS code and its message travel as the
    // cause.
    EXPECT_EQ(outcome->error().description(), "io error");
    ASSERT_NE(outcome->error().cause(), nullptr);
    EXPECT_EQ(outcome->error().code().value(), EADDRINUSE);
    EXPECT_EQ(outcome->error().cause()->description(), std::make_error_code(std::errc::address_in_use).message());
}

}  // namespace
}  // namespace ftptunnel::ftp
