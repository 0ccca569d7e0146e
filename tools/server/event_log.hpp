// One plain line on standard output per notable event; nothing when quiet.
#pragma once

#include <string_view>

namespace ftptunnel::server {

class EventLog {
public:
    explicit EventLog(bool quiet) : quiet_(quiet) {}

    // Safe from any thread: each line is written and flushed whole.
    void line(std::string_view text) const;

private:
    bool quiet_;
};

}  // namespace ftptunnel::server
