// Ending the process on a fatal error, and unbuffered error lines.
#include "console/process.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace ftptunnel {

namespace {

std::atomic_flag exiting = ATOMIC_FLAG_INIT;

// Another thread is already ending the process: wait for it, writing nothing more.
[[noreturn]] void wait_for_exit()
{
    for (;;)
        ::pause();
}

// Whatever was logged must reach the reader even though no destructor or atexit handler runs after this.
[[noreturn]] void flush_and_exit(int status)
{
    std::cout.flush();
    std::fflush(stdout);
    std::_Exit(status);
}

}  // namespace

[[noreturn]] void fail_process(std::string_view line)
{
    if (exiting.test_and_set())
        wait_for_exit();
    write_stderr_line(line);
    flush_and_exit(1);
}

[[noreturn]] void exit_process(int status)
{
    if (exiting.test_and_set())
        wait_for_exit();
    flush_and_exit(status);
}

void report_fault(std::exception_ptr fault, std::string_view task)
{
    if (!fault)
        return;
    std::string line = "internal fault in ";
    line.append(task);
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        line.append(": ").append(e.what());
    } catch (...) {
    }
    write_stderr_line(line);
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
