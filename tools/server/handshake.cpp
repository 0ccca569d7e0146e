// Opening exchanges on the control port.
#include "handshake.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace ftptunnel::server {
namespace {

// A message that parses; nothing on timeout, end of stream, a null frame, an over-long frame or garbage.
asio::awaitable<std::optional<UpstreamMessage>> next_message(FramedStream& stream, std::chrono::milliseconds limit)
{
    auto frame = co_await receive_frame_within(stream, limit);
    if (!frame || !*frame)
        co_return std::nullopt;
    auto message = parse_upstream(**frame);
    if (!message)
        co_return std::nullopt;
    co_return std::move(*message);
}

asio::awaitable<void> send_error(FramedStream& stream, std::string text)
{
    const auto frame = encode(DownstreamMessage{downstream::Error{std::move(text)}});
    (void)co_await stream.send_frame(frame);
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> receive_frame_within(FramedStream& stream,
                                                                         std::chrono::milliseconds limit)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (stream.receive_frame() ||
                             timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1)
        co_return Error("timed out waiting for the opening message");
    co_return std::get<0>(std::move(outcome));
}

asio::awaitable<std::optional<UpstreamMessage>> open_connection(const ServerState& state, FramedStream& stream,
                                                                const std::string& peer)
{
    const auto limit = state.options.handshake_timeout;
    if (state.verifier) {
        const auto challenge = Uuid::random_v4();
        const auto frame = encode(DownstreamMessage{downstream::Challenge{challenge}});
        if (!co_await stream.send_frame(frame))
            co_return std::nullopt;
        auto reply = co_await next_message(stream, limit);
        if (!reply)
            co_return std::nullopt;  // which kind of connection this was is unknown: nothing to tell it
        if (std::holds_alternative<upstream::Hello>(*reply)) {
            state.log.line("refused " + peer + ": no answer to the secret challenge");
            co_await send_error(stream, "this server requires a shared secret");
            co_return std::nullopt;
        }
        const auto* answer = std::get_if<upstream::Authenticate>(&*reply);
        if (answer == nullptr)
            co_return std::nullopt;
        if (!state.verifier->accepts(challenge, answer->answer)) {
            state.log.line("refused " + peer + ": wrong answer to the secret challenge");
            // Clients send their next message without waiting for a verdict. Only a control connection is told
            // why: a data connection relays whatever follows its Accept to the local service.
            auto next = co_await next_message(stream, limit);
            if (next && std::holds_alternative<upstream::Hello>(*next))
                co_await send_error(stream, "authentication failed: wrong shared secret");
            co_return std::nullopt;
        }
    }

    auto message = co_await next_message(stream, limit);
    if (!message || std::holds_alternative<upstream::Authenticate>(*message))
        co_return std::nullopt;
    co_return message;
}

}  // namespace ftptunnel::server
