#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "base/tempname.h"
#include "base/text.h"
#include "base/writer.h"
#include "claudecli/claudecli.h"
#include "claudehome/claudehome.h"
#include "support/fake_claude.h"
#include "support/runner.h"
#include "support/scoped_env.h"
#include "support/standin.h"

namespace tarnwick::claudecli {
namespace {

using testsupport::FakeClaude;
using testsupport::FakeReply;
using testsupport::ScopedEnv;

// A temporary directory as HOME and TMPDIR, and no key in the environment.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() : root_(*base::TempDir::Create("claudecli-runner-")) {
    base::MkdirAll(home(), 0755);
    base::MkdirAll(tmp(), 0755);
    env_.Set("HOME", home());
    env_.Set("TMPDIR", tmp());
    env_.Unset("CLAUDE_CONFIG_DIR");
    for (const auto& name : claudehome::ProviderEnvNames()) env_.Unset(name);
  }
  ~RunnerTest() override { SetCaptureKeepBytesForTesting(0); }

  std::string home() const { return root_.Path() + "/home"; }
  std::string tmp() const { return root_.Path() + "/tmp"; }
  std::string path(const std::string& rel) const { return base::Join(root_.Path(), rel); }

  // An executable shell script.
  std::string script(const std::string& name, const std::string& body) const {
    std::string p = path(name);
    EXPECT_TRUE(base::WriteFile(p, "#!/bin/sh\n" + body, 0755));
    return p;
  }

  std::vector<std::string> tmpEntries() const {
    auto names = base::ReadDirNames(tmp());
    return names ? *names : std::vector<std::string>{};
  }

  base::TempDir root_;
  ScopedEnv env_;
};

// Records every write, so a test sees what reached the screen and when.
class WriteLog : public base::Writer {
 public:
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
    return {};
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string all() const {
    std::string out;
    for (const auto& w : writes()) out += w;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// The pieces on standard output, all of them at once on standard error.
FakeReply onBothStreams(const std::vector<std::string>& pieces, int exit) {
  FakeReply r;
  r.Chunks = pieces;
  r.Stderr = base::Join(pieces, std::string_view());
  r.Exit = exit;
  return r;
}

// Waits until the script's handshake file names the pids it wrote.
std::vector<std::string> awaitPids(const std::string& file) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (auto text = base::ReadFile(file); text && base::HasSuffix(*text, "\n")) return base::Fields(*text);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

// The script starts a grandchild that would sleep for ten minutes, names
// both pids in the handshake file and then waits for the grandchild.
constexpr const char* kParentOfSleeper =
    "sleep 600 &\necho \"$$ $!\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\nwait\n";

TEST_F(RunnerTest, CancelledOrTimedOutRunLeavesNothingOfItsGroup) {
  const std::string claude = script("claude", kParentOfSleeper);
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "timed out");
    const std::string handshake = path(cancel ? "pids-cancel" : "pids-timeout");
    RunRequest req;
    req.Binary = claude;
    req.Args = {handshake};
    req.Grace = std::chrono::milliseconds(100);
    base::Context ctx = base::WithCancel(base::Context());
    req.Ctx = ctx;
    // The limit is only crossed once the script has started its grandchild:
    // the test cancels after the handshake; in the time-out case a limit far
    // beyond the start of a shell lets the handshake come first.
    if (!cancel) req.Timeout = base::Seconds(3);
    RunResult r;
    std::thread run([&] { r = claudecli::Run(req); });
    std::vector<std::string> pids = awaitPids(handshake);
    if (cancel) ctx.Cancel();
    run.join();

    ASSERT_EQ(pids.size(), 2u) << "the script never wrote its handshake";
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(r.Canceled, cancel);
    EXPECT_EQ(r.TimedOut, !cancel);
    EXPECT_TRUE(base::Is(*r.Err, cancel ? base::ErrCanceled() : base::ErrDeadlineExceeded())) << r.Err->Message();
    ASSERT_TRUE(r.ContextErr.has_value());
    for (const auto& pid : pids) EXPECT_TRUE(testsupport::ProcessGone(std::stoll(pid))) << pid;
  }
}

