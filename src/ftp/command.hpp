// FTP command lines: the word and its argument, the known command words, and the UTF-8 check. No I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ftptunnel::ftp {

// The longest command line accepted, CR LF included; a peer must not make us buffer more. A longer line gets
// 500 "Command line too long" and the connection closes: skipping to the next LF could run the tail of a line we
// never saw whole as a command of its own.
inline constexpr std::size_t MAX_COMMAND_LINE = 8192;

struct CommandLine {
    std::string word;           // upper-cased (ASCII)
    std::string_view argument;  // everything after the first space, as sent
};

// `line` is one line without its final LF; a trailing CR is dropped. Telnet commands in front of the word
// (IAC IP, IAC DM: RFC 959 clients send them before ABOR) are skipped.
CommandLine parse_command(std::string_view line);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

enum class Verb {
    abor, acct, allo, auth, ccc, cdup, cwd, dele, feat, help, list, mdtm, mkd, mode, nlst, noop, opts, pass,
    pasv, pbsz, port, prot, pwd, quit, rest, retr, rmd, rnfr, rnto, site, size, stat, stor, stou, stru, syst,
    type, user,
};

// The verb of an upper-cased word, aliases included (XPWD, XCWD, XMKD, BYE); nothing for words we do not serve.
std::optional<Verb> verb_of(std::string_view word) noexcept;

// The commands served before log-in.
bool allowed_before_login(Verb verb) noexcept;

}  // namespace ftptunnel::ftp
