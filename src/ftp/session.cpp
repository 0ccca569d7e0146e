// The control connection: a reader that handles one command at a time, a writer that sends replies in the order
// they were made, an idle watch, and data tasks that report their end as replies.
#include "ftp/session.hpp"

#include "ftp/command.hpp"
#include "ftp/passive.hpp"
#include "ftp/reply.hpp"
#include "ftp/storage.hpp"
#include "ftp/unique_name.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ftptunnel::ftp {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Completion token that hands back the error code in a tuple instead of throwing, so every failed
// read, write, accept or timer wait is handled inline.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Shown in the HELP and STAT replies.
constexpr std::string_view SERVER_SOFTWARE = "ftptunnel FTP engine 0.1.0";
// Reused by every STOR of a connection; large writes keep the syscall count low.
constexpr std::size_t TRANSFER_BUFFER_SIZE = 256 * 1024;
// Measured on loopback with a 1 GiB RETR: 64 KiB calls ran at 1853 MiB/s (median), calls as large as the socket
// buffer took (about 4.6 MB each) at 1624 MiB/s.
constexpr std::size_t SENDFILE_CHUNK = 64 * 1024;
// The command buffer's first size; it doubles, up to MAX_COMMAND_LINE, when a line does not fit.
constexpr std::size_t COMMAND_BUFFER_START = 512;
// A client that sends commands without reading replies stops being read once this much is unsent.
constexpr std::size_t OUTBOX_LIMIT = 64 * 1024;

// Sent with 425 both when a transfer command finds no usable channel and when the client never
// connects to the one it was given.
constexpr std::string_view NO_DATA_CONNECTION = "No data connection established";

// fresh moves to awaiting_password on USER and to logged_in on a matching PASS; a failed PASS goes
// back to fresh, and neither USER nor PASS can leave logged_in.
enum class Login { fresh, awaiting_password, logged_in };

// A passive data connection from PASV to the end of its transfer. Guarded by the session strand.
struct DataChannel {
    // listening until accept_data or close settles it; connected means socket holds the client's
    // data connection; failed means no connection will come.
    enum class State { listening, connected, failed };

    // The socket and the timer take the acceptor's executor, which is the session's, so every
    // completion on this channel runs on the connection's strand.
    explicit DataChannel(tcp::acceptor listener)
        : acceptor(std::move(listener)), socket(acceptor.get_executor()), settled(acceptor.get_executor())
    {
        // Set to never expire, so a wait on it ends only when settle cancels it; await_connection
        // depends on this.
        settled.expires_at(Clock::time_point::max());
    }

    // The state is written before the cancel so that a waiter woken by it reads the new state.
    void settle(State next)
    {
        state = next;
        settled.cancel();
    }

    // ABOR, a newer PASV or the end of the session: whatever runs on this channel ends without a reply.
    void close()
    {
        // aborted makes a running transfer task end without a reply; closing the acceptor and the
        // socket ends a pending accept, read, write or writability wait with an error.
        aborted = true;
        std::error_code ignored;
        acceptor.close(ignored);
        socket.close(ignored);
        // A channel still listening becomes failed so that a task in await_connection wakes; a
        // connected one keeps its state and ends through aborted.
        if (state == State::listening)
            settle(State::failed);
    }

    State state = State::listening;
    bool aborted = false;
    tcp::acceptor acceptor;
    tcp::socket socket;
    asio::steady_timer settled;  // cancelled when the state leaves listening
};

