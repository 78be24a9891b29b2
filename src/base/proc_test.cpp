#include "base/proc.h"

#include <gtest/gtest.h>

#include "base/file_lock.h"
#include "base/tempdir.h"
#include "support/scoped_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// Waits for a handshake file a child writes complete (via rename); returns its
// trimmed content, or "" after the timeout.
std::string waitForFile(const std::string& path, std::chrono::seconds timeout = 30s) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
      std::string s = readFile(path);
      while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
      if (!s.empty()) return s;
    }
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

// A killed orphan is reaped by whatever adopts it; in a container that may
// never happen, so a zombie counts as gone.
bool isZombie(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

bool becomesGone(pid_t pid, std::chrono::seconds timeout = 20s) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (!IsProcessAlive(pid) || isZombie(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Reads what the writers of a FIFO send until a line is complete; also
// returns when stop becomes readable. Empty when stop came first or the
// writers left without a line. No time limit: the test's own bounds it.
std::string readLine(int fifo, int stop) {
  std::string got;
  for (;;) {
    struct pollfd fds[2] = {{fifo, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    if (fds[1].revents != 0) return "";
    char buf[64];
    ssize_t n = ::read(fifo, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return "";
    got.append(buf, static_cast<size_t>(n));
    if (size_t nl = got.find('\n'); nl != std::string::npos) return got.substr(0, nl);
  }
}

// Waits until every writer of the FIFO has closed it: the child is dead (a
// zombie holds no descriptors). True then; false when a writer still holds
// it after the bound, which only guards against waiting for ever: the
// child's end is the event waited for.
bool waitForNoWriters(int fifo, std::chrono::seconds bound) {
  const auto end = Clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= 0ms) return false;
    struct pollfd p = {fifo, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    char buf[64];
    ssize_t n = ::read(fifo, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tw-proc-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    for (int fd : held_) ::close(fd);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& str() const { return path_; }
  // Keeps fd (a FIFO inside, say) open until the directory is removed.
  void Hold(int fd) const {
    EXPECT_GE(fd, 0) << "open: " << ErrnoText(errno);
    if (fd >= 0) held_.push_back(fd);
  }

 private:
  std::string path_;
  mutable std::vector<int> held_;
};

// Leftover grandchildren of a failing test must not outlive it.
struct KillOnExit {
  std::vector<pid_t> pids;
  ~KillOnExit() {
    for (pid_t p : pids) {
      if (p > 1 && IsProcessAlive(p)) ::kill(p, SIGKILL);
    }
  }
};

Command sh(const std::string& script) {
  Command c;
  c.Argv = {"sh", "-c", script};
  return c;
}

// ---------------------------------------------------------------------------

TEST(ProcRun, SeparateAndCombinedCaptureKeepArrivalOrder) {
  const std::string script = "echo o1; echo e1 >&2; echo o2; echo e2 >&2; echo o3";
  {
    Command c = sh(script);
    auto liveOut = std::make_shared<BufferWriter>();
    auto liveErr = std::make_shared<BufferWriter>();
    c.StdoutSink = liveOut;
    c.StderrSink = liveErr;
    ProcResult r = base::Run(c);
    ASSERT_FALSE(r.Err) << r.ErrorText();
    EXPECT_TRUE(r.Started);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Stdout, "o1\no2\no3\n");
    EXPECT_EQ(r.Stderr, "e1\ne2\n");
    EXPECT_EQ(liveOut->str(), r.Stdout);
    EXPECT_EQ(liveErr->str(), r.Stderr);
  }
  {
    Command c = sh(script);
    c.Output = OutputMode::Combined;
    auto live = std::make_shared<BufferWriter>();
    c.StdoutSink = live;
    ProcResult r = base::Run(c);
    ASSERT_FALSE(r.Err) << r.ErrorText();
    EXPECT_EQ(r.Stdout, "o1\ne1\no2\ne2\no3\n");
    EXPECT_EQ(r.Stderr, "");
    EXPECT_EQ(live->str(), r.Stdout);
  }
  {
    // Without KeepOutput the output reaches the sinks alone.
    Command c = sh(script);
    c.KeepOutput = false;
    auto liveOut = std::make_shared<BufferWriter>();
    auto liveErr = std::make_shared<BufferWriter>();
    c.StdoutSink = liveOut;
    c.StderrSink = liveErr;
    ProcResult r = base::Run(c);
    ASSERT_FALSE(r.Err) << r.ErrorText();
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, "");
    EXPECT_EQ(liveOut->str(), "o1\no2\no3\n");
    EXPECT_EQ(liveErr->str(), "e1\ne2\n");
  }
}

TEST(ProcRun, ExitTextsAndStatus) {
  struct Case {
    std::string script;
    int exitCode;
    int signal;
    std::string err;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 2", 2, 0, "exit status 2"},
      {"kill -9 $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
  };
  for (const auto& tc : cases) {
    ProcResult r = base::Run(sh(tc.script));
    EXPECT_TRUE(r.Started) << tc.script;
    EXPECT_EQ(r.ExitCode, tc.exitCode) << tc.script;
    EXPECT_EQ(r.Signal, tc.signal) << tc.script;
    EXPECT_EQ(r.ErrorText(), tc.err) << tc.script;
    EXPECT_EQ(bool(ExitStatus(r)), tc.err.empty()) << tc.script;
    EXPECT_FALSE(r.TimedOut);
  }
}

// Wait statuses in the Linux encoding: exit code in the second byte, the
// signal in the low seven bits, 0x80 for a core, 0x7f for a stopped child.
TEST(ProcTexts, ExitTextOfEveryKindOfEnd) {
  const struct {
    int status;
    const char* want;
  } cases[] = {
      {0, "exit status 0"},
      {3 << 8, "exit status 3"},
      {SIGKILL, "signal: killed"},
      {SIGABRT | 0x80, "signal: aborted (core dumped)"},
      {(SIGSTOP << 8) | 0x7f, "unknown wait status 4991"},
  };
  for (const auto& tc : cases) EXPECT_EQ(ExitText(tc.status), tc.want) << tc.status;
  EXPECT_EQ(SignalText(SIGSEGV), "segmentation fault");
  EXPECT_EQ(SignalText(200), "signal 200");
}

TEST(ProcRun, StartFailures) {
  TempDir dir;
  writeFile(dir / "plain", "#!/bin/sh\n", 0644);
  struct Case {
    Command cmd;
    std::string err;
  };
  Command missingName;
  missingName.Argv = {"tw-no-such-program-here"};
  Command missingPath;
  missingPath.Argv = {dir / "absent"};
  Command notExecutable;
  notExecutable.Argv = {dir / "plain"};
  Command badDir = sh("true");
  badDir.Dir = dir / "nodir";
  Command badStdin = sh("cat");
  badStdin.Stdin = StdinSource::File(dir / "nofile");
  Command empty;
  const Case cases[] = {
      {missingName, "exec: \"tw-no-such-program-here\": executable file not found in $PATH"},
      {missingPath, "fork/exec " + (dir / "absent") + ": no such file or directory"},
      {notExecutable, "fork/exec " + (dir / "plain") + ": permission denied"},
      {badDir, "chdir " + (dir / "nodir") + ": no such file or directory"},
      {badStdin, "open " + (dir / "nofile") + ": no such file or directory"},
      {empty, "exec: no command"},
  };
  for (const auto& tc : cases) {
    ProcResult r = base::Run(tc.cmd);
    EXPECT_FALSE(r.Started) << tc.err;
    EXPECT_EQ(r.ExitCode, -1) << tc.err;
    EXPECT_EQ(r.ErrorText(), tc.err);
  }
}

TEST(ProcRun, DirectoryStdinFileAndExactEnvironment) {
  TempDir dir;
  writeFile(dir / "in.txt", "from a file\n");
  Command c = sh("pwd; cat; echo \"A=$A B=$B\"; export -p | grep -c ' A='; echo \"HOME=${HOME-unset}\"");
  c.Dir = dir.str();
  c.Stdin = StdinSource::File(dir / "in.txt");
  c.Env = std::vector<std::string>{"A=first", "B=2", "PATH=" + Getenv("PATH").value_or("/usr/bin:/bin"),
                                   "A=last"};
  ProcResult r = base::Run(c);
  ASSERT_FALSE(r.Err) << r.ErrorText() << r.Stderr;
  std::string real = fs::canonical(dir.str()).string();
  EXPECT_EQ(r.Stdout, real + "\nfrom a file\nA=last B=2\n1\nHOME=unset\n");
}

TEST(ProcRun, InheritedEnvironmentAndNullStdin) {
  ProcResult r;
  {
    testsupport::ScopedEnv mark("TW_PROC_TEST_MARK", "inherited value");
    r = base::Run(sh("echo \"$TW_PROC_TEST_MARK\"; cat; echo end"));
  }
  ASSERT_FALSE(r.Err) << r.ErrorText();
  EXPECT_EQ(r.Stdout, "inherited value\nend\n");
}

TEST(ProcRun, StdinBytesReachTheChildWhole) {
  std::string input;
  for (int i = 0; i < 200000; ++i) input += std::to_string(i % 10);
  Command c;
  c.Argv = {"cat"};
  c.Stdin = StdinSource::Bytes(input);
  ProcResult r = base::Run(c);
  ASSERT_FALSE(r.Err) << r.ErrorText();
  EXPECT_EQ(r.Stdout, input);
}

TEST(ProcRun, LargeStdinToAChildThatExitsAtOnce) {
  // The child never reads: the writes fail with EPIPE, which must neither kill
  // the tool nor turn into an error of the run.
  Command c = sh("echo bye; exit 3");
  c.Stdin = StdinSource::Bytes(std::string(1 << 20, 'x'));
  ProcResult r = base::Run(c);
  EXPECT_TRUE(r.Started);
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.ErrorText(), "exit status 3");
  EXPECT_EQ(r.Stdout, "bye\n");
}

TEST(ProcRun, ChildFillingStderrWhileReadingStdinDoesNotDeadlock) {
  // The child writes 6 MiB to stderr before it reads anything, then echoes its
  // input: the runner must drain stderr while stdin is still pending.
  Command c = sh("head -c 6291456 /dev/zero | tr '\\0' e >&2; cat");
  std::string input(3 << 20, 'i');
  c.Stdin = StdinSource::Bytes(input);
  c.Ctx = WithTimeout(Context(), 120s);  // a deadlock fails instead of hanging
  ProcResult r = base::Run(c);
  ASSERT_FALSE(r.Err) << r.ErrorText();
  EXPECT_EQ(r.Stderr.size(), 6291456u);
  EXPECT_EQ(r.Stderr.find_first_not_of('e'), std::string::npos);
  EXPECT_EQ(r.Stdout.size(), input.size());
  EXPECT_TRUE(r.Stdout == input);
}

// A child that starts a grandchild holding stdout open, then sleeps; the
// grandchild's pid is handed over through a file.
Command treeCommand(const TempDir& dir, KillMode kill, std::chrono::milliseconds timeout) {
  Command c = sh("sleep infinity & echo $! > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; echo started; exec sleep infinity");
  c.Argv.push_back("sh");
  c.Argv.push_back(dir / "grandchild");
  c.Kill = kill;
  c.Grace = 500ms;
  c.Ctx = WithTimeout(Context(), timeout);
  return c;
}

TEST(ProcRun, TimeLimitKillsTheChildAloneAndStopsReadingAfterGrace) {
  TempDir dir;
  KillOnExit cleanup;
  auto start = Clock::now();
  ProcResult r = base::Run(treeCommand(dir, KillMode::Child, 3000ms));
  auto elapsed = Clock::now() - start;
  std::string gpid = waitForFile(dir / "grandchild", 1s);
  ASSERT_FALSE(gpid.empty()) << "the child did not start its grandchild within the time limit";
  pid_t grandchild = std::stoi(gpid);
  cleanup.pids.push_back(grandchild);

  EXPECT_TRUE(r.TimedOut);
  EXPECT_FALSE(r.Canceled);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Signal, SIGKILL);
  EXPECT_EQ(r.ErrorText(), "context deadline exceeded: signal: killed");
  EXPECT_TRUE(Is(*r.Err, ErrDeadlineExceeded()));
  EXPECT_EQ(r.Stdout, "started\n");
  EXPECT_TRUE(r.OutputCut);  // the grandchild still held stdout
  EXPECT_LT(elapsed, 20s);   // 3 s limit + 0.5 s grace, with room for a loaded machine
  // Alone means alone: the grandchild lives on.
  EXPECT_TRUE(IsProcessAlive(grandchild));
}

TEST(ProcRun, TimeLimitKillsTheWholeProcessGroup) {
  TempDir dir;
  KillOnExit cleanup;
  auto start = Clock::now();
  ProcResult r = base::Run(treeCommand(dir, KillMode::Group, 3000ms));
  auto elapsed = Clock::now() - start;
  std::string gpid = waitForFile(dir / "grandchild", 1s);
  ASSERT_FALSE(gpid.empty()) << "the child did not start its grandchild within the time limit";
  pid_t grandchild = std::stoi(gpid);
  cleanup.pids.push_back(grandchild);

  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.ErrorText(), "context deadline exceeded: signal: killed");
  EXPECT_EQ(r.Stdout, "started\n");
  EXPECT_LT(elapsed, 20s);
  EXPECT_TRUE(becomesGone(grandchild)) << "grandchild " << grandchild << " survived the group kill";
}

TEST(ProcRun, ExitedChildWithLingeringGrandchildReturnsAfterGrace) {
  // No time limit at all: the direct child exits at once while its grandchild
  // keeps stdout open until the test kills it.
  TempDir dir;
  KillOnExit cleanup;
  Command c = sh("sleep infinity & echo $! > \"$1\"; echo done");
  c.Argv.push_back("sh");
  c.Argv.push_back(dir / "grandchild");
  c.Grace = 500ms;
  auto start = Clock::now();
  ProcResult r = base::Run(c);
  auto elapsed = Clock::now() - start;
  std::string gpid = waitForFile(dir / "grandchild", 5s);
  if (!gpid.empty()) cleanup.pids.push_back(std::stoi(gpid));
  ASSERT_FALSE(r.Err) << r.ErrorText();
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, "done\n");
  EXPECT_TRUE(r.OutputCut);
  EXPECT_LT(elapsed, 20s);
}

// The group cases: a leader that backgrounds a grandchild and exits at once.
// The grandchild's pid comes back through a file.
Command backgrounding(const TempDir& dir, const std::string& grandchild) {
  Command c = sh(grandchild + " & echo $! > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; echo done");
  c.Argv.push_back("sh");
  c.Argv.push_back(dir / "grandchild");
  c.Kill = KillMode::Group;
  return c;
}

TEST(ProcRun, GroupLeftBehindByTheLeaderIsKilled) {
  struct Case {
    std::string name;
    std::string grandchild;
    std::chrono::milliseconds timeout;  // 0: none
    std::chrono::milliseconds grace;
    bool timedOut;
    bool outputCut;
    std::string err;
  };
  const Case cases[] = {
      // The deadline passes while the grandchild still holds stdout: a
      // time-out, not a clean exit, and the grandchild goes with its group.
      {"deadline during the drain", "sleep infinity", 1000ms, 5000ms, true, false, "context deadline exceeded"},
      // The reading is cut after the grace period: the group goes too.
      {"drain cut", "sleep infinity", 0ms, 300ms, false, true, ""},
      // Nothing holds the output: the leftover is killed at the leader's exit.
      {"detached grandchild", "sleep infinity >/dev/null 2>&1", 0ms, 5000ms, false, false, ""},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    KillOnExit cleanup;
    Command c = backgrounding(dir, tc.grandchild);
    c.Grace = tc.grace;
    if (tc.timeout > 0ms) c.Ctx = WithTimeout(Context(), tc.timeout);
    auto start = Clock::now();
    ProcResult r = base::Run(c);
    auto elapsed = Clock::now() - start;
    std::string gpid = waitForFile(dir / "grandchild", 5s);
    ASSERT_FALSE(gpid.empty()) << tc.name;
    cleanup.pids.push_back(std::stoi(gpid));
    EXPECT_EQ(r.TimedOut, tc.timedOut) << tc.name;
    EXPECT_EQ(r.OutputCut, tc.outputCut) << tc.name;
    EXPECT_EQ(r.ErrorText(), tc.err) << tc.name;
    EXPECT_EQ(r.ExitCode, tc.timedOut ? -1 : 0) << tc.name;
    if (tc.timedOut) {
      EXPECT_TRUE(r.Err && Is(*r.Err, ErrDeadlineExceeded())) << tc.name;
    }
    EXPECT_EQ(r.Stdout, "done\n") << tc.name;
    EXPECT_LT(elapsed, 4s) << tc.name;
    // Gone at once, not eventually: Run killed it before it returned.
    EXPECT_TRUE(becomesGone(std::stoi(gpid), 2s)) << tc.name << ": grandchild " << gpid << " survived";
  }
}

TEST(ProcRun, KeepGroupAfterExitLetsTheGroupLive) {
  TempDir dir;
  KillOnExit cleanup;
  Command c = backgrounding(dir, "sleep infinity >/dev/null 2>&1");
  c.KeepGroupAfterExit = true;
  ProcResult r = base::Run(c);
  std::string gpid = waitForFile(dir / "grandchild", 5s);
  ASSERT_FALSE(gpid.empty());
  cleanup.pids.push_back(std::stoi(gpid));
  ASSERT_FALSE(r.Err) << r.ErrorText();
  EXPECT_TRUE(IsProcessAlive(std::stoi(gpid)));
  EXPECT_FALSE(isZombie(std::stoi(gpid)));
}

// ---------------------------------------------------------------------------
// Trees: what a bounded child starts away from its group.

// Gone and reaped: no such process at all. For an orphan this process has
// adopted as a subreaper, a zombie would mean nobody reaped it.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A bounded child (its own group) whose descendant leaves the group for a new
// session, handing its pid over through "$1". "$2" is released by the test.
Command leavingTheGroup(const TempDir& dir, const std::string& script) {
  Command c = sh("hand() { echo \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"; }\n" + script);
  c.Argv.push_back("sh");
  c.Argv.push_back(dir / "escaped");
  c.Kill = KillMode::Group;
  return c;
}

TEST(ProcTree, NothingABoundedChildStartedOutlivesIt) {
  BecomeSubreaper();
  struct Case {
    std::string name;
    std::string script;
    bool cancel;  // the run is cancelled once the escaped pid is handed over
  };
  const Case cases[] = {
      // Found below the child while it lives: the cancellation kills the tree.
      {"a new session, the child still running",
       "setsid sleep infinity >/dev/null 2>&1 &\nhand $! \"$1\"\nexec sleep infinity\n", true},
      // Adopted as the child ends: reaped before Run returns.
      {"a new session, the child exiting", "setsid sleep infinity >/dev/null 2>&1 &\nhand $! \"$1\"\n", false},
      {"a double fork", "(setsid sleep infinity >/dev/null 2>&1 & hand $! \"$1\")\n", false},
      {"a double fork, the child cancelled",
       "(setsid sleep infinity >/dev/null 2>&1 & hand $! \"$1\")\nexec sleep infinity\n", true},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    KillOnExit cleanup;
    Command c = leavingTheGroup(dir, tc.script);
    Context ctx = WithCancel(Context());
    if (tc.cancel) c.Ctx = ctx;
    std::thread canceller([&] {
      if (!tc.cancel) return;
      waitForFile(dir / "escaped");
      ctx.Cancel();
    });
    ProcResult r = base::Run(c);
    canceller.join();
    std::string pid = waitForFile(dir / "escaped", 5s);
    ASSERT_FALSE(pid.empty()) << tc.name;
    cleanup.pids.push_back(std::stoi(pid));
    EXPECT_EQ(r.Canceled, tc.cancel) << tc.name << ": " << r.ErrorText();
    if (!tc.cancel) {
      EXPECT_EQ(r.ErrorText(), "") << tc.name;
    }
    // Killed and reaped before Run returned, not eventually.
    EXPECT_TRUE(reaped(std::stoi(pid))) << tc.name << ": " << pid << " outlived Run";
  }
}

// Several bounded children at once: an orphan cannot be told by the child it
// came from, so it goes when the last bounded child ends; and no sweep takes
// a child the runner still follows, nor its status.
TEST(ProcTree, AdoptedOrphansGoWithTheLastBoundedChild) {
  BecomeSubreaper();
  TempDir dir;
  KillOnExit cleanup;
  // Hands over "<name>.running" once it runs, and so is followed by its
  // runner, then waits for its release file "<name>".
  auto waiting = [&](const std::string& name, KillMode kill, int status) {
    Command c = sh("echo $$ > \"$1.running.tmp\" && mv \"$1.running.tmp\" \"$1.running\"\n"
                   "while [ ! -e \"$1\" ]; do sleep 0.01; done; exit " +
                   std::to_string(status));
    c.Argv.push_back("sh");
    c.Argv.push_back(dir / name);
    c.Kill = kill;
    c.Ctx = WithTimeout(Context(), 60s);
    return c;
  };
  ProcResult bounded, unbounded;
  std::thread a([&] { bounded = base::Run(waiting("bounded", KillMode::Group, 5)); });
  std::thread b([&] { unbounded = base::Run(waiting("unbounded", KillMode::Child, 7)); });
  auto release = [&](const std::string& name, std::thread& t) {
    writeFile(dir / name, "");
    if (t.joinable()) t.join();
  };
  // A failed assertion lets both go before the threads are destroyed.
  struct AtExit {
    std::function<void()> f;
    ~AtExit() { f(); }
  } letGo{[&] {
    release("bounded", a);
    release("unbounded", b);
  }};
  // Both are followed before the leaver starts: a leaver that ended first
  // would be the last bounded child, and its orphan rightly killed.
  ASSERT_FALSE(waitForFile(dir / "bounded.running").empty()) << "the bounded child did not start";
  ASSERT_FALSE(waitForFile(dir / "unbounded.running").empty()) << "the unbounded child did not start";

  // The leaver's orphan comes of a double fork and hands its pid over only
  // once it is in a session of its own, and the leaver ends only after that:
  // so when the leaver ends, the orphan is neither in its group (which goes
  // with it) nor below it in its tree, but already the tool's. (An orphan
  // that has not yet left the group or the tree of a child as that child
  // ends rightly goes with it: when it leaves is a matter of timing, and no
  // promise.)
  ProcResult leaver = base::Run(leavingTheGroup(
      dir,
      "(setsid sh -c 'echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep infinity' \"$1\" >/dev/null 2>&1 &)\n"
      "while [ ! -e \"$1\" ]; do sleep 0.01; done\n"));
  std::string pid = waitForFile(dir / "escaped", 5s);
  ASSERT_FALSE(pid.empty()) << leaver.ErrorText();
  cleanup.pids.push_back(std::stoi(pid));
  EXPECT_EQ(leaver.ErrorText(), "");
  EXPECT_TRUE(IsProcessAlive(std::stoi(pid)) && !isZombie(std::stoi(pid)))
      << "an adopted orphan went while another bounded child still ran";

  // The last bounded child ends while the unbounded one still runs: its
  // sweep takes the orphan, and leaves the unbounded child and its status to
  // its runner.
  release("bounded", a);
  EXPECT_EQ(bounded.ExitCode, 5) << bounded.ErrorText();
  EXPECT_TRUE(reaped(std::stoi(pid))) << pid << " outlived the last bounded child";
  release("unbounded", b);
  EXPECT_EQ(unbounded.ExitCode, 7) << unbounded.ErrorText();
}

// A part of a shell script: leaves an orphan by a double fork, with n
// children of its own, and reads the orphan's pid into $p through the FIFO
// "$1" once it has made them. They all wait until killed, so that only a
// sweep ends them, however slow the machine.
std::string leaveOrphan(int n) {
  return "mkfifo \"$1\" || exit 5\n"
         "(setsid sh -c 'i=0; while [ $i -lt " +
         std::to_string(n) +
         " ]; do sleep infinity & i=$((i+1)); done; echo $$ > \"$0\"; exec sleep infinity' \"$1\" >/dev/null "
         "2>&1 &)\n"
         "read -r p < \"$1\"\n";
}
// Ends the script with 4 when the orphan $p is stopped or gone (a sweep took
// it), else goes on.
constexpr const char* kOrphanLivesOr4 =
    "case \"$(cut -d' ' -f3 /proc/$p/stat 2>/dev/null)\" in ''|T|t|Z|X) exit 4;; esac\n";

// Children started while an orphan sweep runs are the runner's own: none of
// them is killed by the sweep, nor is the orphan of a bounded child that
// still runs; and once all have ended, nothing of any of them is left. Each
// round, a bounded child leaves an orphan with a tree (so that the sweep at
// its end takes a while) and says so just before it ends; on that word a
// second bounded child starts, leaves an orphan of its own and checks it once
// the first one's run has returned, sweep and all. Meanwhile unbounded
// children start and end all the time.
TEST(ProcTree, ChildrenStartedDuringASweepAreNeitherKilledNorLeftBehind) {
  BecomeSubreaper();
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "ending").c_str(), 0600), 0);
  // Read and write: never an end of file between the rounds' writers.
  Fd ending(::open((dir / "ending").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(ending) << "open fifo: " << ErrnoText(errno);
  std::mutex mu;
  std::vector<std::string> failures;
  auto expectThree = [&](const std::string& what, const ProcResult& r) {
    if (r.ExitCode == 3 && r.Signal == 0) return;
    std::lock_guard<std::mutex> lock(mu);
    failures.push_back(what + ": " + r.ErrorText() + (r.ExitCode == 4 ? " (its orphan was taken)" : "") + " " +
                       r.Stderr);
  };
  auto bounded = [&](const std::string& script, const std::vector<std::string>& args) {
    Command c = sh(script);
    c.Argv.push_back("sh");
    for (const auto& a : args) c.Argv.push_back(a);
    c.Kill = KillMode::Group;
    // Only a guard: a script whose orphan was killed before it could hand
    // over waits for ever.
    c.Ctx = WithTimeout(Context(), 30s);
    return c;
  };

  std::atomic<bool> done{false};
  std::thread unbounded([&] {
    for (int i = 0; !done.load(); ++i) {
      Command c = sh("exit 3");
      c.Kill = i % 2 == 0 ? KillMode::Child : KillMode::Group;
      c.KeepGroupAfterExit = true;  // a group of its own, still not bounded
      expectThree("an unbounded child", base::Run(c));
    }
  });
  constexpr int kRounds = 10;
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = std::to_string(i);
    auto stop = MakePipe();
    if (!stop) {
      ADD_FAILURE() << stop.error().Message();
      break;
    }
    std::thread starter([&] {
      (void)readLine(ending.get(), stop->read.get());
      expectThree("round " + n + ", the child started during the sweep",
                  base::Run(bounded(leaveOrphan(0) + "while [ ! -e \"$2\" ]; do sleep 0.01; done\n" +
                                        kOrphanLivesOr4 + "exit 3\n",
                                    {dir / ("started-" + n), dir / ("swept-" + n)})));
    });
    expectThree("round " + n + ", the child ending in a sweep",
                base::Run(bounded(leaveOrphan(20) + kOrphanLivesOr4 + "echo ending > \"$2\"\nexit 3\n",
                                  {dir / ("ending-" + n), dir / "ending"})));
    writeFile(dir / ("swept-" + n), "");
    stop->write.reset();
    starter.join();
  }
  done.store(true);
  unbounded.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  // Every orphan and everything below it has been adopted by this process:
  // left behind, it would be a child of it here, alive or a zombie.
  EXPECT_EQ(ChildrenOf(::getpid()), std::vector<pid_t>{}) << "orphans outlived the last bounded child";
  // What a failed sweep left waits for ever: it must not outlive the test.
  for (pid_t p : ChildrenOf(::getpid())) KillTree(p);
}

