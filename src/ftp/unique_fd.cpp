// Closing an owned file descriptor.
#include "ftp/unique_fd.hpp"

#include <unistd.h>

namespace ftptunnel::ftp {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

// Not retried on EINTR: Linux releases the descriptor even then, and a retry could close someone else's.
UniqueFd::~UniqueFd()
{
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace ftptunnel::ftp
