#include "base/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/cleanup.h"
#include "base/format.h"
#include "base/pid.h"

extern char** environ;

namespace tarnwick::base {

namespace {

using Clock = std::chrono::steady_clock;
using detail::ChildRecord;

void prepareProcessOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    EnsureStdDescriptors();
    IgnoreSigpipe();
    IgnoreSigxfsz();
  });
}

bool isExecutableFile(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = EACCES;
    return false;
  }
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

// Everything Run needs to follow one child.
struct Running {
  std::shared_ptr<ChildRecord> record;
  Pipe wake;  // written by the waiter on exit and by the context on cancel
  std::atomic<bool> exited{false};
  std::thread waiter;
};

void wakeUp(int fd) {
  char b = 1;
  // Non-blocking: a full pipe already means "wake up".
  [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
}

struct OutputStream {
  Fd fd;
  std::string* into = nullptr;
  WriterPtr sink;
};

}  // namespace

// ---------------------------------------------------------------------------
// Environment

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> Getenv(std::string_view name) {
  std::string n(name);
  const char* v = std::getenv(n.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  // Walk backwards so the last occurrence of a name wins and keeps its place.
  std::unordered_set<std::string_view> seen;
  std::vector<const std::string*> kept;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    size_t eq = it->find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(it->data(), eq);
    if (!seen.insert(name).second) continue;
    kept.push_back(&*it);
  }
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(**it);
  return out;
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& overrides) {
  std::vector<std::string> all = base;
  all.insert(all.end(), overrides.begin(), overrides.end());
  return DedupEnv(all);
}

// ---------------------------------------------------------------------------
// Lookup and process facts

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    int err = 0;
    if (isExecutableFile(n, &err)) return n;
    if (err == ENOENT || err == ENOTDIR) {
      return Fail(Error("exec: " + Quote(n) + ": stat " + n + ": " + ErrnoText(err)).WithErrno(err));
    }
    return Fail(Error("exec: " + Quote(n) + ": " + ErrnoText(err)).WithErrno(err));
  }
  if (!n.empty()) {
    std::string path = Getenv("PATH").value_or("");
    size_t start = 0;
    while (start <= path.size()) {
      size_t colon = path.find(':', start);
      if (colon == std::string::npos) colon = path.size();
      std::string dir = path.substr(start, colon - start);
      start = colon + 1;
      // An empty or relative entry would run whatever lies in the current
      // directory; only absolute entries are searched.
      if (dir.empty() || dir[0] != '/') continue;
      std::string candidate = dir + (dir.back() == '/' ? "" : "/") + n;
      int err = 0;
      if (isExecutableFile(candidate, &err)) return candidate;
    }
  }
  return Fail(Error("exec: " + Quote(n) + ": executable file not found in $PATH").WithErrno(ENOENT));
}

namespace {
std::mutex& selfExeMutex() {
  static std::mutex mu;
  return mu;
}
std::string& selfExeOverride() {
  static std::string path;
  return path;
}
}  // namespace

