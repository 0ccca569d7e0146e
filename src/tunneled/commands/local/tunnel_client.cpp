// Set-up of one tunnel, its forwarding loop and the task that relays each announced connection.
#include "tunneled/commands/local/tunnel_client.hpp"

#include "console/ansi.hpp"
#include "console/cli.hpp"
#include "console/logger.hpp"
#include "console/process.hpp"
#include "tunneled/commands/local/connect.hpp"
#include "tunneled/commands/local/id_account.hpp"
#include "tunneled/shared/relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

namespace ftptunnel {
namespace {

// Merges several lambdas into one visitor, so std::visit calls the lambda matching the variant's
// alternative; a generic lambda catches every alternative not named.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// C++20 deduces this for aggregates by itself; clang 14, which builds the fuzz targets, does not yet.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string endpoint_text(const std::string& host, std::uint16_t port)
{
    return host + ":" + std::to_string(port);
}

void announce(const std::string& local_host, std::uint16_t local_port, const std::string& server_host,
              std::uint16_t public_port, bool id_authentication, const std::optional<std::string>& service_name)
{
    std::string rule;
    rule.append(ANSI_BLUE).append(endpoint_text(local_host, local_port)).append(ANSI_DEFAULT_FG).append("->");
    rule.append(ANSI_ITALIC).append(ANSI_MAGENTA).append(server_host).append(ANSI_DEFAULT_FG);

    if (service_name) {
        std::string title = "Starting tunneling service '";
        title.append(ANSI_CYAN).append(*service_name).append(ANSI_DEFAULT_FG).append("'");
        LOGGER().log(LogLevel::DEFAULT, title);
        LOGGER().log(LogLevel::INFO, "Forwarding rule: " + rule);
    } else {
        LOGGER().log(LogLevel::DEFAULT, "Starting tunneling for " + rule);
    }
    if (id_authentication)
        AUTH_LOGGER().log(LogLevel::INFO, "Using Tallowmere ID Authentication");

    std::string connected = "Connected to server ";
    connected.append(ANSI_MAGENTA).append(ANSI_ITALIC).append(server_host).append(ANSI_RESET);
    LOGGER().log(LogLevel::INFO, connected);

    std::string listening = "Listening at ";
    listening.append(ANSI_BLUE).append(endpoint_text(server_host, public_port)).append(ANSI_DEFAULT_FG);
    LOGGER().log(LogLevel::INFO, listening);

    if (service_name) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }
}

// What the server's reply to our Hello means: the granted port, or why set-up fails.
Result<std::uint16_t> granted_port(Result<std::optional<DownstreamMessage>> reply)
{
    // A transport or framing error passes through unchanged.
    if (!reply)
        return std::move(reply).error();
    // An empty optional means the server closed before replying.
    if (!reply->has_value())
        return Error("Server Error: unexpected EOF");
    // Only a Hello yields a port. An Error carries the server's text, a Challenge means the server
    // wants a secret this client was not given, and anything else ends set-up.
    return std::visit(
        Overloaded{
            [](const downstream::Hello& hello) -> Result<std::uint16_t> { return hello.public_port; },
            [](const downstream::Error& error) -> Result<std::uint16_t> {
                return Error("Server Error: " + error.message);
            },
            [](const downstream::Challenge&) -> Result<std::uint16_t> {
                return Error("Server Error: Server requires authentication, but no client secret was provided");
            },
            [](const auto&) -> Result<std::uint16_t> {
                return Error("Server Error: unexpected initial non-hello message");
            },
        },
        **reply);
}

std::string connection_label(const Uuid& id)
{
    std::string label;
    label.append(ANSI_GREY).append(id.to_string()).append(ANSI_RESET);
    return label;
}

// Its shared_ptr keeps the client alive for as long as this task runs, even after listen has
// returned. The outcome is logged only in verbose mode and goes nowhere else.
asio::awaitable<void> connection_task(std::shared_ptr<const TunnelClient> client, Uuid id)
{
    const auto label = connection_label(id);
    if (CliArguments::instance().client.verbose)
        LOGGER().log(LogLevel::INFO, "New connection (" + label + ")");

    auto outcome = co_await client->handle_connection(id);

    if (CliArguments::instance().client.verbose) {
        if (outcome)
            LOGGER().log(LogLevel::INFO, "Connection exited (" + label + ")");
        else
            LOGGER().log(LogLevel::ERROR,
                         "Connection (" + label + ") exited with error: " + outcome.error().description());
    }
}

// Opens a data connection and claims the announced id on it. A coroutine of its own, so that the framing buffers
// are released before the relay, which may last for hours: an idle relayed connection then holds little more than
// its two copy buffers.
asio::awaitable<Result<FramedStream::Raw>> claim_connection(const std::string& server_host, std::uint16_t control_port,
                                                            const SecretAuthenticator* authenticator,
                                                            Uuid connection_id)
{
    // Each data connection is a new connection to the same control port that the control stream
    // uses.
    auto socket = co_await connect_with_timeout(server_host, control_port);
    if (!socket)
        co_return std::move(socket).error();
    FramedStream data(std::move(*socket));

    if (authenticator) {
        // When a secret is configured, every data connection answers its own challenge before it
        // sends Accept.
        if (auto exchanged = co_await authenticator->authenticate_client(data); !exchanged)
            co_return std::move(exchanged).error();
    }
    // A named message: g++ 12 destroys a temporary inside a co_await operand twice.
    const UpstreamMessage accept = upstream::Accept{connection_id};
    if (auto sent = co_await data.send(accept); !sent)
        co_return std::move(sent).error();
    // Returns the socket together with any bytes already read past the last frame;
    // handle_connection writes those to the local service first.
    co_return std::move(data).into_raw();
}

}  // namespace

