// The storage over a temporary root: confinement, errors, listings, reads and writes, MD5, and no leaked
// descriptors (every test compares the process's open descriptors before and after).
#include "ftp/storage.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ftptunnel::ftp {
namespace {

namespace fs = std::filesystem;

// Counts the entries of /proc/self/fd, which is Linux-specific. The iterator's own descriptor is
// counted on both sides, so the before/after comparison still balances.
std::size_t open_descriptors()
{
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

void write_file(const fs::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// ASSERT is allowed here only because the function returns void; a short or failed write stops the
// test.
void write_fd(const UniqueFd& fd, const std::string& content)
{
    ASSERT_EQ(::write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

// Reads until end of file or an error (n <= 0). After a read error, the bytes read so far are
// returned.
std::string read_fd(const UniqueFd& fd)
{
    std::string content;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<std::size_t>(n));
    return content;
}

// Success gives nullopt, so a case that unexpectedly succeeds compares unequal to every expected
// kind.
template <class T>
std::optional<ErrorKind> kind_of(const Result<T>& result)
{
    if (result)
        return std::nullopt;
    return error_kind(result.error());
}

// base/root is the storage root; base/outside holds what no client may reach.
class StorageTest : public testing::Test {
protected:
    // The descriptor count is taken before mkdtemp and Storage::open, so the descriptors Storage
    // holds are part of what must be released by TearDown.
    void SetUp() override
    {
        descriptors_before_ = open_descriptors();
        char pattern[] = "/tmp/ftp-storage-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        root_ = base_ / "root";
        fs::create_directories(root_ / "sub");
        fs::create_directories(base_ / "outside");
        write_file(base_ / "outside" / "secret", "secret");
        write_file(root_ / "file.txt", "hello world");
        fs::permissions(root_ / "file.txt", fs::perms(0644));
        write_file(root_ / "sub" / "inner.txt", "inner");
        // The links cover every combination: an absolute target outside (etc_link), a relative
        // target outside (escape), a relative target inside (inside_link), an absolute target that
        // stays inside only if resolved from the root (absolute_inside), and a dangling target.
        fs::create_symlink("/etc", root_ / "etc_link");
        fs::create_symlink("../outside", root_ / "escape");
        fs::create_symlink("sub", root_ / "inside_link");
        fs::create_symlink("/sub", root_ / "absolute_inside");
        fs::create_symlink("nowhere", root_ / "dangling");
        auto opened = Storage::open(root_.string());
        ASSERT_TRUE(opened) << opened.error().description();
        // An optional member lets TearDown destroy the storage explicitly before counting
        // descriptors.
        storage_.emplace(std::move(*opened));
    }

    void TearDown() override
    {
        // Destroying the storage first closes its descriptors. Without this, the leak check would
        // count them and always fail.
        storage_.reset();
        std::error_code ignored;
        fs::remove_all(base_, ignored);
        EXPECT_EQ(open_descriptors(), descriptors_before_) << "a descriptor leaked";
    }

    const Storage& storage() const { return *storage_; }

    fs::path base_;
    fs::path root_;
    std::optional<Storage> storage_;
    std::size_t descriptors_before_ = 0;
};

TEST_F(StorageTest, NothingOutsideTheRootCanBeReachedOrChanged)
{
    struct Case {
        const char* name;
        std::function<bool()> attempt;  // true when the operation succeeded
    };
    const Storage& s = storage();
    const Case cases[] = {
        {"dotdot read", [&] { return s.open_read("/../outside/secret", 0).ok(); }},
        {"absolute symlink read", [&] { return s.open_read("/etc_link/passwd", 0).ok(); }},
        {"absolute symlink list", [&] { return s.list("/etc_link").ok(); }},
        {"absolute symlink cwd", [&] { return s.check_directory("/etc_link").ok(); }},
        {"relative symlink read", [&] { return s.open_read("/escape/secret", 0).ok(); }},
        {"relative symlink stat", [&] { return s.stat("/escape/secret").ok(); }},
        {"relative symlink md5", [&] { return s.md5("/escape/secret").ok(); }},
        {"relative symlink write", [&] { return s.open_write("/escape/created", 0).ok(); }},
        {"relative symlink truncate", [&] { return s.open_write("/escape/secret", 0).ok(); }},
        {"relative symlink mkdir", [&] { return s.make_directory("/escape/made").ok(); }},
        {"relative symlink delete", [&] { return s.remove_file("/escape/secret").ok(); }},
        {"relative symlink rename from", [&] { return s.rename("/escape/secret", "/stolen").ok(); }},
        {"relative symlink rename to", [&] { return s.rename("/file.txt", "/escape/planted").ok(); }},
    };
    // After every attempt, the outside directory must still hold exactly one entry with unchanged
    // content. This rules out a created file, a planted rename, a new directory, a truncation, a
    // deletion or a rename away. file.txt still existing shows the refused rename-to left its
    // source in place.
    for (const Case& c : cases)
        EXPECT_FALSE(c.attempt()) << c.name;
    EXPECT_EQ(read_file(base_ / "outside" / "secret"), "secret");
    EXPECT_EQ(std::distance(fs::directory_iterator(base_ / "outside"), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::exists(root_ / "file.txt"));
}

TEST_F(StorageTest, SymlinksThatStayInsideTheRootWork)
{
    // An absolute target counts from the storage root, as it would for a process whose root directory this is.
    for (const char* path : {"/inside_link/inner.txt", "/absolute_inside/inner.txt"}) {
        auto file = storage().open_read(path, 0);
        ASSERT_TRUE(file) << path << ": " << file.error().description();
        EXPECT_EQ(read_fd(*file), "inner") << path;
    }
    EXPECT_TRUE(storage().check_directory("/absolute_inside"));
}

// Opening storage on /proc/self makes "/root" and "/cwd" links inside the storage root, which is
// what these lookups try to follow.
TEST_F(StorageTest, MagicLinksAreRefused)
{
    // /proc/self/root leads to the host's "/" whatever the lookup rules, so it must not be followed.
    auto proc = Storage::open("/proc/self");
    ASSERT_TRUE(proc);
    EXPECT_FALSE(proc->open_read("/root/etc/passwd", 0));
    EXPECT_FALSE(proc->list("/cwd"));
}

TEST_F(StorageTest, FailuresCarryTheirKind)
{
    // The fifo is made per test and has no writer or reader, so any blocking open would hang the
    // test.
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
    struct Case {
        const char* name;
        std::function<std::optional<ErrorKind>()> attempt;
        ErrorKind expected;
    };
    const Storage& s = storage();
    const Case cases[] = {
        {"stat missing", [&] { return kind_of(s.stat("/missing")); }, ErrorKind::file_unavailable},
        {"list missing", [&] { return kind_of(s.list("/missing")); }, ErrorKind::file_unavailable},
        {"cwd missing", [&] { return kind_of(s.check_directory("/missing")); }, ErrorKind::file_unavailable},
        {"cwd to a file", [&] { return kind_of(s.check_directory("/file.txt")); }, ErrorKind::directory_unavailable},
        {"path through a file", [&] { return kind_of(s.stat("/file.txt/x")); }, ErrorKind::directory_unavailable},
        {"read a directory", [&] { return kind_of(s.open_read("/sub", 0)); }, ErrorKind::file_unavailable},
        {"read dangling link", [&] { return kind_of(s.open_read("/dangling", 0)); }, ErrorKind::file_unavailable},
        {"read a fifo does not hang", [&] { return kind_of(s.open_read("/fifo", 0)); }, ErrorKind::file_unavailable},
        {"write a directory", [&] { return kind_of(s.open_write("/sub", 0)); }, ErrorKind::file_unavailable},
        {"write a fifo without reader", [&] { return kind_of(s.open_write("/fifo", 0)); }, ErrorKind::local_error},
        {"mkdir existing", [&] { return kind_of(s.make_directory("/sub")); }, ErrorKind::file_unavailable},
        {"mkdir root", [&] { return kind_of(s.make_directory("/")); }, ErrorKind::file_unavailable},
        {"rmdir not empty", [&] { return kind_of(s.remove_directory("/sub")); }, ErrorKind::directory_not_empty},
        {"rmdir a file", [&] { return kind_of(s.remove_directory("/file.txt")); },
         ErrorKind::directory_unavailable},
        {"rmdir root", [&] { return kind_of(s.remove_directory("/")); }, ErrorKind::local_error},
        {"delete a directory", [&] { return kind_of(s.remove_file("/sub")); }, ErrorKind::file_unavailable},
        {"delete missing", [&] { return kind_of(s.remove_file("/missing")); }, ErrorKind::file_unavailable},
        {"rename missing", [&] { return kind_of(s.rename("/missing", "/x")); }, ErrorKind::file_unavailable},
        {"rename the root", [&] { return kind_of(s.rename("/", "/x")); }, ErrorKind::local_error},
        {"md5 of a directory", [&] { return kind_of(s.md5("/sub")); }, ErrorKind::file_unavailable},
        {"name with a NUL byte", [&] { return kind_of(s.stat(std::string("/file.txt\0x", 11))); },
         ErrorKind::file_unavailable},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.attempt(), c.expected) << c.name;
}

TEST_F(StorageTest, StatDoesNotFollowTheLastSymlink)
{
    // The 11 bytes are "hello world", and mode 0644 comes from the explicit permissions call in
    // SetUp, so umask does not affect it.
    auto file = storage().stat("/file.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->type, FileInfo::Type::file);
    EXPECT_EQ(file->name, "file.txt");
    EXPECT_EQ(file->size, 11u);
    EXPECT_EQ(file->mode, 0644u);
    EXPECT_TRUE(file->modified);
    EXPECT_FALSE(file->link_target);

    // The path is normalised to "/inside_link" before lookup. Because the last component is not
    // followed, the entry itself is a symlink whose target text is "sub".
    auto link = storage().stat("/sub/../inside_link");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->type, FileInfo::Type::symlink);
    EXPECT_EQ(link->name, "inside_link");
    EXPECT_EQ(link->link_target, "sub");

    auto root = storage().stat("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->type, FileInfo::Type::directory);
}

TEST_F(StorageTest, ListsDirectoriesSortedAndFilesAsThemselves)
{
    // Names come back in byte order, without "." and "..". Symlinks are listed as themselves, even
    // dangling ones.
    auto entries = storage().list("/");
    ASSERT_TRUE(entries) << entries.error().description();
    std::vector<std::string> names;
    for (const FileInfo& e : *entries)
        names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"absolute_inside", "dangling", "escape", "etc_link", "file.txt",
                                               "inside_link", "sub"}));
    const auto find = [&](const std::string& name) -> const FileInfo& {
        for (const FileInfo& e : *entries)
            if (e.name == name)
                return e;
        throw std::runtime_error("not listed: " + name);
    };
    EXPECT_EQ(find("sub").type, FileInfo::Type::directory);
    EXPECT_EQ(find("escape").type, FileInfo::Type::symlink);
    EXPECT_EQ(find("escape").link_target, "../outside");
    EXPECT_EQ(find("dangling").link_target, "nowhere");
    EXPECT_EQ(find("file.txt").size, 11u);

    // Listing a symlink to a directory lists the target's contents; listing a regular file yields
    // that file alone.
    auto through_link = storage().list("/inside_link");
    ASSERT_TRUE(through_link);
    ASSERT_EQ(through_link->size(), 1u);
    EXPECT_EQ(through_link->front().name, "inner.txt");

    auto single = storage().list("/sub/inner.txt");
    ASSERT_TRUE(single);
    ASSERT_EQ(single->size(), 1u);
    EXPECT_EQ(single->front().name, "inner.txt");
    EXPECT_EQ(single->front().size, 5u);
}

TEST_F(StorageTest, ReadsFromTheOffsetWithACloseOnExecBlockingDescriptor)
{
    // Offset 6 skips "hello " in "hello world", so reading yields "world".
    auto file = storage().open_read("/file.txt", 6);
    ASSERT_TRUE(file);
    EXPECT_TRUE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(::fcntl(file->get(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(read_fd(*file), "world");
}

TEST_F(StorageTest, WriteFromZeroTruncatesAndFromAnOffsetKeepsTheRest)
{
    {
        // An offset of 0 truncates, so writing "abc" over "hello world" leaves just "abc".
        auto file = storage().open_write("/file.txt", 0);
        ASSERT_TRUE(file);
        write_fd(*file, "abc");
    }
    EXPECT_EQ(read_file(root_ / "file.txt"), "abc");

    // The file is restored because the previous step shortened it.
    write_file(root_ / "file.txt", "hello world");
    {
        // A non-zero offset neither truncates nor appends: one byte written at offset 6 turns
        // "hello world" into "hello World".
        auto file = storage().open_write("/file.txt", 6);
        ASSERT_TRUE(file);
        EXPECT_TRUE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC);
        write_fd(*file, "W");
    }
    EXPECT_EQ(read_file(root_ / "file.txt"), "hello World");

    // umask can only be read by setting it, so it is set to 0 and immediately restored.
    const mode_t umask_now = ::umask(0);
    ::umask(umask_now);
    {
        auto file = storage().open_write("/sub/new.bin", 0);
        ASSERT_TRUE(file);
        write_fd(*file, "new");
    }
    EXPECT_EQ(read_file(root_ / "sub" / "new.bin"), "new");
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "sub" / "new.bin").c_str(), &st), 0);
    // New files are created with 0644 less the umask; for example, a umask of 022 leaves 0644 and
    // a umask of 077 leaves 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~umask_now);
}

TEST_F(StorageTest, CreatesRenamesAndRemoves)
{
    ASSERT_TRUE(storage().make_directory("/made"));
    EXPECT_TRUE(fs::is_directory(root_ / "made"));
    ASSERT_TRUE(storage().rename("/file.txt", "/made/moved.txt"));
    EXPECT_EQ(read_file(root_ / "made" / "moved.txt"), "hello world");
    EXPECT_FALSE(fs::exists(root_ / "file.txt"));
    // The file is removed before the directory because remove_directory on a non-empty directory
    // fails with directory_not_empty.
    ASSERT_TRUE(storage().remove_file("/made/moved.txt"));
    ASSERT_TRUE(storage().remove_directory("/made"));
    EXPECT_FALSE(fs::exists(root_ / "made"));
    // Removing a symlink removes the link, never what it points to.
    ASSERT_TRUE(storage().remove_file("/escape"));
    EXPECT_TRUE(fs::exists(base_ / "outside" / "secret"));
}

TEST_F(StorageTest, Md5MatchesKnownDigests)
{
    // Several 64 KiB chunks and a partial one.
    std::string pattern(200000, '\0');
    // With 200000 bytes, the pattern spans three full 65536-byte chunks (196608 bytes) plus a
    // final 3392. The modulus 251 keeps every value within a byte.
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>((i * 7 + 3) % 251);
    write_file(root_ / "pattern.bin", pattern);
    write_file(root_ / "fox.txt", "The quick brown fox jumps over the lazy dog");
    write_file(root_ / "empty", "");
    struct Case {
        const char* path;
        const char* digest;
    };
    // The fox sentence and the empty input use well-known MD5 test vectors; an empty file must
    // still produce the digest of empty input.
    const Case cases[] = {
        {"/pattern.bin", "40f3587844b8c6bce33ce9248a561ebb"},
        {"/fox.txt", "9e107d9d372bb6826bd81d3542a419d6"},
        {"/empty", "d41d8cd98f00b204e9800998ecf8427e"},
    };
    for (const Case& c : cases) {
        auto digest = storage().md5(c.path);
        ASSERT_TRUE(digest) << c.path;
        EXPECT_EQ(*digest, c.digest) << c.path;
    }
}

// A root that does not exist is reported as file_unavailable, the same kind a missing path inside
// the root gets.
TEST(StorageOpen, MissingRootFails)
{
    auto storage = Storage::open("/nonexistent/storage/root");
    ASSERT_FALSE(storage);
    EXPECT_EQ(error_kind(storage.error()), ErrorKind::file_unavailable);
}

}  // namespace
}  // namespace ftptunnel::ftp
