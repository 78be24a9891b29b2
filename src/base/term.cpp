/*
 * Asks the system whether a descriptor is a terminal, and puts text between an ANSI code and a
 * reset without checking where it will be written.
 */
#include "base/term.h"

#include <unistd.h>

namespace tarnwick::base {

namespace {

// The reset ends every style, so in Bold(Red("a") + "b") the b comes out plain.
std::string wrap(std::string_view code, std::string_view text) {
  std::string out;
  out.reserve(code.size() + text.size() + kReset.size());
  out += code;
  out += text;
  out += kReset;
  return out;
}

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

bool StdinInteractive() { return IsTerminal(0); }

std::string Red(std::string_view text) { return wrap(kRed, text); }
std::string Green(std::string_view text) { return wrap(kGreen, text); }
std::string Yellow(std::string_view text) { return wrap(kYellow, text); }
std::string Cyan(std::string_view text) { return wrap(kCyan, text); }
std::string Bold(std::string_view text) { return wrap(kBold, text); }

}  // namespace tarnwick::base