TunnelClient::TunnelClient(std::optional<SecretAuthenticator> authenticator, FramedStream control,
                           std::string server_host, std::string local_host, std::uint16_t local_port,
                           std::uint16_t control_port)
    : authenticator_(std::move(authenticator)),
      control_(std::move(control)),
      server_host_(std::move(server_host)),
      local_host_(std::move(local_host)),
      local_port_(local_port),
      control_port_(control_port)
{
}

asio::awaitable<Result<TunnelClient>> TunnelClient::connect(std::string local_host, std::uint16_t local_port,
                                                            std::string server_host,
                                                            std::optional<std::uint16_t> requested_port,
                                                            std::optional<std::string> secret,
                                                            std::uint16_t control_port, bool id_authentication,
                                                            std::optional<std::string> service_name)
{
    // On failure, fail_process is called with a red "!" line that includes the connect error's
    // description.
    auto socket = co_await connect_with_timeout(server_host, control_port);
    if (!socket) {
        std::string line = " ";
        line.append(ANSI_RED).append(ANSI_BOLD).append("!").append(ANSI_RESET).append("  Server Error: ");
        line.append(socket.error().description());
        fail_process(line);
    }
    FramedStream control(std::move(*socket));

    std::optional<SecretAuthenticator> authenticator;
    if (secret) {
        // Built once here and kept in the client, so data connections reuse the prepared HMAC
        // states rather than digesting the secret again.
        authenticator.emplace(SecretAuthenticator::from_secret(*secret));
        if (auto exchanged = co_await authenticator->authenticate_client(control); !exchanged)
            co_return std::move(exchanged).error();
    }

    upstream::Hello hello;
    if (id_authentication)
        hello.credentials = id_account();
    // An empty requested_port leaves static_port empty in the Hello.
    hello.static_port = requested_port;
    if (auto sent = co_await control.send(hello); !sent)
        co_return std::move(sent).error();

    // receive_timed bounds the wait for the server's reply by WIRE_TIMEOUT.
    auto public_port = granted_port(co_await control.receive_timed());
    if (!public_port)
        co_return std::move(public_port).error();

    announce(local_host, local_port, server_host, *public_port, id_authentication, service_name);
    co_return TunnelClient(std::move(authenticator), std::move(control), std::move(server_host),
                           std::move(local_host), local_port, control_port);
}

asio::awaitable<Result<void>> TunnelClient::listen(TunnelClient client)
{
    // The control stream is moved out before sharing. Only this loop reads it, while the const
    // shared client holds just what the connection tasks read.
    FramedStream control = std::move(*client.control_);
    client.control_.reset();
    auto shared = std::make_shared<const TunnelClient>(std::move(client));

    // Each relayed connection gets a strand of its own on the worker pool, not on the loop's strand.
    auto executor = co_await asio::this_coro::executor;
    // The executor's execution context is cast to io_context. Each connection then gets a new
    // strand on it, so connection tasks are not serialized with this loop or with each other.
    auto& pool = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));

    for (;;) {
        // No time limit here: the control connection may stay quiet between announcements.
        auto received = co_await control.receive();
        if (!received)
            co_return std::move(received).error();
        // End of stream on the control connection is logged and counts as a normal end of
        // listening.
        if (!received->has_value()) {
            LOGGER().log(LogLevel::ERROR, "Lost connection to tunneled instance");
            co_return Result<void>();
        }
        std::visit(Overloaded{
                       [&](const downstream::Connection& connection) {
                           // Connection tasks are not awaited, so the loop goes back to receiving
                           // at once. An exception escaping a task is passed to report_fault.
                           asio::co_spawn(
                               asio::make_strand(pool), connection_task(shared, connection.connection_id),
                               [](std::exception_ptr fault) { report_fault(fault, "a relayed connection"); });
                       },
                       [](const downstream::Heartbeat&) {},
                       [](const downstream::Hello&) { LOGGER().log(LogLevel::WARNING, "Unexpected hello"); },
                       [](const downstream::Challenge&) { LOGGER().log(LogLevel::WARNING, "Unexpected challenge"); },
                       [](const downstream::Error& error) {
                           // A server Error during the loop is only logged; listening continues.
                           LOGGER().log(LogLevel::ERROR, "Server error: " + error.message);
                       },
                   },
                   **received);
    }
}

asio::awaitable<Result<void>> TunnelClient::handle_connection(Uuid connection_id) const
{
    // Passes a plain pointer to the authenticator inside this client; the connection task's
    // shared_ptr keeps it alive for the whole call.
    auto claimed = co_await claim_connection(server_host_, control_port_,
                                             authenticator_ ? &*authenticator_ : nullptr, connection_id);
    if (!claimed)
        co_return std::move(claimed).error();

    // The local service is contacted only after the claim succeeded; on failure the claimed data
    // socket is released when claimed goes out of scope.
    auto local = co_await connect_with_timeout(local_host_, local_port_);
    if (!local)
        co_return std::move(local).error();

    // Bytes that arrived after the last frame on the data connection already belong to the relayed
    // stream. Without this write they would be lost.
    if (!claimed->pending.empty()) {
        auto [error, written] = co_await asio::async_write(*local, asio::buffer(claimed->pending),
                                                           asio::experimental::as_tuple(asio::use_awaitable));
        (void)written;
        if (error)
            co_return Error::from_code(error);
        // Frees the pending bytes before the relay, which may run for a long time.
        claimed->pending = {};
    }
    co_return co_await relay(std::move(*local), std::move(claimed->socket));
}

}  // namespace ftptunnel
