// FTP replies: the code and text a client sees, and their wire form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ftptunnel::ftp {

struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // one line: single-line reply; more: multi-line (first, middle..., last)
};

// Appends the reply's bytes, CR LF after every line. A single line with empty text is the code alone; middle lines
// of a multi-line reply that begin with a digit get one leading space. CR and LF inside a line (from names on disk)
// cannot end it: LF is sent as NUL, CR as CR NUL.
void append_reply(std::string& out, const Reply& reply);
// The single-line reply `code` + " " + `text`, without building a Reply.
void append_reply(std::string& out, int code, std::string_view text);

}  // namespace ftptunnel::ftp
