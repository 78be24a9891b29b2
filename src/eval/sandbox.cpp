// The harness sandbox: one long-lived Python runner per harness, spoken to in
// newline-delimited JSON over its standard input and output.
//
// The caller's thread is the only reader of the runner's output: a task
// waits in poll(2) on that output (and on a wake-up pipe for its context)
// until its answer or its limit, so no line passes through another thread.
// Lines read beyond the task's answer stay queued for the next task; while a
// send waits for room and while Close waits for the exit, output is read on,
// so the runner is never left blocked writing to a full pipe.
//
// Threads per sandbox, besides the caller's:
// - the waiter starts the runner (base::Spawn: a process group of its own,
//   registered with the interrupt handler, which kills that group) and then
//   waits for it; once the runner has ended it kills what is left in that
//   group, reaps the runner, removes the script file and publishes the exit
//   status. Starting from this thread ties the runner's parent-death signal
//   to a thread that lives exactly as long as the runner, so the runner dies
//   with the tool but not earlier;
// - the watcher kills the runner when the context of NewSandbox ends;
// - the forwarder reads the runner's standard error and writes it, line by
//   line and masked, to the tool's (a harness may print a key there); it
//   ends with that output, or a short while after the runner when something
//   the harness started away from its group holds it open.
// They meet the caller only through State, whose lifetime is shared.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/file_info.h"
#include "base/file_read.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/redact.h"
#include "base/tempdir.h"
#include "base/tempname.h"
#include "base/text.h"
#include "claudehome/claudehome.h"
#include "eval/eval.h"
#include "eval/internal.h"
#include "pythonexec/pythonexec.h"

namespace tarnwick::eval {

namespace {

using base::Errorf;
using base::Fail;
using base::Fd;
using Clock = std::chrono::steady_clock;

constexpr base::Duration kDefaultTaskTimeout = std::chrono::seconds(120);
std::atomic<int64_t> closeWaitMs{10000};
constexpr size_t kInitialLineBuffer = 4u << 20;
constexpr size_t kReadChunk = 64u << 10;
// How long the runner's standard error is still forwarded once the runner
// has ended, for what a process it started away from its group holds open.
constexpr auto kStderrGrace = std::chrono::milliseconds(1000);
// The runner script's name in TMPDIR: the maker's pid after this prefix, so
// the next sandbox removes those of makers that were killed before their
// runner read (and removed) them.
constexpr std::string_view kRunnerPrefix = "harness_runner_";
constexpr std::string_view kRunnerSuffix = ".py";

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

// Milliseconds for poll(2) until t, rounded up, at least 0.
int pollMillis(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60 * 60 * 1000));
}

Clock::time_point addSaturating(Clock::time_point t, base::Duration d) {
  if (d > Clock::time_point::max() - t) return Clock::time_point::max();
  return t + std::chrono::duration_cast<Clock::duration>(d);
}

// What the waiter learnt when it started the runner.
struct SpawnResult {
  pid_t pid = -1;
  std::optional<base::Error> err;
};

}  // namespace

StderrLines::StderrLines(base::WriterPtr out, std::optional<base::Redactor> redactor)
    : out_(std::move(out)), redactor_(std::move(redactor)) {}

const base::Redactor& StderrLines::redactor() {
  if (!redactor_) redactor_ = claudehome::StandardRedactor();
  return *redactor_;
}

void StderrLines::Feed(std::string_view data) {
  if (data.empty()) return;
  const base::Redactor& secrets = redactor();
  const size_t scanFrom = pending_.size();
  pending_.append(data);
  std::string batch;
  size_t start = 0;
  for (size_t nl = pending_.find('\n', scanFrom); nl != std::string::npos; nl = pending_.find('\n', start)) {
    batch += secrets.Redact(std::string_view(pending_).substr(start, nl - start));
    batch += '\n';
    start = nl + 1;
  }
  if (start > 0) pending_.erase(0, start);
  const size_t longest = secrets.Values().empty() ? 0 : secrets.Values().front().size();
  const size_t limit = std::max(kMaxStderrLine, 2 * longest);
  while (pending_.size() >= limit) {
    const size_t cut = secrets.SafeCut(std::string_view(pending_).substr(0, limit));
    // Only values overlapping one another all the way back can leave no
    // place to cut: the piece then goes whole, a secret's start at its end
    // masked too.
    const std::string_view piece = std::string_view(pending_).substr(0, cut > 0 ? cut : limit);
    batch += cut > 0 ? secrets.Redact(piece) : secrets.RedactCut(piece);
    batch += '\n';
    pending_.erase(0, piece.size());
  }
  if (!batch.empty()) (void)out_->Write(batch);
}

