// Ending the process on a fatal error, and unbuffered error lines.
#include "console/process.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace ftptunnel {

[[noreturn]] void exit_process(int status)
{
    // Whatever was logged must reach the reader even though no destructor or atexit handler runs after this.
    std::cout.flush();
    std::fflush(stdout);
    std::_Exit(status);
}

void write_stderr_line(std::string_view line)
{
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // nowhere left to report to
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace ftptunnel
