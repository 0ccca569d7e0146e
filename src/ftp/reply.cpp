// The wire form of FTP replies.
#include "ftp/reply.hpp"

#include <cstdio>

namespace ftptunnel::ftp {
namespace {

void append_code(std::string& out, int code)
{
    char digits[16];
    const int n = std::snprintf(digits, sizeof digits, "%03d", code);
    out.append(digits, static_cast<std::size_t>(n));
}

// A name on disk may hold CR or LF; sent as is it would end the reply early and let the rest pose as a reply of
// its own. LF goes as NUL and CR as CR NUL (RFC 959 and RFC 2640 for path names in replies).
void append_text(std::string& out, std::string_view text)
{
    if (text.find_first_of("\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    for (const char c : text) {
        if (c == '\n') {
            out += '\0';
        } else {
            out += c;
            if (c == '\r')
                out += '\0';
        }
    }
}

bool begins_with_digit(std::string_view line)
{
    return !line.empty() && line.front() >= '0' && line.front() <= '9';
}

}  // namespace

void append_reply(std::string& out, int code, std::string_view text)
{
    append_code(out, code);
    if (!text.empty()) {
        out += ' ';
        append_text(out, text);
    }
    out += "\r\n";
}

void append_reply(std::string& out, const Reply& reply)
{
    if (reply.lines.size() <= 1) {
        append_reply(out, reply.code, reply.lines.empty() ? std::string_view() : std::string_view(reply.lines[0]));
        return;
    }
    append_code(out, reply.code);
    out += '-';
    append_text(out, reply.lines.front());
    out += "\r\n";
    for (std::size_t i = 1; i + 1 < reply.lines.size(); ++i) {
        // A middle line starting with a digit would read as the reply's last line ("211 ..."), so it is shifted.
        if (begins_with_digit(reply.lines[i]))
            out += ' ';
        append_text(out, reply.lines[i]);
        out += "\r\n";
    }
    append_reply(out, reply.code, reply.lines.back());
}

}  // namespace ftptunnel::ftp