Result<std::string> SelfExe() {
  {
    std::lock_guard<std::mutex> lock(selfExeMutex());
    if (!selfExeOverride().empty()) return selfExeOverride();
  }
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) >= buf.size()) return Fail(Error("readlink /proc/self/exe: path too long"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

void SetSelfExeForTesting(std::string path) {
  std::lock_guard<std::mutex> lock(selfExeMutex());
  selfExeOverride() = std::move(path);
}

// ---------------------------------------------------------------------------
// The runner

namespace {

// Whether path names the tool's own executable (SelfExe), by its text or by
// the file it reaches.
bool runsSelfExe(const std::string& path) {
  auto self = SelfExe();
  if (!self) return false;
  if (*self == path) return true;
  struct stat a, b;
  if (::stat(path.c_str(), &a) != 0 || ::stat(self->c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A child the runner gives up on: a bounded one with everything below it,
// found while it still lives, any other by its pid and its group.
void killChild(ChildRecord& record) {
  if (record.bounded) {
    record.killTree();
  } else {
    record.kill(SIGKILL);
  }
}

ProcResult startFailure(Error err) {
  ProcResult r;
  r.Err = std::move(err);
  return r;
}

Error contextError(const Context& ctx) {
  auto st = ctx.Err();
  return st ? ErrDeadlineExceeded() : st.error();
}


// posix_spawn cannot give the child a parent-death signal; this is the fork
// form of the same start: stdin, stdout and stderr on in, out and err, the
// working directory, an own process group when asked, every signal the tool
// handles or ignores back at its default, an empty signal mask. Returns 0 and
// the pid, or the errno of the failed start (the child is then reaped).
// Between fork and exec only async-signal-safe calls are made.
int forkExecDyingWithParent(pid_t* pidOut, const char* path, int in, int out, int err, const char* dir,
                            bool newGroup, char* const argv[], char* const envp[]) {
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return errno;
  sigset_t all, old, empty;
  sigfillset(&all);
  sigemptyset(&empty);
  // Blocked across the fork, so no handler of the tool runs in the child
  // before they are reset.
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto fail = [&](int e) {
      [[maybe_unused]] ssize_t n = ::write(errPipe[1], &e, sizeof e);
      ::_exit(127);
    };
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction cur;
      if (::sigaction(sig, nullptr, &cur) != 0) continue;
      if (cur.sa_handler == SIG_DFL) continue;
      // Kept ignored, as exec would, but for the two the tool ignores for itself.
      if (cur.sa_handler == SIG_IGN && sig != SIGPIPE && sig != SIGXFSZ) continue;
      struct sigaction dfl;
      std::memset(&dfl, 0, sizeof dfl);
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
    if (newGroup && ::setpgid(0, 0) != 0) fail(errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The tool died before the signal was armed: nobody will ever kill this child.
    if (::getppid() != parent) ::_exit(127);
    const int from[3] = {in, out, err};
    for (int target = 0; target < 3; ++target) {
      if (from[target] == target) {
        ::fcntl(target, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
      } else if (::dup2(from[target], target) < 0) {
        fail(errno);
      }
    }
    if (dir != nullptr && ::chdir(dir) != 0) fail(errno);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(path, argv, envp);
    fail(errno);
  }
  const int forkErr = pid < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(errPipe[0]);
    return forkErr;
  }
  // Also here, so the group exists before anyone signals it (fails
  // harmlessly once the child has exec'd).
  if (newGroup) ::setpgid(pid, pid);
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return execErr != 0 ? execErr : EIO;
  }
  *pidOut = pid;
  return 0;
}

// The argument and environment arrays of a start, null-terminated and
// pointing into the strings they were made from (and into envStore): the
// inherited environment when env is empty, else env without duplicate names.
struct execArrays {
  std::vector<char*> argv;
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** env = environ;

  execArrays(const std::vector<std::string>& args, const std::optional<std::vector<std::string>>& givenEnv) {
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (givenEnv) {
      envStore = DedupEnv(*givenEnv);
      for (auto& e : envStore) envp.push_back(e.data());
      envp.push_back(nullptr);
      env = envp.data();
    }
  }
  execArrays(const execArrays&) = delete;
  execArrays& operator=(const execArrays&) = delete;
};

// What spawnRegistered starts; the arrays are null-terminated.
struct StartSpec {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int in = 0, out = 1, err = 2;
  const char* dir = nullptr;  // null: the tool's
  bool dieWithParent = false;
};

// The one start of every child of the tool, for Run and Spawn alike: the
// child is registered before it exists (a record without a pid is never
// signalled), the interrupt forwarder runs before it, and a start that fails
// leaves no record. Returns 0 with record->pid set, or the errno.
int spawnRegistered(const std::shared_ptr<ChildRecord>& record, const StartSpec& spec) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (!spec.dieWithParent) {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // dup2 clears close-on-exec on the target; every other descriptor of the
    // tool is close-on-exec and does not reach the child.
    posix_spawn_file_actions_adddup2(&actions, spec.in, 0);
    posix_spawn_file_actions_adddup2(&actions, spec.out, 1);
    posix_spawn_file_actions_adddup2(&actions, spec.err, 2);
    if (spec.dir != nullptr) posix_spawn_file_actions_addchdir_np(&actions, spec.dir);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    if (record->group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
  }
  const int spawnErr = StartRegisteredChild(record, [&] {
    pid_t pid = -1;
    int e;
    if (spec.dieWithParent) {
      e = forkExecDyingWithParent(&pid, spec.path, spec.in, spec.out, spec.err, spec.dir, record->group, spec.argv,
                                  spec.envp);
    } else {
      e = ::posix_spawn(&pid, spec.path, &actions, &attr, spec.argv, spec.envp);
    }
    if (e == 0) record->pid = pid;
    return e;
  });
  if (!spec.dieWithParent) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  return spawnErr;
}

// Reaps a started child: first, with its group, whatever is left in the
// group (the leader is at most a zombie here, so its group id is still its
// own), then the leader; then the record leaves the registry. Returns the
// wait status, or -1 with the errno of waitpid in *waitErr.
int reapChild(const std::shared_ptr<ChildRecord>& record, bool sweepGroup, int* waitErr) {
  int status = 0;
  *waitErr = 0;
  {
    std::lock_guard<std::mutex> lock(record->mu);
    if (sweepGroup) ::kill(-record->pid, SIGKILL);
    pid_t got;
    do {
      got = ::waitpid(record->pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) *waitErr = errno;
    record->reaped = true;
  }
  // The orphans it left are the tool's children now (it is their
  // subreaper); once no other bounded child runs, they are all its.
  if (UnregisterChild(record)) EndAdoptedOrphans();
  return *waitErr != 0 ? -1 : status;
}

}  // namespace

namespace {
ProcResult runChild(const Command& cmd);
}  // namespace

ProcResult Run(const Command& cmd) {
  try {
    return runChild(cmd);
  } catch (const std::exception& e) {
    // Only allocation can fail before the child exists; after that runChild
    // keeps every failure to itself and always reaps the child.
    return startFailure(Error(std::string("exec: ") + e.what()));
  }
}

namespace {

ProcResult runChild(const Command& cmd) {
  prepareProcessOnce();

  if (cmd.Argv.empty()) return startFailure(Error("exec: no command"));
  if (auto st = cmd.Ctx.Err(); !st) {
    ProcResult r = startFailure(st.error());
    r.TimedOut = Is(st.error(), ErrDeadlineExceeded());
    r.Canceled = !r.TimedOut;
    return r;
  }

  // Resolve the program as the tool sees it: a bare name on the tool's PATH.
  const std::string& name = cmd.Argv[0];
  std::string path = name;
  if (name.find('/') == std::string::npos) {
    auto found = LookPath(name);
    if (!found) return startFailure(found.error());
    path = *found;
  }
  if (!cmd.Dir.empty()) {
    struct stat st;
    if (::stat(cmd.Dir.c_str(), &st) != 0) return startFailure(PathError("chdir", cmd.Dir, errno));
    if (!S_ISDIR(st.st_mode)) return startFailure(PathError("chdir", cmd.Dir, ENOTDIR));
  }

  // Standard input.
  Fd stdinChild;
  Fd stdinWrite;
  if (cmd.Stdin.kind == StdinSource::Kind::Bytes) {
    auto p = MakePipe();
    if (!p) return startFailure(p.error());
    stdinChild = std::move(p->read);
    stdinWrite = std::move(p->write);
  } else {
    const std::string& file = cmd.Stdin.kind == StdinSource::Kind::File ? cmd.Stdin.data : "/dev/null";
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return startFailure(PathError("open", file, errno));
    stdinChild = Fd(fd);
  }

  // Output pipes.
  auto outPipe = MakePipe();
  if (!outPipe) return startFailure(outPipe.error());
  std::optional<Pipe> errPipe;
  if (cmd.Output == OutputMode::Separate) {
    auto p = MakePipe();
    if (!p) return startFailure(p.error());
    errPipe = std::move(*p);
  }

  auto run = std::make_unique<Running>();
  auto wake = MakePipe();
  if (!wake) return startFailure(wake.error());
  run->wake = std::move(*wake);
  SetNonBlocking(run->wake.read.get());
  SetNonBlocking(run->wake.write.get());

  const execArrays arrays(cmd.Argv, cmd.Env);

  auto record = std::make_shared<ChildRecord>();
  record->group = cmd.Kill == KillMode::Group;
  record->bounded = record->group && !cmd.KeepGroupAfterExit;
  record->selfCopy = runsSelfExe(path);
  StartSpec start;
  start.path = path.c_str();
  start.argv = arrays.argv.data();
  start.envp = arrays.env;
  start.in = stdinChild.get();
  start.out = outPipe->write.get();
  start.err = errPipe ? errPipe->write.get() : outPipe->write.get();
  start.dir = cmd.Dir.empty() ? nullptr : cmd.Dir.c_str();
  start.dieWithParent = cmd.DieWithParent;
  const int spawnErr = spawnRegistered(record, start);
  const pid_t pid = record->pid;
  if (spawnErr != 0) {
    return startFailure(Error("fork/exec " + path + ": " + ErrnoText(spawnErr)).WithErrno(spawnErr));
  }
  run->record = record;

  // The child holds its own copies now.
  stdinChild.reset();
  outPipe->write.reset();
  if (errPipe) errPipe->write.reset();

  ProcResult result;
  result.Started = true;
  result.Pid = pid;
  const bool groupSweep = record->group && !cmd.KeepGroupAfterExit;

  // Set when following the child failed in the tool itself (no thread, no
  // memory, poll broken); the child is then killed and reaped, and this is
  // the run's error.
  std::optional<Error> runnerErr;

  // The waiter only learns that the child ended; it does not reap it, so the
  // pid stays ours until the runner reaps it below.
  int wakeWrite = run->wake.write.get();
  Running* runPtr = run.get();
  try {
    run->waiter = std::thread([pid, runPtr, wakeWrite] {
      siginfo_t info;
      for (;;) {
        std::memset(&info, 0, sizeof info);
        int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        if (rc == 0 || errno != EINTR) break;
      }
      runPtr->exited.store(true);
      wakeUp(wakeWrite);
    });
  } catch (const std::system_error& e) {
    runnerErr = Error(std::string("start waiter thread: ") + e.what());
  }

  bool killed = false;
  uint64_t cancelToken = 0;
  std::vector<OutputStream> outputs;
  if (!runnerErr) {
    try {
      cancelToken = cmd.Ctx.OnCancel([wakeWrite] { wakeUp(wakeWrite); });

      outputs.push_back({std::move(outPipe->read), &result.Stdout, cmd.StdoutSink});
      if (errPipe) outputs.push_back({std::move(errPipe->read), &result.Stderr, cmd.StderrSink});
      for (auto& o : outputs) SetNonBlocking(o.fd.get());
      if (stdinWrite) SetNonBlocking(stdinWrite.get());
      std::string_view pendingStdin = cmd.Stdin.data;
      if (stdinWrite && pendingStdin.empty()) stdinWrite.reset();

      std::optional<Clock::time_point> graceEnd;
      bool graceOver = false;
      const auto deadline = cmd.Ctx.Deadline();
      std::vector<char> buf(64 * 1024);

      auto anyOutputOpen = [&] {
        return std::any_of(outputs.begin(), outputs.end(), [](const OutputStream& o) { return bool(o.fd); });
      };

      for (;;) {
        bool exited = run->exited.load();
        if (exited && stdinWrite) stdinWrite.reset();  // nobody left to read it
        if (exited && !anyOutputOpen()) break;

        auto now = Clock::now();
        // After the leader's exit the context still counts while its group
        // holds the output: the group is killed and the run reported as ended
        // by the context.
        if (!killed && cmd.Ctx.Done() && (!exited || groupSweep)) {
          killChild(*record);
          killed = true;
          Error err = contextError(cmd.Ctx);
          result.TimedOut = Is(err, ErrDeadlineExceeded());
          result.Canceled = !result.TimedOut;
          auto end = now + cmd.Grace;
          if (!graceEnd || end < *graceEnd) graceEnd = end;
        }
        if (exited && !graceEnd) graceEnd = now + cmd.Grace;
        if (graceEnd && !graceOver && now >= *graceEnd) {
          if (anyOutputOpen()) result.OutputCut = true;
          if (exited) break;
          // Killed but not gone yet: stop reading and wait for the exit alone.
          for (auto& o : outputs) o.fd.reset();
          stdinWrite.reset();
          graceOver = true;
        }

        std::vector<pollfd> pfds;
        pfds.push_back({run->wake.read.get(), POLLIN, 0});
        for (auto& o : outputs) {
          if (o.fd) pfds.push_back({o.fd.get(), POLLIN, 0});
        }
        if (stdinWrite) pfds.push_back({stdinWrite.get(), POLLOUT, 0});

        int timeoutMs = -1;
        auto limit = Clock::time_point::max();
        if (!killed && deadline) limit = *deadline;
        if (graceEnd && !graceOver && *graceEnd < limit) limit = *graceEnd;
        if (limit != Clock::time_point::max()) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count() + 1;
          timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, 60 * 60 * 1000));
        }
        int rc = ::poll(pfds.data(), pfds.size(), timeoutMs);
        if (rc < 0) {
          if (errno == EINTR) continue;
          // Only resource exhaustion gets here: end the child rather than hang
          // on it, and say why.
          runnerErr = Error("poll: " + ErrnoText(errno)).WithErrno(errno);
          break;
        }

        // Drain the wake pipe; the flags it stands for are re-read above.
        if (pfds[0].revents != 0) DrainPipe(run->wake.read.get());
        for (auto& o : outputs) {
          if (!o.fd) continue;
          auto it = std::find_if(pfds.begin(), pfds.end(), [&](const pollfd& p) { return p.fd == o.fd.get(); });
          if (it == pfds.end() || it->revents == 0) continue;
          // Read what is there now, bounded so one busy stream cannot starve the others.
          for (int i = 0; i < 16; ++i) {
            ssize_t n = ::read(o.fd.get(), buf.data(), buf.size());
            if (n > 0) {
              std::string_view chunk(buf.data(), static_cast<size_t>(n));
              if (cmd.KeepOutput) o.into->append(chunk);
              if (o.sink) (void)o.sink->Write(chunk);
              continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            o.fd.reset();  // end of stream or a read error
            break;
          }
        }
        if (stdinWrite) {
          auto it = std::find_if(pfds.begin(), pfds.end(),
                                 [&](const pollfd& p) { return p.fd == stdinWrite.get(); });
          if (it != pfds.end() && it->revents != 0) {
            for (;;) {
              ssize_t n = ::write(stdinWrite.get(), pendingStdin.data(),
                                  std::min<size_t>(pendingStdin.size(), 1 << 16));
              if (n > 0) {
                pendingStdin.remove_prefix(static_cast<size_t>(n));
                if (pendingStdin.empty()) {
                  stdinWrite.reset();  // end of input for the child
                  break;
                }
                continue;
              }
              if (n < 0 && errno == EINTR) continue;
              if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
              // EPIPE: the child stopped reading. Not an error of the run.
              stdinWrite.reset();
              break;
            }
          }
        }
      }
    } catch (const std::exception& e) {
      // Output too large to hold, or a sink that threw: the run cannot be
      // followed any further.
      runnerErr = Error(std::string("read child output: ") + e.what());
    }
  }

  if (runnerErr) killChild(*record);
  if (cancelToken != 0) cmd.Ctx.RemoveOnCancel(cancelToken);
  if (run->waiter.joinable()) {
    run->waiter.join();
  }
  for (auto& o : outputs) o.fd.reset();
  stdinWrite.reset();

  // Whatever the leader left in its group goes before the leader is reaped.
  int reapErr = 0;
  const int status = reapChild(record, groupSweep, &reapErr);

  std::optional<Error> waitErr;
  if (reapErr != 0) {
    waitErr = Error("wait: " + ErrnoText(reapErr)).WithErrno(reapErr);
  } else if (WIFEXITED(status)) {
    result.ExitCode = WEXITSTATUS(status);
    if (result.ExitCode != 0) waitErr = Error(ExitText(status));
  } else if (WIFSIGNALED(status)) {
    result.Signal = WTERMSIG(status);
    waitErr = Error(ExitText(status));
  }

  if (runnerErr) {
    result.ExitCode = -1;
    result.Err = std::move(runnerErr);
  } else if (killed) {
    result.ExitCode = -1;
    Error ctxErr = contextError(cmd.Ctx);
    if (waitErr) {
      result.Err = Error(ctxErr.Message() + ": " + waitErr->Message(), ctxErr);
    } else {
      result.Err = ctxErr;
    }
  } else {
    result.Err = waitErr;
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Long-lived children

Child::Child(std::shared_ptr<detail::ChildRecord> record) : record_(std::move(record)) {}

Child::~Child() {
  if (waited_ || record_->pid <= 0) return;  // reaped, or never started
  Kill(SIGKILL);
  (void)Wait();
}

pid_t Child::Pid() const { return record_->pid; }

void Child::Kill(int sig) { record_->kill(sig); }

Result<int> Child::Wait() {
  waited_ = true;
  // Learn of the end without reaping, so the pid stays the child's while
  // Kill may still be called from another thread.
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(record_->pid), &info, WEXITED | WNOWAIT) == 0 || errno != EINTR) break;
  }
  int err = 0;
  const int status = reapChild(record_, record_->group, &err);
  if (err != 0) return Fail(Error("wait: " + ErrnoText(err)).WithErrno(err));
  return status;
}

Result<std::unique_ptr<Child>> Spawn(const SpawnSpec& spec) {
  try {
    prepareProcessOnce();
    if (spec.Argv.empty()) return Fail(Error("exec: no command"));
    const execArrays arrays(spec.Argv, spec.Env);
    auto record = std::make_shared<ChildRecord>();
    record->group = spec.Kill == KillMode::Group;
    record->bounded = record->group;
    record->selfCopy = runsSelfExe(spec.Program);
    StartSpec start;
    start.path = spec.Program.c_str();
    start.argv = arrays.argv.data();
    start.envp = arrays.env;
    start.in = spec.Stdin;
    start.out = spec.Stdout;
    start.err = spec.Stderr;
    start.dieWithParent = spec.DieWithParent;
    // Made first: once the child exists, nothing may throw before its owner does.
    auto child = std::make_unique<Child>(record);
    if (int e = spawnRegistered(record, start); e != 0) {
      return Fail(Error("fork/exec " + spec.Program + ": " + ErrnoText(e)).WithErrno(e));
    }
    return child;
  } catch (const std::exception& e) {
    // Only allocation can fail here, and only before the child exists.
    return Fail(Error(std::string("exec: ") + e.what()));
  }
}

// ---------------------------------------------------------------------------
// Descriptors, pipes and the texts of an end

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error("pipe: " + ErrnoText(errno)).WithErrno(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void DrainPipe(int fd) {
  char junk[64];
  while (::read(fd, junk, sizeof junk) > 0) {
  }
}

std::string SignalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string s(d);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string ExitText(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    std::string text = "signal: " + SignalText(WTERMSIG(waitStatus));
    if (WCOREDUMP(waitStatus)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status " + std::to_string(waitStatus);
}

Status ExitStatus(const ProcResult& r) {
  if (r.Err) return Fail(*r.Err);
  return {};
}

}  // namespace tarnwick::base
