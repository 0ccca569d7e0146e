// Connecting within one time budget: the attempt runs as its own task so that a resolver that cannot be
// interrupted (getaddrinfo) never holds the caller past the deadline.
#include "tunneled/commands/local/connect.hpp"

#include "tunneled/shared/framed_stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace ftptunnel {
namespace {

// as_tuple delivers each step's error_code as a value instead of throwing, so resolve and connect
// failures can be stored in outcome.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Lives as long as either side still needs it; both sides run on the caller's strand.
struct Attempt {
    // The timer, resolver and socket are bound to the caller's executor, so the caller and
    // run_attempt reach the shared fields through that same executor.
    explicit Attempt(const asio::any_io_executor& executor) : deadline(executor), resolver(executor), socket(executor) {}

    asio::steady_timer deadline;
    asio::ip::tcp::resolver resolver;
    asio::ip::tcp::socket socket;
    // Empty until run_attempt finishes; after the timer wait ends, the caller reads it to tell
    // success or error apart from a timeout.
    std::optional<Result<void>> outcome;
    // Set by the caller on timeout, so that a resolve or connect finishing later writes no outcome
    // and leaves the timer alone.
    bool abandoned = false;
};

asio::awaitable<void> run_attempt(std::shared_ptr<Attempt> attempt, std::string host, std::uint16_t port)
{
    auto [resolve_error, endpoints] =
        co_await attempt->resolver.async_resolve(host, std::to_string(port), asio::ip::tcp::resolver::numeric_service,
                                                 use_tuple);
    // The caller may have given up while the resolver was still blocked; any results are then
    // dropped.
    if (attempt->abandoned)
        co_return;
    if (resolve_error) {
        attempt->outcome = Error::from_code(resolve_error);
    } else if (endpoints.empty()) {
        attempt->outcome = Error("could not resolve to any address");
    } else {
        auto [connect_error, endpoint] = co_await asio::async_connect(attempt->socket, endpoints, use_tuple);
        (void)endpoint;
        if (attempt->abandoned)
            co_return;
        attempt->outcome = connect_error ? Result<void>(Error::from_code(connect_error)) : Result<void>();
    }
    // Cancelling the timer wakes the caller before the deadline. Its wait then ends with
    // operation_aborted, which is ignored because only outcome is inspected.
    attempt->deadline.cancel();
}

}  // namespace

asio::awaitable<Result<asio::ip::tcp::socket>> connect_with_timeout(std::string_view host, std::uint16_t port)
{
    auto executor = co_await asio::this_coro::executor;
    auto attempt = std::make_shared<Attempt>(executor);
    attempt->deadline.expires_after(WIRE_TIMEOUT);
    // Detached, with its own shared_ptr to the attempt, so it can outlive this coroutine when the
    // deadline fires first.
    asio::co_spawn(executor, run_attempt(attempt, std::string(host), port), asio::detached);

    co_await attempt->deadline.async_wait(use_tuple);

    const auto description = "Could not connect to " + std::string(host) + ":" + std::to_string(port);
    // No outcome means the timer expired first. The attempt is marked abandoned, the resolver is
    // cancelled and the socket is closed, so the detached task ends without reporting anything.
    if (!attempt->outcome) {
        attempt->abandoned = true;
        attempt->resolver.cancel();
        asio::error_code ignored;
        attempt->socket.close(ignored);
        co_return Error(description, Error::from_code(asio::error::timed_out));
    }
    if (!*attempt->outcome)
        co_return Error(description, std::move(*attempt->outcome).error());
    // The socket was connected inside run_attempt and is moved out of the shared attempt.
    co_return std::move(attempt->socket);
}

}  // namespace ftptunnel
