// Client path normalisation: joining a path to the working directory as the client sees it, "/" being the root.
#pragma once

#include <string>
#include <string_view>

namespace ftptunnel::ftp {

// Joins `path` to the working directory `cwd` (both as the client sees them, "/" being the root) and removes
// ".", ".." and repeated slashes; ".." never climbs above "/". The result always begins with "/".
std::string normalize_path(std::string_view cwd, std::string_view path);

}  // namespace ftptunnel::ftp