// Strips only the space character, not tabs or other whitespace.
std::string_view trim_spaces(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// ASCII-only case folding, so arguments of OPTS, STRU and MODE compare the same whatever the
// process locale.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The first word and the rest after the first space.
std::pair<std::string_view, std::string_view> split_word(std::string_view text)
{
    // Only one space is consumed: "a  b" gives "a" and " b", and listing_path relies on seeing the
    // empty word that follows.
    const auto space = text.find(' ');
    if (space == std::string_view::npos)
        return {text, {}};
    return {text.substr(0, space), text.substr(space + 1)};
}

// LIST and NLST: options ("-la") are skipped; the first other word is the path.
std::string_view listing_path(std::string_view argument)
{
    // Example: "-la  /tmp" gives "/tmp", after the option and the empty word from the double space
    // are skipped. With no path word the result is empty, which path_of turns into the working
    // directory.
    while (!argument.empty()) {
        auto [word, rest] = split_word(argument);
        if (!word.empty() && word.front() != '-')
            return word;
        argument = rest;
    }
    return {};
}

// Compares IPv4 addresses whether or not one side came as an IPv4-mapped IPv6 address.
bool same_host(asio::ip::address a, asio::ip::address b)
{
    const auto plain = [](const asio::ip::address& address) -> asio::ip::address {
        if (address.is_v6() && address.to_v6().is_v4_mapped())
            return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        return address;
    };
    return plain(a) == plain(b);
}

int errno_of(const std::error_code& ec)
{
    // Only operating-system codes carry a usable errno value; a code from any other category
    // becomes EIO so that error_kind always gets an errno number.
    return ec.category() == std::system_category() || ec.category() == asio::system_category() ? ec.value() : EIO;
}

// Shared through shared_ptrs held by serve_session, by the accept task's completion handler and by
// every transfer task, so the session outlives each coroutine that still refers to it.
class Session {
public:
    // All three timers use the connection's executor, so their completions run on the same strand
    // as the command handlers.
    Session(std::shared_ptr<const ServerContext> context, Storage storage, const asio::any_io_executor& executor)
        : context_(std::move(context)), storage_(std::move(storage)), executor_(executor), writer_wake_(executor),
          drained_(executor), idle_timer_(executor)
    {
    }

    const ServerConfig& config() const { return context_->config; }

    // Called once before the three loops start. The raw descriptor is kept so that begin_close and
    // the idle watch can shut the connection down without owning the socket.
    void attach(tcp::socket& control)
    {
        control_fd_ = control.native_handle();
        std::error_code ec;
        // A failed remote_endpoint leaves client_ default-constructed; its ec is overwritten by
        // the next call, and only local_endpoint's result decides local_v4_.
        client_ = control.remote_endpoint(ec);
        const auto local = control.local_endpoint(ec);
        if (!ec) {
            const auto address = local.address();
            if (address.is_v4())
                local_v4_ = address.to_v4();
            else if (address.is_v6() && address.to_v6().is_v4_mapped())
                local_v4_ = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        }
        // Starts the idle clock at connect time, so a client that never sends a command still
        // times out.
        last_command_ = Clock::now();
    }

    // Runs after the three loops have ended; forgetting the descriptor keeps any later shutdown
    // from reaching its number once serve_session closes the socket.
    void detach()
    {
        begin_close();
        control_fd_ = -1;
    }

    // --- replies; the writer sends them in the order they were made ---

    void send(int code, std::string_view text)
    {
        // Once the connection is closing, new replies are dropped and the writer sends only what
        // was already queued; cancelling writer_wake_ wakes a writer that sleeps on an empty
        // outbox.
        if (closing_)
            return;
        append_reply(outbox_, code, text);
        writer_wake_.cancel();
    }

    void send(const Reply& reply)
    {
        if (closing_)
            return;
        append_reply(outbox_, reply);
        writer_wake_.cancel();
    }

    // Stops reading commands; the writer sends what is queued and the connection closes.
    void begin_close()
    {
        // Idempotent. Each loop then ends through closing_: SHUT_RD makes the pending read return,
        // the cancels wake the writer, the idle watch and a reader held back by a full outbox.
        if (closing_)
            return;
        closing_ = true;
        if (control_fd_ >= 0)
            ::shutdown(control_fd_, SHUT_RD);
        writer_wake_.cancel();
        drained_.cancel();
        idle_timer_.cancel();
        // Every data channel is closed with aborted set, so their tasks finish without replies,
        // which send would drop anyway.
        if (pending_)
            std::exchange(pending_, nullptr)->close();
        for (auto& transfer : transfers_)
            transfer->close();
        transfers_.clear();
    }

    // Replies 451 and closes; used when a command handler throws, when a spawned task fails and
    // when STOU cannot draw a name.
    void fail_internally()
    {
        send(451, "Unknown internal server error, please try again later");
        begin_close();
    }

    asio::awaitable<void> read_commands(tcp::socket& control, std::shared_ptr<Session> self);
    asio::awaitable<void> write_replies(tcp::socket& control);
    asio::awaitable<void> watch_idle();

private:
    void handle_line(const std::shared_ptr<Session>& self, std::string_view line);
    void dispatch(const std::shared_ptr<Session>& self, Verb verb, std::string_view argument);

    void user(std::string_view argument);
    void pass(std::string_view argument);
    void stat(std::string_view argument);
    void opts(std::string_view argument);
    void site(std::string_view argument);
    void pasv(const std::shared_ptr<Session>& self);
    void abor();
    void list(const std::shared_ptr<Session>& self, std::string_view argument, bool names_only);
    void retr(const std::shared_ptr<Session>& self, std::string_view argument);
    void stor(const std::shared_ptr<Session>& self, std::string_view argument, bool unique);

    std::string path_of(std::string_view argument) const { return normalize_path(cwd_, argument); }
    void send_error(const Error& error) { send(reply_for(error_kind(error))); }

    // The channel the latest PASV prepared, used up by the transfer command; none when it already failed.
    std::shared_ptr<DataChannel> take_data_channel();
    // Pushes the channel into transfers_ before spawning the task, so ABOR or begin_close can
    // close a transfer that has not started running yet.
    template <class Task>
    void start_transfer(const std::shared_ptr<Session>& self, std::shared_ptr<DataChannel> channel, Task task);
    void finish_transfer(const std::shared_ptr<DataChannel>& channel, int code, std::string_view text);

    // Static and given their shared_ptrs by value, so each coroutine keeps its channel and session
    // alive across every suspension.
    static asio::awaitable<void> accept_data(std::shared_ptr<DataChannel> channel, Clock::duration timeout,
                                             asio::ip::address client);
    static asio::awaitable<bool> await_connection(DataChannel& channel);
    static asio::awaitable<void> send_listing(std::shared_ptr<Session> self, std::shared_ptr<DataChannel> channel,
                                              std::string listing);
    static asio::awaitable<void> send_file(std::shared_ptr<Session> self, std::shared_ptr<DataChannel> channel,
                                           UniqueFd file, std::uint64_t offset);
    static asio::awaitable<void> receive_file(std::shared_ptr<Session> self, std::shared_ptr<DataChannel> channel,
                                              UniqueFd file);

    // All members are guarded by the connection's strand.
    std::shared_ptr<const ServerContext> context_;
    Storage storage_;
    asio::any_io_executor executor_;
    // -1 when no socket is attached; begin_close and watch_idle skip their shutdown then.
    int control_fd_ = -1;
    tcp::endpoint client_;
    // The IPv4 address the client reached us on, used to bind the passive listener and in its 227
    // reply; empty on a plain IPv6 connection, so PASV then answers 425.
    std::optional<asio::ip::address_v4> local_v4_;

    Login login_ = Login::fresh;
    // Copied from USER because the argument views the read buffer; cleared by a failed PASS, shown
    // by STAT and checked by SITE MD5.
    std::string user_;
    std::string cwd_ = "/";
    // Set by RNFR and taken by the next RNTO, whatever that RNTO's outcome.
    std::optional<std::string> rename_from_;
    // Set by REST; the next RETR, STOR or STOU that finds a data channel takes it and resets it to
    // 0, even if opening the file then fails.
    std::uint64_t rest_offset_ = 0;

    // The channel from the latest PASV, not yet claimed by a transfer command.
    std::shared_ptr<DataChannel> pending_;
    // Channels whose transfer task is running; finish_transfer removes each when it ends.
    std::vector<std::shared_ptr<DataChannel>> transfers_;
    // When two STORs overlap, the second allocates its own buffer, and only one buffer is kept
    // afterwards.
    std::unique_ptr<char[]> transfer_buffer_;  // lent to one STOR at a time

    // Replies already in wire form; send appends to it and the writer swaps it out whole.
    std::string outbox_;
    bool closing_ = false;
    // Set once the writer has ended, so the idle watch knows no close grace or forced shutdown is
    // needed.
    bool writer_done_ = false;
    asio::steady_timer writer_wake_;  // cancelled when the outbox gains replies or the connection closes
    asio::steady_timer drained_;      // cancelled after every write, for a reader held back by a full outbox
    asio::steady_timer idle_timer_;  // the idle limit, then the close grace; cancelled when either may be over
    // Together with last_progress_, the base from which watch_idle computes its deadline.
    Clock::time_point last_command_;
    Clock::time_point last_progress_;  // of any transfer
};

asio::awaitable<void> Session::read_commands(tcp::socket& control, std::shared_ptr<Session> self)
{
    // Command lines are short: the buffer starts small and grows towards MAX_COMMAND_LINE only for a long line, so
    // an idle session does not hold the whole limit.
    std::vector<char> buffer(COMMAND_BUFFER_START);
    // [begin, end) is the received but not yet consumed data; lines are taken from begin, and the
    // rest is moved to the front before reading more.
    std::size_t begin = 0;
    std::size_t end = 0;
    while (!closing_) {
        const auto* newline = static_cast<const char*>(std::memchr(buffer.data() + begin, '\n', end - begin));
        if (newline == nullptr) {
            if (begin > 0) {
                std::memmove(buffer.data(), buffer.data() + begin, end - begin);
                end -= begin;
                begin = 0;
            }
            // A full buffer with no LF is doubled, 512, 1024 and so on up to 8192; a line still
            // without LF at 8192 bytes gets 500 and the connection closes.
            if (end == buffer.size()) {
                if (buffer.size() >= MAX_COMMAND_LINE) {
                    send(500, "Command line too long");
                    begin_close();
                    break;
                }
                buffer.resize(std::min(buffer.size() * 2, MAX_COMMAND_LINE));
            }
            auto [ec, n] = co_await control.async_read_some(asio::buffer(buffer.data() + end, buffer.size() - end),
                                                            use_tuple);
            // Any read error ends the reader, EOF included, and so does the return caused by
            // SHUT_RD; begin_close after the loop lets the writer flush and stop.
            if (ec)
                break;
            end += n;
            continue;
        }
        // The line excludes its LF; parse_command drops a CR before it.
        const std::string_view line(buffer.data() + begin, static_cast<std::size_t>(newline - buffer.data()) - begin);
        begin = static_cast<std::size_t>(newline - buffer.data()) + 1;
        last_command_ = Clock::now();
        // The line views buffer, so handlers must copy whatever they keep: the next memmove or
        // resize overwrites it.
        handle_line(self, line);
        // While more than OUTBOX_LIMIT bytes wait to be sent, no further command is read; each
        // completed write or the close wakes this wait, and the size is checked again.
        while (outbox_.size() > OUTBOX_LIMIT && !closing_) {
            drained_.expires_at(Clock::time_point::max());
            co_await drained_.async_wait(use_tuple);
        }
    }
    begin_close();
}

asio::awaitable<void> Session::write_replies(tcp::socket& control)
{
    std::string sending;
    for (;;) {
        // With nothing queued the writer ends only once closing; otherwise it sleeps on
        // writer_wake_, which send and begin_close cancel.
        if (outbox_.empty()) {
            if (closing_)
                break;
            writer_wake_.expires_at(Clock::time_point::max());
            co_await writer_wake_.async_wait(use_tuple);
            continue;
        }
        // The swap lets send keep appending to outbox_ while this batch is written, and reuses the
        // capacity of the previous batch.
        std::swap(sending, outbox_);
        auto [ec, n] = co_await asio::async_write(control, asio::buffer(sending), use_tuple);
        (void)n;
        sending.clear();
        drained_.cancel();
        if (ec) {
            // Replies still queued are dropped after a failed write, since the connection cannot
            // carry them.
            outbox_.clear();
            begin_close();
            break;
        }
    }
    // Wakes the idle watch so that it ends its close grace at once instead of waiting it out.
    writer_done_ = true;
    idle_timer_.cancel();
}

asio::awaitable<void> Session::watch_idle()
{
    while (!closing_) {
        // A transfer that moves bytes keeps a quiet control connection alive; a stalled one does not.
        const auto active = transfers_.empty() ? last_command_ : std::max(last_command_, last_progress_);
        const auto deadline = active + config().idle_timeout;
        // Nothing cancels the timer when a command arrives: the loop wakes at the old deadline,
        // recomputes it from the newer times and sleeps again.
        if (Clock::now() >= deadline) {
            send(221, "Session timed out. Closing control connection");
            begin_close();
            break;
        }
        idle_timer_.expires_at(deadline);
        co_await idle_timer_.async_wait(use_tuple);
    }
    // After the close the writer gets close_grace to flush; if it is still stuck on a client that
    // does not read, SHUT_RDWR makes its write fail so the session can end.
    if (!writer_done_) {
        idle_timer_.expires_after(config().close_grace);
        co_await idle_timer_.async_wait(use_tuple);
        if (!writer_done_ && control_fd_ >= 0)
            ::shutdown(control_fd_, SHUT_RDWR);
    }
}

void Session::handle_line(const std::shared_ptr<Session>& self, std::string_view line)
{
    const auto command = parse_command(line);
    // Invalid UTF-8 anywhere in the line closes the connection after the 500, whereas an unknown
    // word only gets 500 and the session goes on.
    if (!is_valid_utf8(command.word) || !is_valid_utf8(command.argument)) {
        send(500, "Invalid UTF8 in command");
        begin_close();
        return;
    }
    const auto verb = verb_of(command.word);
    if (!verb) {
        send(500, "Command not implemented");
        return;
    }
    // Commands other than log-in, TLS negotiation and a few status ones are refused with 530 until
    // PASS succeeds; the session stays open.
    if (login_ != Login::logged_in && !allowed_before_login(*verb)) {
        send(530, "Please authenticate");
        return;
    }
    // Handlers report their own failures as replies; only a thrown exception, such as a failed
    // allocation, reaches the catch and closes the connection with 451.
    try {
        dispatch(self, *verb, command.argument);
    } catch (const std::exception&) {
        fail_internally();
    }
}

void Session::dispatch(const std::shared_ptr<Session>& self, Verb verb, std::string_view argument)
{
    constexpr std::string_view INVALID_PARAMETER = "Invalid Parameter";
    // Sends 501 itself when the argument is empty, so callers only test its result; "RETR " with
    // its trailing space also has an empty argument.
    const auto needs_argument = [&] {
        if (!argument.empty())
            return true;
        send(501, INVALID_PARAMETER);
        return false;
    };

    switch (verb) {
    case Verb::user:
        return user(argument);
    case Verb::pass:
        return pass(argument);
    case Verb::acct:
        return send(530, "Rejected");
    case Verb::syst:
        return send(215, "UNIX Type: L8");
    case Verb::stat:
        return stat(argument);
    case Verb::type:
        // Any non-empty argument is accepted, since transfers are always binary.
        if (needs_argument())
            send(200, "Always in binary mode");
        return;
    case Verb::stru:
        if (needs_argument()) {
            // Accepted case-insensitively and with surrounding spaces ignored, so "stru f" gets
            // 200 while "STRU R" gets 504.
            if (equals_ignoring_case(trim_spaces(argument), "F"))
                send(200, "In File structure mode");
            else
                send(504, "Only File structure mode is supported");
        }
        return;
    case Verb::mode:
        if (needs_argument()) {
            if (equals_ignoring_case(trim_spaces(argument), "S"))
                send(200, "Using Stream transfer mode");
            else
                send(504, "Only Stream transfer mode is supported");
        }
        return;
    case Verb::help: {
        // Built once, on the first HELP.
        static const Reply HELP{214, {"Help:", "Powered by " + std::string(SERVER_SOFTWARE),
                                      "Documentation: see the ftptunnel README"}};
        return send(HELP);
    }
    case Verb::noop:
        return send(200, "Successfully did nothing");
    case Verb::pasv:
        return pasv(self);
    case Verb::port:
        return send(502, "Active mode not enabled.");
    case Verb::retr:
        if (needs_argument())
            retr(self, argument);
        return;
    case Verb::stor:
        if (needs_argument())
            stor(self, argument, false);
        return;
    case Verb::stou:
        // STOU needs no argument; any argument given is ignored, because stor draws the name
        // itself.
        return stor(self, argument, true);
    case Verb::list:
        return list(self, argument, false);
    case Verb::nlst:
        return list(self, argument, true);
    case Verb::feat: {
        static const Reply FEATURES{211, {"Extensions supported:", " MDTM", " REST STREAM", " SITE MD5", " SIZE",
                                          " UTF8", "END"}};
        return send(FEATURES);
    }
    case Verb::pwd:
        return send(257, "\"" + cwd_ + "\"");
    case Verb::cwd:
        if (needs_argument()) {
            auto path = path_of(argument);
            // The working directory changes only after storage confirms the path is a directory;
            // on failure cwd_ is kept.
            if (auto checked = storage_.check_directory(path); !checked) {
                send_error(checked.error());
            } else {
                cwd_ = std::move(path);
                send(250, "Successfully changed working directory");
            }
        }
        return;
    case Verb::cdup:
        // CDUP is not checked against storage, and at "/" the working directory stays "/".
        cwd_ = normalize_path(cwd_, "..");
        return send(250, "OK");
    case Verb::opts:
        return opts(argument);
    case Verb::dele:
    case Verb::rmd:
        if (needs_argument()) {
            const auto path = path_of(argument);
            // The same argument check and reply serve both; only the storage call differs.
            auto removed = verb == Verb::dele ? storage_.remove_file(path) : storage_.remove_directory(path);
            if (!removed)
                send_error(removed.error());
            else
                send(250, "Successfully removed");
        }
        return;
    case Verb::quit:
        send(221, "Bye!");
        return begin_close();
    case Verb::mkd:
        if (needs_argument()) {
            const auto path = path_of(argument);
            // The reply text is the normalized path, so MKD x in "/a" answers 257 with "/a/x".
            if (auto made = storage_.make_directory(path); !made)
                send_error(made.error());
            else
                send(257, path);
        }
        return;
    case Verb::allo:
        return send(202, "Ignored");
    case Verb::abor:
        return abor();
    case Verb::rnfr:
        if (needs_argument()) {
            // The source is recorded without any check, and a second RNFR replaces the first;
            // errors surface at RNTO.
            rename_from_ = path_of(argument);
            send(350, "Tell me, what would you like the new name to be?");
        }
        return;
    case Verb::rnto:
        if (needs_argument()) {
            if (!rename_from_)
                return send(450, "Please tell me what file you want to rename first");
            // The source is taken before renaming, so a failed RNTO needs a new RNFR.
            const auto from = std::exchange(rename_from_, std::nullopt);
            if (auto renamed = storage_.rename(*from, path_of(argument)); !renamed)
                send_error(renamed.error());
            else
                send(250, "Renamed");
        }
        return;
    case Verb::auth:
        if (needs_argument())
            send(502, "TLS/SSL not configured");
        return;
    case Verb::pbsz:
        return send(200, "OK");
    case Verb::prot:
        return send(502, "TLS/SSL not configured");
    case Verb::ccc:
        return send(502, "CCC not implemented");
    case Verb::size:
    case Verb::mdtm:
        if (needs_argument()) {
            // SIZE refuses directories; MDTM refuses any entry whose modification time storage
            // could not give.
            auto info = storage_.stat(path_of(argument));
            if (!info)
                return send_error(info.error());
            if (verb == Verb::size) {
                if (info->type == FileInfo::Type::directory)
                    return send(reply_for(ErrorKind::file_unavailable));
                return send(213, std::to_string(info->size));
            }
            if (!info->modified)
                return send(reply_for(ErrorKind::file_unavailable));
            std::tm utc{};
            const std::time_t modified = *info->modified;
            ::gmtime_r(&modified, &utc);
            char text[32];
            // Fourteen digits of year, month, day, hour, minute and second in UTC, the form MDTM
            // replies use.
            const auto length = std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
            send(213, std::string_view(text, length));
        }
        return;
    case Verb::rest:
        if (needs_argument()) {
            const auto digits = trim_spaces(argument);
            std::uint64_t offset = 0;
            // Only plain decimal digits are accepted: "100" sets 100, while "-1", "12ab" or a
            // value above 2^64-1 gets 501 and leaves the previous offset.
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
                return send(501, INVALID_PARAMETER);
            rest_offset_ = offset;
            send(350, "Restarting at " + std::to_string(offset) + ". Now send STORE or RETRIEVE.");
        }
        return;
    case Verb::site:
        return site(argument);
    }
    // Every listed verb returns above; this answers a Verb value outside the listed cases.
    send(500, "Command not implemented");
}

void Session::user(std::string_view argument)
{
    // Only from fresh: a second USER while awaiting a password, or after log-in, gets 503; a
    // failed PASS returns to fresh and allows USER again.
    if (login_ != Login::fresh)
        return send(503, "Please create a new connection to switch user");
    if (argument.empty())
        return send(501, "Invalid Parameter");
    user_.assign(argument);
    login_ = Login::awaiting_password;
    send(331, "Password Required");
}

void Session::pass(std::string_view argument)
{
    switch (login_) {
    case Login::fresh:
        return send(503, "Please supply a username first");
    case Login::logged_in:
        return send(530, "Please open a new connection to re-authenticate");
    case Login::awaiting_password:
        break;
    }
    // Name and password go through the constant-time account check together; a failure clears the
    // name, so the client must send USER again.
    if (context_->account.matches(user_, argument)) {
        login_ = Login::logged_in;
        send(230, "User logged in, proceed");
    } else {
        login_ = Login::fresh;
        user_.clear();
        send(530, "Authentication failed");
    }
}

void Session::stat(std::string_view argument)
{
    if (!argument.empty()) {
        auto entries = storage_.list(path_of(listing_path(argument)));
        if (!entries)
            return send_error(entries.error());
        Reply reply{200, {}};
        const auto now = std::time(nullptr);
        reply.lines.reserve(entries->size());
        for (const auto& entry : *entries)
            reply.lines.push_back(list_line(entry, now));
        return send(reply);
    }
    const auto yes_no = [](bool value) { return std::string(value ? "true" : "false"); };
    send(Reply{211,
               {
                   "server status:",
                   "powered by " + std::string(SERVER_SOFTWARE),
                   "sbe: local filesystem",
                   "authenticator: single account",
                   "user: " + (user_.empty() ? std::string("(none)") : user_),
                   "client addr: " + client_.address().to_string() + ":" + std::to_string(client_.port()),
                   "ftps configured: " + yes_no(false),
                   "cmd channel in tls mode: " + yes_no(false),
                   "data channel in tls mode: " + yes_no(false),
                   "cwd: " + cwd_,
                   "rename from path: " + rename_from_.value_or("(none)"),
                   "offset for REST: " + std::to_string(rest_offset_),
               }});
}

void Session::opts(std::string_view argument)
{
    // Example: "utf8  on" splits into "utf8" and " on", and trimming the value lets it match ON.
    const auto [option, value] = split_word(trim_spaces(argument));
    if (equals_ignoring_case(option, "UTF8")) {
        if (equals_ignoring_case(trim_spaces(value), "ON"))
            return send(200, "Always in UTF-8 mode.");
        if (equals_ignoring_case(trim_spaces(value), "OFF"))
            return send(504, "Non UTF-8 mode not supported");
    }
    send(501, "Invalid Parameter");
}

void Session::site(std::string_view argument)
{
    // The first word picks the subcommand; everything after the first space is the path, which is
    // sent back as the client gave it.
    const auto [subcommand, path] = split_word(argument);
    if (subcommand.empty())
        return send(501, "Invalid Parameter");
    if (!equals_ignoring_case(subcommand, "MD5"))
        return send(500, "Command not implemented");
    // Refused for the user names anonymous and ftp, whatever the log-in outcome.
    if (user_ == "anonymous" || user_ == "ftp")
        return send(502, "Command is not available.");
    if (path.empty())
        return send(501, "Invalid Parameter");
    auto digest = storage_.md5(path_of(path));
    if (!digest)
        return send_error(digest.error());
    // The digest and the path as sent, separated by four spaces.
    send(213, *digest + "    " + std::string(path));
}

void Session::pasv(const std::shared_ptr<Session>& self)
{
    // A newer PASV replaces the previous channel, closing it so its accept task ends without a
    // reply.
    if (pending_)
        std::exchange(pending_, nullptr)->close();
    if (!local_v4_)
        return send(425, NO_DATA_CONNECTION);
    auto listener = open_passive_listener(executor_, *local_v4_, config().passive_start, config().passive_end);
    if (!listener)
        return send(425, NO_DATA_CONNECTION);
    std::error_code ec;
    const auto port = listener->local_endpoint(ec).port();
    if (ec)
        return send(425, NO_DATA_CONNECTION);
    pending_ = std::make_shared<DataChannel>(std::move(*listener));
    // The accept task runs alongside command handling: the 227 below is queued at once, and a
    // transfer command may arrive before the client has connected, in which case its task waits in
    // await_connection.
    asio::co_spawn(executor_, accept_data(pending_, config().passive_accept_timeout, client_.address()),
                   [self](std::exception_ptr failure) {
                       if (failure)
                           self->fail_internally();
                   });
    send(227, passive_reply_text(*local_v4_, port));
}

void Session::abor()
{
    // The 226 text tells whether a data connection was open: a running transfer or an accepted but
    // unused connection counts, a listener with no connection does not.
    bool open = !transfers_.empty();
    if (pending_) {
        open = open || pending_->state == DataChannel::State::connected;
        std::exchange(pending_, nullptr)->close();
    }
    for (auto& transfer : transfers_)
        transfer->close();
    transfers_.clear();
    send(226, open ? "Closed data channel" : "Data channel already closed");
}

std::shared_ptr<DataChannel> Session::take_data_channel()
{
    auto channel = std::exchange(pending_, nullptr);
    // A failed channel, timed out or closed, is dropped here so the command answers 425 at once
    // instead of starting a task that would.
    if (channel && channel->state == DataChannel::State::failed) {
        channel->close();
        return nullptr;
    }
    return channel;
}

template <class Task>
void Session::start_transfer(const std::shared_ptr<Session>& self, std::shared_ptr<DataChannel> channel, Task task)
{
    transfers_.push_back(channel);
    // On an exception the channel is closed and the session closes with 451; on normal completion
    // the task itself has already called finish_transfer.
    asio::co_spawn(executor_, std::move(task), [self, channel](std::exception_ptr failure) {
        if (failure) {
            channel->close();
            self->fail_internally();
        }
    });
}

void Session::finish_transfer(const std::shared_ptr<DataChannel>& channel, int code, std::string_view text)
{
    std::error_code ignored;
    // The data socket is shut down and closed before the reply is queued.
    channel->socket.shutdown(tcp::socket::shutdown_both, ignored);
    channel->socket.close(ignored);
    std::erase(transfers_, channel);
    // Aborted transfers send no reply, since ABOR sends its own 226; this is why callers may pass
    // code 0 for them.
    if (!channel->aborted)
        send(code, text);
}

void Session::list(const std::shared_ptr<Session>& self, std::string_view argument, bool names_only)
{
    auto channel = take_data_channel();
    if (!channel)
        return send(425, NO_DATA_CONNECTION);
    // The whole listing is built in memory before 150 is sent; a storage error closes the unused
    // channel and answers with the error instead.
    auto entries = storage_.list(path_of(listing_path(argument)));
    if (!entries) {
        channel->close();
        return send_error(entries.error());
    }
    std::string listing;
    const auto now = std::time(nullptr);
    for (const auto& entry : *entries) {
        // NLST sends only the names, one per CR LF line; LIST sends full lines.
        listing += names_only ? entry.name : list_line(entry, now);
        listing += "\r\n";
    }
    send(150, "Sending directory list");
    start_transfer(self, channel, send_listing(self, channel, std::move(listing)));
}

void Session::retr(const std::shared_ptr<Session>& self, std::string_view argument)
{
    auto channel = take_data_channel();
    if (!channel)
        return send(425, NO_DATA_CONNECTION);
    // The REST offset applies to this RETR only, and is reset even if opening the file then fails.
    const auto offset = std::exchange(rest_offset_, 0);
    auto file = storage_.open_read(path_of(argument), offset);
    if (!file) {
        channel->close();
        return send_error(file.error());
    }
    send(150, "Sending data");
    start_transfer(self, channel, send_file(self, channel, std::move(*file), offset));
}

void Session::stor(const std::shared_ptr<Session>& self, std::string_view argument, bool unique)
{
    auto channel = take_data_channel();
    if (!channel)
        return send(425, NO_DATA_CONNECTION);
    const auto offset = std::exchange(rest_offset_, 0);
    std::string name(argument);
    if (unique) {
        // STOU names the file with a random UUID in the working directory; failing to draw one
        // closes the channel and the connection with 451.
        auto fresh = random_uuid_v4();
        if (!fresh) {
            channel->close();
            return fail_internally();
        }
        name = std::move(*fresh);
    }
    auto file = storage_.open_write(path_of(name), offset);
    if (!file) {
        channel->close();
        return send_error(file.error());
    }
    // STOU's name follows RFC 1123's "FILE: name" form so that clients can find the file.
    send(150, unique ? "FILE: " + name : std::string("Ready to receive data"));
    start_transfer(self, channel, receive_file(self, channel, std::move(*file)));
}

asio::awaitable<void> Session::accept_data(std::shared_ptr<DataChannel> channel, Clock::duration timeout,
                                           asio::ip::address client)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer expiry(channel->acceptor.get_executor());
    expiry.expires_after(timeout);
    std::error_code ignored;
    for (;;) {
        // Whichever of the accept and the expiry completes first cancels the other; index 0 means
        // the accept finished.
        auto outcome = co_await (channel->acceptor.async_accept(use_tuple) || expiry.async_wait(use_tuple));
        // Stops when close has already settled the channel, or when the timer fired before any
        // accept.
        if (channel->state != DataChannel::State::listening || outcome.index() != 0)
            break;
        auto& [ec, socket] = std::get<0>(outcome);
        if (ec)
            break;
        // Only the client may claim its data connection: anyone else who finds the port first would otherwise
        // read its download or write its upload.
        if (same_host(socket.remote_endpoint(ignored).address(), client)) {
            // The listener closes after the first connection from the client's host, so one PASV
            // serves one data connection.
            channel->acceptor.close(ignored);
            channel->socket = std::move(socket);
            channel->settle(DataChannel::State::connected);
            co_return;
        }
        // A connection from another host is dropped and the wait goes on, under the same expiry.
        socket.close(ignored);
    }
    // Reached after a timeout, an accept error or a close: the listener is closed and a channel
    // still listening becomes failed, waking any waiting transfer.
    channel->acceptor.close(ignored);
    if (channel->state == DataChannel::State::listening)
        channel->settle(DataChannel::State::failed);
}

