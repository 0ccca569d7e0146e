// Ending the process on a fatal error, from whichever thread found it.
#pragma once

#include <exception>
#include <string_view>

namespace ftptunnel {

// Flushes standard output, then ends the process at once with `status`: other tasks are neither told nor waited for.
[[noreturn]] void exit_process(int status);

// Writes `line` to standard error and ends the process with status 1. When several tasks fail at the same moment
// only the first one reports and exits; the others wait for the end, so the reader sees one cause.
[[noreturn]] void fail_process(std::string_view line);

// The completion handler of a spawned task: a fault (an exception that escaped it) is a bug, reported on standard
// error with `task` naming what ended; it ends that task only.
void report_fault(std::exception_ptr fault, std::string_view task);

// Writes `line` and a newline to standard error as one write.
void write_stderr_line(std::string_view line);

}  // namespace ftptunnel
