// Setting up a Claude directory the way a user would leave it: files with
// their own permission bits, below directories made on the way.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/dirs.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "support/runner.h"

namespace tarnwick::testsupport {

// The Claude directory of a sandbox's home.
inline std::string ClaudeOf(const Sandbox& sb) { return sb.Home() + "/.claude"; }

// Writes text at path with exactly mode, making its parents (0755).
inline void WriteUserFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755).has_value()) << path;
  ASSERT_TRUE(base::WriteFile(path, text, mode).has_value()) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

}  // namespace tarnwick::testsupport