asio::awaitable<bool> Session::await_connection(DataChannel& channel)
{
    // The state, not the result of the wait, decides when to stop waiting.
    while (channel.state == DataChannel::State::listening)
        co_await channel.settled.async_wait(use_tuple);
    // A connected channel that ABOR or a newer PASV has closed counts as not connected.
    co_return channel.state == DataChannel::State::connected && !channel.aborted;
}

asio::awaitable<void> Session::send_listing(std::shared_ptr<Session> self, std::shared_ptr<DataChannel> channel,
                                            std::string listing)
{
    if (!co_await await_connection(*channel))
        co_return self->finish_transfer(channel, 425, NO_DATA_CONNECTION);
    // The whole listing goes out in one write; the reply text tells whether it failed.
    auto [ec, n] = co_await asio::async_write(channel->socket, asio::buffer(listing), use_tuple);
    (void)n;
    self->finish_transfer(channel, 226, ec ? "Failed to list the directory" : "Listed the directory");
}

asio::awaitable<void> Session::send_file(std::shared_ptr<Session> self, std::shared_ptr<DataChannel> channel,
                                         UniqueFd file, std::uint64_t offset)
{
    if (!co_await await_connection(*channel))
        co_return self->finish_transfer(channel, 425, NO_DATA_CONNECTION);
    self->last_progress_ = Clock::now();
    auto& socket = channel->socket;
    std::error_code ec;
    // Non-blocking, so sendfile returns EAGAIN instead of blocking a worker thread when the socket
    // buffer is full, and the loop then waits for room.
    socket.non_blocking(true, ec);
    auto position = static_cast<off_t>(offset);
    int failure = ec ? errno_of(ec) : 0;
    while (failure == 0) {
        // Each call sends at most SENDFILE_CHUNK bytes from position, which sendfile advances
        // itself; a return of 0 means the end of the file.
        const auto sent = ::sendfile(socket.native_handle(), file.get(), &position, SENDFILE_CHUNK);
        if (sent > 0)
            continue;
        if (sent == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            failure = errno;
            break;
        }
        // Progress is recorded each time the socket buffer fills, before waiting for room.
        self->last_progress_ = Clock::now();
        auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
        // ABOR or the end of the session closes the socket, which ends this wait; aborted then
        // makes the transfer finish without a reply.
        if (channel->aborted)
            co_return self->finish_transfer(channel, 0, {});
        if (wait_error)
            failure = errno_of(wait_error);
    }
    if (failure != 0) {
        const auto reply = reply_for(error_kind(failure));
        co_return self->finish_transfer(channel, reply.code, reply.lines.empty() ? "" : reply.lines.front());
    }
    self->finish_transfer(channel, 226, "Successfully sent");
}

