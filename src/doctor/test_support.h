// Test doubles of the diagnostics: claude runs answered from a function, with
// every request recorded, and a fixture with a temporary Claude directory,
// HOME and TMPDIR and the provider variables cleared.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/tempdir.h"
#include "base/text.h"
#include "claudehome/claudehome.h"
#include "doctor/doctor.h"
#include "doctor/internal.h"
#include "support/fake_claude.h"

namespace tarnwick::doctor {

struct FakeAnswer {
  std::string out;
  std::string err;
  std::optional<std::string> error;  // the run's error message; none: exit status 0
};

// What a working claude answers to each fixed prompt.
inline FakeAnswer HealthyAnswer(const CommandRequest& req) {
  if (req.Args == std::vector<std::string>{"--version"}) return {"2.1.0 (Claude Code)\n", "", std::nullopt};
  const std::string& in = req.Stdin;
  if (in == "Reply exactly: OK") return {"OK\n", "", std::nullopt};
  if (base::HasPrefix(in, "Doctor generate-loop probe.")) return {"TARNWICK_GENERATE_OK\n", "", std::nullopt};
  if (base::HasPrefix(in, "Adversarial generator smoke test.")) {
    return {"proposal: p\nacceptance: a\nsmoke\n", "", std::nullopt};
  }
  if (base::HasPrefix(in, "Adversarial evaluator contract smoke test.")) {
    return {"accepted: true\ncontract:\n  - id: smoke\n    category: runtime\n    check: ok\n", "", std::nullopt};
  }
  if (base::HasPrefix(in, "Adversarial evaluator diff-report smoke test.")) {
    return {R"({"score":0.95,"summary":"fine","diffs":[]})", "", std::nullopt};
  }
  return {"", "unknown prompt", "exit status 1"};
}

// Answers every claude run through the one claude test double, so the probes
// go through execRunner and the claude runner as in the tool.
class FakeRunner {
 public:
  std::function<FakeAnswer(const CommandRequest&)> respond = HealthyAnswer;
  std::vector<CommandRequest> calls;

  FakeRunner() {
    claude_.Respond = [this](const claudecli::RunRequest& r) {
      CommandRequest req{r.Binary, r.Args, r.Stdin, r.Dir, r.Timeout};
      calls.push_back(req);
      FakeAnswer a = respond(req);
      testsupport::FakeReply reply;
      reply.Stdout = a.out;
      reply.Stderr = a.err;
      reply.Error = a.error;
      return reply;
    };
  }

 private:
  testsupport::FakeClaude claude_;
};

class DoctorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    auto t = base::TempDir::Create("doctor-test-");
    ASSERT_TRUE(t.has_value());
    tmp_.emplace(std::move(*t));
    root = tmp_->Path();
    claudeDir = base::Join(root, "claude");
    tmpDir = base::Join(root, "tmp");
    ASSERT_TRUE(base::MkdirAll(tmpDir, 0755));
    saveAndSet("HOME", base::Join(root, "home"));
    saveAndSet("TMPDIR", tmpDir);
    saveAndUnset("CLAUDE_CONFIG_DIR");
    for (const auto& name : claudehome::ProviderEnvNames()) saveAndUnset(name);
    runner = std::make_shared<FakeRunner>();
  }
  void TearDown() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
    saved_.clear();
  }

  void saveAndSet(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void saveAndUnset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

  // Options with the real runner (whose claude runs the fake answers), a
  // lookup that finds "claude" at a fixed path, and the defaults Run would
  // apply.
  DoctorOptions Options() const {
    DoctorOptions o;
    o.ClaudeDir = claudeDir;
    o.Runner = std::make_shared<execRunner>();
    o.LookupBinary = [](const std::string& name) -> base::Result<std::string> {
      if (name == "claude") return std::string("/opt/claude/bin/claude");
      return base::Fail(base::Error("executable file not found in $PATH"));
    };
    o.Timeout = kDefaultTimeout;
    return o;
  }

  void WriteSettings(const std::string& content) {
    ASSERT_TRUE(base::MkdirAll(claudeDir, 0755));
    ASSERT_TRUE(base::WriteFile(base::Join(claudeDir, "settings.json"), content, 0644));
  }

  std::string root, claudeDir, tmpDir;
  std::shared_ptr<FakeRunner> runner;

 private:
  void remember(const std::string& name) {
    const char* v = ::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::optional<base::TempDir> tmp_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tarnwick::doctor
