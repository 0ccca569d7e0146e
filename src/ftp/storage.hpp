// The local-filesystem storage of one control connection: every path resolved beneath the root handle.
#pragma once

#include "ftp/reply.hpp"
#include "tunneled/shared/error.hpp"

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ftptunnel::ftp {

// What a failed storage operation means to the client.
enum class ErrorKind {
    file_unavailable_transient,  // 450 File not found
    file_unavailable,            // 550 File not found
    directory_unavailable,       // 550 Directory not found
    directory_not_empty,         // 550 Directory not empty
    permission_denied,           // 550 Permission denied
    connection_closed,           // 426 Connection closed
    local_error,                 // 451 Local error
    page_type_unknown,           // 551 Page type unknown
    insufficient_storage,        // 452 Insufficient storage space
    storage_exceeded,            // 552 Exceeded storage allocation
    file_name_not_allowed,       // 553 File name not allowed
    not_supported,               // 502 Command not implemented
};

ErrorKind error_kind(int errno_value) noexcept;
// The kind of a failed operation: from the errno that the error (or its nearest cause) carries; local error if none.
ErrorKind error_kind(const Error& error) noexcept;
Reply reply_for(ErrorKind kind);

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const noexcept { return fd_; }
    int release() noexcept { int fd = fd_; fd_ = -1; return fd; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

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

// Joins `path` to the working directory `cwd` (both as the client sees them, "/" being the root) and removes
// ".", ".." and repeated slashes; ".." never climbs above "/". The result always begins with "/".
std::string normalize_path(std::string_view cwd, std::string_view path);

class Storage {
public:
    // Opens the root directory once, as the handle every later operation resolves beneath.
    static Result<Storage> open(const std::string& root);

    // `path` arguments are normalised client paths (normalize_path). Nothing outside the root can be reached:
    // "..", absolute symlinks and symlinks that leave the root all stay beneath the handle.
    Result<FileInfo> stat(const std::string& path) const;  // does not follow a final symlink
    Result<std::vector<FileInfo>> list(const std::string& path) const;  // a directory's entries, or the one file
    Result<void> check_directory(const std::string& path) const;        // for CWD
    Result<UniqueFd> open_read(const std::string& path, std::uint64_t offset) const;
    // Creates or opens for writing; offset 0 truncates, a larger offset keeps the file and writes from there.
    Result<UniqueFd> open_write(const std::string& path, std::uint64_t offset) const;
    Result<void> make_directory(const std::string& path) const;
    Result<void> remove_directory(const std::string& path) const;
    Result<void> remove_file(const std::string& path) const;
    Result<void> rename(const std::string& from, const std::string& to) const;
    // 32 lower-case hex digits, streamed.
    Result<std::string> md5(const std::string& path) const;

private:
    explicit Storage(UniqueFd root) : root_(std::move(root)) {}
    UniqueFd root_;
};

// One LIST line (no CR LF) in the fixed column format; `now` decides the same-year rule.
std::string list_line(const FileInfo& info, std::time_t now);

}  // namespace ftptunnel::ftp
