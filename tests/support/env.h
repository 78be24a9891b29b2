// Environment helpers for in-process tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/dirs.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "support/scoped_env.h"

namespace tarnwick::testsupport {

// A temporary HOME and TMPDIR (home/ and tmp/ in a fresh directory, removed
// afterwards), no CLAUDE_CONFIG_DIR, and the language pinned: TARNWICK_LANG
// set, LANG, LC_ALL and LC_MESSAGES removed.
class ScopedTestHome {
 public:
  explicit ScopedTestHome(const std::string& lang = "en")
      : root_(makeRoot()),
        home_("HOME", base::Join(root_.Path(), "home")),
        tmp_("TMPDIR", base::Join(root_.Path(), "tmp")),
        lang_("TARNWICK_LANG", lang),
        lcAll_("LC_ALL", std::nullopt),
        lcMessages_("LC_MESSAGES", std::nullopt),
        langVar_("LANG", std::nullopt),
        claudeConfigDir_("CLAUDE_CONFIG_DIR", std::nullopt) {
    EXPECT_TRUE(base::MkdirAll(Home(), 0755));
    EXPECT_TRUE(base::MkdirAll(Tmp(), 0755));
  }

  const std::string& Root() const { return root_.Path(); }
  std::string Home() const { return base::Join(root_.Path(), "home"); }
  std::string Tmp() const { return base::Join(root_.Path(), "tmp"); }

 private:
  static base::TempDir makeRoot() {
    auto dir = base::TempDir::Create("tarnwick-test-");
    if (!dir) {
      ADD_FAILURE() << "create test home: " << dir.error().Message();
      std::abort();
    }
    return std::move(*dir);
  }

  base::TempDir root_;
  ScopedEnv home_, tmp_, lang_, lcAll_, lcMessages_, langVar_, claudeConfigDir_;
};

}  // namespace tarnwick::testsupport
