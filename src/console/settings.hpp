// Settings read from the environment.
#pragma once

#include <optional>
#include <string>

namespace ftptunnel {

// FTPTUNNEL_SERVER, or "localhost".
const std::string& tunnel_service_host();
// A variable's value, or nothing when unset.
std::optional<std::string> environment(const char* name);

}  // namespace ftptunnel