TEST(ProcRun, CancelAndExpiredContext) {
  {
    Context ctx = WithCancel(Context());
    TempDir dir;
    Command c = sh("echo ready > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; exec sleep infinity");
    c.Argv.push_back("sh");
    c.Argv.push_back(dir / "ready");
    c.Ctx = ctx;
    std::thread canceller([&] {
      waitForFile(dir / "ready");
      ctx.Cancel();
    });
    auto start = Clock::now();
    ProcResult r = base::Run(c);
    canceller.join();
    EXPECT_LT(Clock::now() - start, 25s);
    EXPECT_TRUE(r.Canceled);
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ErrorText(), "context canceled: signal: killed");
    EXPECT_TRUE(Is(*r.Err, ErrCanceled()));
  }
  {
    // Already past its deadline: nothing is started.
    TempDir dir;
    Command c = sh("touch \"$1\"");
    c.Argv.push_back("sh");
    c.Argv.push_back(dir / "ran");
    c.Ctx = WithTimeout(Context(), 0s);
    ProcResult r = base::Run(c);
    EXPECT_FALSE(r.Started);
    EXPECT_TRUE(r.TimedOut);
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_EQ(r.ErrorText(), "context deadline exceeded");
    EXPECT_FALSE(fs::exists(dir / "ran"));
  }
}

