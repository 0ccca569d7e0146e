// Settings read from the environment.
#include "console/settings.hpp"

#include <cstdlib>

namespace ftptunnel {

// Returns a copy of the value, so the result does not change if the environment does; a variable
// that is set but empty gives an empty string, not nothing.
std::optional<std::string> environment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

const std::string& tunnel_service_host()
{
    // Computed on the first call only, so later changes to FTPTUNNEL_SERVER go unseen; a set but
    // empty value also falls back to localhost.
    static const std::string host = [] {
        auto value = environment("FTPTUNNEL_SERVER");
        return value && !value->empty() ? std::move(*value) : std::string("localhost");
    }();
    return host;
}

}  // namespace ftptunnel
