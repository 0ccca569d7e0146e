// One FTP control connection: log-in, the commands in order, and the passive listeners and transfers it starts.
#pragma once

#include "ftp/account.hpp"
#include "ftp/config.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>

namespace ftptunnel::ftp {

// What every control connection of one server reads; built once and shared read-only.
struct ServerContext {
    ServerConfig config;  // its password is cleared: only `account` can check one
    Account account;
};

// Serves one control connection until QUIT, the client's close, the idle limit or a line that ends it. `control`
// must run on the connection's own strand: the data tasks started from it run there too. Nothing is written to the
// console; a task that fails internally ends the connection with 451.
//
// Choices where clients leave room: STOU answers 150 "FILE: <name>" (RFC 1123); a transfer command after a PASV
// whose listener gave up, or without any PASV, gets 425; one sent before the data connection arrives gets its 150
// at once and 425 later if the connection never comes. ABOR of a running transfer suppresses that transfer's own
// reply, so the client reads exactly one reply (226) for ABOR. The idle limit counts from the last command or the
// last progress of a transfer, whichever is later.
asio::awaitable<void> serve_session(asio::ip::tcp::socket control, std::shared_ptr<const ServerContext> context);

}  // namespace ftptunnel::ftp
