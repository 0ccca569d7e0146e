// Client messages from arbitrary bytes, as the tunnel server reads them: whatever is read back must encode to text
// that reads back the same, and every refusal is "unable to parse message" with a cause.
#include "fuzz_check.hpp"

#include "tunneled/shared/messages.hpp"

#include <cstddef>
#include <cstdint>

using namespace ftptunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view payload(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_upstream(payload);
    if (!parsed) {
        FUZZ_CHECK(parsed.error().description() == "unable to parse message");
        FUZZ_CHECK(parsed.error().cause() != nullptr);
        return 0;
    }
    if (!*parsed)
        return 0;
    std::string text = encode(**parsed);
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    auto again = parse_upstream(text);
    FUZZ_CHECK(again && *again);
    FUZZ_CHECK(encode(**again) == text);
    return 0;
}
