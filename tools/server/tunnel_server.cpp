// Accepting on the control port and handing each connection to its own task.
#include "tunnel_server.hpp"

#include "control_session.hpp"
#include "data_session.hpp"
#include "handshake.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <string>

namespace ftptunnel::server {
namespace {

// Awaiting with this token yields the error code alongside the result instead of throwing, so the
// loops below handle accept and timer errors themselves.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// Connections still in their opening exchange; a flood beyond this is closed at once instead of holding
// descriptors until the handshake timeout.
constexpr std::size_t MAX_HANDSHAKES = 2048;

std::string describe_peer(const asio::ip::tcp::socket& socket)
{
    // remote_endpoint fails once the peer has gone; that yields the placeholder text instead of an
    // exception.
    std::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec)
        return "an unknown peer";
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

asio::awaitable<void> serve_connection(std::shared_ptr<ServerState> state, asio::ip::tcp::socket socket)
{
    // A refused slot ends the task at once, destroying the socket and so closing it.
    CountedSlot handshake(state->open_handshakes, MAX_HANDSHAKES);
    if (!handshake.held())
        co_return;
    const std::string peer = describe_peer(socket);
    FramedStream stream(std::move(socket));
    auto opening = co_await open_connection(*state, stream, peer);
    // Released right after the opening exchange, whether it succeeded or not. Only connections
    // still handshaking count against MAX_HANDSHAKES, never long-lived tunnels or data
    // connections.
    handshake.release();
    if (!opening)
        co_return;
    // A Hello opens a control tunnel. An Accept carries the id of a pending public connection for
    // this data connection.
    if (auto* hello = std::get_if<upstream::Hello>(&*opening))
        co_await serve_tunnel(state, std::move(stream), std::move(*hello), peer);
    else if (auto* accept = std::get_if<upstream::Accept>(&*opening))
        co_await serve_data(state, std::move(stream), accept->connection_id, peer);
}

asio::awaitable<void> accept_control(std::shared_ptr<ServerState> state, asio::ip::tcp::acceptor acceptor)
{
    for (;;) {
        // Every accepted socket gets a new strand, so its task's handlers run in sequence without
        // holding up other connections.
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(state->executor), as_tuple);
        // operation_aborted or a closed acceptor ends the loop. Any other failure waits
        // ACCEPT_BACKOFF and then retries.
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
            co_return;
        if (ec) {
            asio::steady_timer rest(acceptor.get_executor(), ACCEPT_BACKOFF);
            co_await rest.async_wait(as_tuple);
            continue;
        }
        send_without_delay(socket);
        const auto executor = socket.get_executor();
        // The task runs on the socket's strand; an exception escaping it reaches
        // report_task_fault.
        asio::co_spawn(executor, serve_connection(state, std::move(socket)), report_task_fault);
    }
}

// Claims check deadlines themselves; the sweep only closes what nobody claims.
asio::awaitable<void> sweep_expired(std::shared_ptr<ServerState> state)
{
    // The period is a quarter of the accept timeout, clamped to 10 ms–1 s. The default 10000 ms
    // gives 2500 ms, clamped down to 1 s; 20 ms gives 5 ms, raised to 10 ms.
    const auto period = std::clamp<std::chrono::milliseconds>(state->options.accept_timeout / 4,
                                                              std::chrono::milliseconds(10), std::chrono::seconds(1));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        auto [ec] = co_await timer.async_wait(as_tuple);
        // A cancelled or failed wait ends the sweep.
        if (ec)
            co_return;
        state->pending.expire(PendingConnections::Clock::now());
    }
}

}  // namespace

void report_task_fault(std::exception_ptr fault)
{
    // A null pointer means the task finished normally.
    if (!fault)
        return;
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ftptunnel-server: internal fault in a connection task: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "ftptunnel-server: internal fault in a connection task\n");
    }
}

TunnelServer::TunnelServer(asio::io_context& io, ServerOptions options)
    : io_(io), state_(std::make_shared<ServerState>(io.get_executor(), std::move(options)))
{
}

Result<asio::ip::tcp::endpoint> TunnelServer::start()
{
    std::error_code ec;
    // Parsed with an error code, so a bad bind address in options that did not come from
    // parse_options fails here instead of throwing.
    const auto address = asio::ip::make_address(state_->options.bind_address, ec);
    if (ec)
        return Error("invalid bind address " + state_->options.bind_address, ec);
    const asio::ip::tcp::endpoint endpoint(address, state_->options.control_port);
    // The acceptor and its accept loop share this strand.
    auto strand = asio::make_strand(io_);
    asio::ip::tcp::acceptor acceptor(strand);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    asio::ip::tcp::endpoint bound;
    // The bound endpoint carries the port the system picked when control_port is 0.
    if (!ec)
        bound = acceptor.local_endpoint(ec);
    if (ec)
        return Error("cannot listen on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) +
                         ": " + ec.message(),
                     ec);
    // Both tasks hold their own copy of state_, so the shared state lives as long as either task
    // runs.
    asio::co_spawn(strand, accept_control(state_, std::move(acceptor)), report_task_fault);
    asio::co_spawn(asio::make_strand(io_), sweep_expired(state_), report_task_fault);
    return bound;
}

}  // namespace ftptunnel::server