TEST(ProcRun, ChildGetsDefaultSigpipeAndSigxfszAndNoInheritedDescriptors) {
  IgnoreSigpipe();  // as the tool runs
  IgnoreSigxfsz();
  // Descriptors of this test process that are not close-on-exec reach any
  // child; the runner's own pipes must not add to them.
  int inheritable = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) ++inheritable;
  }
  Command c = sh("ls /proc/self/fd | wc -l");
  c.Stdin = StdinSource::Bytes("unread");
  ProcResult r = base::Run(c);
  ASSERT_FALSE(r.Err) << r.ErrorText();
  // ls's own 0, 1, 2 and the directory it lists with.
  EXPECT_EQ(std::stoi(r.Stdout), 4 + inheritable) << r.Stdout;
  ProcResult mask = base::Run(sh("grep -E '^(SigBlk|SigIgn)' /proc/self/status"));
  ASSERT_FALSE(mask.Err) << mask.ErrorText();
  EXPECT_NE(mask.Stdout.find("SigBlk:\t0000000000000000"), std::string::npos) << mask.Stdout;
  // SIGPIPE (bit 13) and SIGXFSZ (bit 25) must not be ignored, though the
  // tool ignores both itself.
  size_t pos = mask.Stdout.find("SigIgn:\t");
  ASSERT_NE(pos, std::string::npos);
  uint64_t ignored = std::stoull(mask.Stdout.substr(pos + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << mask.Stdout;
  EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << mask.Stdout;
}

// ---------------------------------------------------------------------------

TEST(LookPathTest, Table) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "bin/adir");
  fs::create_directories(dir / "rel");
  writeFile(dir / "bin/tool", "#!/bin/sh\n", 0755);
  writeFile(dir / "bin/plain", "text\n", 0644);
  writeFile(dir / "cwdtool", "#!/bin/sh\n", 0755);
  writeFile(dir / "rel/reltool", "#!/bin/sh\n", 0755);
  std::error_code ec;
  fs::path oldCwd = fs::current_path(ec);
  fs::current_path(dir.str());
  testsupport::ScopedEnv path("PATH", ":rel:" + (dir / "bin") + ":");

  struct Case {
    std::string name;
    std::string found;  // empty: an error is expected
    std::string err;
  };
  const std::string nf = "\": executable file not found in $PATH";
  const Case cases[] = {
      {"tool", dir / "bin/tool", ""},
      {"missing", "", "exec: \"missing" + nf},
      {"plain", "", "exec: \"plain" + nf},        // not executable
      {"adir", "", "exec: \"adir" + nf},          // a directory
      {"cwdtool", "", "exec: \"cwdtool" + nf},    // only reachable through the empty entry
      {"reltool", "", "exec: \"reltool" + nf},    // only reachable through "rel"
      {"", "", "exec: \"\"" + nf.substr(1)},
      {"./cwdtool", "./cwdtool", ""},
      {dir / "bin/tool", dir / "bin/tool", ""},
      {dir / "bin/plain", "", "exec: \"" + (dir / "bin/plain") + "\": permission denied"},
      {dir / "bin/adir", "", "exec: \"" + (dir / "bin/adir") + "\": is a directory"},
      {dir / "none", "", "exec: \"" + (dir / "none") + "\": stat " + (dir / "none") + ": no such file or directory"},
  };
  for (const auto& tc : cases) {
    auto got = LookPath(tc.name);
    if (tc.found.empty()) {
      ASSERT_FALSE(got) << tc.name << " -> " << *got;
      EXPECT_EQ(got.error().Message(), tc.err);
    } else {
      ASSERT_TRUE(got) << tc.name << ": " << got.error().Message();
      EXPECT_EQ(*got, tc.found);
    }
  }
  fs::current_path(oldCwd, ec);
}

