// Both directions of a relayed connection run as two coroutines of the one task; the first to finish ends both.
#include "tunneled/shared/relay.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <variant>

namespace ftptunnel {

asio::awaitable<Result<void>> relay(asio::ip::tcp::socket local, asio::ip::tcp::socket data)
{
    using namespace asio::experimental::awaitable_operators;
    // `||` cancels the other direction as soon as one finishes, and resumes us once both have stopped touching
    // the sockets; what the abandoned direction still held is dropped.
    auto finished = co_await (detail::copy_stream(local, data) || detail::copy_stream(data, local));
    std::error_code ignored;
    local.close(ignored);
    data.close(ignored);
    co_return std::visit([](Result<void>& result) { return std::move(result); }, finished);
}

}  // namespace ftptunnel
