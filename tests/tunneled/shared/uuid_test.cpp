// UUID forms read from peers, the one form written, and random version 4 ids.
#include "tunneled/shared/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ftptunnel {
namespace {

// The only form to_string writes: lower case and hyphenated, with no braces or prefix. Every
// accepted input must come back as exactly this text.
constexpr std::string_view CANONICAL = "6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21";

TEST(Uuid, ReadsEveryAcceptedFormInEitherCase)
{
    struct Case {
        const char* name;
        std::string_view text;
    };
    // Every case spells the same 16 bytes, so only the form and letter case vary: 36 hyphenated
    // characters, 32 bare digits, braced hyphenated, or the urn:uuid: prefix. The prefix itself is
    // lower case in every case.
    const Case cases[] = {
        {"hyphenated lower", "6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21"},
        {"hyphenated upper", "6F1C2A3E-9B4D-4E2F-8A7C-1D3E5F709B21"},
        {"hyphenated mixed", "6f1C2a3E-9b4D-4e2F-8a7C-1d3E5f709B21"},
        {"simple lower", "6f1c2a3e9b4d4e2f8a7c1d3e5f709b21"},
        {"simple upper", "6F1C2A3E9B4D4E2F8A7C1D3E5F709B21"},
        {"braced", "{6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21}"},
        {"braced upper", "{6F1C2A3E-9B4D-4E2F-8A7C-1D3E5F709B21}"},
        {"urn", "urn:uuid:6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21"},
        {"urn upper digits", "urn:uuid:6F1C2A3E-9B4D-4E2F-8A7C-1D3E5F709B21"},
    };
    for (const auto& c : cases) {
        auto uuid = Uuid::parse(c.text);
        ASSERT_TRUE(uuid) << c.name;
        EXPECT_EQ(uuid->to_string(), CANONICAL) << c.name;
        // Bytes follow the text left to right: the first two digits give bytes[0] (6f) and the
        // last two give bytes[15] (21).
        EXPECT_EQ(uuid->bytes[0], 0x6f) << c.name;
        EXPECT_EQ(uuid->bytes[15], 0x21) << c.name;
    }
}

TEST(Uuid, RejectsEverythingElse)
{
    struct Case {
        const char* name;
        std::string_view text;
    };
    // Each case breaks one rule. The NUL case passes its length, 36, explicitly, so the NUL is the
    // last character of the text rather than a terminator.
    const Case cases[] = {
        {"empty", ""},
        {"31 digits", "6f1c2a3e9b4d4e2f8a7c1d3e5f709b2"},
        {"33 digits", "6f1c2a3e9b4d4e2f8a7c1d3e5f709b210"},
        {"non-hex digit", "6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b2g"},
        {"hyphen moved", "6f1c2a3e9-b4d-4e2f-8a7c-1d3e5f709b21"},
        {"hyphen missing in 36", "6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b2100"},
        {"hyphen in 32 form", "6f1c2a3e-9b4d4e2f8a7c1d3e5f709b2"},
        {"unbalanced brace", "{6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21)"},
        {"braced simple", "{6f1c2a3e9b4d4e2f8a7c1d3e5f709b21}"},
        {"urn prefix wrong", "urn:uid:-6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21"},
        {"urn in capitals", "URN:UUID:6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21"},
        {"spaces", " 6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21"},
        {"sign inside", "+f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21"},
        {"nul inside", std::string_view("6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b2\0", 36)},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(Uuid::parse(c.text)) << c.name;
}

TEST(Uuid, WritesLowerCaseHyphenated)
{
    Uuid uuid;
    // Bytes 0xA0 to 0xAF make each position readable in the output: byte i prints as "a" followed
    // by hex digit i, and hyphens follow bytes 3, 5, 7 and 9.
    for (std::size_t i = 0; i < uuid.bytes.size(); ++i)
        uuid.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_EQ(uuid.to_string(), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
    EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, RandomIdsAreVersion4AndDistinct)
{
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        Uuid uuid = Uuid::random_v4();
        // Version 4 puts 4 in the high nibble of byte 6. The variant needs the top two bits of
        // byte 8 to be binary 10, so that byte lies in 0x80 to 0xbf.
        EXPECT_EQ(uuid.bytes[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes[8] >> 6, 2);
        std::string text = uuid.to_string();
        // Byte 6 prints at characters 14 and 15 (8 digits, hyphen, 4 digits, hyphen), so its high
        // nibble 4 appears at index 14.
        EXPECT_EQ(text[14], '4');
        EXPECT_EQ(Uuid::parse(text), uuid);
        seen.insert(std::move(text));
    }
    // The set keeps only unique strings, so a size below 1000 would mean two generated ids were
    // equal.
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace ftptunnel