TEST(ProcessFacts, IsProcessAlive) {
  EXPECT_FALSE(IsProcessAlive(0));
  EXPECT_FALSE(IsProcessAlive(-1));
  EXPECT_FALSE(IsProcessAlive(int64_t{1} << 40));
  int64_t pidMax = std::stoll(readFile("/proc/sys/kernel/pid_max"));
  EXPECT_FALSE(IsProcessAlive(pidMax + 1));
  EXPECT_TRUE(IsProcessAlive(::getpid()));
  EXPECT_TRUE(IsProcessAlive(1));  // not ours unless root: EPERM counts as alive
  ProcResult r = base::Run(sh("exit 0"));
  ASSERT_TRUE(r.Started);
  EXPECT_FALSE(IsProcessAlive(r.Pid));  // reaped by the runner
}

TEST(ProcessFacts, SelfExeAndOverride) {
  auto self = SelfExe();
  ASSERT_TRUE(self) << self.error().Message();
  EXPECT_EQ(*self, fs::read_symlink("/proc/self/exe").string());
  SetSelfExeForTesting("/opt/tool/bin/tarnwick");
  EXPECT_EQ(SelfExe().value_or(""), "/opt/tool/bin/tarnwick");
  SetSelfExeForTesting("");
  EXPECT_EQ(SelfExe().value_or(""), *self);
}

