// Helpers for the verification tests (header only; not part of the library).
#pragma once

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/runner.h"
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/paths.h"
#include "base/proc.h"

namespace tarnwick::verify::testing {

using testsupport::ScopedEnv;

// Finds the Python interpreter and the fixtures, and prepares, copies and reads the files that a
// verification test works on. The void helpers check with ASSERT macros, which return from the
// helper alone, so a test goes on after a failed copy or write unless it checks for fatal failures
// itself.
inline std::string realPython() { return testsupport::RealPython(); }

// Copies a directory tree (regular files with their modes, directories).
inline void copyTree(const std::string& src, const std::string& dst) {
  ASSERT_TRUE(base::MkdirAll(dst, 0755));
  auto st = base::Walk(src, [&](const std::string& path, base::FileType type) -> base::Result<base::WalkAction> {
    auto rel = base::Rel(src, path);
    if (!rel) return base::Fail(rel.error());
    // Keeps each entry's place below the root: with src "/a" and dst "/b", "/a/x/y.txt" becomes
    // "/b/x/y.txt".
    std::string target = base::Join(dst, *rel);
    if (type == base::FileType::Directory) {
      TW_TRY(base::MkdirAll(target, 0755));
    } else if (type == base::FileType::Regular) {
      TW_TRY(base::CopyFile(path, target));
    }
    // Entries that are neither directories nor regular files, such as symlinks, are skipped
    // without an error.
    return base::WalkAction::Continue;
  });
  ASSERT_TRUE(st) << st.error().Message();
}

inline std::string fixturePath(const std::string& rel) {
  return base::Join(std::string(TARNWICK_SOURCE_DIR), "tests/fixtures/verify", rel);
}

inline void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
  ASSERT_TRUE(base::WriteFile(path, data, mode));
  // chmod ignores the umask, so the file ends up with exactly the requested mode.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

inline std::string readFile(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : std::string("<unreadable: ") + data.error().Message() + ">";
}

}  // namespace tarnwick::verify::testing
