// The FTP service reports its own failures on standard error and ends alone; the tunnels run on.
#include "main/ftp_service.hpp"

#include "console/process.hpp"
#include "console/settings.hpp"
#include "ftp/server.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/this_coro.hpp>

#include <source_location>
#include <string>

namespace ftptunnel {
namespace {

asio::ip::tcp::endpoint listen_endpoint()
{
    const std::string address = FTP_LISTEN_ADDRESS;
    const auto colon = address.rfind(':');
    return {asio::ip::make_address_v4(address.substr(0, colon)),
            static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1)))};
}

void report_failed_start(const Error& error, std::source_location where = std::source_location::current())
{
    std::string line = "FTP service stopped: ";
    line.append(where.file_name()).append(":").append(std::to_string(where.line())).append(": ");
    line.append(error.description());
    for (auto* cause = error.cause(); cause; cause = cause->cause())
        line.append(": ").append(cause->description());
    write_stderr_line(line);
}

}  // namespace

Result<ftp::ServerConfig> FtpService::configuration(const Lookup& lookup)
{
    auto user = lookup("FTPTUNNEL_FTP_USER");
    if (!user || user->empty())
        return Error("FTP service not started: FTPTUNNEL_FTP_USER is not set");
    auto password = lookup("FTPTUNNEL_FTP_PASSWORD");
    if (!password || password->empty())
        return Error("FTP service not started: FTPTUNNEL_FTP_PASSWORD is not set");

    ftp::ServerConfig config;
    config.root = FTP_ROOT;
    config.account_name = std::move(*user);
    config.account_password = std::move(*password);
    config.greeting = FTP_GREETING;
    config.listen_endpoint = listen_endpoint();
    config.passive_start = FTP_PASSIVE_PORTS_START;
    config.passive_end = FTP_PASSIVE_PORTS_END;
    return config;
}

asio::awaitable<void> FtpService::run()
{
    auto config = configuration([](const char* name) { return environment(name); });
    if (!config) {
        write_stderr_line(config.error().description());
        co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    auto& pool = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
    ftp::Server server(std::move(*config), pool.get_executor());
    // The error carries the "io error" kind and the operating system's reason as its cause.
    if (auto outcome = co_await server.run(); !outcome)
        report_failed_start(outcome.error());
}

}  // namespace ftptunnel
