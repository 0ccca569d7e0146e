// Colour sequences embedded in console texts; written whether or not the stream is a terminal.
#pragma once

#include <string_view>

namespace ftptunnel {

inline constexpr std::string_view ANSI_RESET = "\x1b[0m";
inline constexpr std::string_view ANSI_BOLD = "\x1b[1m";
inline constexpr std::string_view ANSI_ITALIC = "\x1b[3m";
inline constexpr std::string_view ANSI_RED = "\x1b[31m";
inline constexpr std::string_view ANSI_GREEN = "\x1b[32m";
inline constexpr std::string_view ANSI_YELLOW = "\x1b[33m";
inline constexpr std::string_view ANSI_BLUE = "\x1b[34m";
inline constexpr std::string_view ANSI_MAGENTA = "\x1b[35m";
inline constexpr std::string_view ANSI_CYAN = "\x1b[36m";
inline constexpr std::string_view ANSI_DEFAULT_FG = "\x1b[39m";
inline constexpr std::string_view ANSI_GREY = "\x1b[90m";

}  // namespace ftptunnel
