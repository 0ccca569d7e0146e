// Directory entries as storage reports them, and the LIST line of each.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace ftptunnel::ftp {

struct FileInfo {
    enum class Type { file, directory, symlink };
    Type type = Type::file;
    mode_t mode = 0;  // permission bits
    std::uint64_t links = 0;
    std::uint64_t uid = 0;
    std::uint64_t gid = 0;
    std::uint64_t size = 0;
    std::optional<std::time_t> modified;  // UTC seconds, when known
    std::string name;                     // last component of the path
    std::optional<std::string> link_target;  // symbolic links whose target can be read
};

// One LIST line (no CR LF) in the fixed column format; `now` decides the same-year rule.
std::string list_line(const FileInfo& info, std::time_t now);

}  // namespace ftptunnel::ftp
