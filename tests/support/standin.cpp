#include "support/standin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/paths.h"
#include "base/proc.h"
#include "base/text.h"
#include "base/dirs.h"
#include "base/file_read.h"
#include "support/runner.h"

namespace tarnwick::testsupport {

namespace {

// Aborts when the root cannot be made, because it initializes root_ and the constructor would have
// nothing to build on.
base::TempDir makeRoot() {
  auto dir = base::TempDir::Create("tarnwick-standin-");
  if (!dir) {
    ADD_FAILURE() << "create test root: " << dir.error().Message();
    std::abort();
  }
  return std::move(*dir);
}

}  // namespace

StandinEnv::StandinEnv() : root_(makeRoot()) {
  const std::string python = RealPython();  // before PATH changes
  for (const std::string& d : {Home(), Tmp(), Work(), RecordDir(), Root() + "/bin"}) {
    auto st = base::MkdirAll(d, 0755);
    EXPECT_TRUE(st.has_value()) << d;
  }
  std::string path = base::Getenv("PATH").value_or("/usr/bin:/bin");
  // The bin directory goes in front of PATH only once the link exists; otherwise PATH keeps its
  // current value.
  if (!python.empty() && ::symlink(python.c_str(), (Root() + "/bin/python3").c_str()) == 0) {
    path = Root() + "/bin:" + path;
  }
  SetEnv("PATH", path);
  SetEnv("HOME", Home());
  SetEnv("TMPDIR", Tmp());
  SetEnv("TARNWICK_LANG", "en");
  for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES", "CLAUDE_CONFIG_DIR", "ANTHROPIC_API_KEY",
                           "ANTHROPIC_AUTH_TOKEN", "STANDIN_CLAUDE_SCENARIO"}) {
    SetEnv(name, std::nullopt);
  }
  SetEnv("STANDIN_CLAUDE_RECORD_DIR", RecordDir());
}

StandinEnv::~StandinEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

std::string StandinEnv::Claude() { return std::string(kSourceDir) + "/tests/standin/claude"; }

void StandinEnv::remember(const std::string& name) {
  // Only the first change of a name is recorded, so setting PATH twice still restores the value
  // from before the fixture.
  if (saved_.count(name)) return;
  saved_[name] = base::Getenv(name);
}

void StandinEnv::SetEnv(const std::string& name, const std::optional<std::string>& value) {
  remember(name);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

void StandinEnv::SetScenario(const std::string& json) {
  std::string path = Root() + "/scenario.json";
  auto st = base::WriteFile(path, json, 0644);
  // A failed write returns here, leaving the scenario variable as it was.
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  SetEnv("STANDIN_CLAUDE_SCENARIO", path);
}

// Records that cannot be read or parsed are skipped, so the result may be shorter than the number
// of record files.
std::vector<base::json::ordered_json> StandinEnv::Calls() const {
  std::vector<base::json::ordered_json> out;
  auto names = base::ReadDirNames(RecordDir());
  if (!names) return out;
  for (const std::string& name : *names) {
    if (!base::HasPrefix(name, "call-") || !base::HasSuffix(name, ".json")) continue;
    auto text = base::ReadFile(RecordDir() + "/" + name);
    if (!text) continue;
    auto j = base::json::Parse(*text);
    if (j) out.push_back(std::move(*j));
  }
  return out;
}

std::vector<std::string> StandinEnv::TmpEntries(const std::string& prefix) const {
  std::vector<std::string> out;
  auto names = base::ReadDirNames(Tmp());
  if (!names) return out;
  for (const std::string& name : *names) {
    if (base::HasPrefix(name, prefix)) out.push_back(name);
  }
  return out;
}

// Looks before checking the deadline, so a waitMs of 0 still gives one real check.
bool ProcessGone(int64_t pid, int waitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    // "pid (comm) S ...": the state follows the last ')'.
    size_t close = stat->rfind(')');
    // The command name may itself hold a ')', hence rfind: in "42 (a) b) Z" the last one is at
    // index 8 and the state at 10.
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void AdoptOrphans() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0) << "prctl: " << errno; }

// Signal 0 only probes. A zombie still exists for kill, so it counts as not reaped, and the pid >
// 0 test keeps 0 and negative values from addressing process groups.
bool ProcessReaped(int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

std::string ProcessesLeft(const std::vector<base::json::ordered_json>& calls) {
  std::string left;
  for (const auto& c : calls) {
    for (const char* key : {"pid", "grandchild_pid"}) {
      // Each process still running costs the full default wait of 3000 ms, so two of them take
      // about six seconds.
      if (!c.contains(key) || ProcessGone(c[key].get<int64_t>())) continue;
      if (!left.empty()) left += ", ";
      left += std::string(key) + " " + std::to_string(c[key].get<int64_t>());
    }
  }
  return left;
}

base::Status CancelOnOutput::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Output is accumulated because the text may arrive split: "rea" followed by "dy" still matches
  // "ready".
  seen_.append(data);
  if (!base::Contains(seen_, text_)) return {};
  if (end_ == End::Expire) {
    base::ExpireForTesting(ctx_);
  } else {
    ctx_.Cancel();
  }
  return {};
}

}  // namespace tarnwick::testsupport
