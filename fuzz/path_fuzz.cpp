// Client path normalisation from arbitrary bytes: the input is the working directory and the path, split at the
// first NUL byte (no NUL: the path alone, against "/"). Whatever a client sends, the result is absolute, holds no
// empty, "." or ".." component, names only components the client gave, and is a fixed point.
#include "fuzz_check.hpp"

#include "ftp/path.hpp"

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace ftptunnel::ftp;

namespace {

std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos)
            end = path.size();
        out.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

bool contains(const std::vector<std::string_view>& parts, std::string_view part)
{
    for (const auto candidate : parts)
        if (candidate == part)
            return true;
    return false;
}

void check_normal(std::string_view result)
{
    FUZZ_CHECK(!result.empty() && result.front() == '/');
    if (result == "/")
        return;
    FUZZ_CHECK(result.back() != '/');
    const auto parts = components(result.substr(1));
    for (const auto part : parts)
        FUZZ_CHECK(!part.empty() && part != "." && part != "..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const std::string_view cwd = split == std::string_view::npos ? std::string_view("/") : input.substr(0, split);
    const std::string_view path = split == std::string_view::npos ? input : input.substr(split + 1);

    const std::string result = normalize_path(cwd, path);
    check_normal(result);

    // Every component of the result is one the client named, in the working directory or the path.
    const auto given_cwd = components(cwd);
    const auto given_path = components(path);
    if (result != "/")
        for (const auto part : components(std::string_view(result).substr(1)))
            FUZZ_CHECK(contains(given_cwd, part) || contains(given_path, part));

    // A normal path is a fixed point, whatever the working directory, and ".." from it climbs exactly one level.
    FUZZ_CHECK(normalize_path("/", result) == result);
    FUZZ_CHECK(normalize_path(cwd, result) == result);
    FUZZ_CHECK(normalize_path(result, "") == result);
    FUZZ_CHECK(normalize_path(result, ".") == result);
    const std::string up = normalize_path(result, "..");
    check_normal(up);
    if (result == "/")
        FUZZ_CHECK(up == "/");
    else
        FUZZ_CHECK(up == result.substr(0, std::max<std::size_t>(result.rfind('/'), 1)));

    // A relative path resolves against the working directory as the session keeps it: normalised first.
    if (path.empty() || path.front() != '/') {
        const std::string normal_cwd = normalize_path("/", cwd);
        FUZZ_CHECK(normalize_path(normal_cwd, path) == result);
        FUZZ_CHECK(normalize_path("/", normal_cwd + "/" + std::string(path)) == result);
    } else {
        FUZZ_CHECK(normalize_path("/", path) == result);
    }
    return 0;
}
