/*
 * Lifts the process's soft open-file limit to its hard limit when it is lower, ignoring failure.
 */
#include "tunneled/shared/descriptor_limit.hpp"

#include <sys/resource.h>

namespace ftptunnel {

void raise_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace ftptunnel
