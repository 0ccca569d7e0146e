// Writing event lines to standard output.
#include "event_log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace ftptunnel::server {

void EventLog::line(std::string_view text) const
{
    if (quiet_)
        return;
    // One mutex shared by every EventLog, so lines from different threads never interleave. The
    // line is built before the lock is taken, which keeps the lock brief.
    static std::mutex output;
    std::string whole(text);
    whole.push_back('\n');
    const std::lock_guard lock(output);
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

}  // namespace ftptunnel::server
