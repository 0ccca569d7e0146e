// Command-line parsing, command words and UTF-8 validation.
#include "ftp/command.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ftptunnel::ftp {
namespace {

// The line splits at the first space. The word is upper-cased and the argument is kept exactly, so
// "CWD  x" gives the argument " x". A trailing CR, LF or CR LF is dropped. Leading IAC IP and IAC
// DM pairs are removed, while a lone 0xFF byte stays in the word.
TEST(Command, SplitsWordAndArgument)
{
    struct Case {
        const char* name;
        std::string line;
        const char* word;
        const char* argument;
    };
    const Case cases[] = {
        {"word and argument", "RETR file.txt\r", "RETR", "file.txt"},
        {"lower case word is upper-cased", "retr File.TXT", "RETR", "File.TXT"},
        {"argument keeps later spaces", "STOR my file  name.txt\r", "STOR", "my file  name.txt"},
        {"argument keeps its leading spaces after the first", "CWD  x", "CWD", " x"},
        {"no argument", "PWD\r", "PWD", ""},
        {"trailing space gives an empty argument", "PASS \r", "PASS", ""},
        {"LF only", "NOOP\n", "NOOP", ""},
        {"CR LF both dropped", "NOOP\r\n", "NOOP", ""},
        {"empty line", "\r", "", ""},
        {"leading space makes an empty word", " NOOP", "", "NOOP"},
        {"telnet IP and DM before ABOR", "\xff\xf4\xff\xf2" "ABOR\r", "ABOR", ""},
        {"lone IAC is left in place", "\xff" "ABOR", "\xff" "ABOR", ""},
        {"non-ASCII stays as is", "mkd \xc3\xa9t\xc3\xa9", "MKD", "\xc3\xa9t\xc3\xa9"},
    };
    // Checks only word and argument; other fields of the parsed command are not examined here.
    for (const auto& c : cases) {
        const auto command = parse_command(c.line);
        EXPECT_EQ(command.word, c.word) << c.name;
        EXPECT_EQ(command.argument, c.argument) << c.name;
    }
}

// Strict UTF-8 rejects overlong forms, surrogates, code points above U+10FFFF, 0xFF bytes,
// five-byte forms and a sequence cut off at the end. A NUL byte is accepted.
TEST(Command, ValidatesUtf8Strictly)
{
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"ascii", "USER alice", true},
        {"two-byte", "\xc3\xa9", true},
        {"three-byte euro", "\xe2\x82\xac", true},
        {"four-byte emoji", "\xf0\x9f\x98\x80", true},
        {"largest code point", "\xf4\x8f\xbf\xbf", true},
        {"embedded NUL is valid UTF-8", std::string("a\0b", 3), true},
        {"lone continuation", "\x80", false},
        {"bad continuation", "\xc3\x28", false},
        {"truncated sequence at end", "abc\xe2\x82", false},
        {"overlong slash", "\xc0\xaf", false},
        {"overlong three-byte", "\xe0\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"0xFF byte", "\xff", false},
        {"five-byte form", "\xf8\x88\x80\x80\x80", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.name;
}

// Matching is exact and case-sensitive, so "user" is unknown and callers must pass the upper-cased
// word from parse_command. BYE and the X-prefixed PWD, CWD and MKD map to the same verbs as QUIT,
// PWD, CWD and MKD.
TEST(Command, KnowsExactlyTheServedWords)
{
    struct Case {
        const char* word;
        std::optional<Verb> verb;
        bool before_login;
    };
    // Only USER, PASS, HELP, NOOP, FEAT, OPTS, QUIT, AUTH, PBSZ and PROT are allowed before login;
    // every other known verb requires it.
    const Case cases[] = {
        {"USER", Verb::user, true},  {"PASS", Verb::pass, true},  {"HELP", Verb::help, true},
        {"NOOP", Verb::noop, true},  {"FEAT", Verb::feat, true},  {"OPTS", Verb::opts, true},
        {"QUIT", Verb::quit, true},  {"BYE", Verb::quit, true},   {"AUTH", Verb::auth, true},
        {"PBSZ", Verb::pbsz, true},  {"PROT", Verb::prot, true},  {"SYST", Verb::syst, false},
        {"PWD", Verb::pwd, false},   {"XPWD", Verb::pwd, false},  {"CWD", Verb::cwd, false},
        {"XCWD", Verb::cwd, false},  {"MKD", Verb::mkd, false},   {"XMKD", Verb::mkd, false},
        {"ABOR", Verb::abor, false}, {"ACCT", Verb::acct, false}, {"ALLO", Verb::allo, false},
        {"CCC", Verb::ccc, false},   {"CDUP", Verb::cdup, false}, {"DELE", Verb::dele, false},
        {"LIST", Verb::list, false}, {"MDTM", Verb::mdtm, false}, {"MODE", Verb::mode, false},
        {"NLST", Verb::nlst, false}, {"PASV", Verb::pasv, false}, {"PORT", Verb::port, false},
        {"REST", Verb::rest, false}, {"RETR", Verb::retr, false}, {"RMD", Verb::rmd, false},
        {"RNFR", Verb::rnfr, false}, {"RNTO", Verb::rnto, false}, {"SITE", Verb::site, false},
        {"SIZE", Verb::size, false}, {"STAT", Verb::stat, false}, {"STOR", Verb::stor, false},
        {"STOU", Verb::stou, false}, {"STRU", Verb::stru, false}, {"TYPE", Verb::type, false},
        {"EPSV", std::nullopt, false}, {"EPRT", std::nullopt, false}, {"MLSD", std::nullopt, false},
        {"MLST", std::nullopt, false}, {"APPE", std::nullopt, false}, {"XRMD", std::nullopt, false},
        {"XCUP", std::nullopt, false}, {"PROXY", std::nullopt, false}, {"", std::nullopt, false},
        {"user", std::nullopt, false}, {"USERX", std::nullopt, false}, {"USE", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verb_of(c.word), c.verb) << c.word;
        // allowed_before_login is checked only for words that map to a verb.
        if (c.verb) {
            EXPECT_EQ(allowed_before_login(*c.verb), c.before_login) << c.word;
        }
    }
}

}  // namespace
}  // namespace ftptunnel::ftp
