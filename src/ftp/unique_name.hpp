// Fresh file names for STOU: random version-4 UUIDs.
#pragma once

#include "tunneled/shared/error.hpp"

#include <string>

namespace ftptunnel::ftp {

// 36 lower-case hyphenated characters from the operating system's random source.
Result<std::string> random_uuid_v4();

}  // namespace ftptunnel::ftp
