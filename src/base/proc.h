// Child processes: the one runner every child of the tool goes through, plus
// the process facilities around it (executable lookup, environment). The
// interrupt handler and its registry are in cleanup.h, liveness in pid.h.
//
// Invariants of the runner:
// - argv is run directly, never through a shell.
// - Every descriptor the tool opens is close-on-exec; the child gets exactly
//   stdin/stdout/stderr, the default SIGPIPE and SIGXFSZ dispositions and an
//   empty signal mask.
// - The child is always waited for, and it is killed only while it is still
//   unreaped (its pid cannot have been reused).
// - No descendant can hang the tool: after a kill, and after the direct child
//   has exited while something it started still holds the output pipes,
//   reading stops once the grace period has passed.
// - In KillMode::Group nothing the child started in its group outlives Run
//   (unless KeepGroupAfterExit): the group is killed while the leader is still
//   unreaped, so its process group id cannot belong to anyone else. Such a
//   child is bounded: on a time-out or cancellation everything below it is
//   killed too, and in a tool that is a subreaper (BecomeSubreaper) what left
//   its group and was adopted is killed and reaped once it ends (cleanup.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cleanup.h"
#include "base/context.h"
#include "base/error.h"
#include "base/pid.h"
#include "base/unique_fd.h"
#include "base/writer.h"

namespace tarnwick::base {

// What the child reads on its standard input.
struct StdinSource {
  enum class Kind { Null, Bytes, File };
  Kind kind = Kind::Null;
  std::string data;  // the bytes, or the file path

  static StdinSource Null() { return {}; }
  static StdinSource Bytes(std::string bytes) { return {Kind::Bytes, std::move(bytes)}; }
  static StdinSource File(std::string path) { return {Kind::File, std::move(path)}; }
};

enum class OutputMode {
  Separate,  // stdout and stderr captured apart
  Combined,  // one pipe on both descriptors: one stream in arrival order, in ProcResult::Stdout
};

enum class KillMode {
  Child,  // on expiry only the direct child is killed
  Group,  // the child leads its own process group; the whole group is killed
};

struct Command {
  std::vector<std::string> Argv;  // Argv[0]: a name looked up on $PATH, or a path with "/"
  std::string Dir;                // working directory; empty: the tool's
  // Exact environment ("K=V"; a repeated name: the last one counts), or
  // nullopt to inherit the tool's whole environment.
  std::optional<std::vector<std::string>> Env;
  StdinSource Stdin;
  OutputMode Output = OutputMode::Separate;
  // Live copies of the output as it arrives (null: none). In Combined mode the
  // one stream goes to StdoutSink. Errors of a sink are ignored: capture goes on.
  WriterPtr StdoutSink;
  WriterPtr StderrSink;
  // Deadline and cancellation. When it ends before the child, the child (or its
  // group) is killed with SIGKILL.
  Context Ctx;
  KillMode Kill = KillMode::Child;
  // How long output is still read after a kill, or after the direct child
  // exited while a descendant holds the pipes.
  std::chrono::milliseconds Grace{1000};
  // KillMode::Group only. By default, once the leader has ended, whatever is
  // left in its group is killed before the leader is reaped: when its output
  // is closed, when the grace period cuts the reading, or when Ctx ends while
  // the output is still being read (then reported as a time-out or a
  // cancellation, as if the leader had still been running). True lets such
  // processes outlive Run.
  bool KeepGroupAfterExit = false;
  // False: the output reaches only the sinks, and ProcResult's Stdout and
  // Stderr stay empty (a caller that bounds what it keeps of a child that
  // may print without end).
  bool KeepOutput = true;
  // The child gets SIGKILL when the thread that started it ends, so it dies
  // with a tool that is killed outright (Run's caller waits in that thread
  // until the child has ended, so it never fires otherwise). When the tool
  // is already gone as the child starts, the child exits with status 127
  // before it runs the program.
  bool DieWithParent = false;
};

struct ProcResult {
  bool Started = false;
  pid_t Pid = -1;
  int ExitCode = -1;        // -1 when not started, killed by a signal, or ended by Ctx
  int Signal = 0;           // the signal that ended the child, 0 when it exited
  bool TimedOut = false;    // Ctx's deadline passed and the runner killed the child
  bool Canceled = false;    // Ctx was cancelled and the runner killed the child
  bool OutputCut = false;   // reading stopped after the grace period, pipes still held
  std::string Stdout;       // Combined mode: both streams in arrival order
  std::string Stderr;
  // None for exit status 0. Otherwise "exit status 2", "signal: killed",
  // "context deadline exceeded" (or "context deadline exceeded: signal: killed"
  // when the kill ended the child; ErrDeadlineExceeded stays findable with Is),
  // or a start failure ("exec: \"x\": executable file not found in $PATH",
  // "fork/exec /x: no such file or directory", "chdir /d: ...", "open /f: ...").
  std::optional<Error> Err;

