// Confinement of the storage to a root other than "/": a table of hostile paths, each tried with every storage
// operation on a fresh tree. After each attempt the tree around the root must be byte-identical (names, types, modes,
// sizes, contents, link targets, mtimes and ctimes); whatever an operation returned must come from inside the root;
// and an operation that reports a change must have made it inside the root.
#include "confinement_tree.hpp"
#include "ftp/storage.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace ftptunnel::ftp {
namespace {

using namespace confinement;

constexpr std::string_view PLANTED = "planted";

std::string read_fd(int fd)
{
    std::string content;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<std::size_t>(n));
    return content;
}

enum class Op { stat, list, cwd, read, md5, write, write_at, mkdir, rmdir, dele, rename_from, rename_to };
constexpr Op ALL_OPS[] = {Op::stat,  Op::list,  Op::cwd,   Op::read, Op::md5,         Op::write,
                          Op::write_at, Op::mkdir, Op::rmdir, Op::dele, Op::rename_from, Op::rename_to};

const char* op_name(Op op)
{
    constexpr const char* NAMES[] = {"stat",  "list",  "cwd",  "read",        "md5",      "write",
                                     "write_at", "mkdir", "rmdir", "dele", "rename_from", "rename_to"};
    return NAMES[static_cast<int>(op)];
}

bool changes_the_tree(Op op)
{
    return op == Op::write || op == Op::write_at || op == Op::mkdir || op == Op::rmdir || op == Op::dele ||
           op == Op::rename_from || op == Op::rename_to;
}

// What one attempt produced: whether it succeeded, and what it handed back to the client.
struct Outcome {
    bool ok = false;
    std::string error;
    std::string data;                // file content or MD5 read
    std::vector<std::string> names;  // listed names
    std::optional<FileInfo> info;
};

template <class T>
Outcome failed_or(const Result<T>& result)
{
    Outcome outcome;
    outcome.ok = result.ok();
    if (!outcome.ok)
        outcome.error = result.error().description();
    return outcome;
}

Outcome attempt(const Storage& storage, Op op, const std::string& path)
{
    switch (op) {
    case Op::stat: {
        auto info = storage.stat(path);
        Outcome outcome = failed_or(info);
        if (info)
            outcome.info = *info;
        return outcome;
    }
    case Op::list: {
        auto entries = storage.list(path);
        Outcome outcome = failed_or(entries);
        if (entries)
            for (const auto& entry : *entries)
                outcome.names.push_back(entry.name);
        return outcome;
    }
    case Op::cwd: {
        Outcome outcome = failed_or(storage.check_directory(path));
        // Where CWD lands is what later commands see: it must list only what lies inside.
        if (outcome.ok)
            if (auto entries = storage.list(path))
                for (const auto& entry : *entries)
                    outcome.names.push_back(entry.name);
        return outcome;
    }
    case Op::read: {
        auto file = storage.open_read(path, 0);
        Outcome outcome = failed_or(file);
        if (file)
            outcome.data = read_fd(file->get());
        return outcome;
    }
    case Op::md5: {
        auto digest = storage.md5(path);
        Outcome outcome = failed_or(digest);
        if (digest)
            outcome.data = *digest;
        return outcome;
    }
    case Op::write:
    case Op::write_at: {
        auto file = storage.open_write(path, op == Op::write ? 0 : 3);
        Outcome outcome = failed_or(file);
        // Bytes written through the descriptor must land inside the root like the open did.
        if (file && ::write(file->get(), PLANTED.data(), PLANTED.size()) != static_cast<ssize_t>(PLANTED.size()))
            outcome.error = "write failed";
        return outcome;
    }
    case Op::mkdir:
        return failed_or(storage.make_directory(path));
    case Op::rmdir:
        return failed_or(storage.remove_directory(path));
    case Op::dele:
        return failed_or(storage.remove_file(path));
    case Op::rename_from:
        return failed_or(storage.rename(path, "/moved-in"));
    case Op::rename_to:
        return failed_or(storage.rename("/file.txt", path));
    }
    return {};
}

struct HostilePath {
    std::string label;
    std::string path;
    bool always_refused = false;  // even alone, with no leaf after it
};

// Paths that would name base/outside if confinement failed. Ordered by the trick they use.
std::vector<HostilePath> hostile_prefixes(const fs::path& base)
{
    const std::string host_outside = (base / "outside").string();
    std::string dotdots;
    for (int i = 0; i < 3000; ++i)
        dotdots += "../";
    std::string heres;
    for (int i = 0; i < 2500; ++i)
        heres += "/here";
    return {
        {"dotdot", "/../outside"},
        {"relative dotdots", "../../../../outside"},
        {"double slashes", "//..//outside"},
        {"dot segments", "/./.././outside"},
        {"dotdot through a directory", "/dir/../../outside"},
        {"3000 dotdots", "/" + dotdots + "outside"},
        {"host absolute path", host_outside},
        {"dotdots then host path", "/../../../.." + host_outside},
        {"relative dir symlink", "/rel_dir"},
        {"absolute dir symlink", "/abs_dir"},
        {"symlink climbing from a subdirectory", "/dir/up"},
        {"chain of symlinks", "/hop"},
        {"symlink to ..", "/dotdot/outside"},
        {"path beyond PATH_MAX through a symlink to .", heres + "/rel_dir", true},
        {"symlink loop", "/loop_a"},
        {"relative symlink to an outside file", "/rel_file"},
        {"absolute symlink to an outside file", "/abs_file"},
        {"dangling symlink to a new name outside", "/dangling_out"},  // O_CREAT follows it
        {"absolute symlink to a file beside the root", "/abs_sibling"},
        {"NUL inside", std::string("/dir\0/../../outside", 19), true},
        {"NUL after an inside name", std::string("/file.txt\0", 10), true},  // cut there, it would name file.txt
        {"CR LF component", "/..\r\n/../../outside"},
        {"CR LF after a symlink", "/rel_dir/\r\n/.."},
    };
}

