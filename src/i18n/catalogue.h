// The catalogue table itself; private to i18n (and its tests).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "i18n/i18n.h"

namespace tarnwick::i18n {

// The rows of the shared table, sorted by key (bytewise), keys unique.
std::span<const Entry> Entries();
// The tool's own rows beyond the shared table, sorted the same way; no key
// is in both.
std::span<const Entry> OwnEntries();

}  // namespace tarnwick::i18n
