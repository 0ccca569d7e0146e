// UUIDs as 16 bytes in the order of their hexadecimal digits: parsed from the forms peers send, written in one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ftptunnel {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Accepts 32 hex digits, the 36-character hyphenated form, that form in braces, or "urn:uuid:" + that form;
    // digits in either case. Anything else yields nothing.
    static std::optional<Uuid> parse(std::string_view text) noexcept;
    // A random version-4 UUID from the operating system's random source.
    static Uuid random_v4();

    // 36 lower-case characters, hyphens at 8, 13, 18 and 23.
    std::string to_string() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace ftptunnel
