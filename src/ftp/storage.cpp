// The local-filesystem storage. Every path is resolved by the kernel beneath the root handle (openat2 with
// RESOLVE_IN_ROOT), never by string checks here; operations without a resolving variant act on the last component
// relative to a parent directory opened that way.
#include "ftp/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <memory>
#include <system_error>

namespace ftptunnel::ftp {

namespace {

// RESOLVE_IN_ROOT rather than RESOLVE_BENEATH: both keep every lookup inside the root, but BENEATH refuses any
// absolute symlink outright, which with the root "/" would break ordinary links such as /var/run -> /run.
// IN_ROOT reads them as the system does, relative to the root. Magic links (/proc/*/fd) would jump out regardless.
constexpr std::uint64_t RESOLVE_FLAGS = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
// The kernel answers EAGAIN when a concurrent rename or mount might have let ".." slip; trying again is safe.
constexpr int RESOLVE_ATTEMPTS = 4;
constexpr std::size_t MD5_CHUNK = 64 * 1024;
constexpr mode_t FILE_MODE = 0644;
constexpr mode_t DIRECTORY_MODE = 0755;

Error os_error(const char* what, const std::string& path, int errno_value)
{
    return Error(std::string(what) + " " + path, std::error_code(errno_value, std::generic_category()));
}

// -1 with errno set on failure. No fallback when openat2 is missing: an unconfined open would defeat the root.
int open_beneath(int dir, const char* relative, std::uint64_t flags, mode_t mode)
{
    open_how how{};
    how.flags = flags;
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_FLAGS;
    long fd = -1;
    for (int attempt = 0; attempt < RESOLVE_ATTEMPTS; ++attempt) {
        fd = ::syscall(SYS_openat2, dir, relative, &how, sizeof how);
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    return static_cast<int>(fd);
}

// The client path as the kernel should see it beneath the root: no leading "/", and "." for the root itself.
// Empty when the path cannot name a file at all.
std::string relative_path(const std::string& path)
{
    if (path.find('\0') != std::string::npos)
        return {};
    const std::string normal = normalize_path("/", path);
    return normal == "/" ? std::string(".") : normal.substr(1);
}

Result<UniqueFd> open_path(int root, const std::string& path, std::uint64_t flags, mode_t mode, const char* what)
{
    const std::string relative = relative_path(path);
    if (relative.empty())
        return os_error(what, path, ENOENT);
    const int fd = open_beneath(root, relative.c_str(), flags, mode);
    if (fd < 0)
        return os_error(what, path, errno);
    return UniqueFd(fd);
}

struct Parent {
    UniqueFd dir;
    std::string name;  // the last component; empty when the path is the root itself
};

Result<Parent> open_parent(int root, const std::string& path, const char* what)
{
    std::string relative = relative_path(path);
    if (relative.empty())
        return os_error(what, path, ENOENT);
    Parent parent;
    std::string dir_path = ".";
    if (relative != ".") {
        const std::size_t slash = relative.rfind('/');
        if (slash == std::string::npos) {
            parent.name = std::move(relative);
        } else {
            parent.name = relative.substr(slash + 1);
            dir_path = relative.substr(0, slash);
        }
    }
    const int fd = open_beneath(root, dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return os_error(what, path, errno);
    parent.dir = UniqueFd(fd);
    return parent;
}

std::optional<std::string> read_link(int dir, const char* name)
{
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(dir, name, target, sizeof target);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof target)
        return std::nullopt;
    return std::string(target, static_cast<std::size_t>(n));
}

FileInfo file_info(const struct stat& st, std::string name)
{
    FileInfo info;
    if (S_ISDIR(st.st_mode))
        info.type = FileInfo::Type::directory;
    else if (S_ISLNK(st.st_mode))
        info.type = FileInfo::Type::symlink;
    info.mode = st.st_mode & 0777;
    info.links = st.st_nlink;
    info.uid = st.st_uid;
    info.gid = st.st_gid;
    info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    info.modified = st.st_mtim.tv_sec;
    info.name = std::move(name);
    return info;
}

// A file opened for a transfer: it must be something that holds data, and not a FIFO or socket that would block
// the transfer (those are opened non-blocking for this check, so opening one cannot hang either).
Result<UniqueFd> prepare_transfer(UniqueFd file, const std::string& path, std::uint64_t offset)
{
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return os_error("could not open", path, errno);
    if (S_ISDIR(st.st_mode))
        return os_error("could not open", path, EISDIR);
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return os_error("could not open", path, ESPIPE);
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return os_error("could not open", path, errno);
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return os_error("could not seek in", path, EINVAL);
    if (offset > 0 && ::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return os_error("could not seek in", path, errno);
    return file;
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

}  // namespace

Result<Storage> Storage::open(const std::string& root)
{
    const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return os_error("could not open the storage root", root, errno);
    return Storage(UniqueFd(fd));
}

Result<FileInfo> Storage::stat(const std::string& path) const
{
    auto parent = open_parent(root_.get(), path, "could not read");
    if (!parent)
        return std::move(parent).error();
    struct stat st {};
    if (parent->name.empty()) {
        if (::fstatat(parent->dir.get(), "", &st, AT_EMPTY_PATH) != 0)
            return os_error("could not read", path, errno);
        return file_info(st, "/");
    }
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return os_error("could not read", path, errno);
    FileInfo info = file_info(st, parent->name);
    if (info.type == FileInfo::Type::symlink)
        info.link_target = read_link(parent->dir.get(), parent->name.c_str());
    return info;
}

Result<std::vector<FileInfo>> Storage::list(const std::string& path) const
{
    auto opened = open_path(root_.get(), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, "could not list");
    if (!opened) {
        if (error_kind(opened.error()) != ErrorKind::directory_unavailable)
            return std::move(opened).error();
        // Not a directory (or a path through a file): listed as itself, or failing the way stat fails.
        auto single = stat(path);
        if (!single)
            return std::move(single).error();
        return std::vector<FileInfo>{std::move(*single)};
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(opened->get()));
    if (!dir)
        return os_error("could not list", path, errno);
    opened->release();  // now closed with the DIR
    const int dir_fd = ::dirfd(dir.get());

    std::vector<FileInfo> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                return os_error("could not list", path, errno);
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            FileInfo info = file_info(st, std::string(name));
            if (info.type == FileInfo::Type::symlink)
                info.link_target = read_link(dir_fd, entry->d_name);
            entries.push_back(std::move(info));
        } else if (errno != ENOENT) {
            // Readable but not searchable: the name is known, its details are not (the time shows as unknown).
            FileInfo info;
            if (entry->d_type == DT_DIR)
                info.type = FileInfo::Type::directory;
            else if (entry->d_type == DT_LNK)
                info.type = FileInfo::Type::symlink;
            info.name = std::string(name);
            entries.push_back(std::move(info));
        }  // ENOENT: removed since it was read; not listed
    }
    std::sort(entries.begin(), entries.end(),
              [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    return entries;
}

Result<void> Storage::check_directory(const std::string& path) const
{
    auto dir = open_path(root_.get(), path, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, "could not change to");
    if (!dir)
        return std::move(dir).error();
    // Everything later resolves through this directory, so it must be searchable, as chdir would demand.
    if (::faccessat(dir->get(), ".", X_OK, AT_EACCESS) != 0)
        return os_error("could not change to", path, errno);
    return {};
}

Result<UniqueFd> Storage::open_read(const std::string& path, std::uint64_t offset) const
{
    auto file = open_path(root_.get(), path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0, "could not open");
    if (!file)
        return std::move(file).error();
    return prepare_transfer(std::move(*file), path, offset);
}

Result<UniqueFd> Storage::open_write(const std::string& path, std::uint64_t offset) const
{
    const std::uint64_t flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (offset == 0 ? O_TRUNC : 0);
    auto file = open_path(root_.get(), path, flags, FILE_MODE, "could not open");
    if (!file)
        return std::move(file).error();
    return prepare_transfer(std::move(*file), path, offset);
}

Result<void> Storage::make_directory(const std::string& path) const
{
    auto parent = open_parent(root_.get(), path, "could not create directory");
    if (!parent)
        return std::move(parent).error();
    if (parent->name.empty())
        return os_error("could not create directory", path, EEXIST);
    if (::mkdirat(parent->dir.get(), parent->name.c_str(), DIRECTORY_MODE) != 0)
        return os_error("could not create directory", path, errno);
    return {};
}

Result<void> Storage::remove_directory(const std::string& path) const
{
    auto parent = open_parent(root_.get(), path, "could not remove directory");
    if (!parent)
        return std::move(parent).error();
    if (parent->name.empty())
        return os_error("could not remove directory", path, EBUSY);
    if (::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR) != 0)
        return os_error("could not remove directory", path, errno);
    return {};
}

Result<void> Storage::remove_file(const std::string& path) const
{
    auto parent = open_parent(root_.get(), path, "could not remove");
    if (!parent)
        return std::move(parent).error();
    if (parent->name.empty())
        return os_error("could not remove", path, EISDIR);
    if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0)
        return os_error("could not remove", path, errno);
    return {};
}

Result<void> Storage::rename(const std::string& from, const std::string& to) const
{
    auto source = open_parent(root_.get(), from, "could not rename");
    if (!source)
        return std::move(source).error();
    auto target = open_parent(root_.get(), to, "could not rename to");
    if (!target)
        return std::move(target).error();
    if (source->name.empty() || target->name.empty())
        return os_error("could not rename", from, EBUSY);
    if (::renameat(source->dir.get(), source->name.c_str(), target->dir.get(), target->name.c_str()) != 0)
        return os_error("could not rename", from, errno);
    return {};
}

Result<std::string> Storage::md5(const std::string& path) const
{
    auto file = open_read(path, 0);
    if (!file)
        return std::move(file).error();
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        return Error("could not compute the MD5 of " + path);
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(MD5_CHUNK);
    for (;;) {
        const ssize_t n = ::read(file->get(), buffer.get(), MD5_CHUNK);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return os_error("could not read", path, errno);
        }
        if (n == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(n)) != 1)
            return Error("could not compute the MD5 of " + path);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return Error("could not compute the MD5 of " + path);
    constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 0x0f];
    }
    return text;
}

}  // namespace ftptunnel::ftp
