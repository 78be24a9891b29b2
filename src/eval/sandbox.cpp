// The harness sandbox: one long-lived Python runner per harness, spoken to in
// newline-delimited JSON over its standard input and output.
//
// Threads per sandbox, besides the caller's:
// - the waiter forks the runner into a process group of its own and then
//   waits for it; once the runner has ended it kills what is left in that
//   group, reaps the runner, removes the script file and publishes the exit
//   status. Forking from this thread ties the runner's parent-death signal
//   to a thread that lives exactly as long as the runner, so the runner dies
//   with the tool but not earlier;
// - the reader is the only reader of the runner's output and queues its
//   lines for the waiting task;
// - the watcher kills the runner when the context of NewSandbox ends.
// They meet the caller only through State, whose lifetime is shared.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/text.h"
#include "eval/eval.h"
#include "eval/internal.h"
#include "pythonexec/pythonexec.h"

namespace tarnwick::eval {

namespace {

using base::Errorf;
using base::Fail;
using Clock = std::chrono::steady_clock;

constexpr base::Duration kDefaultTaskTimeout = std::chrono::seconds(120);
std::atomic<int64_t> closeWaitMs{10000};
constexpr size_t kInitialLineBuffer = 4u << 20;

constexpr std::string_view kRunnerScript = R"PY(
#!/usr/bin/env python3
"""harness_runner: serves one harness candidate for tarnwick eval.

Usage: harness_runner.py <harness.py> [config_json]

Reads newline-delimited JSON messages on stdin and answers on stdout, one
JSON object per line:
  {"type": "task", "id", "data", "workdir"} -> {"type": "result", "id", ...}
  {"type": "update", "id", "data", "label"} -> nothing, or an error
  {"type": "shutdown"}                      -> exit
Failures answer {"type": "error", "id", "error"}; a harness that cannot be
loaded answers with the id "__init__" and exits with status 1.
"""
import importlib.util
import json
import os
import sys
import time
import traceback


def emit(obj):
    sys.stdout.write(json.dumps(obj, default=str) + "\n")
    sys.stdout.flush()


def fail(mid, text):
    emit({"type": "error", "id": mid, "error": text})


def main():
    # Python has read this file; removing it now leaves nothing behind even
    # when the tool is killed.
    try:
        os.unlink(sys.argv[0])
    except OSError:
        pass
    if len(sys.argv) < 2:
        fail("", "usage: harness_runner.py <harness.py> [config_json]")
        return 1
    try:
        config = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}
        spec = importlib.util.spec_from_file_location("_harness", sys.argv[1])
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        harness = module.Harness(config)
    except Exception:
        fail("__init__", traceback.format_exc())
        return 1
    for raw in sys.stdin.buffer:
        line = raw.decode("utf-8", "replace").strip()
        if not line:
            continue
        try:
            msg = json.loads(line)
        except Exception as e:
            fail("", "json decode: %s" % e)
            continue
        if not isinstance(msg, dict):
            msg = {}
        kind = msg.get("type")
        mid = msg.get("id", "")
        if kind == "shutdown":
            return 0
        if kind == "task":
            try:
                start = time.monotonic()
                res = harness.run(msg["data"], msg.get("workdir") or ".")
                if not isinstance(res, dict):
                    raise TypeError("run() returned %s, not a dict" % type(res).__name__)
                metrics = res.setdefault("metrics", {})
                if not isinstance(metrics, dict):
                    raise TypeError("metrics is %s, not a dict" % type(metrics).__name__)
                if "wall_ms" not in metrics:
                    metrics["wall_ms"] = int((time.monotonic() - start) * 1000)
                out = {"type": "result", "id": mid}
                out.update(res)
                emit(out)
            except Exception:
                fail(mid, traceback.format_exc())
        elif kind == "update":
            try:
                harness.update(msg.get("data"), msg.get("label"))
            except AttributeError:
                pass
            except Exception:
                fail(mid, traceback.format_exc())
        else:
            fail(mid, "unknown message type: %r" % (kind,))
    return 0


if __name__ == "__main__":
    sys.exit(main())
)PY";

