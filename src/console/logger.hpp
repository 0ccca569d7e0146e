// The coloured, time-stamped console logger and its two process-wide instances.
#pragma once

#include <array>
#include <ctime>
#include <string>
#include <string_view>

namespace ftptunnel {

enum class LogLevel { DEFAULT = 0, INFO = 1, ERROR = 2, WARNING = 3, CRITICAL = 4, PANIC = 5 };

class ConsoleLogger {
public:
    enum class Flavour { main, auth };
    explicit ConsoleLogger(Flavour flavour);

    // The finished line without its newline; writes nothing.
    std::string format_line(LogLevel level, std::string_view message) const;
    // One line on standard output, written and flushed under the stream's lock.
    void log(LogLevel level, std::string_view message) const;

private:
    friend struct ConsoleLoggerClock;  // lets tests format a line at a chosen instant

    std::string format_line(LogLevel level, std::string_view message, std::time_t now) const;

    std::array<std::string, 6> templates_;
    std::string time_format_;
    // The templates with the level name already put in: it never changes, so it is not redone per line.
    std::array<std::string, 6> labelled_;
};

// Built on first use, once, and never changed afterwards.
const ConsoleLogger& LOGGER();
const ConsoleLogger& AUTH_LOGGER();

}  // namespace ftptunnel
