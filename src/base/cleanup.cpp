#include "base/cleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/pid.h"

namespace tarnwick::base {

// ---------------------------------------------------------------------------
// Children that are started and not yet reaped

void detail::ChildRecord::kill(int sig) {
  std::lock_guard<std::mutex> lock(mu);
  if (reaped || pid <= 0) return;
  if (group) ::kill(-pid, sig);
  ::kill(pid, sig);  // also when the child left its group
}

void detail::ChildRecord::killTree() {
  std::lock_guard<std::mutex> lock(mu);
  if (reaped || pid <= 0) return;
  // Walked while the child still holds its children: once it is dead they
  // would have left its list.
  KillTree(pid);
  if (group) ::kill(-pid, SIGKILL);
}

bool detail::ChildRecord::ended() {
  std::lock_guard<std::mutex> lock(mu);
  if (reaped || pid <= 0) return true;
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
    if (rc != 0 && errno == EINTR) continue;
    // Ended (info.si_pid set), or no longer ours to wait for.
    return rc != 0 || info.si_pid != 0;
  }
}

namespace {

using Clock = std::chrono::steady_clock;
using detail::ChildRecord;

// Guards spawning and the set of live children, so an interrupt can never miss
// a child that is being started.
std::mutex& registryMutex() {
  static std::mutex mu;
  return mu;
}

std::set<std::shared_ptr<ChildRecord>>& registry() {
  static std::set<std::shared_ptr<ChildRecord>> live;
  return live;
}

// Set once the tool is a subreaper: only then are its unfollowed children
// orphans it adopted. (A process that forks by other means, a test, keeps
// its own children.)
std::atomic<bool> subreaper{false};

// The children of the tool that the runner does not follow: the orphans it
// has adopted. Called under the registry lock, under which every child is
// started and its pid recorded, so a child being started is never taken for
// one. No one but the caller reaps these, so their ids stay theirs.
std::vector<pid_t> adoptedOrphansLocked() {
  std::vector<pid_t> out;
  for (pid_t p : ChildrenOf(::getpid())) {
    const bool followed =
        std::any_of(registry().begin(), registry().end(), [p](const auto& rec) { return rec->pid == p; });
    if (!followed) out.push_back(p);
  }
  return out;
}

// Whether a bounded child is registered. Called under the registry lock.
bool boundedChildRunningLocked() {
  return std::any_of(registry().begin(), registry().end(), [](const auto& rec) { return rec->bounded; });
}

// One sweep of orphans at a time.
std::mutex& orphanSweepMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void BecomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) subreaper.store(true);
}

