// LIST lines: the fixed columns, the same-year time rule and the symlink arrow.
#include "ftp/listing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ftptunnel::ftp {
namespace {

// Each constant is epoch seconds named after the moment it is meant to be. The cases pair one of
// them with a "now" on the same or the other side of a year boundary, so the same-year rule is
// checked at both edges.
constexpr std::time_t MAR_05_2026_14_07_33 = 1772719653;
constexpr std::time_t DEC_16_2026 = 1797379200;
constexpr std::time_t DEC_31_2025_23_59 = 1767225540;
constexpr std::time_t JAN_01_2026_00_00_30 = 1767225630;
constexpr std::time_t DEC_31_2026_23_59_59 = 1798761599;
constexpr std::time_t JAN_01_2027 = 1798761600;

// Builds a FileInfo with one owner value for both uid and gid, since no case needs them to differ.
// Leaving target empty models a symlink whose target could not be read.
FileInfo entry(FileInfo::Type type, mode_t mode, std::uint64_t links, std::uint64_t owner, std::uint64_t size,
               std::optional<std::time_t> modified, std::string name,
               std::optional<std::string> target = std::nullopt)
{
    FileInfo info;
    info.type = type;
    info.mode = mode;
    info.links = links;
    info.uid = owner;
    info.gid = owner;
    info.size = size;
    info.modified = modified;
    info.name = std::move(name);
    info.link_target = std::move(target);
    return info;
}

// The columns can be read off the expected strings: mode, a space, links right-aligned in 12, uid
// and gid in 12 each, size in 14, then a 12-wide date. "Mar 05 14:07" and " Dec 31 2025" are both
// 12 wide because the year form gets a leading space. A value wider than its column, such as
// UINT64_MAX's 20 digits, keeps only the single separating space.
TEST(ListLine, FixedColumns)
{
    using Type = FileInfo::Type;
    struct Case {
        const char* name;
        FileInfo info;
        std::time_t now;
        const char* expected;
    };
    const Case cases[] = {
        {"this year shows the time; 1234 has ten spaces in its 14 columns",
         entry(Type::file, 0644, 1, 1000, 1234, MAR_05_2026_14_07_33, "notes.txt"), DEC_16_2026,
         "-rw-r--r--            1         1000         1000           1234 Mar 05 14:07 notes.txt"},
        {"last year shows the year even on 1 January",
         entry(Type::file, 0600, 2, 0, 0, DEC_31_2025_23_59, "old"), JAN_01_2026_00_00_30,
         "-rw-------            2            0            0              0  Dec 31 2025 old"},
        {"years compared, not a six-month window: next year shows its year",
         entry(Type::file, 0640, 1, 7, 3, JAN_01_2027, "future"), DEC_16_2026,
         "-rw-r-----            1            7            7              3  Jan 01 2027 future"},
        {"last second of the year is still this year",
         entry(Type::file, 0644, 1, 7, 3, DEC_31_2026_23_59_59, "last second"), DEC_16_2026,
         "-rw-r--r--            1            7            7              3 Dec 31 23:59 last second"},
        {"unknown time and directory type",
         entry(Type::directory, 0755, 3, 0, 4096, std::nullopt, "dir"), DEC_16_2026,
         "drwxr-xr-x            3            0            0           4096 --- -- --:-- dir"},
        {"symlink with its target",
         entry(Type::symlink, 0777, 1, 1000, 13, MAR_05_2026_14_07_33, "link", "../target dir"), DEC_16_2026,
         "lrwxrwxrwx            1         1000         1000             13 Mar 05 14:07 link -> ../target dir"},
        {"symlink whose target cannot be read has no arrow",
         entry(Type::symlink, 0777, 1, 1000, 13, MAR_05_2026_14_07_33, "dangling"), DEC_16_2026,
         "lrwxrwxrwx            1         1000         1000             13 Mar 05 14:07 dangling"},
        {"setuid, setgid and sticky bits ignored",
         entry(Type::file, 07751, 1, 0, 10, 0, "setuid"), DEC_16_2026,
         "-rwxr-x--x            1            0            0             10  Jan 01 1970 setuid"},
        {"values wider than their column are kept whole",
         entry(Type::file, 0, UINT64_MAX, 4294967295, UINT64_MAX, 0, "huge"), DEC_16_2026,
         "---------- 18446744073709551615   4294967295   4294967295 18446744073709551615  Jan 01 1970 huge"},
    };
    // Streaming the case name into the failure message identifies which row broke.
    for (const Case& c : cases)
        EXPECT_EQ(list_line(c.info, c.now), c.expected) << c.name;
}

}  // namespace
}  // namespace ftptunnel::ftp