TEST(ProcessFacts, EnsureStdDescriptorsReopensClosedOnes) {
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  EnsureStdDescriptors();
  std::error_code ec;
  std::string target = fs::read_symlink("/proc/self/fd/0", ec).string();
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_EQ(target, "/dev/null");
}

TEST(EnvTest, DedupAndMerge) {
  EXPECT_EQ(DedupEnv({"A=1", "B=2", "A=3", "C", "B=", "D=x=y"}),
            (std::vector<std::string>{"A=3", "B=", "D=x=y"}));
  EXPECT_EQ(MergeEnv({"HOME=/h", "PATH=/bin", "LANG=C"}, {"PATH=/usr/bin", "X=1", "X=2"}),
            (std::vector<std::string>{"HOME=/h", "LANG=C", "PATH=/usr/bin", "X=2"}));
  {
    testsupport::ScopedEnv env("TW_ENV_TEST", "v=1");
    EXPECT_EQ(Getenv("TW_ENV_TEST").value_or(""), "v=1");
    auto all = Environ();
    EXPECT_NE(std::find(all.begin(), all.end(), "TW_ENV_TEST=v=1"), all.end());
  }
  EXPECT_FALSE(Getenv("TW_ENV_TEST"));
}

// ---------------------------------------------------------------------------
// Interrupt forwarding needs a process of its own that can die of the signal:
// the test binary re-runs itself in helper mode.

constexpr const char* kHelperVar = "TW_PROC_TEST_INTERRUPT_DIR";
// What the helper starts: "group", a shell that leads its own process group;
// "child", a shell in the helper's group, where a SIGTERM sent to the helper
// alone never reaches it; "spawn", the "group" shell started by Spawn and
// followed by the helper itself; "copy", a copy of the helper's own executable that
// removes a temporary directory of its own when it is interrupted;
// "stubborn", a copy that ignores the interrupt.
constexpr const char* kHelperModeVar = "TW_PROC_TEST_INTERRUPT_MODE";
// Set in the environment of a copy started by the helper.
constexpr const char* kCopyVar = "TW_PROC_TEST_INTERRUPT_COPY";

void publish(const std::string& path, const std::string& text) {
  writeFile(path + ".tmp", text + "\n");
  ::rename((path + ".tmp").c_str(), path.c_str());
}

// A copy of the tool: its handshake file "copy" holds its pid.
[[noreturn]] void runInterruptCopy(const std::string& d, bool stubborn) {
  if (stubborn) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_IGN);
  } else {
    InstallInterruptForwarding();
  }
  auto own = tarnwick::base::TempDir::Create("copy-");
  if (own) writeFile(own->Path() + "/work", "x");
  publish(d + "/copy", std::to_string(::getpid()));
  for (;;) ::pause();
}

