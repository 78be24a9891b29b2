// Helpers for the real-task tests (header only; not part of the library).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/tempdir.h"
#include "support/runner.h"

namespace tarnwick::realtask::testing {

// Every test of this program runs with a temporary HOME and TMPDIR, English
// responses and no authentication variables, so claude's argument list is
// exactly "-p --dangerously-skip-permissions ...".
class ProcessEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    auto dir = base::TempDir::Create("realtask-env-");
    ASSERT_TRUE(dir);
    root_.emplace(std::move(*dir));
    const std::string home = root_->Path() + "/home";
    const std::string tmp = root_->Path() + "/tmp";
    ASSERT_TRUE(base::MkdirAll(home, 0755));
    ASSERT_TRUE(base::MkdirAll(tmp, 0755));
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("TARNWICK_LANG", "en", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CONFIG_DIR", "GIT_DIR",
                             "GIT_WORK_TREE", "GIT_INDEX_FILE", "STANDIN_CLAUDE_SCENARIO",
                             "STANDIN_CLAUDE_RECORD_DIR", "LANG", "LC_ALL", "LC_MESSAGES"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override { root_.reset(); }

 private:
  std::optional<base::TempDir> root_;
};
inline const auto* const kProcessEnv = ::testing::AddGlobalTestEnvironment(new ProcessEnv);

// A fresh temporary directory per test (inside the temporary TMPDIR), with
// its symbolic links resolved so that paths compare as the code sees them.
class TempRoot {
 public:
  TempRoot() {
    auto dir = base::TempDir::Create("rt-");
    EXPECT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    auto canonical = base::CanonicalPath(dir_->Path());
    path_ = canonical ? *canonical : dir_->Path();
  }
  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view rel) const { return base::Join(path_, rel); }

 private:
  std::optional<base::TempDir> dir_;
  std::string path_;
};

inline void writeFile(const std::string& path, std::string_view content) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
  auto st = base::WriteFile(path, content, 0644);
  ASSERT_TRUE(st) << st.error().Message();
}

inline std::string readFile(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : std::string();
}

// git with a fixed identity, in dir; fails the test on a non-zero exit.
inline std::string git(const std::string& dir, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.Argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com", "-c", "init.defaultBranch=main",
              "-C", dir};
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  cmd.Ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  base::ProcResult r = base::Run(cmd);
  EXPECT_FALSE(r.Err) << "git " << args[0] << ": " << r.ErrorText() << "\n" << r.Stderr;
  return r.Stdout;
}

// The stand-in claude behind a small wrapper that runs it with the real
// interpreter (the python3 on PATH may be a slow shim). Scenario and call
// records live in the stand-in's own directory; the variables are set for
// the life of the object.
class StandIn {
 public:
  StandIn() {
    const std::string python = testsupport::RealPython();
    const std::string script = std::string(testsupport::kSourceDir) + "/tests/standin/claude";
    bin_ = root_ / "claude";
    writeFile(bin_, "#!/bin/sh\nexec '" + (python.empty() ? std::string("python3") : python) + "' '" + script +
                        "' \"$@\"\n");
    ::chmod(bin_.c_str(), 0755);
    scenario_ = root_ / "scenario.json";
    records_ = root_ / "records";
    ::setenv("STANDIN_CLAUDE_SCENARIO", scenario_.c_str(), 1);
    ::setenv("STANDIN_CLAUDE_RECORD_DIR", records_.c_str(), 1);
  }
  ~StandIn() {
    ::unsetenv("STANDIN_CLAUDE_SCENARIO");
    ::unsetenv("STANDIN_CLAUDE_RECORD_DIR");
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  const std::string& Bin() const { return bin_; }
  std::string Dir() const { return root_.Path(); }

  // Every call answers with this response.
  void Answer(const nlohmann::ordered_json& response) {
    nlohmann::ordered_json scenario = {{"default", response}};
    writeFile(scenario_, scenario.dump());
  }
  void Scenario(const nlohmann::ordered_json& scenario) { writeFile(scenario_, scenario.dump()); }

  // The record of call n (from 1); null when there is none.
  nlohmann::ordered_json Call(int n) const {
    char name[32];
    std::snprintf(name, sizeof name, "call-%03d.json", n);
    auto text = base::ReadFile(base::Join(records_, name));
    if (!text) return nullptr;
    return nlohmann::ordered_json::parse(*text, nullptr, false);
  }
  int CallCount() const {
    int n = 0;
    while (!Call(n + 1).is_null()) ++n;
    return n;
  }

 private:
  TempRoot root_;
  std::string bin_, scenario_, records_;
};

inline std::vector<std::string> argvOf(const nlohmann::ordered_json& call) {
  std::vector<std::string> out;
  for (const auto& a : call["argv"]) out.push_back(a.get<std::string>());
  return out;
}

}  // namespace tarnwick::realtask::testing

namespace tarnwick::realtask {

// The helpers every real-task test uses, named once for all of them.
using nlohmann::ordered_json;
using testing::git;
using testing::readFile;
using testing::StandIn;
using testing::TempRoot;
using testing::writeFile;

}  // namespace tarnwick::realtask
