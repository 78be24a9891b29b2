// The tool's process-wide state: its standard descriptors and signal
// dispositions, and what the interrupt handler ends and removes before the
// tool dies: the children the runner has started and not yet reaped, and
// the temporary files and directories registered for removal. The runner (proc) registers its
// children here and the file helpers (fs) their temporary paths, so neither
// of them depends on the other.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace tarnwick::base {

namespace detail {

// A child started by the runner. It is killed only under its own mutex and
// only while `reaped` is false; the runner reaps under the same mutex. Until
// then the child is at worst a zombie, so neither its pid nor its process
// group id can belong to anyone else.
struct ChildRecord {
  std::mutex mu;
  pid_t pid = -1;
  bool group = false;
  // The child runs the tool's own executable: on an interrupt it gets the
  // signal itself first, so that its own handler can clean up.
  bool selfCopy = false;
  // Started for a bounded job: when it ends, everything it started is ended
  // too, also what left its process group.
  bool bounded = false;
  bool reaped = false;

  // Sends sig to the child, and to its group when it leads one, while it
  // is unreaped.
  void kill(int sig);
  // SIGKILL to the child, to everything below it (KillTree) and to its
  // group, while it is unreaped.
  void killTree();
  // True once the child has ended (reaped or not), or when it never started.
  bool ended();
};

}  // namespace detail

// Calls start under the lock of the children registry with record already
// listed, so that an interrupt can never miss a child being started; start
// returns 0 with record->pid set, or an errno, and then the record is taken
// off the list again. The interrupt forwarder is running before start is
// called (when forwarding is installed). Returns start's result.
int StartRegisteredChild(const std::shared_ptr<detail::ChildRecord>& record, const std::function<int()>& start);

// Takes a reaped child off the list. Returns true when it was a bounded child
// and no other bounded child is left: the caller then ends the adopted
// orphans (EndAdoptedOrphans). While several bounded children run at once,
// an orphan cannot be told apart by the child it came from, so the orphans
// go when the last of them ends.
bool UnregisterChild(const std::shared_ptr<detail::ChildRecord>& record);

// Makes the tool the subreaper of its descendants (PR_SET_CHILD_SUBREAPER):
// a process that a child of the tool leaves behind (one in a new session,
// the grandchild of a double fork) becomes the tool's own child instead of
// init's, so that EndAdoptedOrphans can end it. Called once at start-up.
void BecomeSubreaper();

// When the tool is a subreaper: kills, with everything below them, and reaps
// every child of the tool that the runner does not follow, i.e. the orphans
// the tool has adopted. The runner's own children are left alone, and their
// statuses stay theirs. It stops once a bounded child runs (one started
// while it sweeps): the orphans are then left for that child's end.
void EndAdoptedOrphans();

// Installs (once) one handler thread for SIGINT, SIGTERM and SIGHUP. On the
// first of them it
// 1. sends children started by the runner that run the tool's own
//    executable (SelfExe) the same signal, so that their own handler cleans
//    up, and kills every other live child with everything below it (a
//    KillMode::Group child with its whole group; a child in the tool's own
//    group gets no SIGTERM or SIGHUP sent to the tool alone);
// 2. kills the copies of the tool that have not ended within a second, with
//    everything below them, and the orphans the tool has adopted;
// 3. removes every path registered for removal (TempFile and TempDir register
//    theirs; RemoveOnInterrupt and CreateRemovedOnInterrupt any other), and
//    then re-raises the signal with its default action. Nothing else is
//    cleaned up.
void InstallInterruptForwarding();

// True once the interrupt handler has begun ending the tool: the children it
// killed then fail, and a caller that would record their failures as
// results (a score file) must not.
bool InterruptReceived();

// Removes a registered path and all it holds; errors are ignored.
using InterruptRemover = void (*)(const std::string& path);

// Runs make, which creates a temporary file or directory and returns its
// path, and registers that path for removal by remove when the interrupt
// handler has ended the children, holding the handler off in between: an
// interrupt never finds the path made but not yet registered. *token is 0
// when make fails. make must be short and must not start children or
// register paths itself. Without InstallInterruptForwarding nothing is ever
// removed by this.
Result<std::string> CreateRemovedOnInterrupt(const std::function<Result<std::string>()>& make,
                                             InterruptRemover remove, uint64_t* token);
// Ends a registration (a token of 0 is ignored). Forget a path only after it
// has been removed, or when it is to outlive an interrupt.
void ForgetOnInterrupt(uint64_t token);

// Reopens any closed descriptor among 0, 1 and 2 on /dev/null. Called at start,
// before any pipe is made (CI may run the tool without standard input).
void EnsureStdDescriptors();

// The tool ignores SIGPIPE: a write to a gone reader fails with EPIPE instead.
// The runner calls this itself; main calls it at start.
void IgnoreSigpipe();
// The tool ignores SIGXFSZ: a write past the file-size limit (RLIMIT_FSIZE)
// fails with EFBIG, like any failed write, instead of ending the tool
// half-way. The runner calls this itself; main calls it at start. Children
// get the default back, as they do SIGPIPE's.
void IgnoreSigxfsz();

}  // namespace tarnwick::base
