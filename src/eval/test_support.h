// Helpers for the tests of the harness back end (header only; not part of
// the library).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/duration.h"
#include "base/tempdir.h"
#include "base/text.h"
#include "eval/eval.h"
#include "support/harness_fixture.h"
#include "support/runner.h"
#include "support/scoped_env.h"

namespace tarnwick::eval::testing {

using ojson = nlohmann::ordered_json;

// A temporary root with HOME and TMPDIR pointed into it, the real Python
// interpreter, and a harness directory h/.
class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = testsupport::RealPython();
    if (python_.empty()) GTEST_SKIP() << "no python3";
    auto dir = base::TempDir::Create("tw-eval-");
    ASSERT_TRUE(dir) << dir.error().Message();
    root_.emplace(std::move(*dir));
    ASSERT_TRUE(base::MkdirAll(tmp(), 0700));
    ASSERT_TRUE(base::MkdirAll(home(), 0700));
    tmpEnv_.emplace("TMPDIR", tmp());
    homeEnv_.emplace("HOME", home());
    configDirEnv_.emplace("CLAUDE_CONFIG_DIR", std::nullopt);
  }

  std::string root() const { return root_->Path(); }
  std::string tmp() const { return root() + "/tmp"; }
  std::string home() const { return root() + "/home"; }
  std::string dir() const { return root() + "/h"; }
  std::string path(const std::string& rel) const { return root() + "/" + rel; }

  // Writes harness.py into dir() and returns its path.
  std::string harness(const char* source = testsupport::kModalHarness) const {
    testsupport::WriteTree(dir(), {{"harness.py", source}});
    return dir() + "/harness.py";
  }

  SandboxOptions opts(base::Duration timeout = std::chrono::seconds(10)) const {
    SandboxOptions o;
    o.Python3 = python_;
    o.TaskTimeout = timeout;
    return o;
  }

  // A record of the modal harness.
  static ojson rec(const std::string& mode, ojson extra = ojson::object()) {
    extra["mode"] = mode;
    return extra;
  }

  // Runner scripts still in TMPDIR.
  std::vector<std::string> runnerFilesLeft() const {
    std::vector<std::string> left;
    for (const auto& n : base::ReadDirNames(tmp()).value_or(std::vector<std::string>{})) {
      if (base::HasPrefix(n, "harness_runner_")) left.push_back(n);
    }
    return left;
  }

  std::string python_;
  std::optional<base::TempDir> root_;

 private:
  std::optional<testsupport::ScopedEnv> tmpEnv_, homeEnv_, configDirEnv_;
};

}  // namespace tarnwick::eval::testing
