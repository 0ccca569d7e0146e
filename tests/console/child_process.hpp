// Runs a test body in a forked child whose standard output and error go to files, for code that ends the process.
#pragma once

#include <functional>
#include <string>

namespace ftptunnel::testing {

struct ChildOutcome {
    bool exited = false;  // ended through exit/_exit rather than a signal
    int status = -1;
    std::string out;
    std::string err;
};

// The child ends with status 0 when `body` returns; it is killed by SIGALRM after `limit_seconds`.
ChildOutcome run_in_child(const std::function<void()>& body, unsigned limit_seconds = 20);

}  // namespace ftptunnel::testing