  // The error message, or "" when none.
  std::string ErrorText() const { return Err ? Err->Message() : std::string(); }
};

// Runs cmd to its end and returns what happened. Never throws; a non-zero exit
// is data in the result.
ProcResult Run(const Command& cmd);

// ---------------------------------------------------------------------------
// A long-lived child that its caller talks to and follows itself (the harness
// runner). Spawn starts it through the very start Run uses: registered with
// the interrupt handler from before the fork until it is reaped (an interrupt
// kills it, with its group), every signal blocked across the fork, each one
// the tool handles reset in the child, SIGPIPE and SIGXFSZ at their
// defaults, an empty signal mask, and every descriptor of the tool but the
// three given closed on exec.

struct SpawnSpec {
  std::string Program;            // the executable's path, as LookPath gives it
  std::vector<std::string> Argv;  // Argv[0] included
  // Exact environment ("K=V"; a repeated name: the last one counts), or
  // nullopt to inherit the tool's whole environment.
  std::optional<std::vector<std::string>> Env;
  // Descriptors of the tool that become the child's 0, 1 and 2.
  int Stdin = 0;
  int Stdout = 1;
  int Stderr = 2;
  KillMode Kill = KillMode::Group;
  // As Command::DieWithParent. The child is forked on the calling thread, so
  // a caller that calls Spawn on a thread living exactly as long as the child
  // (its waiter) ties the child's life to that thread.
  bool DieWithParent = false;
};

class Child {
 public:
  explicit Child(std::shared_ptr<detail::ChildRecord> record);
  // Kills and reaps a child nobody waited for.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const;
  // Sends sig to the child, and to its group with KillMode::Group, while it
  // is unreaped; once it has been reaped, nothing (its pid may be reused).
  // Safe from any thread, also while another one waits.
  void Kill(int sig);
  // Blocks until the child has ended; then, with KillMode::Group, kills
  // whatever is left in its group, reaps it and ends its registration.
  // Returns the wait status, or "wait: <reason>". Call once, from one thread.
  Result<int> Wait();

 private:
  std::shared_ptr<detail::ChildRecord> record_;
  bool waited_ = false;
};

// Error: "fork/exec <program>: <reason>", with the errno.
Result<std::unique_ptr<Child>> Spawn(const SpawnSpec& spec);

// The result's error as a Status (ok for exit status 0).
Status ExitStatus(const ProcResult& r);

// Finds an executable: a name with "/" is checked as given; otherwise each
// absolute entry of $PATH (empty and relative entries are skipped). Only
// regular files the caller may execute count.
Result<std::string> LookPath(std::string_view name);

// The running executable (/proc/self/exe), unless overridden.
Result<std::string> SelfExe();
// Overrides SelfExe (tests point it at the built tool); empty restores the default.
void SetSelfExeForTesting(std::string path);

// The tool's environment as "K=V" entries.
std::vector<std::string> Environ();
std::optional<std::string> Getenv(std::string_view name);
// One entry per name, each at the place of its last occurrence, with the last
// value; an entry without "=" is dropped.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);
// base followed by overrides, de-duplicated (an override wins).
std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& overrides);

// ---------------------------------------------------------------------------
// Pieces of the runner for components that keep a long-lived child of their
// own (the harness runner): descriptors, pipes and the texts of an end.

// An owned descriptor, closed when it goes.
using Fd = UniqueFd;

struct Pipe {
  Fd read, write;
};

// A pipe whose two ends are close-on-exec. Error: "pipe: <reason>", with the errno.
Result<Pipe> MakePipe();

// Sets O_NONBLOCK on fd; a failure leaves it as it was.
void SetNonBlocking(int fd);

// Reads and drops whatever waits in a non-blocking pipe (a wake-up pipe's
// bytes).
void DrainPipe(int fd);

// The description of a signal with a lower-case first letter ("killed",
// "segmentation fault"), or "signal <n>" for a number without one.
std::string SignalText(int sig);

// A wait status as text: "exit status 2", "signal: killed", "signal: aborted
// (core dumped)", else "unknown wait status <n>".
std::string ExitText(int waitStatus);

}  // namespace tarnwick::base
