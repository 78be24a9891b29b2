// Helpers for the verification tests (header only; not part of the library).
#pragma once

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/runner.h"
#include "support/scoped_env.h"
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/dirs.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/proc.h"

namespace tarnwick::verify::testing {

using testsupport::ScopedEnv;

// Gives tests an interpreter path, fixture paths and simple file access, with the path helpers
// only building strings and not checking that anything exists. A failed write is recorded as a
// fatal test failure, while a failed read comes back as ordinary text.
inline std::string realPython() { return testsupport::RealPython(); }

inline std::string fixturePath(const std::string& rel) {
  return base::Join(std::string(TARNWICK_SOURCE_DIR), "tests/fixtures/verify", rel);
}

inline void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
  ASSERT_TRUE(base::WriteFile(path, data, mode));
  // Sets the mode explicitly because the umask can remove bits from a newly created file.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

inline std::string readFile(const std::string& path) {
  auto data = base::ReadFile(path);
  // The error text stands in for the contents, so a failed comparison shows why reading failed.
  return data ? *data : std::string("<unreadable: ") + data.error().Message() + ">";
}

}  // namespace tarnwick::verify::testing
