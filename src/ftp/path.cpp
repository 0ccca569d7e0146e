// Client path normalisation.
#include "ftp/path.hpp"

namespace ftptunnel::ftp {

namespace {

// Appends the components of `path` to `out` (which never ends in "/"), applying "." and "..".
void append_components(std::string& out, std::string_view path)
{
    std::size_t pos = 0;
    // The loop runs while pos <= size so that the last part after the final slash is seen; empty
    // parts from "//" or a trailing slash are skipped.
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(pos, end - pos);
        // ".." cuts back to the last slash; at the root out is already empty and stays so, which
        // is how "/../a" becomes "/a".
        if (part == "..") {
            const std::size_t slash = out.rfind('/');
            out.resize(slash == std::string::npos ? 0 : slash);
        } else if (!part.empty() && part != ".") {
            out.push_back('/');
            out.append(part.data(), part.size());
        }
        pos = end + 1;
    }
}

}  // namespace

std::string normalize_path(std::string_view cwd, std::string_view path)
{
    std::string out;
    out.reserve(cwd.size() + path.size() + 1);
    // An absolute path ignores cwd. Example: cwd "/a/b" and path "../c//./d" give "/a/b", then
    // "/a", then "/a/c/d".
    if (path.empty() || path.front() != '/')
        append_components(out, cwd);
    append_components(out, path);
    // When every component has been removed, as with ".." at the root, out is empty and becomes
    // "/".
    if (out.empty())
        out.push_back('/');
    return out;
}

}  // namespace ftptunnel::ftp
