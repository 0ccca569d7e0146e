// LIST lines, built in a stack buffer: a large listing formats one per entry, so nothing here allocates but the
// returned string.
#include "ftp/listing.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

namespace ftptunnel::ftp {

namespace {

// Fixed, not strftime's %b: listings must not change with the process locale.
constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view UNKNOWN_TIME = "--- -- --:--";

class LineBuffer {
public:
    void put(char c) { data_[size_++] = c; }
    void put(std::string_view text)
    {
        std::memcpy(data_.data() + size_, text.data(), text.size());
        size_ += text.size();
    }
    // Right-aligns `text` in `width` columns; wider text is kept whole.
    void put_right(std::string_view text, std::size_t width)
    {
        for (std::size_t i = text.size(); i < width; ++i)
            put(' ');
        put(text);
    }
    void put_right(std::uint64_t value, std::size_t width)
    {
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, value);
        put_right(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)), width);
    }
    std::string_view view() const { return {data_.data(), size_}; }

private:
    // Type, permissions and the five columns with their spaces stay well below this even at their widest.
    std::array<char, 160> data_{};
    std::size_t size_ = 0;
};

void put_two_digits(char*& out, int value)
{
    *out++ = static_cast<char>('0' + value / 10 % 10);
    *out++ = static_cast<char>('0' + value % 10);
}

// "Mar 05 14:07" within the current UTC year, "Dec 31 2025" otherwise.
std::string_view format_time(const FileInfo& info, std::time_t now, char (&out)[32])
{
    if (!info.modified)
        return UNKNOWN_TIME;
    std::tm when{};
    std::tm today{};
    if (!gmtime_r(&*info.modified, &when) || !gmtime_r(&now, &today) || when.tm_mon < 0 || when.tm_mon > 11)
        return UNKNOWN_TIME;
    char* p = out;
    const std::string_view month = MONTHS[static_cast<std::size_t>(when.tm_mon)];
    p = std::copy(month.begin(), month.end(), p);
    *p++ = ' ';
    put_two_digits(p, when.tm_mday);
    *p++ = ' ';
    if (when.tm_year == today.tm_year) {
        put_two_digits(p, when.tm_hour);
        *p++ = ':';
        put_two_digits(p, when.tm_min);
    } else {
        p = std::to_chars(p, out + sizeof out, static_cast<long long>(when.tm_year) + 1900).ptr;
    }
    return {out, static_cast<std::size_t>(p - out)};
}

}  // namespace

std::string list_line(const FileInfo& info, std::time_t now)
{
    LineBuffer line;
    switch (info.type) {
    case FileInfo::Type::directory: line.put('d'); break;
    case FileInfo::Type::symlink: line.put('l'); break;
    case FileInfo::Type::file: line.put('-'); break;
    }
    constexpr std::array<mode_t, 9> BITS = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    constexpr std::string_view LETTERS = "rwxrwxrwx";
    for (std::size_t i = 0; i < BITS.size(); ++i)
        line.put((info.mode & BITS[i]) ? LETTERS[i] : '-');
    line.put(' ');
    line.put_right(info.links, 12);
    line.put(' ');
    line.put_right(info.uid, 12);
    line.put(' ');
    line.put_right(info.gid, 12);
    line.put(' ');
    line.put_right(info.size, 14);
    line.put(' ');
    char time_text[32];
    line.put_right(format_time(info, now, time_text), 12);
    line.put(' ');

    constexpr std::string_view ARROW = " -> ";
    const bool arrow = info.type == FileInfo::Type::symlink && info.link_target;
    std::string out;
    out.reserve(line.view().size() + info.name.size() + (arrow ? ARROW.size() + info.link_target->size() : 0));
    out.append(line.view());
    out.append(info.name);
    if (arrow) {
        out.append(ARROW);
        out.append(*info.link_target);
    }
    return out;
}

}  // namespace ftptunnel::ftp
