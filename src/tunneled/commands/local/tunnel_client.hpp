// TunnelClient: one published port — set-up with the tunnel server, then the forwarding loop.
#pragma once

#include "tunneled/auth/secret/secret_authenticator.hpp"
#include "tunneled/shared/error.hpp"
#include "tunneled/shared/framed_stream.hpp"
#include "tunneled/shared/uuid.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace ftptunnel {

class TunnelClient {
public:
    // Opens the control connection, runs the secret exchange when a secret is given, asks for the public port and
    // announces the tunnel on the console. An unreachable control port ends the process from in here.
    static asio::awaitable<Result<TunnelClient>> connect(std::string local_host, std::uint16_t local_port,
                                                         std::string server_host,
                                                         std::optional<std::uint16_t> requested_port,
                                                         std::optional<std::string> secret,
                                                         std::uint16_t control_port, bool id_authentication,
                                                         std::optional<std::string> service_name);

    // Serves the server's announcements until the control connection ends; consumes the client.
    static asio::awaitable<Result<void>> listen(TunnelClient client);

    // Claims one announced connection on a new data connection and relays it to the local service.
    asio::awaitable<Result<void>> handle_connection(Uuid connection_id) const;

    TunnelClient(TunnelClient&&) noexcept = default;
    TunnelClient& operator=(TunnelClient&&) noexcept = default;

private:
    TunnelClient(std::optional<SecretAuthenticator> authenticator, FramedStream control, std::string server_host,
                 std::string local_host, std::uint16_t local_port, std::uint16_t control_port);

    std::optional<SecretAuthenticator> authenticator_;
    std::optional<FramedStream> control_;  // taken out by listen(); the rest is then shared read-only
    std::string server_host_;
    std::string local_host_;
    std::uint16_t local_port_;
    std::uint16_t control_port_;
};

}  // namespace ftptunnel