void StderrLines::Finish() {
  if (pending_.empty()) return;
  std::string line = redactor().Redact(pending_);
  line += '\n';
  pending_.clear();
  (void)out_->Write(line);
}

std::chrono::milliseconds closeWait() { return std::chrono::milliseconds(closeWaitMs.load()); }
void setCloseWaitForTesting(std::chrono::milliseconds wait) { closeWaitMs.store(wait.count()); }

std::string_view runnerScript() {
  // The raw literal begins with the line feed after its opening delimiter.
  return kRunnerScript.substr(1);
}

struct Sandbox::State {
  std::mutex mu;
  std::condition_variable cv;

  // Waiter → Close and the watcher.
  bool exited = false;
  int waitStatus = 0;
  int waitErrno = 0;

  // Close → watcher.
  bool closing = false;

  // The runner: set by the waiter before NewSandbox learns of the start,
  // and kept to the end. Its kills and its reaping exclude each other, so a
  // kill can never reach a process that reused the runner's id.
  std::unique_ptr<base::Child> child;

  // The runner script: removed by the waiter once the runner has ended, and
  // by the interrupt handler when the tool is interrupted before that.
  std::optional<base::TempFile> script;
  std::string scriptPath;  // its absolute path

  // Written by the waiter once it has published the exit, so that Close can
  // wait for the exit and read the output at the same time.
  base::Pipe exitPipe;
  // Wakes a waiting send or task when its context ends (written by the
  // context's cancel callback, on any thread).
  base::Pipe wake;
  std::atomic<bool> wakeWritten{false};

  std::thread waiter, watcher, forwarder;

  // The runner's standard error (non-blocking), read by the forwarder alone;
  // a byte on errStop tells it to stop; errDone is set once it has written
  // the last line.
  Fd stderrFd;
  base::Pipe errStop;
  bool errDone = false;

  // Everything below belongs to the caller's thread alone.
  Fd stdinFd;   // non-blocking
  Fd stdoutFd;  // non-blocking

  // The runner's output: complete lines not yet taken by a task, in order,
  // and the unfinished line after them. Once End is set no more lines come;
  // after a read error the output is still read (and thrown away) until it
  // ends, so the runner never blocks in its write.
  enum class End { None, Eof, ReadError };
  std::deque<std::string> lines;
  std::string partial;
  std::vector<char> chunk;
  End end = End::None;
  std::string readError;
  bool outputOpen = true;  // false once a read saw the end or failed

  // The runner and its group (the runner also when it left the group).
  void kill() {
    if (child) child->Kill(SIGKILL);
  }

  void notify() {
    { std::lock_guard<std::mutex> lock(mu); }
    cv.notify_all();
  }

  // Empties the wake-up pipe when a cancel callback has written to it.
  void clearWake() {
    if (wakeWritten.exchange(false)) base::DrainPipe(wake.read.get());
  }
  // Empties the wake-up pipe that poll(2) reported readable. Drained
  // whatever the flag says: a callback sets the flag before it writes, so a
  // clearWake between the two leaves the byte without the flag, and a pipe
  // left readable would make every later poll return at once.
  void drainWake() {
    wakeWritten.store(false);
    base::DrainPipe(wake.read.get());
  }

  void failReading(std::string err) {
    end = End::ReadError;
    readError = std::move(err);
    partial.clear();
  }

