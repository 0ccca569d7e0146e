// Running a process out of descriptors on purpose, and what its waiting loops cost meanwhile.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <thread>

namespace ftptunnel::test_support {

// While alive, the soft descriptor limit is the lowest free descriptor number, so the next descriptor the process
// opens (an accept, say) fails with EMFILE; destruction restores the limit.
class DescriptorsExhausted {
public:
    DescriptorsExhausted()
    {
        if (::getrlimit(RLIMIT_NOFILE, &normal_) != 0)
            return;
        int lowest_free = 0;
        while (::fcntl(lowest_free, F_GETFD) != -1)
            ++lowest_free;
        rlimit tight = normal_;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free);
        active_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~DescriptorsExhausted()
    {
        if (active_)
            ::setrlimit(RLIMIT_NOFILE, &normal_);
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

    bool active() const { return active_; }

private:
    rlimit normal_{};
    bool active_ = false;
};

// The share of one core that the whole process (every thread, user and system time) uses while this thread sleeps
// for `period`: near 0 for loops that wait, near 1 or more for one that retries without pause.
inline double cpu_share_while_sleeping(std::chrono::milliseconds period)
{
    const auto cpu_seconds = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return seconds(usage.ru_utime) + seconds(usage.ru_stime);
    };
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    std::this_thread::sleep_for(period);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_start;
    return (cpu_seconds() - cpu_start) / wall.count();
}

}  // namespace ftptunnel::test_support
