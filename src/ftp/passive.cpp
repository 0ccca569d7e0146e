// The passive port draw and bind.
#include "ftp/passive.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace ftptunnel::ftp {

std::uint16_t passive_port(std::uint16_t start, std::uint16_t end, std::uint32_t number) noexcept
{
    // An inverted range gives start alone rather than computing a count from it.
    if (end < start)
        return start;
    // Widened to 32 bits first: for the full range 0..65535 the count is 65536, which does not fit
    // in 16 bits. Example: start 50000, end 50009 and number 1234 give count 10 and port 50004.
    const std::uint32_t count = static_cast<std::uint32_t>(end - start) + 1;
    return static_cast<std::uint16_t>(start + number % count);
}

std::string passive_reply_text(const asio::ip::address_v4& address, std::uint16_t port)
{
    const auto bytes = address.to_bytes();
    std::string text = "Entering Passive Mode (";
    for (const auto byte : bytes) {
        text += std::to_string(byte);
        text += ',';
    }
    // The port goes as its high and low bytes, so 50004 is sent as 195,84.
    text += std::to_string(port / 256);
    text += ',';
    text += std::to_string(port % 256);
    text += ')';
    return text;
}

Result<asio::ip::tcp::acceptor> open_passive_listener(const asio::any_io_executor& executor,
                                                      const asio::ip::address_v4& address, std::uint16_t start,
                                                      std::uint16_t end)
{
    // Only bind failures reach the final error, and each one replaces this value, so the reply
    // carries the reason of the last failed bind.
    std::error_code last_error = std::make_error_code(std::errc::address_in_use);
    for (int attempt = 0; attempt < PASSIVE_BIND_ATTEMPTS; ++attempt) {
        std::uint32_t number = 0;
        // A short read from getrandom counts as a failure just like an error, and ends all
        // attempts at once.
        if (::getrandom(&number, sizeof number, 0) != static_cast<ssize_t>(sizeof number))
            return Error("could not draw a passive port", std::error_code(errno, std::system_category()));
        const auto port = passive_port(start, end, number);

        asio::ip::tcp::acceptor acceptor(executor);
        std::error_code ec;
        acceptor.open(asio::ip::tcp::v4(), ec);
        if (!ec)
            acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (ec)
            return Error("could not create a passive socket", ec);
        acceptor.bind(asio::ip::tcp::endpoint(address, port), ec);
        if (ec) {
            last_error = ec;
            continue;  // the acceptor closes as it goes out of scope
        }
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            return Error("could not listen on a passive port", ec);
        return acceptor;
    }
    return Error("no passive port could be bound", last_error);
}

}  // namespace ftptunnel::ftp
