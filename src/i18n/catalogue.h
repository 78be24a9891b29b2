// The catalogue table itself; private to i18n (and its tests).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "i18n/i18n.h"

namespace tarnwick::i18n {

// All rows, sorted by key (bytewise), keys unique.
std::span<const Entry> Entries();

}  // namespace tarnwick::i18n
