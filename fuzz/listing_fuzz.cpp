// LIST and STAT lines for arbitrary entries: the input gives the kind, mode, counts, times and the name and link
// target bytes. The columns before the name have their fixed form whatever the numbers, the name and target follow
// untouched, and a line sent inside a reply stays one reply line that gives back the line exactly.
#include "fuzz_check.hpp"

#include "ftp/listing.hpp"
#include "ftp/reply.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

using namespace ftptunnel::ftp;

namespace {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <class T>
    T take()
    {
        T value{};
        const std::size_t n = std::min(sizeof value, size_ - at_);
        std::memcpy(&value, data_ + at_, n);
        at_ += n;
        return value;
    }
    std::string rest() const { return std::string(reinterpret_cast<const char*>(data_ + at_), size_ - at_); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

bool is_digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A right-aligned number column: spaces, then the decimal value (wider values are kept whole).
void check_number(std::string_view column, std::uint64_t value, std::size_t width)
{
    const std::string digits = std::to_string(value);
    FUZZ_CHECK(column.size() == std::max(width, digits.size()));
    FUZZ_CHECK(column.substr(column.size() - digits.size()) == digits);
    FUZZ_CHECK(column.substr(0, column.size() - digits.size()).find_first_not_of(' ') == std::string_view::npos);
}

// "Mar 05 14:07", "Dec 31  2025" (right-aligned in 12 columns), or "--- -- --:--" when the time is unknown.
void check_time(std::string_view column, const FileInfo& info)
{
    FUZZ_CHECK(column.size() >= 12);
    const auto trimmed = column.substr(column.find_first_not_of(' '));
    if (trimmed == "--- -- --:--")
        return;
    FUZZ_CHECK(info.modified.has_value());
    FUZZ_CHECK(trimmed.size() >= 8 && trimmed[3] == ' ' && trimmed[6] == ' ');
    FUZZ_CHECK(std::string_view("JanFebMarAprMayJunJulAugSepOctNovDec").find(trimmed.substr(0, 3)) % 3 == 0);
    FUZZ_CHECK(is_digits(trimmed.substr(4, 2)));
    const auto clock_or_year = trimmed.substr(7);
    if (clock_or_year.size() == 5 && clock_or_year[2] == ':')
        FUZZ_CHECK(is_digits(clock_or_year.substr(0, 2)) && is_digits(clock_or_year.substr(3)));
    else
        FUZZ_CHECK(is_digits(clock_or_year[0] == '-' ? clock_or_year.substr(1) : clock_or_year));
}

// Undoes the reply encoding of CR and LF inside a line: CR NUL is CR, a lone NUL is LF.
std::string decode_reply_text(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            FUZZ_CHECK(i + 1 < text.size() && text[i + 1] == '\0');
            out += '\r';
            ++i;
        } else {
            FUZZ_CHECK(text[i] != '\n');
            out += text[i] == '\0' ? '\n' : text[i];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input input(data, size);
    FileInfo info;
    const auto flags = input.take<std::uint8_t>();
    info.type = flags % 3 == 0 ? FileInfo::Type::file : flags % 3 == 1 ? FileInfo::Type::directory : FileInfo::Type::symlink;
    info.mode = input.take<std::uint32_t>();
    info.links = input.take<std::uint64_t>();
    info.uid = input.take<std::uint64_t>();
    info.gid = input.take<std::uint64_t>();
    info.size = input.take<std::uint64_t>();
    const auto modified = input.take<std::int64_t>();
    if (flags & 0x10)
        info.modified = static_cast<std::time_t>(modified);
    const auto now = static_cast<std::time_t>(input.take<std::int64_t>());
    // The rest is the name, and after the first NUL the link target (names on disk hold no NUL; targets neither).
    const std::string rest = input.rest();
    const auto nul = rest.find('\0');
    info.name = rest.substr(0, nul);
    if (nul != std::string::npos && (flags & 0x20)) {
        const auto target = rest.substr(nul + 1);
        info.link_target = target.substr(0, target.find('\0'));
    }

    const std::string line = list_line(info, now);

    // The fixed columns: type, permissions, links, owner, group, size, time, each followed by one space.
    const std::string_view view(line);
    FUZZ_CHECK(view.size() > 11);
    FUZZ_CHECK(view[0] == "-dl"[static_cast<int>(info.type)]);
    for (std::size_t i = 0; i < 9; ++i)
        FUZZ_CHECK(view[1 + i] == ((info.mode & (0400u >> i)) ? "rwxrwxrwx"[i] : '-'));
    std::size_t at = 11;
    const auto column = [&](std::size_t width) {
        // Each column ends at the first space after at least `width` characters: wider values only push it out.
        std::size_t end = at + width;
        FUZZ_CHECK(end <= view.size());
        while (end < view.size() && view[end] != ' ')
            ++end;
        FUZZ_CHECK(end < view.size());
        const auto text = view.substr(at, end - at);
        at = end + 1;
        return text;
    };
    FUZZ_CHECK(view[10] == ' ');
    check_number(column(12), info.links, 12);
    check_number(column(12), info.uid, 12);
    check_number(column(12), info.gid, 12);
    check_number(column(14), info.size, 14);
    // The time holds spaces of its own: right-aligned in 12 columns, "Mmm dd " and then a clock or a year.
    {
        const std::size_t start = at;
        while (at < view.size() && view[at] == ' ')
            ++at;
        std::size_t end = at;
        if (view.substr(at, 12) != "--- -- --:--") {
            FUZZ_CHECK(at + 7 < view.size() && view[at + 3] == ' ' && view[at + 6] == ' ');
            end = view.find(' ', at + 7);
        } else {
            end = at + 12;
        }
        FUZZ_CHECK(end != std::string_view::npos && end < view.size() && view[end] == ' ');
        FUZZ_CHECK(end - start >= 12);
        check_time(view.substr(start, end - start), info);
        at = end + 1;
    }

    // Then the name as it is on disk, and for a readable symbolic link " -> " and its target.
    std::string tail = info.name;
    if (info.type == FileInfo::Type::symlink && info.link_target)
        tail += " -> " + *info.link_target;
    FUZZ_CHECK(view.substr(at) == tail);

    // In a STAT reply the line is one reply line, whatever bytes the name holds, and reads back as the line.
    std::string single;
    append_reply(single, 213, line);
    FUZZ_CHECK(single.size() >= 6 && single.compare(0, 4, "213 ") == 0 && single.compare(single.size() - 2, 2, "\r\n") == 0);
    FUZZ_CHECK(decode_reply_text(std::string_view(single).substr(4, single.size() - 6)) == line);

    std::string multi;
    append_reply(multi, Reply{213, {"status:", line, line}});
    const auto first_end = multi.find("\r\n");
    FUZZ_CHECK(multi.substr(0, first_end) == "213-status:");
    const auto middle_end = multi.find("\r\n", first_end + 2);
    FUZZ_CHECK(middle_end != std::string::npos);
    const std::string middle = multi.substr(first_end + 2, middle_end - first_end - 2);
    FUZZ_CHECK(!middle.empty() && !(middle[0] >= '0' && middle[0] <= '9'));
    FUZZ_CHECK(decode_reply_text(middle) == line);
    FUZZ_CHECK(multi.substr(middle_end + 2) == single);
    return 0;
}
