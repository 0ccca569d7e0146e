// UUID text forms: the four that peers may send, and the one lower-case hyphenated form that we write.
#include "tunneled/shared/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace ftptunnel {
namespace {

constexpr std::string_view URN_PREFIX = "urn:uuid:";
constexpr std::size_t HYPHENATED_LENGTH = 36;

// Either letter case is accepted. -1 marks any other character, so the caller refuses the whole
// text.
int hex_value(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The four hyphen positions of the 36-character form split the 32 digits into groups of 8, 4, 4, 4
// and 12.
bool is_hyphen_position(std::size_t i) noexcept { return i == 8 || i == 13 || i == 18 || i == 23; }

// 32 digits, or 36 characters with hyphens exactly at 8, 13, 18 and 23.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) noexcept
{
    Uuid uuid;
    std::size_t digit = 0;
    // Uuid::parse has already fixed the length, so exactly 32 digits are read and digit stays
    // below 32.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && is_hyphen_position(i)) {
            if (text[i] != '-')
                return std::nullopt;
            continue;
        }
        int value = hex_value(text[i]);
        if (value < 0)
            return std::nullopt;
        // Two digits fill each zero-initialised byte. For "a1", byte 0 becomes 0x0A after the
        // first digit and 0xA1 after the second.
        uuid.bytes[digit / 2] = static_cast<std::uint8_t>(uuid.bytes[digit / 2] << 4 | value);
        ++digit;
    }
    return uuid;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept
{
    switch (text.size()) {
    case 32:
        return parse_digits(text, false);
    case HYPHENATED_LENGTH:
        return parse_digits(text, true);
    case HYPHENATED_LENGTH + 2:
        // 38 characters are the hyphenated form in braces; both braces must be present.
        if (text.front() != '{' || text.back() != '}')
            return std::nullopt;
        return parse_digits(text.substr(1, HYPHENATED_LENGTH), true);
    case URN_PREFIX.size() + HYPHENATED_LENGTH:
        if (!text.starts_with(URN_PREFIX))
            return std::nullopt;
        return parse_digits(text.substr(URN_PREFIX.size()), true);
    default:
        return std::nullopt;
    }
}

Uuid Uuid::random_v4()
{
    Uuid uuid;
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // repeats until all 16 bytes are filled.
    while (filled < uuid.bytes.size()) {
        ssize_t n = ::getrandom(uuid.bytes.data() + filled, uuid.bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::system_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(n);
    }
    // Six of the 128 random bits are overwritten: the high nibble of byte 6 and the top two bits
    // of byte 8.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::string Uuid::to_string() const
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(HYPHENATED_LENGTH);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A hyphen before bytes 4, 6, 8 and 10 lands at text positions 8, 13, 18 and 23, the form
        // parse_digits accepts.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace ftptunnel