// The runner's environment outside the unsafe mode: these names only, in
// exact case. The two API keys let a harness call a model service.
const char* const kAllowedEnv[] = {"PATH",   "HOME",       "TMPDIR",
                                   "TEMP",   "TMP",        "LANG",
                                   "LC_ALL", "PYTHONPATH", "PYTHONDONTWRITEBYTECODE",
                                   "ANTHROPIC_API_KEY", "OPENAI_API_KEY"};

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

base::Status makePipe(Fd* read, Fd* write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(base::Error(base::ErrnoText(errno)).WithErrno(errno));
  *read = Fd(fds[0]);
  *write = Fd(fds[1]);
  return {};
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string signalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string s(d);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Milliseconds for poll(2) until t, rounded up, at least 0.
int pollMillis(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60 * 60 * 1000));
}

Clock::time_point addSaturating(Clock::time_point t, base::Duration d) {
  if (d > Clock::time_point::max() - t) return Clock::time_point::max();
  return t + std::chrono::duration_cast<Clock::duration>(d);
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status " + std::to_string(status);
}

// What the waiter learnt when it started the runner.
struct SpawnResult {
  pid_t pid = -1;
  std::optional<base::Error> err;
};

}  // namespace

std::chrono::milliseconds closeWait() { return std::chrono::milliseconds(closeWaitMs.load()); }
void setCloseWaitForTesting(std::chrono::milliseconds wait) { closeWaitMs.store(wait.count()); }

std::string_view runnerScript() {
  // The raw literal begins with the line feed after its opening delimiter.
  return kRunnerScript.substr(1);
}

struct Sandbox::State {
  std::mutex mu;
  std::condition_variable cv;

  // Reader → RunTask. Once End is set the reader has stopped for good.
  enum class End { None, Eof, ReadError };
  std::deque<std::string> lines;
  End end = End::None;
  std::string readError;

  // Waiter → Close.
  bool exited = false;
  int waitStatus = 0;
  int waitErrno = 0;

  // Close → watcher.
  bool closing = false;

  // Killing and reaping exclude each other, so a kill can never reach a
  // process that reused the runner's id.
  std::mutex procMu;
  pid_t pid = -1;
  bool reaped = false;

  // The runner script: removed by the waiter once the runner has ended, and
  // by the interrupt handler when the tool is interrupted before that.
  std::optional<base::TempFile> script;
  std::string scriptPath;  // its absolute path

  // Descriptors owned by the caller's thread (stdin, the wake pipe for
  // cancelled sends) and by Close (stdout after the reader stopped).
  Fd stdinFd;
  Fd stdoutFd;
  Fd stopRead, stopWrite;  // asks the reader to stop
  Fd wakeRead, wakeWrite;  // wakes a blocked send when its context ends
  std::atomic<bool> wakeWritten{false};

  std::thread waiter, reader, watcher;

  void kill() {
    std::lock_guard<std::mutex> lock(procMu);
    if (reaped || pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // also when it left its group
  }

  void pushLines(std::vector<std::string>& got) {
    if (got.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& l : got) lines.push_back(std::move(l));
    }
    got.clear();
    cv.notify_all();
  }

  void finishReading(End how, std::string err = {}) {
    {
      std::lock_guard<std::mutex> lock(mu);
      end = how;
      readError = std::move(err);
    }
    cv.notify_all();
  }

  void notify() {
    { std::lock_guard<std::mutex> lock(mu); }
    cv.notify_all();
  }
};

