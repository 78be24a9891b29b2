#include <optional>
#include <string>
#include <string_view>

#include "base/proc.h"
#include "base/text.h"
#include "claudecli/claudecli.h"

namespace tarnwick::claudecli {

namespace {

// The language a locale-like value stands for, or nullopt when it names none.
// This differs from the display-language rule on purpose: any usable value
// that is not English gives Chinese.
std::optional<std::string> normalizeResponseLanguage(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (v.empty() || base::ToLowerASCII(v) == "auto") return std::nullopt;
  if (auto dot = v.find('.'); dot != std::string_view::npos) v = v.substr(0, dot);
  std::string norm = base::ToLowerASCII(base::ReplaceAll(v, "_", "-"));
  if (norm == "c" || norm == "posix") return std::nullopt;
  if (norm == "en" || base::HasPrefix(norm, "en-")) return "en";
  return "zh-CN";
}

}  // namespace

std::string DetectResponseLanguage() {
  for (const char* name : {"TARNWICK_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = base::Getenv(name)) {
      if (auto lang = normalizeResponseLanguage(*value)) return *lang;
    }
  }
  return "zh-CN";
}

}  // namespace tarnwick::claudecli