  // One read of the runner's output once poll(2) reported it; splits it
  // into lines (a carriage return before the line feed dropped) until the
  // output ends, a read fails or a line exceeds the limit.
  void readOutput() {
    if (!outputOpen) return;
    ssize_t n = ::read(stdoutFd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return;
      outputOpen = false;
      if (end == End::None) failReading("read: " + base::ErrnoText(errno));
      return;
    }
    if (n == 0) {
      outputOpen = false;
      if (end != End::None) return;
      if (partial.size() > kMaxRunnerLine) {
        failReading(tooLong());
        return;
      }
      if (!partial.empty()) lines.push_back(std::move(partial));
      partial.clear();
      end = End::Eof;
      return;
    }
    if (end != End::None) return;  // the rest of the output after a read error
    const size_t scanFrom = partial.size();
    partial.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl = partial.find('\n', scanFrom); nl != std::string::npos; nl = partial.find('\n', start)) {
      if (nl - start + 1 > kMaxRunnerLine) {
        failReading(tooLong());
        return;
      }
      size_t len = nl - start;
      if (len > 0 && partial[nl - 1] == '\r') --len;
      lines.emplace_back(partial, start, len);
      start = nl + 1;
    }
    if (start > 0) partial.erase(0, start);
    if (partial.size() >= kMaxRunnerLine) failReading(tooLong());
  }

  // Ends the forwarder: once its output has ended, else after grace. The
  // runner has ended (or never started) by now.
  void endForwarding(std::chrono::milliseconds grace) {
    if (!forwarder.joinable()) return;
    {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, grace, [&] { return errDone; })) {
        char b = 1;
        [[maybe_unused]] ssize_t n = ::write(errStop.write.get(), &b, 1);
      }
    }
    forwarder.join();
  }

  static std::string tooLong() {
    return base::Sprintf("line longer than %d bytes", static_cast<int64_t>(kMaxRunnerLine - 1));
  }
};