TEST_F(RunnerTest, WhatClaudeLeftInItsGroupDiesWhenItEnds) {
  struct Case {
    const char* what;
    const char* body;  // $1: the handshake file
  };
  const std::vector<Case> cases = {
      {"a grandchild holding the output", "sleep 600 &\necho \"$!\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\necho done\n"},
      {"a grandchild with its own output",
       "sleep 600 >/dev/null 2>&1 &\necho \"$!\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\necho done\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string handshake = path("pid-" + std::to_string(++n));
    RunRequest req;
    req.Binary = script("claude-" + std::to_string(n), c.body);
    req.Args = {handshake};
    req.Grace = std::chrono::milliseconds(50);
    RunResult r = claudecli::Run(req);
    ASSERT_FALSE(r.Err.has_value()) << r.Err->Message();
    EXPECT_EQ(r.Stdout, "done\n");
    std::vector<std::string> pids = awaitPids(handshake);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(testsupport::ProcessGone(std::stoll(pids[0]))) << "the grandchild outlived claude";
  }
}

TEST_F(RunnerTest, EveryRunIsAGroupThatDiesWithTheTool) {
  FakeClaude fake;
  RunRequest req;
  req.Binary = "/opt/claude";
  req.Args = {"-p", "--x"};
  req.Stdin = "prompt";
  req.Dir = "/work";
  ASSERT_FALSE(claudecli::Run(req).Err.has_value());
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const base::Command& cmd = calls[0].Command;
  EXPECT_EQ(cmd.Argv, (std::vector<std::string>{"/opt/claude", "-p", "--x"}));
  EXPECT_EQ(cmd.Kill, base::KillMode::Group);
  EXPECT_FALSE(cmd.KeepGroupAfterExit);
  EXPECT_TRUE(cmd.DieWithParent);
  EXPECT_FALSE(cmd.KeepOutput) << "the runner bounds what it keeps; base::Run must not keep it all";
  EXPECT_EQ(cmd.Stdin.data, "prompt");
  EXPECT_EQ(cmd.Dir, "/work");
}

TEST_F(RunnerTest, CaptureKeepsBothEndsAndCountsTheWhole) {
  SetCaptureKeepBytesForTesting(16);
  std::string digits;
  for (int i = 0; i < 10; ++i) digits += "0123456789";  // 100 bytes
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short", {"abc", "def"}, "abcdef"},
      {"exactly the head", {std::string(16, 'h')}, std::string(16, 'h')},
      {"head and part of a tail, nothing dropped", {std::string(16, 'h'), "tail"}, std::string(16, 'h') + "tail"},
      {"both ends full, nothing dropped", {std::string(32, 'x')}, std::string(32, 'x')},
      {"in small pieces", {digits.substr(0, 7), digits.substr(7, 50), digits.substr(57)},
       digits.substr(0, 16) + DroppedMarker(68) + digits.substr(84)},
      {"in one piece", {digits}, digits.substr(0, 16) + DroppedMarker(68) + digits.substr(84)},
      {"one byte over", {std::string(16, 'h') + "d" + std::string(16, 't')},
       std::string(16, 'h') + DroppedMarker(1) + std::string(16, 't')},
  };
  FakeClaude fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.Respond = [&](const RunRequest&) { return onBothStreams(c.chunks, 0); };
    auto file = base::TempFile::Create("capture-", ".txt", root_.Path());
    ASSERT_TRUE(file);
    RunRequest req;
    req.Binary = "claude";
    req.OutputFd = file->Fd();
    req.OutputPath = file->Path();
    auto live = std::make_shared<base::BufferWriter>();
    req.LiveStdout = live;
    RunResult r = claudecli::Run(req);
    ASSERT_FALSE(r.Err.has_value());
    ASSERT_FALSE(r.CaptureErr.has_value()) << r.CaptureErr->Message();
    size_t whole = 0;
    for (const auto& ch : c.chunks) whole += ch.size();
    EXPECT_EQ(r.Stdout, c.want);
    EXPECT_EQ(r.Stderr, c.want) << "standard error is bounded the same way";
    EXPECT_EQ(r.StdoutBytes, static_cast<int64_t>(whole));
    EXPECT_EQ(r.StderrBytes, static_cast<int64_t>(whole));
    EXPECT_EQ(base::ReadFile(file->Path()).value_or("?"), c.want) << "the file holds what is kept";
    EXPECT_EQ(live->str(), base::Join(c.chunks, std::string_view())) << "the live copy is not cut";
  }
  EXPECT_EQ(DroppedMarker(68), "\n[... 68 bytes dropped ...]\n");
}