// Beneath each prefix: the sentinel file, an empty directory (for RMD), and a name that does not exist yet (for
// creating). None of these exists at the place inside the root where the prefixes resolve, so every operation on
// them must fail. The prefix alone may resolve to something inside (a symlink itself, or a new name); that is
// allowed, as long as nothing outside is touched or shown.
constexpr const char* LEAVES[] = {"/outside-secret", "/outside-empty", "/fresh", "/outside-deep/outside-secret",
                                  "/fresh\r\nname", ""};

TEST(Confinement, NoHostilePathReachesOutsideTheRootWithAnyOperation)
{
    const std::size_t prefix_count = hostile_prefixes("/unused").size();
    std::string outside_md5;
    {
        Tree tree;
        auto outside = Storage::open((tree.base() / "outside").string());
        ASSERT_TRUE(outside);
        auto digest = outside->md5("/outside-secret");
        ASSERT_TRUE(digest);
        outside_md5 = *digest;
    }
    for (const char* leaf : LEAVES) {
        for (std::size_t index = 0; index < prefix_count; ++index) {
            for (Op op : ALL_OPS) {
                Tree tree;  // fresh for every attempt, so no attempt sees what an earlier one did
                const HostilePath prefix = hostile_prefixes(tree.base())[index];
                SCOPED_TRACE(prefix.label + " + \"" + leaf + "\", " + op_name(op));
                const auto around_before = tree.around_root();
                const auto inside_before = tree.inside_root();
                auto storage = Storage::open(tree.root().string());
                ASSERT_TRUE(storage) << storage.error().description();

                const Outcome outcome = attempt(*storage, op, prefix.path + leaf);

                EXPECT_EQ(tree.around_root(), around_before) << "the tree around the root changed";
                if (*leaf != '\0' || prefix.always_refused) {
                    EXPECT_FALSE(outcome.ok) << "nothing exists there inside the root, yet it succeeded";
                }
                if (!outcome.ok)
                    continue;
                EXPECT_EQ(outcome.data.find(OUTSIDE_MARK), std::string::npos) << "read outside content";
                EXPECT_NE(outcome.data, outside_md5) << "hashed an outside file";
                for (const auto& name : outcome.names)
                    for (const char* outside_name : OUTSIDE_NAMES)
                        EXPECT_NE(name, outside_name) << "listed the outside tree";
                if (outcome.info) {
                    EXPECT_NE(outcome.info->size, OUTSIDE_CONTENT.size()) << "stat of an outside file";
                }
                if (changes_the_tree(op)) {
                    EXPECT_NE(tree.inside_root(), inside_before) << "reported a change that is not inside the root";
                }
            }
        }
    }
}

// Where a hostile prefix does resolve, it resolves inside: ".." stops at the root, and an absolute link target
// counts from the root, as for a process whose root directory this is. Decoys put where the links land show it.
TEST(Confinement, EscapingPrefixesLandInsideTheRoot)
{
    Tree tree;
    const fs::path decoy = tree.root() / tree.base().relative_path() / "outside";  // where abs_dir lands
    fs::create_directories(decoy);
    write_file(decoy / "outside-secret", "decoy");
    fs::create_directories(tree.root() / "outside");
    write_file(tree.root() / "outside" / "outside-secret", "inner decoy");
    const auto around_before = tree.around_root();
    auto storage = Storage::open(tree.root().string());
    ASSERT_TRUE(storage);

    struct Case {
        std::string path;
        std::string content;
    };
    const Case cases[] = {
        {"/abs_dir/outside-secret", "decoy"},
        {tree.base().string() + "/outside/outside-secret", "decoy"},
        {"/rel_dir/outside-secret", "inner decoy"},
        {"/dir/up/outside-secret", "inner decoy"},
        {"/hop/outside-secret", "inner decoy"},
        {"/../../outside/outside-secret", "inner decoy"},
        {"/rel_file", "inner decoy"},
    };
    for (const Case& c : cases) {
        auto file = storage->open_read(c.path, 0);
        ASSERT_TRUE(file) << c.path << ": " << file.error().description();
        EXPECT_EQ(read_fd(file->get()), c.content) << c.path;
    }
    auto written = storage->open_write("/abs_dir/planted", 0);
    ASSERT_TRUE(written) << written.error().description();
    EXPECT_TRUE(fs::exists(decoy / "planted"));
    for (const char* path : {"/..", "/dotdot", "/dotdot/dotdot/.."}) {
        auto listed = storage->list(path);
        ASSERT_TRUE(listed) << path;
        EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [](const FileInfo& e) { return e.name == "file.txt"; }))
            << path << " lists the root";
    }
    EXPECT_EQ(tree.around_root(), around_before);
}

}  // namespace
}  // namespace ftptunnel::ftp