namespace {

using State = Sandbox::State;

// Runs on the waiter thread: starts the runner, reports the start, then
// waits for the runner's end.
void waitLoop(const std::shared_ptr<State>& st, base::SpawnSpec spec, Fd childIn, Fd childOut, Fd childErr,
              std::promise<SpawnResult> started) {
  spec.Stdin = childIn.get();
  spec.Stdout = childOut.get();
  spec.Stderr = childErr.get();
  auto child = base::Spawn(spec);
  // The runner holds its own copies now.
  childIn.reset();
  childOut.reset();
  childErr.reset();
  if (!child) {
    started.set_value({-1, Errorf("start python sandbox: %w", child.error())});
    return;
  }
  st->child = std::move(*child);
  started.set_value({st->child->Pid(), std::nullopt});

  // However the runner ended (shutdown, a crash, a kill), whatever the
  // harness started in its group goes before the reap.
  auto status = st->child->Wait();
  if (st->script) (void)st->script->Remove();
  {
    std::lock_guard<std::mutex> lock(st->mu);
    st->exited = true;
    st->waitStatus = status ? *status : 0;
    st->waitErrno = status ? 0 : std::max(status.error().Errno(), EIO);
  }
  st->cv.notify_all();
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(st->exitPipe.write.get(), &b, 1);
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

// The forwarder: the runner's standard error to out, until it ends or
// errStop says so.
void forwardLoop(const std::shared_ptr<State>& st, base::WriterPtr out) {
  StderrLines lines(std::move(out));
  std::vector<char> buf(kReadChunk);
  const int fd = st->stderrFd.get();
  for (;;) {
    pollfd pfds[2] = {{fd, POLLIN, 0}, {st->errStop.read.get(), POLLIN, 0}};
    if (::poll(pfds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pfds[0].revents != 0) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        lines.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;  // the end, or a read that cannot go on
    }
    if (pfds[1].revents != 0) {
      // Told to stop: what is already there still goes out, within bounds
      // (a process that writes without end must not keep this thread).
      for (int i = 0; i < 16; ++i) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        lines.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
      }
      break;
    }
  }
  lines.Finish();
  {
    std::lock_guard<std::mutex> lock(st->mu);
    st->errDone = true;
  }
  st->cv.notify_all();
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

  // The runner imports the harness from its path: anything there but a
  // regular file (a FIFO would hang the import, /dev/zero exhaust the
  // runner's memory) is refused before the runner starts. A missing or
  // unreadable file is left to the runner, as a harness that cannot load.
  if (auto probe = base::ReadFilePrefix(harnessPath, 0); !probe && base::HasErrno(probe.error(), EINVAL)) {
    return Fail(probe.error());
  }

  base::RemoveStalePidTemps(kRunnerPrefix, kRunnerSuffix, base::FileType::Regular);
  auto script = base::TempFile::Create(base::PidTempPrefix(kRunnerPrefix), kRunnerSuffix);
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
  base::SpawnSpec spec;
  auto program = base::LookPath(python[0]);
  if (!program) return Fail(Errorf("start python sandbox: %w", program.error()));
  spec.Program = *program;
  spec.Argv.push_back(python[0]);
  spec.Argv.insert(spec.Argv.end(), python.begin() + 1, python.end());
  spec.Argv.push_back(scriptPath);
  spec.Argv.push_back(*absHarness);
  spec.Argv.push_back(configJSON);
  spec.Env = buildEnv(options, base::Environ());
  // Its standard error reaches the tool's through the forwarder, masked.
  spec.Kill = base::KillMode::Group;
  spec.DieWithParent = true;

  auto st = std::make_shared<State>();
  st->script = std::move(*script);
  st->scriptPath = scriptPath;
  auto inPipe = base::MakePipe();
  if (!inPipe) return Fail(Errorf("stdin pipe: %w", inPipe.error()));
  auto outPipe = base::MakePipe();
  if (!outPipe) return Fail(Errorf("stdout pipe: %w", outPipe.error()));
  auto exitPipe = base::MakePipe();
  if (!exitPipe) return Fail(Errorf("stdout pipe: %w", exitPipe.error()));
  auto wake = base::MakePipe();
  if (!wake) return Fail(Errorf("stdin pipe: %w", wake.error()));
  auto errPipe = base::MakePipe();
  if (!errPipe) return Fail(Errorf("stderr pipe: %w", errPipe.error()));
  auto errStop = base::MakePipe();
  if (!errStop) return Fail(Errorf("stderr pipe: %w", errStop.error()));
  Fd childIn = std::move(inPipe->read);
  Fd childOut = std::move(outPipe->write);
  Fd childErr = std::move(errPipe->write);
  st->stderrFd = std::move(errPipe->read);
  st->errStop = std::move(*errStop);
  base::SetNonBlocking(st->stderrFd.get());
  st->stdinFd = std::move(inPipe->write);
  st->stdoutFd = std::move(outPipe->read);
  st->exitPipe = std::move(*exitPipe);
  st->wake = std::move(*wake);
  base::SetNonBlocking(st->stdinFd.get());
  base::SetNonBlocking(st->stdoutFd.get());
  base::SetNonBlocking(st->exitPipe.read.get());
  base::SetNonBlocking(st->wake.read.get());
  base::SetNonBlocking(st->wake.write.get());
  st->chunk.resize(kReadChunk);
  st->partial.reserve(kInitialLineBuffer);

  if (auto err = ctx.Err(); !err) return Fail(Errorf("start python sandbox: %w", err.error()));

  try {
    st->forwarder = std::thread(forwardLoop, st, options.Stderr ? options.Stderr : base::Stderr());
  } catch (const std::system_error& e) {
    return Fail(Errorf("start python sandbox: %w", base::Error(std::string("start stderr thread: ") + e.what())));
  }
  std::promise<SpawnResult> startedPromise;
  std::future<SpawnResult> started = startedPromise.get_future();
  try {
    st->waiter = std::thread(waitLoop, st, std::move(spec), std::move(childIn), std::move(childOut),
                             std::move(childErr), std::move(startedPromise));
  } catch (const std::system_error& e) {
    childErr.reset();
    st->endForwarding(kStderrGrace);
    return Fail(Errorf("start python sandbox: %w", base::Error(std::string("start waiter thread: ") + e.what())));
  }
  SpawnResult spawn = started.get();
  if (spawn.err) {
    st->waiter.join();
    st->endForwarding(kStderrGrace);
    return Fail(*spawn.err);
  }
  try {
    st->watcher = std::thread(watchLoop, st, ctx);
  } catch (const std::system_error& e) {
    // Without a watcher the context could not end the runner: end it now.
    st->kill();
    st->waiter.join();
    st->endForwarding(kStderrGrace);
    return Fail(Errorf("start python sandbox: %w", base::Error(std::string("start watcher thread: ") + e.what())));
  }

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

pid_t Sandbox::Pid() const { return state_->child ? state_->child->Pid() : -1; }

namespace {

// Registers a context callback that wakes the caller's poll(2); removed
// when it goes.
class WakeOnCancel {
 public:
  WakeOnCancel(const base::Context& ctx, const std::shared_ptr<State>& st) : ctx_(ctx) {
    st->clearWake();
    std::shared_ptr<State> keep = st;
    token_ = ctx.OnCancel([keep] {
      keep->wakeWritten.store(true);
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(keep->wake.write.get(), &b, 1);
    });
  }
  ~WakeOnCancel() { ctx_.RemoveOnCancel(token_); }
  WakeOnCancel(const WakeOnCancel&) = delete;
  WakeOnCancel& operator=(const WakeOnCancel&) = delete;

 private:
  const base::Context& ctx_;
  uint64_t token_ = 0;
};

}  // namespace

base::Status Sandbox::send(const base::Context& ctx, base::Duration limit) {
  State& st = *state_;
  if (!st.stdinFd) {
    queued_.clear();
    return Fail(Errorf("write to sandbox stdin: %w", base::Error("file already closed")));
  }

  std::string_view pending = queued_;
  std::optional<base::Error> failure;
  std::optional<WakeOnCancel> wake;  // armed only when the write has to wait
  Clock::time_point deadline;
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
    // The runner is not reading: wait for room, the limit or the context,
    // and read its output meanwhile, which it may be blocked on.
    if (!wake) {
      wake.emplace(ctx, state_);
      deadline = addSaturating(Clock::now(), limit);
      if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    }
    if (auto err = ctx.Err(); !err) {
      failure = err.error();
      break;
    }
    if (Clock::now() >= deadline) {
      failure = Errorf("write to sandbox stdin: %w",
                       base::Error(base::Sprintf("timed out after %s", base::FormatDuration(limit))));
      break;
    }
    pollfd pfds[3] = {{st.stdinFd.get(), POLLOUT, 0}, {st.wake.read.get(), POLLIN, 0}, {st.stdoutFd.get(), POLLIN, 0}};
    const nfds_t count = st.outputOpen ? 3 : 2;
    if (::poll(pfds, count, pollMillis(deadline)) < 0) {
      if (errno == EINTR) continue;
      failure = Errorf("write to sandbox stdin: %w", base::Error("poll: " + base::ErrnoText(errno)));
      break;
    }
    if (pfds[1].revents != 0) st.drainWake();
    if (count == 3 && pfds[2].revents != 0) st.readOutput();
  }
  const bool cut = pending.size() != queued_.size();
  queued_.clear();
  if (!failure) return {};
  // Half a message would run into the next one: end the runner's input
  // instead, so it reads the fragment as a bad line and then stops.
  if (cut || base::HasErrno(*failure, EPIPE)) st.stdinFd.reset();
  return Fail(*failure);
}

base::Result<SandboxResult> Sandbox::RunTask(const base::Context& ctx, const std::string& taskID,
                                             const ojson& data, const std::string& workdir) {
  const base::Duration limit = opts_.taskTimeout();
  // {"data", "id", "type", "workdir"}, as Marshal with sorted keys writes it.
  auto record = base::json::Marshal(data, {.sortKeys = true});
  if (!record) return Fail(Errorf("marshal message: %w", record.error()));
  queued_ += "{\"data\":";
  queued_ += *record;
  queued_ += ",\"id\":";
  queued_ += base::json::QuoteString(taskID);
  queued_ += ",\"type\":\"task\",\"workdir\":";
  queued_ += base::json::QuoteString(workdir);
  queued_ += "}\n";
  TW_TRY(send(ctx, limit));

  State& st = *state_;
  const auto timerEnd = addSaturating(Clock::now(), limit);
  auto wakeAt = timerEnd;
  if (auto d = ctx.Deadline(); d && *d < wakeAt) wakeAt = *d;
  WakeOnCancel wake(ctx, state_);
  for (;;) {
    while (!st.lines.empty()) {
      std::string line = std::move(st.lines.front());
      st.lines.pop_front();
      if (auto handled = handleLine(line, taskID)) return std::move(*handled);
    }
    // The context first: when it is the sandbox's too, its end also kills
    // the runner, and whether this thread has read the end of the output by
    // then must not decide the error.
    if (auto err = ctx.Err(); !err) return Fail(err.error());
    if (st.end == State::End::Eof) return Fail(Errorf("sandbox stdout closed unexpectedly for task %s", taskID));
    if (st.end == State::End::ReadError) return Fail(Errorf("read sandbox stdout: %w", base::Error(st.readError)));
    if (Clock::now() >= timerEnd) {
      return Fail(Errorf("task %s timed out after %s", taskID, base::FormatDuration(limit)));
    }
    // Without an end the output is still open.
    pollfd pfds[2] = {{st.stdoutFd.get(), POLLIN, 0}, {st.wake.read.get(), POLLIN, 0}};
    if (::poll(pfds, 2, pollMillis(wakeAt)) < 0) {
      if (errno == EINTR) continue;
      st.outputOpen = false;
      st.failReading("poll: " + base::ErrnoText(errno));
      continue;
    }
    if (pfds[1].revents != 0) st.drainWake();
    if (pfds[0].revents != 0) st.readOutput();
  }
}

base::Status Sandbox::SendUpdate(const std::string& taskID, const ojson& data, const ojson& label) {
  // {"data", "id", "label", "type"}, as Marshal with sorted keys writes it.
  const base::json::MarshalOptions sorted{.sortKeys = true};
  auto record = base::json::Marshal(data, sorted);
  if (!record) return Fail(Errorf("marshal message: %w", record.error()));
  auto labelText = base::json::Marshal(label, sorted);
  if (!labelText) return Fail(Errorf("marshal message: %w", labelText.error()));
  if (!state_->stdinFd) return Fail(Errorf("write to sandbox stdin: %w", base::Error("file already closed")));
  queued_ += "{\"data\":";
  queued_ += *record;
  queued_ += ",\"id\":";
  queued_ += base::json::QuoteString(taskID);
  queued_ += ",\"label\":";
  queued_ += *labelText;
  queued_ += ",\"type\":\"update\"}\n";
  return {};
}

base::Status Sandbox::Close() {
  if (closed_) return {};
  closed_ = true;
  State& st = *state_;

  // Queued updates are delivered as SendUpdate promised: bounded by the
  // task limit.
  if (!queued_.empty()) (void)send(base::Context::Background(), opts_.taskTimeout());
  if (st.stdinFd) {
    // One attempt: a runner that is not reading gets the end of its input
    // instead, which stops it just as well.
    static constexpr std::string_view kShutdown = "{\"type\":\"shutdown\"}\n";
    [[maybe_unused]] ssize_t n = ::write(st.stdinFd.get(), kShutdown.data(), kShutdown.size());
    st.stdinFd.reset();
  }

  // Wait for the exit, not for the end of the output, which something the
  // runner started may hold open; what the runner still writes is read and
  // dropped, so that it can get to the shutdown message.
  const auto deadline = addSaturating(Clock::now(), closeWait());
  st.lines.clear();
  bool exited = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(st.mu);
      if (st.exited) {
        exited = true;
        break;
      }
    }
    if (Clock::now() >= deadline) break;
    pollfd pfds[2] = {{st.exitPipe.read.get(), POLLIN, 0}, {st.stdoutFd.get(), POLLIN, 0}};
    const nfds_t count = st.outputOpen ? 2 : 1;
    if (::poll(pfds, count, pollMillis(deadline)) < 0 && errno != EINTR) {
      // Without poll, wait for the exit alone.
      std::unique_lock<std::mutex> lock(st.mu);
      exited = st.cv.wait_until(lock, deadline, [&] { return st.exited; });
      break;
    }
    if (count == 2 && pfds[1].revents != 0) {
      st.readOutput();
      st.lines.clear();
    }
  }
  if (!exited) st.kill();
  st.waiter.join();
  // All the runner wrote on its standard error is on the screen before
  // Close returns.
  st.endForwarding(kStderrGrace);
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
  if (!isExitError(st.waitStatus)) {
    return Fail(Errorf("sandbox process: %w", base::Error(base::ExitText(st.waitStatus))));
  }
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