namespace {

using State = Sandbox::State;

// After a line over the limit the output is still read and thrown away, so
// the runner is never left blocked writing to a full pipe.
void drainLoop(int fd, int stopFd) {
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    pollfd pfds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(pfds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pfds[1].revents != 0) return;
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

// The reader: splits the runner's output into lines (a carriage return before
// the line feed dropped) until the output ends, a read fails, a line exceeds
// the limit, or Close asks it to stop.
void readLoop(const std::shared_ptr<State>& st) {
  const int fd = st->stdoutFd.get();
  const int stopFd = st->stopRead.get();
  std::string buf;
  buf.reserve(kInitialLineBuffer);
  std::vector<char> chunk(64 * 1024);
  std::vector<std::string> got;
  auto tooLong = [] {
    return base::Sprintf("line longer than %d bytes", static_cast<int64_t>(kMaxRunnerLine - 1));
  };
  for (;;) {
    pollfd pfds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int rc = ::poll(pfds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      st->finishReading(State::End::ReadError, "poll: " + base::ErrnoText(errno));
      return;
    }
    if (pfds[1].revents != 0) return;
    if (pfds[0].revents == 0) continue;
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      st->finishReading(State::End::ReadError, "read: " + base::ErrnoText(errno));
      return;
    }
    if (n == 0) {
      if (buf.size() > kMaxRunnerLine) {
        st->finishReading(State::End::ReadError, tooLong());
        return;
      }
      if (!buf.empty()) {
        got.push_back(std::move(buf));
        st->pushLines(got);
      }
      st->finishReading(State::End::Eof);
      return;
    }
    const size_t scanFrom = buf.size();
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl = buf.find('\n', scanFrom); nl != std::string::npos; nl = buf.find('\n', start)) {
      if (nl - start + 1 > kMaxRunnerLine) {
        st->pushLines(got);
        st->finishReading(State::End::ReadError, tooLong());
        drainLoop(fd, stopFd);
        return;
      }
      size_t len = nl - start;
      if (len > 0 && buf[nl - 1] == '\r') --len;
      got.emplace_back(buf, start, len);
      start = nl + 1;
    }
    if (start > 0) buf.erase(0, start);
    if (buf.size() >= kMaxRunnerLine) {
      st->pushLines(got);
      st->finishReading(State::End::ReadError, tooLong());
      drainLoop(fd, stopFd);
      return;
    }
    st->pushLines(got);
  }
}

// What the forked child needs, prepared before the fork: after it only
// async-signal-safe calls are made.
struct SpawnPlan {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  int stdinFd = -1;   // the runner's end of its input pipe
  int stdoutFd = -1;  // the runner's end of its output pipe
};

// Runs on the waiter thread: forks and execs the runner, reports the start,
// then waits for the runner's end.
void waitLoop(const std::shared_ptr<State>& st, SpawnPlan plan, Fd childIn, Fd childOut,
              std::promise<SpawnResult> started) {
  std::vector<char*> argv;
  for (auto& a : plan.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : plan.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd errRead, errWrite;  // carries the exec errno; closed by a successful exec
  if (auto p = makePipe(&errRead, &errWrite); !p) {
    started.set_value({-1, Errorf("start python sandbox: %w", p.error())});
    return;
  }
  sigset_t empty;
  sigemptyset(&empty);
  const pid_t parent = ::getpid();

  std::unique_lock<std::mutex> procLock(st->procMu);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child: async-signal-safe calls only.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the tool is gone already
    ::dup2(childIn.get(), 0);
    ::dup2(childOut.get(), 1);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(plan.program.c_str(), argv.data(), envp.data());
    int e = errno;
    [[maybe_unused]] ssize_t w = ::write(errWrite.get(), &e, sizeof e);
    ::_exit(127);
  }
  if (pid < 0) {
    int e = errno;
    procLock.unlock();
    started.set_value({-1, Errorf("start python sandbox: %w",
                                  base::Error("fork/exec " + plan.program + ": " + base::ErrnoText(e)).WithErrno(e))});
    return;
  }
  ::setpgid(pid, pid);  // also here, so the group exists before anyone kills it
  st->pid = pid;
  procLock.unlock();
  childIn.reset();
  childOut.reset();
  errWrite.reset();

  int execErr = 0;
  ssize_t got;
  do {
    got = ::read(errRead.get(), &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof execErr)) {
    int status = 0;
    std::lock_guard<std::mutex> lock(st->procMu);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    st->reaped = true;
    started.set_value({-1, Errorf("start python sandbox: %w",
                                  base::Error("fork/exec " + plan.program + ": " + base::ErrnoText(execErr))
                                      .WithErrno(execErr))});
    return;
  }
  started.set_value({pid, std::nullopt});

  // Learn of the end without reaping, then reap under the lock that kills
  // take, so the id stays ours until the last possible kill.
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0 || errno != EINTR) break;
  }
  int status = 0;
  int waitErr = 0;
  {
    std::lock_guard<std::mutex> lock(st->procMu);
    // The runner is at most a zombie here, so its group id is still its own:
    // whatever the harness started in the group goes before the reap, however
    // the runner ended (shutdown, a crash, a kill).
    ::kill(-pid, SIGKILL);
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) waitErr = errno;
    st->reaped = true;
  }
  if (st->script) (void)st->script->Remove();
  {
    std::lock_guard<std::mutex> lock(st->mu);
    st->exited = true;
    st->waitStatus = status;
    st->waitErrno = waitErr;
  }
  st->cv.notify_all();
}

