// The process runtime: a multi-threaded Asio pool that runs the five service tasks until they have all ended.
#pragma once

#include <cstddef>

namespace ftptunnel {

// Processors available to this process (its CPU affinity); 1 when that cannot be determined.
std::size_t worker_count() noexcept;

// Spawns the four tunnel tasks and the FTP service task, waits until all five have ended, shuts the pool down.
// Yields the process exit status.
int run_services();

}  // namespace ftptunnel