[[maybe_unused]] const bool helperMode = [] {
  const char* dir = std::getenv(kHelperVar);
  if (dir == nullptr) return false;
  const std::string mode = std::getenv(kHelperModeVar) != nullptr ? std::getenv(kHelperModeVar) : "";
  std::string d(dir);
  if (const char* copy = std::getenv(kCopyVar)) runInterruptCopy(d, std::string(copy) == "stubborn");

  InstallInterruptForwarding();
  // A scratch directory registered by hand, and the temporary files and
  // directories of base (TMPDIR is <dir>/tmp), all of which the handler must
  // remove before the helper dies; except the released file, which is no
  // longer the tool's.
  ::mkdir((d + "/scratch").c_str(), 0700);
  writeFile(d + "/scratch/file", "x");
  RemoveOnInterrupt(d + "/scratch");
  auto file = tarnwick::base::TempFile::Create("file-", ".txt");
  if (file) (void)file->Write("capture");
  auto scratch = tarnwick::base::TempDir::Create("dir-");
  if (scratch) writeFile(scratch->Path() + "/file", "x");
  auto kept = tarnwick::base::TempDir::Create("kept-");
  if (kept) (void)kept->Keep();
  auto released = tarnwick::base::TempFile::Create("released-");
  if (released) (void)released->Release();
  // A directory claim being filled goes with its content; a filled one stays.
  auto claimed = tarnwick::base::DirClaim::Make(d + "/claimed", 0755);
  if (claimed) writeFile(d + "/claimed/SKILL.md", "half");
  auto filled = tarnwick::base::DirClaim::Make(d + "/filled", 0755);
  if (filled) {
    writeFile(d + "/filled/SKILL.md", "whole");
    tarnwick::base::DirClaim::Filled(d + "/filled");
  }
  // A held lock, its directory made for it: both go with the interrupt.
  static std::optional<FileLock> lock;
  if (auto held = FileLock::Acquire(d + "/own/x.lock", std::chrono::milliseconds(0))) {
    lock.emplace(std::move(*held));
    lock->RemoveDirOnRelease();
  }
  publish(d + "/helper", std::to_string(::getpid()));

  if (mode == "copy" || mode == "stubborn") {
    auto self = SelfExe();
    Command c;
    c.Argv = {self.value_or("/proc/self/exe")};
    c.Env = MergeEnv(Environ(), {std::string(kCopyVar) + "=" + mode});
    Run(c);
    ::_exit(0);
  }
  // The grandchild reads the FIFO <dir>/hold, which the test holds open for
  // writing: it never ends by itself, only by a kill (or once the test lets
  // it go), so a check that it is gone cannot pass without the kill.
  Command c = sh("read -r line < \"$3\" & echo $! > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; "
                 "echo $$ > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"; wait");
  c.Argv.push_back("sh");
  c.Argv.push_back(d + "/grandchild");
  c.Argv.push_back(d + "/child");
  c.Argv.push_back(d + "/hold");
  c.Kill = mode == "child" ? KillMode::Child : KillMode::Group;
  if (mode == "session") {
    // The grandchild leaves the group for a session of its own.
    c.Argv[2] = "setsid sh -c 'read -r line < \"$0\"' \"$3\" & echo $! > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; "
                "echo $$ > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"; wait";
  }
  if (mode == "spawn") {
    SpawnSpec spec;
    spec.Program = "/bin/sh";
    spec.Argv = c.Argv;
    spec.DieWithParent = true;
    auto child = Spawn(spec);
    if (child) (void)(*child)->Wait();
    ::_exit(0);
  }
  Run(c);
  ::_exit(0);  // reached only when the signal was not forwarded
}();

// Runs the helper, signals it once every handshake file has appeared, and
// returns how it ended; the handshakes' contents (pids) come back in
// `handshakes`, in the order of their names. The FIFO <dir>/hold that the
// helper's grandchild waits on is held open for writing (read-write, so the
// open never waits) until the directory's test ends.
ProcResult interruptHelper(const TempDir& dir, const std::string& mode, int sig,
                           const std::vector<std::string>& names, std::vector<std::string>* handshakes) {
  auto self = SelfExe();
  EXPECT_TRUE(self);
  EXPECT_EQ(::mkdir((dir / "tmp").c_str(), 0700), 0);
  EXPECT_EQ(::mkfifo((dir / "hold").c_str(), 0600), 0);
  dir.Hold(::open((dir / "hold").c_str(), O_RDWR | O_CLOEXEC));
  Command helper;
  helper.Argv = {self.value_or("/proc/self/exe")};
  helper.Env = MergeEnv(Environ(), {std::string(kHelperVar) + "=" + dir.str(),
                                    std::string(kHelperModeVar) + "=" + mode, "TMPDIR=" + (dir / "tmp")});
  helper.Ctx = WithTimeout(Context(), 60s);
  handshakes->assign(names.size(), "");
  std::thread signaller([&] {
    std::string helperPid = waitForFile(dir / "helper");
    bool all = !helperPid.empty();
    for (size_t i = 0; i < names.size() && all; ++i) {
      (*handshakes)[i] = waitForFile(dir / names[i]);
      all = !(*handshakes)[i].empty();
    }
    if (all) ::kill(std::stoi(helperPid), sig);
  });
  ProcResult r = base::Run(helper);
  signaller.join();
  return r;
}

// The helper's TMPDIR after the signal: what is left there besides the
// released file (nothing may be), and whether the released file stayed.
struct TmpAfter {
  std::vector<std::string> left;
  bool released = false;
};

TmpAfter tmpAfter(const TempDir& dir) {
  TmpAfter out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / "tmp", ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("released-", 0) == 0) {
      out.released = true;
    } else {
      out.left.push_back(name);
    }
  }
  return out;
}

// Runs the helper in a mode that starts a shell with a grandchild ("group" or
// "child") and signals it; cleanup kills both should the test fail. Checks
// that the helper died of the signal, its child is gone and the registered
// directory and every temporary file with them.
ProcResult signalHelperWithShell(const TempDir& dir, const std::string& mode, int sig, KillOnExit& cleanup,
                                 pid_t* child) {
  std::vector<std::string> pids;
  ProcResult r = interruptHelper(dir, mode, sig, {"grandchild", "child"}, &pids);
  EXPECT_FALSE(pids[0].empty() || pids[1].empty()) << "helper did not start its child";
  if (pids[0].empty() || pids[1].empty()) return r;
  *child = std::stoi(pids[1]);
  cleanup.pids = {*child, std::stoi(pids[0])};
  EXPECT_EQ(r.Signal, sig) << r.ErrorText() << "\n" << r.Stderr;
  EXPECT_TRUE(becomesGone(*child)) << "child " << *child << " outlived the signal";
  EXPECT_FALSE(fs::exists(dir / "scratch")) << "the registered directory outlived the signal";
  EXPECT_FALSE(fs::exists(dir / "own")) << "a held lock (or its directory) outlived the signal";
  EXPECT_EQ(tmpAfter(dir).left, std::vector<std::string>{}) << "temporary files outlived the signal";
  EXPECT_FALSE(fs::exists(dir / "claimed")) << "a claim being filled outlived the signal";
  EXPECT_TRUE(fs::is_regular_file(dir / "filled/SKILL.md")) << "a filled claim went with the signal";
  return r;
}

TEST(InterruptForwarding, KillsChildGroupsThenDiesOfTheSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    KillOnExit cleanup;
    pid_t child = 0;
    ProcResult r = signalHelperWithShell(dir, "group", sig, cleanup, &child);
    ASSERT_NE(child, 0);
    EXPECT_FALSE(r.TimedOut);
    EXPECT_TRUE(becomesGone(cleanup.pids[1])) << "the grandchild outlived the signal";
    EXPECT_TRUE(tmpAfter(dir).released) << "a released file is no longer the tool's to remove";
  }
}

