// The console logger: per-level templates filled with the level name, the message and the local time.
#include "console/logger.hpp"

#include "console/ansi.hpp"

#include <cstdio>
#include <string>

namespace ftptunnel {
namespace {

// Literal markers in each template: the level name is filled once per logger, and the message and
// time are filled per line.
constexpr std::string_view TIME_PLACEHOLDER = "[%<time>%]";
constexpr std::string_view LEVELNAME_PLACEHOLDER = "[%<levelname>%]";
constexpr std::string_view MESSAGE_PLACEHOLDER = "[%<message>%]";
constexpr std::string_view TIME_FORMAT = "%Y-%m-%d %H:%M";

// Indexed by LogLevel's numeric value, in the same order as the enum.
constexpr std::array<std::string_view, 6> LEVEL_NAMES = {"DEFAULT", "INFO", "ERROR", "WARNING", "CRITICAL", "PANIC"};

// The label may itself be the level-name placeholder, which is filled later in the constructor.
// gap is the number of spaces after the label: ERROR with a gap of 3 is five letters and three
// spaces.
std::string make_template(std::string_view colour, std::string_view label, std::size_t gap)
{
    std::string text;
    text.append(ANSI_RESET).append(ANSI_BOLD).append(TIME_PLACEHOLDER).append(ANSI_RESET).append(" ");
    text.append(colour).append(label).append(ANSI_RESET);
    text.append(gap, ' ');
    text.append(MESSAGE_PLACEHOLDER);
    return text;
}

// Every non-overlapping occurrence, left to right; what was inserted is not searched again.
std::string replace_all(std::string_view input, std::string_view needle, std::string_view replacement)
{
    std::string out;
    out.reserve(input.size() + replacement.size());
    std::size_t from = 0;
    // replace_all("a[%<time>%]b", TIME_PLACEHOLDER, "12:00") yields "a12:00b"; the search resumes
    // after the replaced occurrence.
    for (std::size_t at = input.find(needle); at != std::string_view::npos; at = input.find(needle, from)) {
        out.append(input.substr(from, at - from)).append(replacement);
        from = at + needle.size();
    }
    out.append(input.substr(from));
    return out;
}

// Returns empty text when localtime_r fails, and also when the formatted time does not fit in 64
// bytes, because strftime then returns 0.
std::string local_time_text(std::time_t now, const std::string& format)
{
    // localtime_r does not look at TZ again by itself; tzset does, so a changed TZ is honoured.
    tzset();
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr)
        return {};
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, format.c_str(), &local);
    return std::string(text, n);
}

}  // namespace

ConsoleLogger::ConsoleLogger(Flavour flavour) : time_format_(TIME_FORMAT)
{
    templates_ = {
        make_template(ANSI_BLUE, "INIT", 4),
        flavour == Flavour::auth ? make_template(ANSI_CYAN, "AUTH", 4)
                                 : make_template(ANSI_GREEN, LEVELNAME_PLACEHOLDER, 4),
        make_template(ANSI_RED, LEVELNAME_PLACEHOLDER, 3),
        make_template(ANSI_YELLOW, LEVELNAME_PLACEHOLDER, 1),
        make_template(ANSI_RED, LEVELNAME_PLACEHOLDER, 1),
        make_template(ANSI_RED, LEVELNAME_PLACEHOLDER, 1),
    };
    // The level names never change, so they are filled in here rather than once per line.
    for (std::size_t i = 0; i < templates_.size(); ++i)
        labelled_[i] = replace_all(templates_[i], LEVELNAME_PLACEHOLDER, LEVEL_NAMES[i]);
}

std::string ConsoleLogger::format_line(LogLevel level, std::string_view message) const
{
    return format_line(level, message, std::time(nullptr));
}

std::string ConsoleLogger::format_line(LogLevel level, std::string_view message, std::time_t now) const
{
    std::string with_message = replace_all(labelled_[static_cast<std::size_t>(level)], MESSAGE_PLACEHOLDER, message);
    return replace_all(with_message, TIME_PLACEHOLDER, local_time_text(now, time_format_));
}

void ConsoleLogger::log(LogLevel level, std::string_view message) const
{
    std::string line = format_line(level, message);
    // The newline joins the line here so that both go out in a single fwrite under the lock.
    line.push_back('\n');
    // The stream's own lock also serialises std::cout (synchronised with stdio) and printf users.
    flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushing before unlocking makes each line appear whole and at once.
    std::fflush(stdout);
    funlockfile(stdout);
}

const ConsoleLogger& LOGGER()
{
    // A function-local static: the first call builds it once, and concurrent first callers wait
    // for that build. The same holds for AUTH_LOGGER.
    static const ConsoleLogger instance(ConsoleLogger::Flavour::main);
    return instance;
}

const ConsoleLogger& AUTH_LOGGER()
{
    static const ConsoleLogger instance(ConsoleLogger::Flavour::auth);
    return instance;
}

}  // namespace ftptunnel
