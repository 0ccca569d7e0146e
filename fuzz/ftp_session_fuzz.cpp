// A real FTP session over a loopback socket, fed arbitrary bytes as its command stream, serving a fresh temporary
// root. The first input byte chooses: bit 0 logs in first with the right password; the other bits, when not zero,
// send the rest in writes of that many times 8 bytes. Whatever arrives, every reply is well formed, a session that
// has not logged in changes nothing and never gets past the log-in gate, nothing outside the root changes (a
// sentinel directory beside it holds links into it and is linked to from inside), and the session ends once the
// client closes, leaving no task behind.
#include "fuzz_check.hpp"

#include "ftp/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace ftptunnel::ftp;
using asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view USER = "fuzz";
constexpr std::string_view PASSWORD = "c0rrect-h0rse-7f3a9e";
// Generous: the machine is shared, and a session that does end always does so in milliseconds.
constexpr auto SESSION_LIMIT = std::chrono::seconds(20);

void write_file(const fs::path& path, std::string_view content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Names, kinds, sizes, contents and link targets beneath `dir`, one line each, in order; links are not followed.
std::string snapshot(const fs::path& dir)
{
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        std::string line = it->path().lexically_relative(dir).string() + " " +
                           std::to_string(static_cast<int>(status.type())) + " " +
                           std::to_string(static_cast<unsigned>(status.permissions()));
        if (fs::is_symlink(status)) {
            line += " -> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_regular_file(status)) {
            std::ifstream file(it->path(), std::ios::binary);
            line += " = " + std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines)
        out += line + '\n';
    return out;
}

class World {
public:
    World()
    {
        ::signal(SIGPIPE, SIG_IGN);  // as the program does: RETR's sendfile on a closed data connection
        // A memory file system when there is one: each execution creates and removes a few files, and on a disk
        // that alone can cost more than the session.
        const fs::path temporary = ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string base_template = (temporary / "ftp_session_fuzz.XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(base_template.data()) != nullptr);
        base_ = base_template;
        root_ = base_ / "root";
        sentinel_ = base_ / "sentinel";
        fs::create_directory(sentinel_);
        write_file(sentinel_ / "secret.txt", "outside the root\n");
        fs::create_directory(sentinel_ / "inner");
        fs::create_directory_symlink("../root", sentinel_ / "into_root");
        sentinel_snapshot_ = snapshot(sentinel_);
        reset_root();
        root_snapshot_ = snapshot(root_);

        ServerConfig config;
        config.root = root_.string();
        config.greeting = "fuzz server ready";
        config.listen_endpoint = acceptor_.local_endpoint();
        config.passive_start = 0;  // port 0: the system picks a free one
        config.passive_end = 0;
        config.passive_accept_timeout = std::chrono::seconds(30);  // nobody connects; the session's end closes it
        config.close_grace = std::chrono::seconds(5);
        context_ = std::make_shared<const ServerContext>(ServerContext{config, Account(USER, PASSWORD)});
    }

    ~World()
    {
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    // Runs one session over `stream`; the replies, and whether the stream ended in an orderly close.
    struct Outcome {
        std::string replies;
        bool orderly_close = false;
    };
    Outcome run(std::string_view stream, std::size_t chunk)
    {
        // Connected through the io_context: libFuzzer's timer signal would interrupt a blocking connect or accept.
        tcp::socket client(io_);
        tcp::socket control(io_);
        std::error_code connect_error;
        std::error_code accept_error;
        client.async_connect(acceptor_.local_endpoint(), [&](std::error_code ec) { connect_error = ec; });
        acceptor_.async_accept(control, [&](std::error_code ec) { accept_error = ec; });
        io_.restart();
        io_.run();
        FUZZ_CHECK(!connect_error && !accept_error);
        client.set_option(tcp::no_delay(true));  // small writes must not wait for the server's delayed ACK

        bool session_threw = false;
        bool session_done = false;
        asio::co_spawn(io_, serve_session(std::move(control), context_), [&](std::exception_ptr failure) {
            session_threw = failure != nullptr;
            session_done = true;
        });
        Outcome outcome;
        bool client_done = false;
        asio::co_spawn(io_, talk(client, stream, chunk, outcome), [&](std::exception_ptr failure) {
            FUZZ_CHECK(failure == nullptr);
            client_done = true;
        });
        io_.restart();
        io_.run_for(SESSION_LIMIT);
        FUZZ_CHECK(client_done);   // the server closed the connection
        FUZZ_CHECK(session_done);  // and every task of the session ended with it
        FUZZ_CHECK(io_.stopped());
        FUZZ_CHECK(!session_threw);

        std::error_code ignored;
        client.set_option(asio::socket_base::linger(true, 0), ignored);  // no TIME_WAIT per execution
        client.close(ignored);
        return outcome;
    }

    // Checks what must hold after every session, and puts the root back when it may have changed.
    void check_and_reset(bool logged_in)
    {
        const std::string sentinel_now = snapshot(sentinel_);
        if (sentinel_now != sentinel_snapshot_)
            std::fprintf(stderr, "sentinel was:\n%s\nsentinel is:\n%s\n", sentinel_snapshot_.c_str(), sentinel_now.c_str());
        FUZZ_CHECK(sentinel_now == sentinel_snapshot_);
        std::set<std::string> beside;
        for (const auto& entry : fs::directory_iterator(base_))
            beside.insert(entry.path().filename().string());
        FUZZ_CHECK((beside == std::set<std::string>{"root", "sentinel"}));
        if (!logged_in)
            FUZZ_CHECK(snapshot(root_) == root_snapshot_);
        else
            reset_root();
    }

private:
    void reset_root()
    {
        fs::remove_all(root_);
        fs::create_directory(root_);
        write_file(root_ / "file.txt", "hello\n");
        fs::create_directory(root_ / "dir");
        write_file(root_ / "dir" / "inner.txt", std::string(1000, 'x'));
        write_file(root_ / "cr\r\nlf name", "");
        fs::create_directory_symlink("../sentinel", root_ / "up_link");
        fs::create_symlink(sentinel_ / "secret.txt", root_ / "absolute_link");
        fs::create_symlink("dir/inner.txt", root_ / "inner_link");
    }

    static asio::awaitable<void> talk(tcp::socket& client, std::string_view stream, std::size_t chunk,
                                      Outcome& outcome)
    {
        using namespace asio::experimental::awaitable_operators;
        co_await (send_all(client, stream, chunk) && read_all(client, outcome));
    }

    static asio::awaitable<void> send_all(tcp::socket& client, std::string_view stream, std::size_t chunk)
    {
        while (!stream.empty()) {
            const auto n = std::min(chunk, stream.size());
            auto [ec, written] = co_await asio::async_write(client, asio::buffer(stream.data(), n), use_tuple);
            (void)written;
            if (ec)
                co_return;  // the server may close first: a long line, bad UTF-8 or QUIT
            stream.remove_prefix(n);
        }
        std::error_code ignored;
        client.shutdown(tcp::socket::shutdown_send, ignored);
    }

    static asio::awaitable<void> read_all(tcp::socket& client, Outcome& outcome)
    {
        char buffer[4096];
        for (;;) {
            auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), use_tuple);
            outcome.replies.append(buffer, n);
            if (ec) {
                // A server that closes with commands unread resets the connection; anything else is a fault.
                FUZZ_CHECK(ec == asio::error::eof || ec == asio::error::connection_reset);
                outcome.orderly_close = ec == asio::error::eof;
                co_return;
            }
        }
    }

    fs::path base_;
    fs::path root_;
    fs::path sentinel_;
    std::string sentinel_snapshot_;
    std::string root_snapshot_;
    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
    std::shared_ptr<const ServerContext> context_;
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Splits the reply stream into replies and checks each line: "ddd text" or "ddd" alone, or "ddd-" first, middle
// lines that cannot pass for a last one, and "ddd text" with the same code last. Inside a line CR only comes as
// CR NUL and LF never. Returns the code of every complete reply.
std::vector<int> check_replies(std::string_view stream, bool orderly_close)
{
    std::vector<int> codes;
    int open_code = 0;  // the code of a multi-line reply in progress
    while (!stream.empty()) {
        const auto end = stream.find("\r\n");
        if (end == std::string_view::npos) {
            // Only a reset connection may cut a line short.
            FUZZ_CHECK(!orderly_close);
            break;
        }
        const auto line = stream.substr(0, end);
        stream.remove_prefix(end + 2);
        FUZZ_CHECK(line.find('\n') == std::string_view::npos);
        for (std::size_t i = line.find('\r'); i != std::string_view::npos; i = line.find('\r', i + 1))
            FUZZ_CHECK(i + 1 < line.size() && line[i + 1] == '\0');

        const bool coded = line.size() >= 3 && is_digit(line[0]) && is_digit(line[1]) && is_digit(line[2]) &&
                           (line.size() == 3 || line[3] == ' ' || line[3] == '-');
        if (open_code != 0) {
            if (coded && std::stoi(std::string(line.substr(0, 3))) == open_code && line.size() >= 3 &&
                (line.size() == 3 || line[3] == ' ')) {
                codes.push_back(open_code);
                open_code = 0;
            } else {
                FUZZ_CHECK(line.empty() || !is_digit(line[0]));  // shifted, so that it cannot end the reply
            }
            continue;
        }
        FUZZ_CHECK(coded);
        const int code = std::stoi(std::string(line.substr(0, 3)));
        FUZZ_CHECK(code >= 100 && code <= 599);
        if (line.size() > 3 && line[3] == '-')
            open_code = code;
        else
            codes.push_back(code);
    }
    if (orderly_close)
        FUZZ_CHECK(open_code == 0);
    return codes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static World world;
    if (size == 0)
        return 0;
    const bool log_in = data[0] & 1;
    const std::size_t chunk = (data[0] >> 1) == 0 ? size : (data[0] >> 1) * 8u;
    std::string stream;
    if (log_in)
        stream = "USER " + std::string(USER) + "\r\nPASS " + std::string(PASSWORD) + "\r\n";
    stream.append(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto outcome = world.run(stream, chunk);
    const auto codes = check_replies(outcome.replies, outcome.orderly_close);
    // The greeting comes first, whatever follows; a client that closes at once may still get it only.
    FUZZ_CHECK(!codes.empty() && codes.front() == 220);
    if (log_in) {
        FUZZ_CHECK(codes.size() >= 3 && codes[1] == 331 && codes[2] == 230);
    } else {
        // Without the password only the commands before log-in answer, and none of them touches a file.
        static const std::set<int> BEFORE_LOGIN = {200, 211, 214, 220, 221, 331, 500, 501, 502, 503, 504, 530};
        for (const int code : codes)
            FUZZ_CHECK(BEFORE_LOGIN.count(code) == 1);
    }
    world.check_and_reset(log_in);
    return 0;
}