// A child that its caller follows itself is registered like one of Run's:
// the handler kills its whole group. What left a child's group goes too,
// found below the child while it lives.
TEST(InterruptForwarding, KillsTheWholeTreeOfAGroupChild) {
  for (const std::string mode : {"spawn", "session"}) {
    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(mode + " " + std::to_string(sig));
      TempDir dir;
      KillOnExit cleanup;
      pid_t child = 0;
      (void)signalHelperWithShell(dir, mode, sig, cleanup, &child);
      ASSERT_NE(child, 0);
      EXPECT_TRUE(becomesGone(cleanup.pids[1])) << "the grandchild outlived the signal";
    }
  }
}

TEST(InterruptForwarding, KillsAChildInTheToolsOwnGroupByItsPid) {
  // SIGTERM and SIGHUP sent to the tool alone never reach a child that shares
  // its process group; the handler must end it by pid.
  for (int sig : {SIGTERM, SIGHUP}) {
    TempDir dir;
    KillOnExit cleanup;
    pid_t child = 0;
    (void)signalHelperWithShell(dir, "child", sig, cleanup, &child);
    ASSERT_NE(child, 0);
  }
}

// A copy of the tool gets the signal itself, not a kill, and so removes its
// own temporary directory; one that ignores the signal is killed after its
// grace, and the tool still dies of the signal.
TEST(InterruptForwarding, CopiesOfTheToolCleanUpBeforeTheyAreKilled) {
  for (const std::string mode : {"copy", "stubborn"}) {
    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(mode + " " + std::to_string(sig));
      TempDir dir;
      KillOnExit cleanup;
      std::vector<std::string> pids;
      ProcResult r = interruptHelper(dir, mode, sig, {"copy"}, &pids);
      ASSERT_FALSE(pids[0].empty()) << "helper did not start its copy";
      cleanup.pids = {std::stoi(pids[0])};
      EXPECT_FALSE(r.TimedOut) << "the tool waited for a copy that ignores the signal";
      EXPECT_EQ(r.Signal, sig) << r.ErrorText() << "\n" << r.Stderr;
      EXPECT_TRUE(becomesGone(std::stoi(pids[0]))) << "copy " << pids[0] << " outlived the signal";
      std::vector<std::string> left = tmpAfter(dir).left;
      if (mode == "copy") {
        EXPECT_EQ(left, std::vector<std::string>{}) << "the copy was killed before it could clean up";
      } else {
        // Killed, the stubborn copy leaves its own directory; the tool's are gone.
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].rfind("copy-", 0), 0u) << left[0];
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The parent-death signal: a child started with DieWithParent dies with a
// tool that is killed outright. The test binary re-runs itself as the tool.

TEST(ProcRun, DieWithParentStartsTheChildAsSpawnDoes) {
  TempDir dir;
  writeFile(dir / "plain", "#!/bin/sh\n", 0644);
  ::mkdir((dir / "work").c_str(), 0755);
  IgnoreSigpipe();  // as the tool runs
  IgnoreSigxfsz();
  std::vector<Command> cmds;
  Command io = sh("pwd; cat; echo \"$V\"; "
                  "grep -E '^SigBlk' /proc/self/status; "
                  "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo leader || echo member; "
                  "echo err >&2; exit 3");
  io.Dir = dir / "work";
  io.Stdin = StdinSource::Bytes("input\n");
  io.Env = std::vector<std::string>{"V=value", "PATH=" + Getenv("PATH").value_or("/usr/bin:/bin")};
  cmds.push_back(io);
  io.Kill = KillMode::Group;
  cmds.push_back(io);
  Command missing;
  missing.Argv = {dir / "absent"};
  cmds.push_back(missing);
  Command plain;
  plain.Argv = {dir / "plain"};
  cmds.push_back(plain);
  for (Command c : cmds) {
    SCOPED_TRACE(c.Argv.back());
    ProcResult spawned = base::Run(c);
    c.DieWithParent = true;
    ProcResult forked = base::Run(c);
    EXPECT_EQ(forked.Started, spawned.Started);
    EXPECT_EQ(forked.ExitCode, spawned.ExitCode);
    EXPECT_EQ(forked.ErrorText(), spawned.ErrorText());
    EXPECT_EQ(forked.Stdout, spawned.Stdout);
    EXPECT_EQ(forked.Stderr, spawned.Stderr);
  }
  ProcResult group = base::Run(cmds[1]);
  EXPECT_NE(group.Stdout.find("leader"), std::string::npos) << group.Stdout;
  // The tool ignores SIGPIPE and SIGXFSZ; its child must not (bits 13 and 25
  // of SigIgn).
  Command ignored = sh("grep -E '^SigIgn' /proc/self/status");
  ignored.DieWithParent = true;
  ProcResult mask = base::Run(ignored);
  ASSERT_FALSE(mask.Err) << mask.ErrorText();
  size_t pos = mask.Stdout.find("SigIgn:\t");
  ASSERT_NE(pos, std::string::npos);
  const uint64_t bits = std::stoull(mask.Stdout.substr(pos + 8, 16), nullptr, 16);
  EXPECT_EQ(bits & (1ull << (SIGPIPE - 1)), 0u) << mask.Stdout;
  EXPECT_EQ(bits & (1ull << (SIGXFSZ - 1)), 0u) << mask.Stdout;
}

constexpr const char* kOrphanVar = "TW_PROC_TEST_ORPHAN_DIR";
constexpr const char* kOrphanModeVar = "TW_PROC_TEST_ORPHAN_MODE";

// The helper writes its pid to <dir>/helper, then runs a child that opens the
// FIFO <dir>/alive for writing, writes its own pid there and keeps it open
// until it dies: the test's end of the FIFO sees the child start (its pid,
// sent after the parent-death signal was armed) and end (end of file, when
// the last writer is gone), with no pid to poll that could be reused. The
// child then waits on the FIFO <dir>/hold, which the test holds open for
// writing, so it lives until it is killed or the test lets it go.
[[maybe_unused]] const bool orphanHelperMode = [] {
  const char* dir = std::getenv(kOrphanVar);
  if (dir == nullptr) return false;
  const char* mode = std::getenv(kOrphanModeVar);
  std::string d(dir);
  writeFile(d + "/helper.tmp", std::to_string(::getpid()) + "\n");
  ::rename((d + "/helper.tmp").c_str(), (d + "/helper").c_str());
  Command c = sh("exec 9>\"$1\"; echo $$ >&9; read -r line < \"$2\"");
  c.Argv.push_back("sh");
  c.Argv.push_back(d + "/alive");
  c.Argv.push_back(d + "/hold");
  c.Kill = KillMode::Group;
  c.DieWithParent = mode != nullptr && std::string(mode) == "die";
  Run(c);
  ::_exit(0);
}();

// Whether the FIFO still has a writer, asked without waiting.
bool hasWriter(int fifo) {
  struct pollfd p = {fifo, POLLIN, 0};
  return ::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0;
}

TEST(ProcRun, DieWithParentEndsTheChildWhenTheToolIsKilled) {
  for (bool die : {true, false}) {
    SCOPED_TRACE(die ? "with the parent-death signal" : "without it");
    TempDir dir;
    KillOnExit cleanup;
    ASSERT_EQ(::mkfifo((dir / "alive").c_str(), 0600), 0);
    // Opened before the helper starts, so the child's open for writing
    // never blocks; the read end has never had a writer until the child's.
    Fd alive(::open((dir / "alive").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(alive) << "open fifo: " << ErrnoText(errno);
    // Read-write, so the open never waits; as long as it is open the child's
    // read on it sees no end of file.
    ASSERT_EQ(::mkfifo((dir / "hold").c_str(), 0600), 0);
    Fd hold(::open((dir / "hold").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(hold) << "open fifo: " << ErrnoText(errno);
    auto helperDone = MakePipe();
    ASSERT_TRUE(helperDone);
    auto self = SelfExe();
    ASSERT_TRUE(self);
    Command helper;
    helper.Argv = {*self};
    helper.Env = MergeEnv(Environ(), {std::string(kOrphanVar) + "=" + dir.str(),
                                      std::string(kOrphanModeVar) + "=" + (die ? "die" : "live")});
    std::string childPid;
    std::thread killer([&] {
      childPid = readLine(alive.get(), helperDone->read.get());
      // The helper wrote its pid before it started the child.
      if (!childPid.empty()) ::kill(std::stoi(readFile(dir / "helper")), SIGKILL);
    });
    ProcResult r = base::Run(helper);
    helperDone->write.reset();  // a helper that ended by itself stops the killer
    killer.join();
    ASSERT_FALSE(childPid.empty()) << "the helper never started its child: " << r.ErrorText() << "\n" << r.Stderr;
    cleanup.pids = {std::stoi(childPid)};
    EXPECT_EQ(r.Signal, SIGKILL) << r.ErrorText();
    if (!die) {
      // Without the signal the orphan lives on after its parent was reaped:
      // what the option is for. Then it is ended here.
      EXPECT_TRUE(hasWriter(alive.get())) << "the orphan died with the tool";
      ::kill(std::stoi(childPid), SIGKILL);
    }
    // With the signal this returns once the child has died with the tool.
    if (!waitForNoWriters(alive.get(), 30s)) {
      FAIL() << "child " << childPid << " still lives 30 s after the tool was killed: "
             << (die ? "the parent-death signal did not end it" : "the kill here did not end it");
    }
    cleanup.pids.clear();
  }
}

// ---------------------------------------------------------------------------
// KillTree's rules against the two trees that defeat a naive walk. Every
// process of a tree holds the write end of the FIFO <dir>/alive, so the tree
// is gone exactly when that FIFO has no writer left (a zombie holds no
// descriptor), with no pid to poll that could be reused. The root leads a
// group of its own, so that a failed test still ends what survived.
struct TreeUnderTest {
  TempDir dir;
  Fd alive;
  Fd devNull;
  std::unique_ptr<Child> root;

  // Starts argv (a program by its path) with <dir> in the environment as var.
  void Start(const std::vector<std::string>& argv, const std::string& var) {
    ASSERT_EQ(::mkfifo((dir / "alive").c_str(), 0600), 0);
    // Opened before the root starts, so its open for writing never waits;
    // the read end has never had a writer until the root's.
    alive = Fd(::open((dir / "alive").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(alive) << "open fifo: " << ErrnoText(errno);
    devNull = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(devNull);
    SpawnSpec spec;
    spec.Program = argv[0];
    spec.Argv = argv;
    spec.Env = MergeEnv(Environ(), {var + "=" + dir.str()});
    // A survivor must not hold the test's output open.
    spec.Stdin = spec.Stdout = spec.Stderr = devNull.get();
    spec.Kill = KillMode::Group;
    auto child = Spawn(spec);
    ASSERT_TRUE(child) << child.error().Message();
    root = std::move(*child);
  }

  // KillTree on the root, then true once every process of the tree has died;
  // false when one still lives after the bound (only a guard: their deaths
  // are the event waited for). The root is reaped after that, and its group
  // is killed with it, survivors included.
  bool KillTreeEndsAll() {
    KillTree(root->Pid());
    const bool allDead = waitForNoWriters(alive.get(), 20s);
    auto status = root->Wait();
    EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "the root was not killed";
    return allDead;
  }
};

// Stopped before its children are read, a process cannot add a child the
// walk has not seen. Here the root is a fork loop: it forks long-lived
// children as fast as it can, and says so once it has forked 300 of them,
// which the walk then reads one by one; a walk that read the root's children
// and let it run on would leave what the root forked meanwhile.
TEST(ProcTree, KillTreeEndsAProcessForkingWhileItIsWalked) {
  BecomeSubreaper();  // what the kill leaves is reaped here, not by init
  TreeUnderTest tree;
  ASSERT_NO_FATAL_FAILURE(tree.Start({"/bin/sh", "-c",
                                      "exec 9>\"$D/alive\"\n"
                                      "i=0; while [ $i -lt 3000 ]; do\n"
                                      "  sleep 60 & i=$((i+1))\n"
                                      "  [ $i = 300 ] && echo forking >&9\n"
                                      "done\n"
                                      "echo > \"$D/finished\"; wait"},
                                     "D"));
  auto never = MakePipe();
  ASSERT_TRUE(never);
  ASSERT_EQ(readLine(tree.alive.get(), never->read.get()), "forking") << "the fork loop did not start";
  const bool allDead = tree.KillTreeEndsAll();
  EXPECT_TRUE(allDead) << "a child forked while the tree was walked outlived KillTree";
  EXPECT_FALSE(fs::exists(tree.dir / "finished")) << "the loop ended before the walk: nothing raced it";
}

// The children of a process are listed per thread: a child forked by a
// second thread is in that thread's children file only.
constexpr const char* kThreadForkVar = "TW_PROC_TEST_THREAD_FORK_DIR";

// The helper opens <dir>/alive for writing, forks a grandchild from a second
// thread, which stays alive so that the grandchild stays its child, and
// hands over "<grandchild pid> <thread id>" in <dir>/forked. Both wait for
// ever (only the fork-safe pause in the grandchild).
[[maybe_unused]] const bool threadForkHelperMode = [] {
  const char* dir = std::getenv(kThreadForkVar);
  if (dir == nullptr) return false;
  const std::string d(dir);
  if (::open((d + "/alive").c_str(), O_WRONLY) < 0) ::_exit(1);
  std::thread([d] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    if (pid > 0) publish(d + "/forked", std::to_string(pid) + " " + std::to_string(::gettid()));
    for (;;) ::pause();
  }).detach();
  for (;;) ::pause();
}();

std::vector<pid_t> childrenListedBy(pid_t pid, pid_t tid) {
  std::vector<pid_t> out;
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/children"));
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

TEST(ProcTree, KillTreeEndsAChildForkedByASecondThread) {
  BecomeSubreaper();
  TreeUnderTest tree;
  auto self = SelfExe();
  ASSERT_TRUE(self);
  ASSERT_NO_FATAL_FAILURE(tree.Start({*self}, kThreadForkVar));
  std::istringstream forked(waitForFile(tree.dir / "forked"));
  pid_t grandchild = 0, tid = 0;
  ASSERT_TRUE(forked >> grandchild >> tid) << "the helper did not fork";
  const pid_t helper = tree.root->Pid();
  // The case itself: listed by the second thread, not by the main one.
  ASSERT_NE(tid, helper);
  auto has = [grandchild](const std::vector<pid_t>& list) {
    return std::find(list.begin(), list.end(), grandchild) != list.end();
  };
  ASSERT_TRUE(has(childrenListedBy(helper, tid))) << "not listed by the thread that forked it";
  ASSERT_FALSE(has(childrenListedBy(helper, helper))) << "listed by the main thread";
  EXPECT_TRUE(tree.KillTreeEndsAll()) << "the child of a second thread outlived KillTree";
}

}  // namespace
}  // namespace tarnwick::base