asio::awaitable<void> Session::receive_file(std::shared_ptr<Session> self, std::shared_ptr<DataChannel> channel,
                                            UniqueFd file)
{
    if (!co_await await_connection(*channel))
        co_return self->finish_transfer(channel, 425, NO_DATA_CONNECTION);
    // Borrows the session's buffer; when another STOR holds it, this one allocates its own.
    auto buffer = std::move(self->transfer_buffer_);
    if (!buffer)
        buffer = std::make_unique<char[]>(TRANSFER_BUFFER_SIZE);
    int failure = 0;
    for (;;) {
        auto [ec, received] =
            co_await channel->socket.async_read_some(asio::buffer(buffer.get(), TRANSFER_BUFFER_SIZE), use_tuple);
        // EOF is the normal end of an upload: the client closes the data connection when done.
        if (ec == asio::error::eof)
            break;
        if (ec) {
            failure = errno_of(ec);
            break;
        }
        std::size_t written = 0;
        // Partial writes are continued and EINTR is retried until the whole chunk is in the file
        // or a write fails, for example on a full disk.
        while (written < received && failure == 0) {
            const auto n = ::write(file.get(), buffer.get() + written, received - written);
            if (n >= 0)
                written += static_cast<std::size_t>(n);
            else if (errno != EINTR)
                failure = errno;
        }
        if (failure != 0)
            break;
        self->last_progress_ = Clock::now();
    }
    // Lends the buffer back unless an overlapping STOR has already done so.
    if (!self->transfer_buffer_)
        self->transfer_buffer_ = std::move(buffer);
    // The descriptor is closed by hand so that a close error, which can report a late write
    // failure, fails the upload; EINTR from close is not counted.
    const int fd = file.release();
    if (::close(fd) != 0 && failure == 0 && errno != EINTR)
        failure = errno;
    // Checked only after closing the file, so an aborted upload still releases its descriptor and
    // lends back the buffer before ending without a reply.
    if (channel->aborted)
        co_return self->finish_transfer(channel, 0, {});
    if (failure != 0) {
        const auto reply = reply_for(error_kind(failure));
        co_return self->finish_transfer(channel, reply.code, reply.lines.empty() ? "" : reply.lines.front());
    }
    self->finish_transfer(channel, 226, "File successfully written");
}

}  // namespace