void EndAdoptedOrphans() {
  if (!subreaper.load()) return;
  std::lock_guard<std::mutex> sweep(orphanSweepMutex());
  // What an orphan still had below it is adopted as the orphan dies, and
  // found by the next round. The bound only stops a process that forks
  // faster than it is killed.
  for (int round = 0; round < 64; ++round) {
    std::vector<pid_t> orphans;
    {
      std::lock_guard<std::mutex> lock(registryMutex());
      // A bounded child started since the sweep began: an orphan adopted
      // from now on may be its own, so all of them wait for its end, which
      // sweeps again. Asked under the lock the orphans are listed under, so
      // every orphan listed here is one no running bounded child left.
      if (boundedChildRunningLocked()) return;
      orphans = adoptedOrphansLocked();
    }
    if (orphans.empty()) return;
    for (pid_t p : orphans) KillTree(p);
    for (pid_t p : orphans) {
      while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

void EnsureStdDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Deliberately inheritable: these are the standard descriptors.
    int got = ::open("/dev/null", O_RDWR);
    if (got < 0) continue;
    if (got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

namespace {
void ignoreSignal(int sig) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}
}  // namespace

void IgnoreSigpipe() { ignoreSignal(SIGPIPE); }

void IgnoreSigxfsz() { ignoreSignal(SIGXFSZ); }

// ---------------------------------------------------------------------------
// Interrupt forwarding

namespace {
int interruptPipeWrite = -1;

int interruptPipeRead = -1;
// The forwarding thread starts with the first child or the first directory
// registered for removal: until then there is nothing to clean up, and a
// process that never needs it (most commands) pays nothing for a thread at
// start-up.
std::atomic<bool> forwarderRunning{false};

// Temporary files and directories the handler removes before the tool dies.
// The handler takes the mutex on its own thread (never in signal context) and
// keeps it until the tool is gone, so nothing can be created and registered
// after its sweep. Never destroyed: an interrupt may come while the tool
// runs its static destructors.
std::mutex& cleanupMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
struct Registered {
  std::string path;
  InterruptRemover remove = nullptr;
};
std::map<uint64_t, Registered>& cleanupPaths() {
  static auto* paths = new std::map<uint64_t, Registered>;
  return *paths;
}
std::atomic<uint64_t> nextCleanupToken{1};
std::atomic<bool> interruptReceived{false};

extern "C" void onInterrupt(int sig) {
  if (!forwarderRunning.load()) {
    // Nothing to clean up yet: die of the signal as if no handler were
    // installed. The signal stays blocked until the handler returns, then
    // takes effect.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (interruptPipeWrite >= 0) {
    [[maybe_unused]] ssize_t n = ::write(interruptPipeWrite, &b, 1);
  }
  errno = saved;
}

// Waits until every one of records has ended or until the time has passed;
// true when all have ended. The children stay unreaped: their runners reap
// them.
bool awaitEnded(const std::vector<std::shared_ptr<ChildRecord>>& records, Clock::duration bound) {
  const auto end = Clock::now() + bound;
  for (const auto& rec : records) {
    while (!rec->ended()) {
      if (Clock::now() >= end) return false;
      ::usleep(5000);
    }
  }
  return true;
}

// Kills and reaps the adopted orphans, under the registry lock the handler
// holds, until none is left or until the time has passed (reaped without
// blocking: a sweep on another thread may be reaping the same ones).
void endOrphansBefore(Clock::time_point end) {
  if (!subreaper.load()) return;
  for (;;) {
    std::vector<pid_t> orphans = adoptedOrphansLocked();
    if (orphans.empty() || Clock::now() >= end) return;
    for (pid_t p : orphans) KillTree(p);
    for (pid_t p : orphans) {
      while (::waitpid(p, nullptr, WNOHANG) < 0 && errno == EINTR) {
      }
    }
    ::usleep(2000);
  }
}

// A copy of the tool gets this long to clean up after it has been sent the
// interrupt, before it is killed.
constexpr auto kSelfCopyGrace = std::chrono::seconds(1);
// How long the handler waits for killed children to end, so that a workspace
// is not removed while a child still writes into it.
constexpr auto kKilledGrace = std::chrono::seconds(2);

[[noreturn]] void forwardAndDie(int readFd) {
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(readFd, &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The pipe cannot close while the process lives; never spin.
      for (;;) ::pause();
    }
  }
  int sig = b;
  // Before any child is killed, so whoever sees a child fail from here on
  // can tell that the tool is ending.
  interruptReceived.store(true);
  // Hold the registry lock to the end so no new child starts after the sweep.
  registryMutex().lock();
  std::vector<std::shared_ptr<ChildRecord>> children(registry().begin(), registry().end());
  // Copies of the tool are interrupted like the tool itself and get a short
  // while to remove their own temporary files and workspaces; every other
  // child is killed at once.
  std::vector<std::shared_ptr<ChildRecord>> copies;
  for (const auto& rec : children) {
    if (rec->selfCopy) {
      rec->kill(sig);
      copies.push_back(rec);
    } else {
      rec->killTree();
    }
  }
  if (!copies.empty() && !awaitEnded(copies, kSelfCopyGrace)) {
    for (const auto& rec : copies) rec->killTree();
  }
  endOrphansBefore(Clock::now() + kKilledGrace);
  awaitEnded(children, kKilledGrace);
  // Held to the end as well: a file created from now on would never be removed.
  cleanupMutex().lock();
  for (const auto& [token, entry] : cleanupPaths()) {
    (void)token;
    if (entry.remove != nullptr) entry.remove(entry.path);
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}
}  // namespace

void InstallInterruptForwarding() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The self-pipe must not land on a closed standard descriptor.
    EnsureStdDescriptors();
    IgnoreSigpipe();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // A full pipe already holds a signal to act on: the handler never blocks.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    interruptPipeWrite = fds[1];
    interruptPipeRead = fds[0];
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  });
}

namespace {
// Starts the forwarding thread once, if forwarding was installed. Called
// under the registry lock before every spawn, so no child exists before it,
// and before a directory is registered for removal. Returns false when the
// thread cannot be started; interrupts then end the tool at once.
bool startForwarder() {
  static std::once_flag once;
  if (interruptPipeRead < 0) return false;
  std::call_once(once, [] {
    try {
      std::thread(forwardAndDie, interruptPipeRead).detach();
      forwarderRunning.store(true);
    } catch (const std::exception&) {
      // No thread to spare: the default action still ends the tool.
    }
  });
  return forwarderRunning.load();
}
}  // namespace

bool InterruptReceived() { return interruptReceived.load(); }

Result<std::string> CreateRemovedOnInterrupt(const std::function<Result<std::string>()>& make,
                                             InterruptRemover remove, uint64_t* token) {
  *token = 0;
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    startForwarder();
  }
  // Made and registered under the handler's lock: an interrupt finds either
  // nothing made yet (and this thread waits for the end) or the path listed.
  std::lock_guard<std::mutex> lock(cleanupMutex());
  Result<std::string> made = make();
  if (!made) return made;
  uint64_t t = nextCleanupToken.fetch_add(1);
  cleanupPaths().emplace(t, Registered{*made, remove});
  *token = t;
  return made;
}

void ForgetOnInterrupt(uint64_t token) {
  if (token == 0) return;
  std::lock_guard<std::mutex> lock(cleanupMutex());
  cleanupPaths().erase(token);
}

int StartRegisteredChild(const std::shared_ptr<ChildRecord>& record, const std::function<int()>& start) {
  std::lock_guard<std::mutex> lock(registryMutex());
  startForwarder();
  registry().insert(record);
  const int err = start();
  if (err != 0) registry().erase(record);
  return err;
}

bool UnregisterChild(const std::shared_ptr<ChildRecord>& record) {
  std::lock_guard<std::mutex> lock(registryMutex());
  registry().erase(record);
  return record->bounded && !boundedChildRunningLocked();
}

}  // namespace tarnwick::base