TEST_F(RunnerTest, ACaptureFileThatCannotBeWrittenIsAnErrorNamingIt) {
  FakeClaude fake;
  fake.Respond = [](const RunRequest&) {
    FakeReply r;
    r.Stdout = "answer\n";
    return r;
  };
  // /dev/full refuses every write with "no space left on device", as a full
  // TMPDIR does.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  RunRequest req;
  req.Binary = "claude";
  req.OutputFd = fd;
  req.OutputPath = "/dev/full";
  RunResult r = claudecli::Run(req);
  ::close(fd);
  EXPECT_FALSE(r.Err.has_value());
  ASSERT_TRUE(r.CaptureErr.has_value());
  EXPECT_EQ(r.CaptureErr->Message(), "write /dev/full: no space left on device");
  EXPECT_EQ(r.Stdout, "answer\n") << "what did not reach the file is still returned";

  // A temporary capture whose directory is gone starts nothing.
  env_.Set("TMPDIR", path("missing"));
  req = RunRequest();
  req.Binary = "claude";
  req.TempPrefix = "tarnwick-output-";
  r = claudecli::Run(req);
  EXPECT_FALSE(r.Started);
  ASSERT_TRUE(r.CaptureErr.has_value());
  EXPECT_TRUE(base::HasPrefix(r.CaptureErr->Message(), "create output temp file: open " + path("missing")))
      << r.CaptureErr->Message();
  EXPECT_EQ(fake.Calls().size(), 1u);
}

TEST_F(RunnerTest, TemporaryCaptureIsPrivateAndRemoved) {
  FakeClaude fake;
  std::vector<mode_t> modes;
  fake.Respond = [&](const RunRequest&) {
    for (const auto& name : tmpEntries()) {
      if (auto info = base::Stat(tmp() + "/" + name); info && base::HasPrefix(name, "tarnwick-x-")) {
        modes.push_back(info->perm);
      }
    }
    return FakeReply{{}, "out", "", 0, {}, false};
  };
  RunRequest req;
  req.Binary = "claude";
  req.TempPrefix = "tarnwick-x-";
  req.TempSuffix = ".txt";
  RunResult r = claudecli::Run(req);
  EXPECT_EQ(r.Stdout, "out");
  EXPECT_EQ(modes, std::vector<mode_t>{0600});
  EXPECT_TRUE(tmpEntries().empty());
}

TEST_F(RunnerTest, TemporaryCaptureCarriesThePidAndTheNextRunRemovesThoseOfKilledRuns) {
  // What runs killed outright left, beside what must stay: a live run's
  // capture, another kind's, and a link of the pattern to a file elsewhere.
  const std::string dead = std::to_string(testsupport::DeadPid()), self = std::to_string(::getpid());
  const std::string killed = "tarnwick-x-" + dead + "-Ab3xY9.txt", live = "tarnwick-x-" + self + "-Ab3xY9.txt",
                    other = "tarnwick-y-" + dead + "-Ab3xY9.txt", link = "tarnwick-x-" + dead + "-Link12.txt";
  for (const auto& n : {killed, live, other}) ASSERT_TRUE(base::WriteFile(tmp() + "/" + n, "old", 0600));
  ASSERT_TRUE(base::WriteFile(path("elsewhere.txt"), "keep", 0600));
  ASSERT_EQ(::symlink(path("elsewhere.txt").c_str(), (tmp() + "/" + link).c_str()), 0);

  FakeClaude fake;
  std::vector<std::string> during;
  fake.Respond = [&](const RunRequest&) {
    during = tmpEntries();
    return FakeReply{{}, "out", "", 0, {}, false};
  };
  RunRequest req;
  req.Binary = "claude";
  req.TempPrefix = "tarnwick-x-";
  req.TempSuffix = ".txt";
  RunResult r = claudecli::Run(req);
  EXPECT_EQ(r.Stdout, "out");

  std::vector<std::string> ours;
  for (const auto& n : during) {
    if (n != live && base::PidTempMaker(n, "tarnwick-x-", ".txt") == ::getpid()) ours.push_back(n);
  }
  EXPECT_EQ(ours.size(), 1u) << base::Join(during, std::string_view(" "));
  std::vector<std::string> kept = {link, live, other};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(tmpEntries(), kept);
  EXPECT_EQ(base::ReadFile(path("elsewhere.txt")).value_or(""), "keep");
}

