// Serving one tunnel's control connection and public listener.
#include "control_session.hpp"

#include "public_listener.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>

namespace ftptunnel::server {
namespace {

// Completion token that yields the error code in a tuple instead of throwing, so aborted waits and
// failed accepts are handled as values.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Frames waiting to go out on the control connection. The announcing and the writing task both run on the
// tunnel's strand, so no lock: the writer drains `frames`, and `wake` interrupts its wait for the next heartbeat.
struct Outbox {
    explicit Outbox(const asio::any_io_executor& executor) : wake(executor) {}
    std::deque<std::string> frames;
    asio::steady_timer wake;
};

asio::awaitable<bool> cancelled()
{
    // True once the calling coroutine's cancellation state holds any cancellation. Waits made with
    // as_tuple come back normally when cancelled, so the loops below call this to notice that they
    // should stop.
    co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

// Clients send nothing after Hello; reading only tells us when the connection ends.
asio::awaitable<void> watch_control(FramedStream& control)
{
    for (;;) {
        auto frame = co_await control.receive_frame();
        // Stops on a receive error (no frame) or end of stream (a null frame). Any frame that does
        // arrive is ignored.
        if (!frame || !*frame)
            co_return;
    }
}

asio::awaitable<void> write_control(FramedStream& control, Outbox& outbox, std::chrono::milliseconds heartbeat)
{
    using Clock = std::chrono::steady_clock;
    const std::string heartbeat_frame = encode(DownstreamMessage{downstream::Heartbeat{}});
    auto next_beat = Clock::now() + heartbeat;
    for (;;) {
        // Queued frames go out in order, and each one is popped only after its send succeeds. When
        // a send fails, the coroutine returns and the rest of the queue stays unsent.
        while (!outbox.frames.empty()) {
            if (!co_await control.send_frame(outbox.frames.front()))
                co_return;
            outbox.frames.pop_front();
        }
        // A heartbeat of zero or less turns beats off. A beat is sent only when the queue is empty
        // and the beat is due; the continue then checks the queue again before waiting.
        if (heartbeat.count() > 0 && Clock::now() >= next_beat) {
            if (!co_await control.send_frame(heartbeat_frame))
                co_return;
            next_beat = Clock::now() + heartbeat;
            continue;
        }
        // Example: heartbeat 30 s and the last beat sent at t=0, so the wait ends at t=30 unless
        // announce_public cancels it sooner. With beats off, only a cancel ends the wait.
        outbox.wake.expires_at(heartbeat.count() > 0 ? next_beat : Clock::time_point::max());
        // The result is ignored: expiry and a cancel() from announce_public both lead back to
        // draining the queue.
        co_await outbox.wake.async_wait(as_tuple);
        if (co_await cancelled())
            co_return;
    }
}

asio::awaitable<void> announce_public(ServerState& state, asio::ip::tcp::acceptor& listener, Outbox& outbox,
                                      TunnelId tunnel, std::uint16_t port)
{
    bool full_reported = false;  // one line per stretch of refusals, not one per refused connection
    for (;;) {
        // Each accepted socket gets its own strand on the server's executor rather than sharing
        // this tunnel's strand.
        auto [ec, socket] = co_await listener.async_accept(asio::make_strand(state.executor), as_tuple);
        // Aborted means the listener was closed. Other accept errors pause for ACCEPT_BACKOFF
        // before retrying, so the loop does not spin on a persistent failure.
        if (co_await cancelled() || ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            asio::steady_timer rest(co_await asio::this_coro::executor, ACCEPT_BACKOFF);
            co_await rest.async_wait(as_tuple);
            if (co_await cancelled())
                co_return;
            continue;
        }
        send_without_delay(socket);
        // The pending bound alone does not cap the outbox: expired entries leave the registry but not the queue.
        const auto id = Uuid::random_v4();
        // If the outbox already holds max_pending frames, the || skips add entirely. Otherwise add
        // may refuse the socket in turn.
        if (outbox.frames.size() >= state.options.max_pending ||
            !state.pending.add(id, tunnel, std::move(socket),
                               PendingConnections::Clock::now() + state.options.accept_timeout)) {
            // Example: refusals #1 to #5 log one line; a successful announce resets the flag, so a
            // later refusal logs again.
            if (!full_reported)
                state.log.line("refusing public connections on port " + std::to_string(port) +
                               ": too many waiting for the tunnel client");
            full_reported = true;
            continue;
        }
        full_reported = false;
        outbox.frames.push_back(encode(DownstreamMessage{downstream::Connection{id}}));
        // Cancelling the wait ends write_control's sleep, so the Connection frame goes out at once
        // instead of at the next heartbeat.
        outbox.wake.cancel();
    }
}

asio::awaitable<void> refuse(const ServerState& state, FramedStream& control, const std::string& peer,
                             std::string reason)
{
    // The log line is written first. A failed send is ignored because the caller ends the
    // connection right after.
    state.log.line("refused " + peer + ": " + reason);
    const auto frame = encode(DownstreamMessage{downstream::Error{std::move(reason)}});
    (void)co_await control.send_frame(frame);
}

}  // namespace

asio::awaitable<void> serve_tunnel(std::shared_ptr<ServerState> state, FramedStream control, upstream::Hello hello,
                                   std::string peer)
{
    using namespace asio::experimental::awaitable_operators;

    // Taken before the account check and the port opening, so a tunnel over max_tunnels is refused
    // before it opens a port.
    CountedSlot slot(state->open_tunnels, state->options.max_tunnels);
    if (!slot.held()) {
        co_await refuse(*state, control, peer, "the server has too many tunnels open");
        co_return;
    }
    // With no accounts configured, every Hello passes. Otherwise both the username and the token
    // must be present and match one account.
    if (!state->options.accounts.empty()) {
        const auto& credentials = hello.credentials;
        const bool admitted = credentials && credentials->username && credentials->token &&
                              state->options.accounts.admits(*credentials->username, *credentials->token);
        if (!admitted) {
            co_await refuse(*state, control, peer, "account refused");
            co_return;
        }
    }

    const std::uint16_t requested = hello.static_port.value_or(0);
    // A requested port of 0 means any free port. Any other value goes through port_map, so the
    // granted public port may differ from the one asked for.
    const std::uint16_t port = requested == 0 ? 0 : state->options.port_map.public_port_for(requested);
    auto listener = open_public_listener(co_await asio::this_coro::executor, state->public_address, port);
    if (!listener) {
        co_await refuse(*state, control, peer, listener.error().description());
        co_return;
    }
    std::error_code ec;
    const std::uint16_t granted = listener->local_endpoint(ec).port();
    // If the bound port cannot be read, the tunnel ends without a reply.
    if (ec)
        co_return;
    const auto reply = encode(DownstreamMessage{downstream::Hello{granted}});
    if (!co_await control.send_frame(reply))
        co_return;

    // The id tags this tunnel's pending connections, so drop_tunnel below can remove only them.
    const TunnelId tunnel = state->next_tunnel++;
    const std::string asked = requested == 0 ? "any" : std::to_string(requested);
    state->log.line("tunnel opened: port " + std::to_string(granted) + " (asked " + asked + ") for " + peer);

    Outbox outbox(co_await asio::this_coro::executor);
    // The || operator returns when the first of the three ends and cancels the other two. That
    // happens when the control connection closes, a write fails, or the accept loop stops.
    // control, outbox and listener live in this frame, so they outlast all three branches.
    co_await (watch_control(control) || write_control(control, outbox, state->options.heartbeat) ||
              announce_public(*state, *listener, outbox, tunnel, granted));

    // The listener is closed and the pending connections are dropped only after the announcing
    // branch has stopped, so no new entry can be added afterwards.
    listener->close(ec);
    state->pending.drop_tunnel(tunnel);
    state->log.line("tunnel closed: port " + std::to_string(granted));
}

}  // namespace ftptunnel::server
