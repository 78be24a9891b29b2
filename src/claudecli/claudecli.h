// What every component needs to run the claude program non-interactively.
#pragma once

#include <string>

namespace tarnwick::claudecli {

// The response language, "en" or "zh-CN": the first of TARNWICK_LANG, LC_ALL,
// LC_MESSAGES and LANG that names a usable language ("en" and "en-*"/"en_*"
// give "en", any other usable value "zh-CN"; empty, "auto", "C" and "POSIX"
// are passed over), else "zh-CN". Read from the environment at every call.
std::string DetectResponseLanguage();

}  // namespace tarnwick::claudecli