TEST_F(RunnerTest, SecretsAreMaskedInEverythingPassedOnAlsoAcrossPieces) {
  const std::string key = "sk-ant-0123456789abcdef";
  const std::string token = "tok-fedcba9876543210";
  const std::string fromSettings = "settings-secret-value";
  env_.Set("ANTHROPIC_API_KEY", key);
  env_.Set("ANTHROPIC_AUTH_TOKEN", token);
  env_.Set("ANTHROPIC_MODEL", "sonnet-model-name");  // not a secret
  ASSERT_TRUE(base::MkdirAll(home() + "/.claude", 0700));
  ASSERT_TRUE(base::WriteFile(home() + "/.claude/settings.json",
                              "{\"env\": {\"OTHER_TOKEN\": \"" + fromSettings +
                                  "\", \"CLAUDE_CODE_MAX_OUTPUT_TOKENS\": \"81920000\"}}",
                              0600));

  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> liveWrites;  // what each piece releases to the screen
  };
  const std::vector<Case> cases = {
      {"split inside the key", {"key: sk-ant-0123", "456789abcdef end\n"}, {"key: ", "[redacted] end\n"}},
      {"split right before the key", {"a ", key + "\n"}, {"a ", "[redacted]\n"}},
      {"a settings value in one piece", {"x " + fromSettings + " y"}, {"x [redacted] y"}},
      {"two values, one per piece", {token.substr(0, 5), token.substr(5) + key}, {"[redacted][redacted]"}},
      // A tail that looked like the start of a key is released at the end.
      {"a prefix that never completes", {"abc sk-ant-01"}, {"abc ", "sk-ant-01"}},
      {"one byte at a time", {"s", "k", "-", "a", "n", "t", "-", "0123456789abcdef", "!"}, {"[redacted]", "!"}},
      {"a model name and a settings number stay", {"sonnet-model-name 81920000"}, {"sonnet-model-name 81920000"}},
  };
  FakeClaude fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.Respond = [&](const RunRequest&) { return onBothStreams(c.chunks, 1); };
    auto liveOut = std::make_shared<WriteLog>();
    auto liveErr = std::make_shared<base::BufferWriter>();
    RunRequest req;
    req.Binary = "claude";
    req.TempPrefix = "tarnwick-output-";
    req.LiveStdout = liveOut;
    req.LiveStderr = liveErr;
    RunResult r = claudecli::Run(req);
    const std::string masked = liveOut->all();
    EXPECT_EQ(liveOut->writes(), c.liveWrites);
    EXPECT_EQ(r.Stdout, masked);
    EXPECT_EQ(r.Stderr, masked);
    EXPECT_EQ(liveErr->str(), masked);
    // Beside the masked texts, the streams as claude wrote them, to be parsed.
    std::string written;
    for (const std::string& piece : c.chunks) written += piece;
    EXPECT_EQ(r.RawStdout, written);
    EXPECT_EQ(r.RawStderr, written);
    for (const std::string& secret : {key, token, fromSettings}) {
      EXPECT_FALSE(base::Contains(masked, secret));
    }
  }
}

}  // namespace
}  // namespace tarnwick::claudecli
