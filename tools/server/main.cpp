// ftptunnel-server: parses the options and runs the tunnel server on one thread per processor until a signal.
#include "options.hpp"
#include "tunnel_server.hpp"
#include "tunneled/shared/descriptor_limit.hpp"

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    using namespace ftptunnel::server;
    // With SIGPIPE ignored, writing to a closed socket fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc), process_environment);
    if (!options) {
        std::fprintf(stderr, "ftptunnel-server: %s\n", options.error().description().c_str());
        // Exit status 2 means bad options, 1 means the server could not start, and 0 means help
        // was shown or a signal stopped the server.
        return 2;
    }
    if (options->help) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    ftptunnel::raise_descriptor_limit();

    // hardware_concurrency may report 0, hence at least one worker.
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(workers));
    // These values are copied out before the options are moved into the server, because the
    // startup line below still needs them.
    const std::string public_address = options->public_address;
    const bool secret = options->secret.has_value();
    const bool accounts = !options->accounts.empty();
    TunnelServer server(io, std::move(*options));
    auto bound = server.start();
    if (!bound) {
        std::fprintf(stderr, "ftptunnel-server: %s\n", bound.error().description().c_str());
        return 1;
    }
    server.state().log.line("listening for tunnels on " + bound->address().to_string() + ":" +
                            std::to_string(bound->port()) + ", publishing on " + public_address +
                            (secret ? ", secret required" : "") + (accounts ? ", accounts required" : ""));

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // io.stop makes every run() call return, which ends all workers. ec is set only when the wait
    // itself is cancelled or fails, and then nothing is stopped.
    signals.async_wait([&](const std::error_code& ec, int) {
        if (!ec) {
            server.state().log.line("stopping");
            io.stop();
        }
    });

    std::vector<std::thread> threads;
    // The loop starts at 1 because the main thread runs io as the last worker.
    for (unsigned i = 1; i < workers; ++i)
        threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& thread : threads)
        thread.join();
    return 0;
}
