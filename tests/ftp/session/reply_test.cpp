// Reply wire forms: single-line, code alone, and the multi-line leading-space rule.
#include "ftp/reply.hpp"

#include <gtest/gtest.h>

namespace ftptunnel::ftp {
namespace {

// A single line is "code text" CR LF. Empty text or no lines gives the code alone, and codes are
// padded to three digits (99 becomes 099). In a multi-line reply the first line takes "code-" and
// the last "code ". A middle line gets one leading space only if it starts with a digit. Inside
// any line a CR is followed by a NUL and an LF becomes a NUL, so text cannot end a line early.
TEST(Reply, WireForm)
{
    using namespace std::string_literals;
    struct Case {
        const char* name;
        Reply reply;
        std::string wire;
    };
    const Case cases[] = {
        {"single line", {220, {"Welcome to my FTP server"}}, "220 Welcome to my FTP server\r\n"},
        {"empty text is the code alone", {200, {""}}, "200\r\n"},
        {"no lines is the code alone", {226, {}}, "226\r\n"},
        {"multi-line keeps leading spaces of middle lines",
         {211, {"Extensions supported:", " MDTM", " SIZE", "END"}},
         "211-Extensions supported:\r\n MDTM\r\n SIZE\r\n211 END\r\n"},
        {"middle line starting with a digit gets one space",
         {211, {"status:", "227 looks like a code", "x"}},
         "211-status:\r\n 227 looks like a code\r\n211 x\r\n"},
        {"first and last lines are never shifted", {200, {"1 first", "2 last"}}, "200-1 first\r\n200 2 last\r\n"},
        {"two-digit code is padded", {99, {"odd"}}, "099 odd\r\n"},
        {"a name with CR LF cannot forge a reply line",
         {257, {"\"/x\r\n226 forged\""}},
         "257 \"/x\r\0\0" "226 forged\"\r\n"s},
        {"LF in a middle line cannot end it", {200, {"a", "b\n200 forged", "c"}}, "200-a\r\nb\0" "200 forged\r\n200 c\r\n"s},
    };
    for (const auto& c : cases) {
        // The "kept:" prefix shows that append_reply appends to the string rather than replacing
        // its contents.
        std::string out = "kept:";
        append_reply(out, c.reply);
        EXPECT_EQ(out, std::string("kept:") + c.wire) << c.name;
    }
}

// The overload taking a code and one text must produce the same bytes as a Reply with one line.
TEST(Reply, SingleLineShortcutMatchesReply)
{
    std::string direct;
    std::string built;
    append_reply(direct, 257, "\"/dir\"");
    append_reply(built, Reply{257, {"\"/dir\""}});
    EXPECT_EQ(direct, built);
    EXPECT_EQ(direct, "257 \"/dir\"\r\n");
}

}  // namespace
}  // namespace ftptunnel::ftp
