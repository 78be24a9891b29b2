// Environment helpers for in-process tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/paths.h"

namespace tarnwick::testsupport {

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A temporary HOME and TMPDIR (home/ and tmp/ in a fresh directory, removed
// afterwards) and the language pinned: TARNWICK_LANG set, LANG, LC_ALL and
// LC_MESSAGES removed.
class ScopedTestHome {
 public:
  explicit ScopedTestHome(const std::string& lang = "en")
      : root_(makeRoot()),
        home_("HOME", base::Join(root_.Path(), "home")),
        tmp_("TMPDIR", base::Join(root_.Path(), "tmp")),
        lang_("TARNWICK_LANG", lang),
        lcAll_("LC_ALL", std::nullopt),
        lcMessages_("LC_MESSAGES", std::nullopt),
        langVar_("LANG", std::nullopt) {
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
  ScopedEnv home_, tmp_, lang_, lcAll_, lcMessages_, langVar_;
};

}  // namespace tarnwick::testsupport
