// Command-line parsing and the command-word table, built once at compile time.
#include "ftp/command.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace ftptunnel::ftp {
namespace {

// The Telnet interpret-as-command byte; parse_command strips pairs of IAC and a command byte from
// 0xF0 upwards in front of the word.
constexpr unsigned char TELNET_IAC = 0xFF;

struct WordEntry {
    std::string_view word;
    Verb verb;
};

// Sorted by word for binary search.
constexpr std::array<WordEntry, 42> WORDS{{
    {"ABOR", Verb::abor}, {"ACCT", Verb::acct}, {"ALLO", Verb::allo}, {"AUTH", Verb::auth}, {"BYE", Verb::quit},
    {"CCC", Verb::ccc},   {"CDUP", Verb::cdup}, {"CWD", Verb::cwd},   {"DELE", Verb::dele}, {"FEAT", Verb::feat},
    {"HELP", Verb::help}, {"LIST", Verb::list}, {"MDTM", Verb::mdtm}, {"MKD", Verb::mkd},   {"MODE", Verb::mode},
    {"NLST", Verb::nlst}, {"NOOP", Verb::noop}, {"OPTS", Verb::opts}, {"PASS", Verb::pass}, {"PASV", Verb::pasv},
    {"PBSZ", Verb::pbsz}, {"PORT", Verb::port}, {"PROT", Verb::prot}, {"PWD", Verb::pwd},   {"QUIT", Verb::quit},
    {"REST", Verb::rest}, {"RETR", Verb::retr}, {"RMD", Verb::rmd},   {"RNFR", Verb::rnfr}, {"RNTO", Verb::rnto},
    {"SITE", Verb::site}, {"SIZE", Verb::size}, {"STAT", Verb::stat}, {"STOR", Verb::stor}, {"STOU", Verb::stou},
    {"STRU", Verb::stru}, {"SYST", Verb::syst}, {"TYPE", Verb::type}, {"USER", Verb::user}, {"XCWD", Verb::cwd},
    {"XMKD", Verb::mkd},  {"XPWD", Verb::pwd},
}};

// Checked at compile time because the binary search in verb_of needs this order; an entry added
// out of place stops the build instead of silently becoming unfindable.
static_assert(std::is_sorted(WORDS.begin(), WORDS.end(),
                             [](const WordEntry& a, const WordEntry& b) { return a.word < b.word; }));

char to_upper(char c) noexcept
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

CommandLine parse_command(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // Example: IAC IP IAC DM ABOR loses two pairs and parses as ABOR. IAC IAC is an escaped 0xFF
    // data byte rather than a command, so it stops the skipping.
    while (line.size() >= 2 && static_cast<unsigned char>(line[0]) == TELNET_IAC &&
           static_cast<unsigned char>(line[1]) >= 0xF0 && static_cast<unsigned char>(line[1]) != TELNET_IAC)
        line.remove_prefix(2);

    CommandLine command;
    // Only the first space separates: for "STOR a b" the argument is "a b", and with no space the
    // whole line is the word and the argument stays empty. The argument views the caller's line
    // and is valid only as long as that buffer is.
    const auto space = line.find(' ');
    const auto word = line.substr(0, space);
    command.word.resize(word.size());
    // Upper-casing is ASCII only and does not depend on the locale; bytes above 0x7F are copied
    // unchanged and are judged by the UTF-8 check afterwards.
    std::transform(word.begin(), word.end(), command.word.begin(), to_upper);
    if (space != std::string_view::npos)
        command.argument = line.substr(space + 1);
    return command;
}

bool is_valid_utf8(std::string_view text) noexcept
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t minimum = 0;
        // The lead byte fixes the sequence length, the bits it contributes and the smallest code
        // point that length may carry; a stray continuation byte (10xxxxxx) or a lead of 0xF8 or
        // above falls to the else and fails.
        if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before any continuation byte past
        // the end is read.
        if (static_cast<std::size_t>(end - p) < length)
            return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        // Example: C0 80 decodes to 0, below the two-byte minimum 0x80, so this overlong NUL is
        // rejected; ED A0 80 decodes to 0xD800, a surrogate, and is rejected too.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        p += length;
    }
    return true;
}

std::optional<Verb> verb_of(std::string_view word) noexcept
{
    // Binary search over the sorted table; the comparison is case-sensitive, so the word must
    // already be upper-cased. Aliases resolve to the same verb, so BYE and QUIT both give
    // Verb::quit.
    const auto it = std::lower_bound(WORDS.begin(), WORDS.end(), word,
                                     [](const WordEntry& entry, std::string_view key) { return entry.word < key; });
    if (it == WORDS.end() || it->word != word)
        return std::nullopt;
    return it->verb;
}

bool allowed_before_login(Verb verb) noexcept
{
    // Every other verb is answered with 530 by the session until PASS succeeds, so none of them
    // reaches storage before log-in.
    switch (verb) {
    case Verb::user:
    case Verb::pass:
    case Verb::help:
    case Verb::noop:
    case Verb::feat:
    case Verb::opts:
    case Verb::quit:
    case Verb::auth:
    case Verb::pbsz:
    case Verb::prot:
        return true;
    default:
        return false;
    }
}

}  // namespace ftptunnel::ftp
