// Forked children with captured standard output and error.
#include "child_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace ftptunnel::testing {
namespace {

// pread from offset 0 reads the whole file, whatever position the child's writes left on the
// shared file description.
std::string read_all(int fd)
{
    std::string text;
    char chunk[8192];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return text;
        text.append(chunk, static_cast<std::size_t>(n));
        offset += n;
    }
}

}  // namespace

ChildOutcome run_in_child(const std::function<void()>& body, unsigned limit_seconds)
{
    // Pending parent output would otherwise be flushed a second time by the child.
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // Temporary files hold the output, so the child cannot block on a full pipe while the parent
    // waits for it to exit.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ChildOutcome outcome;
    if (out == nullptr || err == nullptr)
        return outcome;

    pid_t pid = ::fork();
    // In the child, alarm ends a hanging body with SIGALRM, which the parent reports as not exited
    // with status -1. _exit skips exit handlers and the flushing of stdio state copied from the
    // parent.
    if (pid == 0) {
        ::alarm(limit_seconds);
        ::dup2(::fileno(out), STDOUT_FILENO);
        ::dup2(::fileno(err), STDERR_FILENO);
        body();
        std::cout.flush();
        std::fflush(stdout);
        ::_exit(0);
    }
    int wait_status = 0;
    // A failed fork returns the outcome as constructed, after the files are closed.
    if (pid > 0) {
        while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
        outcome.exited = WIFEXITED(wait_status);
        outcome.status = outcome.exited ? WEXITSTATUS(wait_status) : -1;
        outcome.out = read_all(::fileno(out));
        outcome.err = read_all(::fileno(err));
    }
    std::fclose(out);
    std::fclose(err);
    return outcome;
}

}  // namespace ftptunnel::testing
