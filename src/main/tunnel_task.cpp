// A tunnel that fails reports only the outermost description and takes the whole process down with it.
#include "main/tunnel_task.hpp"

#include "console/process.hpp"
#include "console/settings.hpp"
#include "tunneled/commands/local/tunnel_client.hpp"

namespace ftptunnel {

asio::awaitable<void> tunnel_task(std::uint16_t port)
{
    auto client = co_await TunnelClient::connect(TUNNEL_LOCAL_HOST, port, tunnel_service_host(), port, std::nullopt,
                                                 TUNNEL_CONTROL_PORT, true, std::nullopt);
    if (!client)
        fail_process(client.error().description());
    auto outcome = co_await TunnelClient::listen(std::move(*client));
    if (!outcome)
        fail_process(outcome.error().description());
}

}  // namespace ftptunnel