// The watcher: kills the runner when ctx ends before the runner does.
void watchLoop(const std::shared_ptr<State>& st, base::Context ctx) {
  uint64_t token = ctx.OnCancel([st] { st->notify(); });
  const auto deadline = ctx.Deadline();
  {
    std::unique_lock<std::mutex> lock(st->mu);
    for (;;) {
      if (st->exited || st->closing) break;
      if (ctx.Done()) {
        lock.unlock();
        st->kill();
        lock.lock();
        break;
      }
      if (deadline) {
        st->cv.wait_until(lock, *deadline);
      } else {
        st->cv.wait(lock);
      }
    }
  }
  ctx.RemoveOnCancel(token);
}

// The fields of a result answer; a field of another JSON type stays empty.
SandboxResult decodeResult(const ojson& answer) {
  SandboxResult r;
  namespace json = base::json;
  if (const ojson* id = json::Field(answer, "id"); id && id->is_string()) r.TaskID = id->get<std::string>();
  if (const ojson* out = json::Field(answer, "output")) r.Output = normalizeValue(*out);
  if (const ojson* m = json::Field(answer, "metrics"); m && m->is_object()) r.Metrics = normalizeValue(*m);
  if (const ojson* t = json::Field(answer, "trace"); t && t->is_array()) {
    for (const ojson& e : *t) {
      if (e.is_object()) r.Trace.push_back(normalizeValue(e));
    }
  }
  if (const ojson* e = json::Field(answer, "error"); e && e->is_string()) r.Error = e->get<std::string>();
  return r;
}

