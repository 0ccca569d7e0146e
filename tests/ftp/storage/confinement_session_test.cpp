// Confinement where the session adds path handling of its own: the working directory joined to relative paths, a
// rename source kept from RNFR to RNTO, and STOU's name in the working directory. An in-process server over the
// confinement tree, driven by a small blocking FTP client; after each test the tree around the root is unchanged.
#include "confinement_tree.hpp"
#include "ftp/server.hpp"
#include "support/running_ftp_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <csignal>
#include <istream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace ftptunnel::ftp {
namespace {

using namespace confinement;
using namespace std::chrono_literals;
using asio::ip::tcp;

void limit_waits(tcp::socket& socket)
{
    const timeval limit{20, 0};  // generous: the machine is shared; only a hang should trip it
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// The server over `root` on 127.0.0.1 with an ephemeral control port.
ServerConfig confined_config(const fs::path& root)
{
    ServerConfig config;
    config.root = root.string();
    config.account_name = "alice";
    config.account_password = "pw";
    config.greeting = "Welcome";
    config.listen_endpoint = {asio::ip::address_v4::loopback(), 0};
    // Passive ports from a range the kernel does not hand out for outgoing connections on its default setting.
    config.passive_start = 24100;
    config.passive_end = 24163;
    config.passive_accept_timeout = 5s;
    return config;
}

class Client {
public:
    explicit Client(std::uint16_t port) : control_(io_)
    {
        control_.connect({asio::ip::address_v4::loopback(), port});
        limit_waits(control_);
        reply();
        EXPECT_EQ(command("USER alice"), "331 Password Required");
        EXPECT_EQ(command("PASS pw"), "230 User logged in, proceed");
    }

    // The whole reply; lines of a multi-line reply joined with "\n".
    std::string reply()
    {
        std::string text;
        for (;;) {
            std::error_code ec;
            asio::read_until(control_, buffer_, "\r\n", ec);
            if (ec)
                return text + "<" + ec.message() + ">";
            std::istream in(&buffer_);
            std::string line;
            std::getline(in, line);
            line.pop_back();  // CR
            text += text.empty() ? line : "\n" + line;
            if (text.size() >= 4 && line.size() >= 4 && line[3] == ' ' && line.compare(0, 3, text, 0, 3) == 0)
                return text;
        }
    }

    std::string command(const std::string& line)
    {
        asio::write(control_, asio::buffer(line + "\r\n"));
        return reply();
    }

    tcp::socket passive()
    {
        const std::string answer = command("PASV");
        std::smatch m;
        tcp::socket data(io_);
        if (!std::regex_search(answer, m, std::regex(R"(\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\))"))) {
            ADD_FAILURE() << "PASV: " << answer;
            return data;
        }
        const auto port = static_cast<std::uint16_t>(std::stoi(m[5]) * 256 + std::stoi(m[6]));
        data.connect({asio::ip::address_v4::loopback(), port});
        limit_waits(data);
        return data;
    }

    // A transfer command that receives: its first reply, the bytes, and its last reply.
    std::string receive(const std::string& line, std::string* bytes)
    {
        tcp::socket data = passive();
        std::string first = command(line);
        if (first.front() != '1')
            return first;
        std::error_code ec;
        std::string got;
        asio::read(data, asio::dynamic_buffer(got), ec);
        if (bytes)
            *bytes = got;
        return first + "\n" + reply();
    }

private:
    asio::io_context io_;
    tcp::socket control_;
    asio::streambuf buffer_;
};

class SessionConfinement : public testing::Test {
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override
    {
        around_before_ = tree_.around_root();
        ASSERT_NE(server_.port(), 0);
    }
    void TearDown() override { EXPECT_EQ(tree_.around_root(), around_before_) << "the tree around the root changed"; }

    Tree tree_;
    std::map<std::string, std::string> around_before_;
    RunningServer server_{confined_config(tree_.root())};
};

TEST_F(SessionConfinement, RelativePathsFromTheWorkingDirectoryStayInside)
{
    Client ftp(server_.port());
    ASSERT_EQ(ftp.command("CWD /dir"), "250 Successfully changed working directory");
    for (const char* line : {"SIZE ../../outside/outside-secret", "MDTM ../../outside/outside-secret",
                             "SITE MD5 ../../outside/outside-secret", "SIZE up/outside-secret",
                             "DELE ../../outside/outside-secret", "RMD ../../outside/outside-empty",
                             "RMD up/outside-empty", "MKD ../../outside/made", "MKD up/made",
                             "CWD ../../outside", "CWD up"}) {
        const std::string reply = ftp.command(line);
        EXPECT_EQ(reply.front(), '5') << line << ": " << reply;
        EXPECT_EQ(reply.find("OUTSIDE"), std::string::npos) << line;
    }
    EXPECT_EQ(ftp.command("PWD"), "257 \"/dir\"") << "a failed CWD leaves the directory alone";
    const std::string stat = ftp.command("STAT up");
    EXPECT_EQ(stat.find("outside-"), std::string::npos) << stat;
    std::string bytes;
    EXPECT_EQ(ftp.receive("RETR ../../outside/outside-secret", &bytes).front(), '5');
    EXPECT_EQ(ftp.receive("RETR up/outside-secret", &bytes).front(), '5');
    EXPECT_EQ(ftp.receive("NLST up", &bytes).front(), '5');
    EXPECT_EQ(ftp.receive("STOR ../../outside/outside-secret", nullptr).front(), '5');

    // ".." past the root stops at it, and what is listed there is the root.
    ASSERT_EQ(ftp.command("CWD ../../../.."), "250 Successfully changed working directory");
    EXPECT_EQ(ftp.command("PWD"), "257 \"/\"");
    ASSERT_EQ(ftp.receive("NLST ..", &bytes).substr(0, 3), "150");
    EXPECT_NE(bytes.find("file.txt\r\n"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("outside-"), std::string::npos) << bytes;
}

TEST_F(SessionConfinement, RenameCannotCrossTheRoot)
{
    Client ftp(server_.port());
    struct Case {
        const char* from;
        const char* to;
    };
    const Case cases[] = {
        {"/file.txt", "../outside/stolen"},
        {"../../outside/outside-secret", "/stolen"},
        {"/rel_dir/outside-secret", "/stolen"},
        {"/file.txt", "/rel_dir/planted"},
        {"/dir/up", "../../.."},  // the link itself onto the root: refused, nothing moves
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ftp.command(std::string("RNFR ") + c.from), "350 Tell me, what would you like the new name to be?");
        const std::string reply = ftp.command(std::string("RNTO ") + c.to);
        EXPECT_NE(reply.front(), '2') << c.from << " -> " << c.to << ": " << reply;
    }
    // The rename source is kept as the client named it, then resolved beneath the root after a CWD elsewhere.
    ASSERT_EQ(ftp.command("CWD /dir"), "250 Successfully changed working directory");
    EXPECT_EQ(ftp.command("RNFR up/outside-secret").substr(0, 3), "350");
    EXPECT_EQ(ftp.command("CWD /"), "250 Successfully changed working directory");
    EXPECT_EQ(ftp.command("RNTO stolen").front(), '5');
    EXPECT_TRUE(fs::exists(tree_.root() / "file.txt"));
    EXPECT_FALSE(fs::exists(tree_.root() / "stolen"));

    // A link that points outside is renamed as itself; its target stays where it is.
    EXPECT_EQ(ftp.command("RNFR rel_file").substr(0, 3), "350");
    EXPECT_EQ(ftp.command("RNTO dir/moved_link"), "250 Renamed");
    EXPECT_TRUE(fs::is_symlink(tree_.root() / "dir" / "moved_link"));
}

TEST_F(SessionConfinement, UniqueStoreLandsInTheWorkingDirectoryBeneathTheRoot)
{
    // With a directory "outside" inside the root, the escaping link dir/up resolves to it, and so does the
    // working directory reached through it.
    fs::create_directory(tree_.root() / "outside");
    Client ftp(server_.port());
    ASSERT_EQ(ftp.command("CWD /dir/up"), "250 Successfully changed working directory");
    EXPECT_EQ(ftp.command("PWD"), "257 \"/dir/up\"");
    tcp::socket data = ftp.passive();
    // STOU takes no name from the client: an argument that tries to climb is ignored.
    const std::string first = ftp.command("STOU ../../../outside/outside-secret");
    ASSERT_EQ(first.substr(0, 10), "150 FILE: ") << first;
    asio::write(data, asio::buffer(std::string("unique")));
    data.close();
    EXPECT_EQ(ftp.reply(), "226 File successfully written");
    const std::string name = first.substr(10);
    EXPECT_EQ(read_file(tree_.root() / "outside" / name), "unique");
}

TEST_F(SessionConfinement, NulInsideAnArgumentNamesNothing)
{
    fs::create_directory(tree_.root() / "empty");
    Client ftp(server_.port());
    for (const std::string& line : {std::string("DELE /file.txt\0/x", 17), std::string("RMD /empty\0", 11),
                                   std::string("SIZE /file.txt\0", 15), std::string("CWD /dir\0", 9)}) {
        const std::string reply = ftp.command(line);
        EXPECT_NE(reply.front(), '2') << reply;
    }
    EXPECT_TRUE(fs::exists(tree_.root() / "file.txt"));
    EXPECT_TRUE(fs::exists(tree_.root() / "empty"));
    EXPECT_EQ(ftp.command("PWD"), "257 \"/\"");
}

}  // namespace
}  // namespace ftptunnel::ftp
