// The tree the confinement tests attack: a root beside a sentinel tree, with links that try to leave the root, and
// a snapshot that shows whether anything outside the root changed.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ftptunnel::ftp::confinement {

namespace fs = std::filesystem;

// Everything outside the root says so in its content and in its names, so a leak is recognisable.
inline constexpr std::string_view OUTSIDE_MARK = "OUTSIDE";
inline const std::string OUTSIDE_CONTENT = std::string(OUTSIDE_MARK) + std::string(7919 - OUTSIDE_MARK.size(), 's');
inline constexpr const char* OUTSIDE_NAMES[] = {"outside-secret", "outside-empty", "outside-deep"};

inline void write_file(const fs::path& path, std::string_view content)
{
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every entry beneath `top` (and `top` itself), except the subtree `skip`, with all that a write, a rename, a
// removal or a permission change would alter. Reading leaves this alone (atime is not recorded).
inline std::map<std::string, std::string> snapshot(const fs::path& top, const fs::path& skip = {})
{
    std::map<std::string, std::string> entries;
    std::vector<fs::path> pending{top};
    while (!pending.empty()) {
        const fs::path path = pending.back();
        pending.pop_back();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            entries[path.string()] = "unreadable";
            continue;
        }
        std::ostringstream record;
        record << st.st_mode << ' ' << st.st_nlink << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.'
               << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec << ' ';
        if (S_ISREG(st.st_mode))
            record << read_file(path);
        else if (S_ISLNK(st.st_mode))
            record << fs::read_symlink(path).string();
        entries[path.string()] = record.str();
        if (S_ISDIR(st.st_mode))
            for (const auto& entry : fs::directory_iterator(path))
                if (entry.path() != skip)
                    pending.push_back(entry.path());
    }
    return entries;
}

// A fresh tree per attempt: base/outside is the sentinel tree no path may reach, base/sibling.txt lies next to
// the root, and base/root holds ordinary entries and the links used to break out.
class Tree {
public:
    Tree()
    {
        char pattern[] = "/tmp/ftp-confine-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        base_ = pattern;
        const fs::path outside = base_ / "outside";
        fs::create_directories(outside / "outside-empty");
        fs::create_directories(outside / "outside-deep");
        write_file(outside / "outside-secret", OUTSIDE_CONTENT);
        write_file(outside / "outside-deep" / "outside-secret", OUTSIDE_CONTENT);
        write_file(base_ / "sibling.txt", OUTSIDE_CONTENT);

        fs::create_directories(root() / "dir");
        write_file(root() / "file.txt", "inside file");
        write_file(root() / "dir" / "inner.txt", "inner");
        fs::create_symlink("../outside", root() / "rel_dir");
        fs::create_symlink(outside, root() / "abs_dir");  // the host's absolute path of the sentinel tree
        fs::create_symlink("../../outside", root() / "dir" / "up");
        fs::create_symlink("dir/up", root() / "hop");
        fs::create_symlink("..", root() / "dotdot");
        fs::create_symlink("../outside/outside-secret", root() / "rel_file");
        fs::create_symlink(outside / "outside-secret", root() / "abs_file");
        fs::create_symlink(base_ / "sibling.txt", root() / "abs_sibling");
        fs::create_symlink("../outside/created-through-link", root() / "dangling_out");
        fs::create_symlink(".", root() / "here");
        fs::create_symlink("loop_b", root() / "loop_a");
        fs::create_symlink("loop_a", root() / "loop_b");
    }
    ~Tree()
    {
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    const fs::path& base() const { return base_; }
    fs::path root() const { return base_ / "root"; }
    std::map<std::string, std::string> around_root() const { return snapshot(base_, root()); }
    std::map<std::string, std::string> inside_root() const { return snapshot(root()); }

private:
    fs::path base_;
};

}  // namespace ftptunnel::ftp::confinement
