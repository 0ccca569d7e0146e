// Public listeners of tunnels.
#include "public_listener.hpp"

#include <string>

namespace ftptunnel::server {

Result<asio::ip::tcp::acceptor> open_public_listener(const asio::any_io_executor& executor,
                                                     const asio::ip::address& address, std::uint16_t port)
{
    const asio::ip::tcp::endpoint endpoint(address, port);
    asio::ip::tcp::acceptor acceptor(executor);
    std::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only while ec is clear, so the reported error comes from the first step that
    // failed. On failure the local acceptor is destroyed, closing anything already opened.
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // Port 0 gets its own wording, since no particular port was asked for.
        const auto what = port == 0 ? std::string("no public port is available")
                                    : "port " + std::to_string(port) + " is not available";
        return Error(what + ": " + ec.message(), ec);
    }
    return acceptor;
}

}  // namespace ftptunnel::server
