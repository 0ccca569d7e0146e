// The local-filesystem storage of one control connection: every path resolved beneath the root handle. Including
// this header brings in everything a session needs from storage: error kinds, paths, file descriptors and listings.
#pragma once

#include "ftp/listing.hpp"
#include "ftp/path.hpp"
#include "ftp/reply.hpp"
#include "ftp/storage_error.hpp"
#include "ftp/unique_fd.hpp"
#include "tunneled/shared/error.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ftptunnel::ftp {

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

}  // namespace ftptunnel::ftp