std::string textMember(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// One line while a task waits: nullopt when it is skipped.
std::optional<base::Result<SandboxResult>> handleLine(const std::string& line, const std::string& taskID) {
  std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) return std::nullopt;
  auto answer = base::json::ParseObject(trimmed);
  if (!answer) {
    return base::Result<SandboxResult>(Fail(Errorf("decode sandbox output: %w (line: %s)", answer.error(), trimmed)));
  }
  if (textMember(*answer, "id") != taskID) return std::nullopt;
  const std::string type = textMember(*answer, "type");
  if (type == "error") {
    SandboxResult r;
    r.TaskID = taskID;
    r.Error = textMember(*answer, "error");
    // An error answer always fails its task, also when it says nothing.
    if (r.Error.empty()) r.Error = "harness error without a message";
    return base::Result<SandboxResult>(std::move(r));
  }
  if (type == "result") return base::Result<SandboxResult>(decodeResult(*answer));
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------

std::vector<std::string> SandboxOptions::pythonInvocation() const {
  std::vector<std::string> words = base::Fields(Python3);
  if (!words.empty()) return words;
  return pythonexec::Command();
}

base::Duration SandboxOptions::taskTimeout() const {
  return TaskTimeout > base::Duration(0) ? TaskTimeout : kDefaultTaskTimeout;
}

std::vector<std::string> buildEnv(const SandboxOptions& options, const std::vector<std::string>& environ) {
  std::vector<std::string> env;
  if (options.Unsafe) {
    env = environ;
  } else {
    for (const std::string& e : environ) {
      size_t eq = e.find('=');
      if (eq == std::string::npos) continue;
      std::string_view name(e.data(), eq);
      for (const char* allowed : kAllowedEnv) {
        if (name == allowed) {
          env.push_back(e);
          break;
        }
      }
    }
  }
  env.insert(env.end(), options.ExtraEnv.begin(), options.ExtraEnv.end());
  return env;
}

bool isExitError(int waitStatus) {
  if (WIFEXITED(waitStatus)) return true;
  return WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGKILL;
}

base::Result<std::unique_ptr<Sandbox>> NewSandbox(const base::Context& ctx, const std::string& harnessPath,
                                                  const ojson& config, const SandboxOptions& options) {
  // A write to a runner that has gone must fail with EPIPE, not end the tool.
  base::EnsureStdDescriptors();
  base::IgnoreSigpipe();

  auto script = base::TempFile::Create("harness_runner_", ".py");
  if (!script) return Fail(Errorf("create runner temp file: %w", script.error()));
  if (auto w = script->Write(runnerScript()); !w) return Fail(Errorf("write runner script: %w", w.error()));
  if (auto c = script->Close(); !c) return Fail(Errorf("write runner script: %w", c.error()));
  // From here on the file is removed with the TempFile: by the waiter once
  // the runner has ended, or with the state on a failure.
  std::string scriptPath = script->Path();
  if (auto abs = base::Abs(scriptPath)) scriptPath = *abs;

  std::string configJSON = "{}";
  if (config.is_object() && !config.empty()) {
    auto text = base::json::Marshal(config, {.sortKeys = true});
    if (!text) return Fail(Errorf("marshal config: %w", text.error()));
    configJSON = *text;
  } else if (!config.is_null() && !config.is_object()) {
    return Fail(Errorf("marshal config: %w", base::Error("configuration is not a JSON object")));
  }

  auto absHarness = base::Abs(harnessPath);
  if (!absHarness) return Fail(Errorf("resolve harness path: %w", absHarness.error()));

  std::vector<std::string> python = options.pythonInvocation();
  SpawnPlan plan;
  auto program = base::LookPath(python[0]);
  if (!program) return Fail(Errorf("start python sandbox: %w", program.error()));
  plan.program = *program;
  plan.argv.push_back(python[0]);
  plan.argv.insert(plan.argv.end(), python.begin() + 1, python.end());
  plan.argv.push_back(scriptPath);
  plan.argv.push_back(*absHarness);
  plan.argv.push_back(configJSON);
  plan.env = base::DedupEnv(buildEnv(options, base::Environ()));

  auto st = std::make_shared<State>();
  st->script = std::move(*script);
  st->scriptPath = scriptPath;
  Fd childIn, childOut;
  if (auto p = makePipe(&childIn, &st->stdinFd); !p) return Fail(Errorf("stdin pipe: %w", p.error()));
  if (auto p = makePipe(&st->stdoutFd, &childOut); !p) return Fail(Errorf("stdout pipe: %w", p.error()));
  if (auto p = makePipe(&st->stopRead, &st->stopWrite); !p) return Fail(Errorf("stdout pipe: %w", p.error()));
  if (auto p = makePipe(&st->wakeRead, &st->wakeWrite); !p) return Fail(Errorf("stdin pipe: %w", p.error()));
  setNonBlocking(st->stdinFd.get());
  setNonBlocking(st->wakeRead.get());
  setNonBlocking(st->wakeWrite.get());

  if (auto err = ctx.Err(); !err) return Fail(Errorf("start python sandbox: %w", err.error()));

  std::promise<SpawnResult> startedPromise;
  std::future<SpawnResult> started = startedPromise.get_future();
  st->waiter = std::thread(waitLoop, st, std::move(plan), std::move(childIn), std::move(childOut),
                           std::move(startedPromise));
  SpawnResult spawn = started.get();
  if (spawn.err) {
    st->waiter.join();
    return Fail(*spawn.err);
  }
  st->reader = std::thread(readLoop, st);
  st->watcher = std::thread(watchLoop, st, ctx);

  std::unique_ptr<Sandbox> sb(new Sandbox());
  sb->opts_ = options;
  sb->harnessPath_ = *absHarness;
  sb->configJSON_ = std::move(configJSON);
  sb->state_ = std::move(st);
  return sb;
}

Sandbox::~Sandbox() {
  if (!closed_) (void)Close();
}

const std::string& Sandbox::ScriptPath() const { return state_->scriptPath; }

pid_t Sandbox::Pid() const {
  std::lock_guard<std::mutex> lock(state_->procMu);
  return state_->pid;
}

base::Status Sandbox::send(const ojson& message, const base::Context& ctx, base::Duration limit) {
  auto text = base::json::Marshal(message, {.sortKeys = true});
  if (!text) return Fail(Errorf("marshal message: %w", text.error()));
  text->push_back('\n');
  State& st = *state_;
  if (!st.stdinFd) return Fail(Errorf("write to sandbox stdin: %w", base::Error("file already closed")));

  const auto deadline = [&] {
    auto t = addSaturating(Clock::now(), limit);
    if (auto d = ctx.Deadline(); d && *d < t) t = *d;
    return t;
  }();
  // Drain a wake-up left by an earlier send's context.
  if (st.wakeWritten.exchange(false)) {
    char junk[64];
    while (::read(st.wakeRead.get(), junk, sizeof junk) > 0) {
    }
  }
  std::shared_ptr<State> keep = state_;
  uint64_t token = ctx.OnCancel([keep] {
    keep->wakeWritten.store(true);
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(keep->wakeWrite.get(), &b, 1);
  });

  std::string_view pending = *text;
  std::optional<base::Error> failure;
  while (!pending.empty()) {
    ssize_t n = ::write(st.stdinFd.get(), pending.data(), pending.size());
    if (n > 0) {
      pending.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      failure = Errorf("write to sandbox stdin: %w", base::Error(base::ErrnoText(errno)).WithErrno(errno));
      break;
    }
    // The runner is not reading: wait for room, the limit or the context.
    if (auto err = ctx.Err(); !err) {
      failure = err.error();
      break;
    }
    if (Clock::now() >= deadline) {
      failure = Errorf("write to sandbox stdin: %w",
                       base::Error(base::Sprintf("timed out after %s", base::FormatDuration(limit))));
      break;
    }
    pollfd pfds[2] = {{st.stdinFd.get(), POLLOUT, 0}, {st.wakeRead.get(), POLLIN, 0}};
    if (::poll(pfds, 2, pollMillis(deadline)) < 0 && errno != EINTR) {
      failure = Errorf("write to sandbox stdin: %w", base::Error("poll: " + base::ErrnoText(errno)));
      break;
    }
  }
  ctx.RemoveOnCancel(token);
  if (!failure) return {};
  // Half a message would run into the next one: end the runner's input
  // instead, so it reads the fragment as a bad line and then stops.
  if (pending.size() != text->size() || base::HasErrno(*failure, EPIPE)) st.stdinFd.reset();
  return Fail(*failure);
}

base::Result<SandboxResult> Sandbox::RunTask(const base::Context& ctx, const std::string& taskID,
                                             const ojson& data, const std::string& workdir) {
  const base::Duration limit = opts_.taskTimeout();
  ojson message = ojson::object();
  message["data"] = data;
  message["id"] = taskID;
  message["type"] = "task";
  message["workdir"] = workdir;
  TW_TRY(send(message, ctx, limit));

  State& st = *state_;
  auto timerEnd = addSaturating(Clock::now(), limit);
  auto wakeAt = timerEnd;
  if (auto d = ctx.Deadline(); d && *d < wakeAt) wakeAt = *d;
  std::shared_ptr<State> keep = state_;
  uint64_t token = ctx.OnCancel([keep] { keep->notify(); });
  auto finish = [&](base::Result<SandboxResult> r) {
    ctx.RemoveOnCancel(token);
    return r;
  };

  std::unique_lock<std::mutex> lock(st.mu);
  for (;;) {
    while (!st.lines.empty()) {
      std::string line = std::move(st.lines.front());
      st.lines.pop_front();
      lock.unlock();
      auto handled = handleLine(line, taskID);
      if (handled) return finish(std::move(*handled));
      lock.lock();
    }
    // The context first: when it is the sandbox's too, its end also kills
    // the runner, and which of the two this thread sees first must not
    // decide the error.
    if (auto err = ctx.Err(); !err) {
      lock.unlock();
      return finish(Fail(err.error()));
    }
    if (st.end == State::End::Eof) {
      lock.unlock();
      return finish(Fail(Errorf("sandbox stdout closed unexpectedly for task %s", taskID)));
    }
    if (st.end == State::End::ReadError) {
      base::Error cause(st.readError);
      lock.unlock();
      return finish(Fail(Errorf("read sandbox stdout: %w", cause)));
    }
    if (Clock::now() >= timerEnd) {
      lock.unlock();
      return finish(Fail(Errorf("task %s timed out after %s", taskID, base::FormatDuration(limit))));
    }
    st.cv.wait_until(lock, wakeAt);
  }
}

base::Status Sandbox::SendUpdate(const std::string& taskID, const ojson& data, const ojson& label) {
  ojson message = ojson::object();
  message["data"] = data;
  message["id"] = taskID;
  message["label"] = label;
  message["type"] = "update";
  return send(message, base::Context::Background(), opts_.taskTimeout());
}

base::Status Sandbox::Close() {
  if (closed_) return {};
  closed_ = true;
  State& st = *state_;

  if (st.stdinFd) {
    // One attempt: a runner that is not reading gets the end of its input
    // instead, which stops it just as well.
    static constexpr std::string_view kShutdown = "{\"type\":\"shutdown\"}\n";
    [[maybe_unused]] ssize_t n = ::write(st.stdinFd.get(), kShutdown.data(), kShutdown.size());
    st.stdinFd.reset();
  }

  bool exited;
  {
    std::unique_lock<std::mutex> lock(st.mu);
    exited = st.cv.wait_for(lock, closeWait(), [&] { return st.exited; });
  }
  if (!exited) st.kill();
  st.waiter.join();

  // The output may still be held open by something the runner started; the
  // reader is stopped rather than waited for.
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(st.stopWrite.get(), &b, 1);
  st.reader.join();
  {
    std::lock_guard<std::mutex> lock(st.mu);
    st.closing = true;
  }
  st.cv.notify_all();
  st.watcher.join();
  st.stdoutFd.reset();

  if (!exited) return {};
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.waitErrno != 0) {
    return Fail(Errorf("sandbox process: %w", base::Error("wait: " + base::ErrnoText(st.waitErrno))));
  }
  if (!isExitError(st.waitStatus)) return Fail(Errorf("sandbox process: %w", base::Error(exitText(st.waitStatus))));
  return {};
}

base::Status ValidateHarness(const base::Context& ctx, const std::string& harnessDir, const SandboxOptions& options) {
  const std::string harness = base::Join(harnessDir, "harness.py");
  if (auto info = base::Stat(harness); !info && base::IsNotExist(info.error())) {
    return Fail(Errorf("harness.py not found in %s", harnessDir));
  }
  auto sb = NewSandbox(ctx, harness, nullptr, options);
  if (!sb) return Fail(Errorf("start sandbox: %w", sb.error()));
  ojson data = ojson::object();
  data["__validate__"] = true;
  data["label_space"] = ojson::array({"class_a", "class_b"});
  data["text"] = "synthetic validation input";
  auto result = (*sb)->RunTask(ctx, "__validate__", data, base::SystemTempDir());
  (void)(*sb)->Close();
  if (!result) return Fail(Errorf("validation task failed: %w", result.error()));
  if (!result->Error.empty()) return Fail(Errorf("harness error during validation: %s", result->Error));
  if (result->Output.is_null()) return Fail(base::Error("harness returned nil output during validation"));
  return {};
}

}  // namespace tarnwick::eval
