// The opening of a new connection on the control port: the secret exchange, then the message that says what the
// connection is (Hello for a control connection, Accept for a data connection).
#pragma once

#include "server_state.hpp"
#include "tunneled/shared/framed_stream.hpp"
#include "tunneled/shared/messages.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace ftptunnel::server {

// The next frame, bounded by `limit`: "timed out waiting for the opening message" when it passes.
asio::awaitable<Result<std::optional<std::string>>> receive_frame_within(FramedStream& stream,
                                                                         std::chrono::milliseconds limit);

// Runs the exchange when a secret is configured and yields the Hello or Accept that follows. Yields nothing when
// the connection is to be closed (silence, garbage, a wrong answer, anything else); a refused control connection
// has been sent its Error by then.
asio::awaitable<std::optional<UpstreamMessage>> open_connection(const ServerState& state, FramedStream& stream,
                                                                const std::string& peer);

}  // namespace ftptunnel::server