asio::awaitable<void> serve_session(tcp::socket control, std::shared_ptr<const ServerContext> context)
{
    // Each connection opens its own storage on the configured root.
    auto storage = Storage::open(context->config.root);
    if (!storage)
        co_return;  // the root cannot be opened: this connection ends, the others are not affected
    std::error_code ignored;
    // ftplib and other RFC 959 clients send ABOR as urgent data; inline, its last byte stays part of the line.
    control.set_option(asio::socket_base::out_of_band_inline(true), ignored);
    // Replies are small and sent as soon as they are made, so Nagle's delay would only hold them
    // back.
    control.set_option(tcp::no_delay(true), ignored);

    // The strand this task was spawned on; the session and all its timers, listeners and tasks use
    // it.
    const auto executor = co_await asio::this_coro::executor;
    auto session = std::make_shared<Session>(std::move(context), std::move(*storage), executor);
    session->attach(control);
    // The greeting is the first reply queued, before any command is read.
    session->send(220, session->config().greeting);
    {
        using namespace asio::experimental::awaitable_operators;
        // Runs the three loops together and waits for all of them; none throws on I/O errors, so
        // each ends through closing_: the reader on EOF or close, the writer once the outbox is
        // empty, the idle watch after its grace.
        co_await (session->read_commands(control, session) && session->write_replies(control) &&
                  session->watch_idle());
    }
    // The session is detached before the socket is closed, so no later shutdown reaches the closed
    // descriptor.
    session->detach();
    control.shutdown(tcp::socket::shutdown_both, ignored);
    control.close(ignored);
}

}  // namespace ftptunnel::ftp
