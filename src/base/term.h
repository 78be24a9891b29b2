// Terminal detection and ANSI colour codes.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::base {

// isatty(fd).
bool IsTerminal(int fd);

// Whether questions may be asked: standard input is a terminal. A character
// device such as /dev/null (cron, CI) is not interactive.
bool StdinInteractive();

inline constexpr std::string_view kReset = "\033[0m";
inline constexpr std::string_view kBold = "\033[1m";
inline constexpr std::string_view kRed = "\033[31m";
inline constexpr std::string_view kGreen = "\033[32m";
inline constexpr std::string_view kYellow = "\033[33m";
inline constexpr std::string_view kCyan = "\033[36m";
// Back to the start of the line and erase it (for redrawing a spinner line).
inline constexpr std::string_view kEraseLine = "\r\033[K";

// text wrapped in the colour and a reset.
std::string Red(std::string_view text);
std::string Green(std::string_view text);
std::string Yellow(std::string_view text);
std::string Cyan(std::string_view text);
std::string Bold(std::string_view text);

}  // namespace tarnwick::base
