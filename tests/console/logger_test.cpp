// The console logger: exact line bytes per instance and level, placeholder handling, local time, whole lines.
#include "console/logger.hpp"

#include "child_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace ftptunnel {

// Passes an explicit time to format_line, so lines are checked against fixed instants rather than
// the wall clock.
struct ConsoleLoggerClock {
    static std::string at(const ConsoleLogger& logger, LogLevel level, std::string_view message, std::time_t now)
    {
        return logger.format_line(level, message, now);
    }
};

namespace {

// Fixed instants in seconds since the epoch, named by their UTC time, so expected text does not
// depend on when the test runs.
constexpr std::time_t MARCH_7_2025_0905_UTC = 1741338300;
constexpr std::time_t MARCH_7_2025_220030_UTC = 1741384830;
constexpr std::time_t DEC_31_2024_235959_UTC = 1735689599;

// Sets TZ for one test and puts the previous value back.
class ScopedTz {
public:
    // Copies the old value because the pointer from getenv may not stay valid after setenv.
    explicit ScopedTz(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        ::setenv("TZ", zone, 1);
    }
    // Puts TZ back as it was, or removes it if it was unset, then calls tzset so later local-time
    // conversions in this process use the restored zone.
    ~ScopedTz()
    {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // Not copyable, so the saved value is restored exactly once.
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

private:
    // Empty when TZ was unset, which keeps unset apart from set-but-empty on restore.
    std::optional<std::string> old_;
};

// Raw bytes rather than the ANSI constants, so a wrong constant shows.
const std::string RESET = "\x1b[0m";
const std::string BOLD = "\x1b[1m";

// The expected line has no trailing newline. It is a reset, the time in bold, a reset, a space,
// the coloured label, a reset, the gap, then the message. The label plus gap spans eight
// characters for INIT, INFO and ERROR.
std::string line(const std::string& time, const std::string& colour, const std::string& label, const std::string& gap,
                 const std::string& message)
{
    return RESET + BOLD + time + RESET + " " + colour + label + RESET + gap + message;
}

TEST(ConsoleLogger, LinesPerInstanceAndLevel)
{
    // With UTC0 the fixed instant renders as t below.
    ScopedTz tz("UTC0");
    const std::string t = "2025-03-07 09:05";
    const std::string blue = "\x1b[34m", green = "\x1b[32m", red = "\x1b[31m", yellow = "\x1b[33m",
                      cyan = "\x1b[36m";
    struct Case {
        const char* name;
        const ConsoleLogger& logger;
        LogLevel level;
        std::string message;
        std::string expected;
    };
    // Among the levels checked on both loggers, the auth logger differs only at INFO, with the
    // AUTH label in cyan. Messages pass through byte for byte, except that each complete
    // "[%<time>%]" is replaced by the time text.
    const Case cases[] = {
        {"default shows INIT in blue", LOGGER(), LogLevel::DEFAULT, "Starting tunneling for x",
         line(t, blue, "INIT", "    ", "Starting tunneling for x")},
        {"auth default is INIT too", AUTH_LOGGER(), LogLevel::DEFAULT, "m", line(t, blue, "INIT", "    ", "m")},
        {"info in green", LOGGER(), LogLevel::INFO, "Connected to server a:7835",
         line(t, green, "INFO", "    ", "Connected to server a:7835")},
        {"auth info is AUTH in cyan", AUTH_LOGGER(), LogLevel::INFO, "Using Tallowmere ID Authentication",
         line(t, cyan, "AUTH", "    ", "Using Tallowmere ID Authentication")},
        {"error in red, three spaces", LOGGER(), LogLevel::ERROR, "Lost connection to tunneled instance",
         line(t, red, "ERROR", "   ", "Lost connection to tunneled instance")},
        {"auth error as main", AUTH_LOGGER(), LogLevel::ERROR, "e", line(t, red, "ERROR", "   ", "e")},
        {"warning in yellow, one space", LOGGER(), LogLevel::WARNING, "Unexpected hello",
         line(t, yellow, "WARNING", " ", "Unexpected hello")},
        {"critical in red", LOGGER(), LogLevel::CRITICAL, "c", line(t, red, "CRITICAL", " ", "c")},
        {"panic in red", AUTH_LOGGER(), LogLevel::PANIC, "p", line(t, red, "PANIC", " ", "p")},
        {"empty message ends with the gap", LOGGER(), LogLevel::INFO, "", line(t, green, "INFO", "    ", "")},
        {"time placeholders in a message are filled", LOGGER(), LogLevel::INFO, "at [%<time>%][%<time>%].",
         line(t, green, "INFO", "    ", "at " + t + t + ".")},
        {"other placeholders in a message stay", LOGGER(), LogLevel::WARNING, "[%<message>%] [%<levelname>%]",
         line(t, yellow, "WARNING", " ", "[%<message>%] [%<levelname>%]")},
        {"broken placeholders stay", LOGGER(), LogLevel::INFO, "[%<time>% [[%<time>%]] [%<TIME>%]",
         line(t, green, "INFO", "    ", "[%<time>% [" + t + "] [%<TIME>%]")},
        {"any bytes pass unchanged", LOGGER(), LogLevel::ERROR, std::string("a\0b\x1b[35m\n\xff", 9),
         line(t, red, "ERROR", "   ", std::string("a\0b\x1b[35m\n\xff", 9))},
    };
    // Every case uses the same instant, so t is the only time text that can appear.
    for (const auto& c : cases)
        EXPECT_EQ(ConsoleLoggerClock::at(c.logger, c.level, c.message, MARCH_7_2025_0905_UTC), c.expected) << c.name;
}

TEST(ConsoleLogger, TimeIsLocalToTz)
{
    struct Case {
        const char* name;
        const char* tz;
        std::time_t when;
        std::string expected;
    };
    // POSIX TZ offsets count west as positive: "EST5" is five hours behind UTC and "IST-5:30" five
    // and a half ahead, so 09:05 becomes 04:05 and 14:35. Seconds are dropped, not rounded:
    // 23:59:59 still shows 23:59.
    const Case cases[] = {
        {"UTC", "UTC0", MARCH_7_2025_0905_UTC, "2025-03-07 09:05"},
        {"five hours west", "EST5", MARCH_7_2025_0905_UTC, "2025-03-07 04:05"},
        {"half-hour offset", "IST-5:30", MARCH_7_2025_0905_UTC, "2025-03-07 14:35"},
        {"midnight east shows the new date", "XYZ-2", MARCH_7_2025_220030_UTC, "2025-03-08 00:00"},
        {"same instant in UTC", "UTC0", MARCH_7_2025_220030_UTC, "2025-03-07 22:00"},
        {"last minute of the year", "UTC0", DEC_31_2024_235959_UTC, "2024-12-31 23:59"},
        {"first second of the year", "UTC0", DEC_31_2024_235959_UTC + 1, "2025-01-01 00:00"},
        {"same minute, same text", "UTC0", DEC_31_2024_235959_UTC - 58, "2024-12-31 23:59"},
    };
    for (const auto& c : cases) {
        // A new ScopedTz for each case restores TZ at the end of every iteration.
        ScopedTz tz(c.tz);
        // The message is only the placeholder, so the expected line carries the time text twice:
        // once as the stamp and once as the message.
        EXPECT_EQ(ConsoleLoggerClock::at(LOGGER(), LogLevel::ERROR, "[%<time>%]", c.when),
                  line(c.expected, "\x1b[31m", "ERROR", "   ", c.expected))
            << c.name;
    }
}

TEST(ConsoleLogger, UsesTheWallClock)
{
    ScopedTz tz("UTC0");
    // gmtime_r gives the same text as the logger's local time only because TZ is UTC0 here.
    auto utc_text = [](std::time_t when) {
        std::tm utc{};
        ::gmtime_r(&when, &utc);
        std::ostringstream text;
        text << std::put_time(&utc, "%Y-%m-%d %H:%M");
        return text.str();
    };
    std::time_t before = std::time(nullptr);
    // Without a time argument, format_line reads the current time itself.
    std::string got = LOGGER().format_line(LogLevel::INFO, "x");
    std::time_t after = std::time(nullptr);
    // A minute may turn between the readings; the line must carry one of the two.
    EXPECT_TRUE(got == line(utc_text(before), "\x1b[32m", "INFO", "    ", "x") ||
                got == line(utc_text(after), "\x1b[32m", "INFO", "    ", "x"))
        << got;
}

TEST(ConsoleLogger, ConcurrentLinesNeverMix)
{
    // Eight threads of a thousand lines each give 8000 distinct "t:i" prefixes, each expected
    // exactly once.
    constexpr int THREADS = 8;
    constexpr int LINES = 1000;
    // Longer than a stdio buffer and a pipe's atomic write, so an unguarded write would be split.
    const std::string padding(5000, '.');
    // Run in a child so the logger's standard output goes to a file whose bytes can be read back
    // whole.
    auto outcome = testing::run_in_child([&] {
        std::vector<std::thread> writers;
        for (int t = 0; t < THREADS; ++t)
            writers.emplace_back([t, &padding] {
                for (int i = 0; i < LINES; ++i)
                    LOGGER().log(LogLevel::INFO, std::to_string(t) + ":" + std::to_string(i) + padding);
            });
        for (auto& w : writers)
            w.join();
    });
    ASSERT_TRUE(outcome.exited);
    ASSERT_EQ(outcome.status, 0);

    // head and tail are the fixed bytes on either side of the time; the time itself varies with
    // the wall clock.
    const std::string head = RESET + BOLD;
    const std::string tail = RESET + " \x1b[32mINFO" + RESET + "    ";
    std::map<std::string, int> seen;
    std::istringstream lines(outcome.out);
    for (std::string text; std::getline(lines, text);) {
        // Length of the "YYYY-MM-DD HH:MM" time text.
        const std::size_t time_length = 16;
        // ASSERT stops at the first torn line, so one interleaving does not flood the report with
        // failures.
        ASSERT_EQ(text.compare(0, head.size(), head), 0) << text.substr(0, 80);
        ASSERT_EQ(text.compare(head.size() + time_length, tail.size(), tail), 0) << text.substr(0, 80);
        std::string message = text.substr(head.size() + time_length + tail.size());
        ASSERT_GE(message.size(), padding.size());
        ASSERT_EQ(message.substr(message.size() - padding.size()), padding) << message.substr(0, 80);
        // The key is the "t:i" prefix; a lost or duplicated line shows in the map's size or in a
        // count other than one.
        ++seen[message.substr(0, message.size() - padding.size())];
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * LINES));
    for (const auto& [id, count] : seen)
        EXPECT_EQ(count, 1) << id;
    // A final newline shows the last line was written in full.
    EXPECT_EQ(outcome.out.back(), '\n');
}

}  // namespace
}  // namespace ftptunnel
