// Client path normalisation.
#include "ftp/path.hpp"

#include <gtest/gtest.h>

namespace ftptunnel::ftp {
namespace {

// Results are always rooted and never climb above "/". For example, cwd "/a/b" with "../c" gives
// the components a, b, .., c, and the ".." drops b, giving "/a/c".
TEST(NormalizePath, JoinsAndCleans)
{
    struct Case {
        const char* name;
        const char* cwd;
        const char* path;
        const char* expected;
    };
    // Only whole "." and ".." components are special, so "a..b" and "..." survive. A cwd is
    // cleaned the same way as the path before the join.
    const Case cases[] = {
        {"root alone", "/", "", "/"},
        {"empty path keeps cwd", "/a/b", "", "/a/b"},
        {"relative joins cwd", "/a", "b/c", "/a/b/c"},
        {"absolute replaces cwd", "/a/b", "/x/y", "/x/y"},
        {"dot removed", "/a", "./b/./c/.", "/a/b/c"},
        {"dotdot climbs", "/a/b", "../c", "/a/c"},
        {"dotdot to root", "/a", "..", "/"},
        {"dotdot stops at root", "/", "../../..", "/"},
        {"absolute dotdot stops at root", "/a", "/../../etc/passwd", "/etc/passwd"},
        {"dotdot inside absolute", "/", "/a/b/../../c", "/c"},
        {"repeated slashes", "/", "//a///b//", "/a/b"},
        {"trailing slash dropped", "/a/", "b/", "/a/b"},
        {"only slashes", "/a", "///", "/"},
        {"dots inside names kept", "/", "a..b/.c/...", "/a..b/.c/..."},
        {"cwd without leading slash", "a", "b", "/a/b"},
        {"cwd itself unclean", "/a/../b/", "c", "/b/c"},
        {"spaces kept", "/", "my dir/ file ", "/my dir/ file "},
    };
    // The case name tags the failure so the row is identifiable.
    for (const Case& c : cases)
        EXPECT_EQ(normalize_path(c.cwd, c.path), c.expected) << c.name;
}

}  // namespace
}  // namespace ftptunnel::ftp
