// Runs the built tarnwick binary the way the CLI tests need it: in a fresh
// temporary HOME and TMPDIR, with the display language pinned (TARNWICK_LANG
// set; LANG, LC_ALL and LC_MESSAGES removed unless the test sets them) and
// standard input from a pipe, never the terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/json.h"
#include "base/tempdir.h"

namespace tarnwick::testsupport {

// The built tool.
inline constexpr const char* kBinary = TARNWICK_BIN;
// The source tree (fixtures live under tests/fixtures).
inline constexpr const char* kSourceDir = TARNWICK_SOURCE_DIR;

struct RunOptions {
  // TARNWICK_LANG for the child; nullopt leaves it unset.
  std::optional<std::string> lang = "en";
  // Extra or overriding variables ("LANG", "PATH", ...). They win over
  // everything the runner sets, HOME and TMPDIR included.
  std::map<std::string, std::string> env{};
  // Variables removed from the child's environment.
  std::vector<std::string> unset{};
  // Working directory; empty: the sandbox's work directory.
  std::string dir{};
  // Bytes on the child's standard input (a pipe, closed after them).
  std::string stdinData{};
  // When set, standard input is this file (such as /dev/null) instead of a
  // pipe; stdinData is then not used.
  std::string stdinFile{};
  // Standard output and error in one stream, in arrival order (into Stdout).
  bool combined = false;
  // When set, standard output goes to this file (such as /dev/full) instead
  // of being captured.
  std::string stdoutPath{};
  // When set, the tool runs under this file-size limit (`ulimit -f`, in
  // blocks of 512 bytes), set in the child before the tool is executed.
  std::optional<unsigned> fileSizeBlocks{};
  // The child (with everything it started) is killed after this long, so a
  // hung tool fails its test instead of stalling the run.
  std::chrono::milliseconds timeout{std::chrono::minutes(2)};
};

struct RunResult {
  int status = -1;  // exit status; -1 when killed or not started
  int signal = 0;   // the signal that ended the tool, 0 when it exited
  bool timedOut = false;  // killed at RunOptions::timeout
  std::string out;
  std::string err;
  std::string error;  // the runner's own error text, for diagnostics
};

// A temporary root with home/, tmp/ and work/ inside; removed with
// everything in it at destruction.
class Sandbox {
 public:
  Sandbox();

  const std::string& Root() const { return root_.Path(); }
  std::string Home() const { return Root() + "/home"; }
  std::string Tmp() const { return Root() + "/tmp"; }
  std::string Work() const { return Root() + "/work"; }

  // Runs the tool with args (without the program name).
  RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {}) const;

  // The environment Run gives the child.
  std::vector<std::string> Environment(const RunOptions& options) const;

 private:
  base::TempDir root_;
};

// The tool started in a sandbox and left running, for tests that signal it:
// standard streams on /dev/null, the working directory and environment as
// Sandbox::Run gives them. Killed and reaped on destruction if still running.
class Background {
 public:
  Background(const Sandbox& sb, const std::vector<std::string>& args, const RunOptions& options = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t Pid() const { return pid_; }
  // The wait status, after at most 30 s (a failure and -1 after that).
  int Wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Waits for a handshake file to appear, polling; false after 30 s.
bool WaitForFile(const std::string& path);

// Runs the tool once in a fresh sandbox.
RunResult RunTarnwick(const std::vector<std::string>& args, const RunOptions& options = {});

// Writes files (relative path -> content) under dir, creating directories.
void WriteTree(const std::string& dir, const std::map<std::string, std::string>& files);

// Copies the tree at src to dst: directories, and regular files with their
// modes; anything else is left out.
void CopyTree(const std::string& src, const std::string& dst);

// The content of a file, or nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);

// Makes base::SelfExe() name the built tool rather than the test program, for
// in-process tests of code that starts copies of the tool.
void UseBuiltToolAsSelf();

// The interpreter behind the python3 on PATH (which may be a slow shim),
// looked up once; empty when there is none.
std::string RealPython();

// Splits text into lines without their line feeds (a final line feed adds no
// empty line).
std::vector<std::string> Lines(const std::string& text);

// The last line of text (empty when there is none).
std::string LastLine(const std::string& text);

// The id of a process that has exited and been reaped: an owner or writer
// that is no longer alive, for files it would have left behind.
int64_t DeadPid();

// The JSON value of text. Text that does not parse fails the test, naming
// the error and the text, and gives null: a test never dereferences a
// failed parse.
base::json::ordered_json ParseJSON(std::string_view text);

// Every file and directory below dir (links not followed), relative to it,
// in walk order.
std::vector<std::string> TreeEntries(const std::string& dir);

// The regular files under root (links not followed) whose content holds one
// of values, as paths relative to root, in walk order; *walked (when given)
// counts every regular file looked at.
std::vector<std::string> FilesHolding(const std::string& root, const std::vector<std::string>& values,
                                      size_t* walked = nullptr);

}  // namespace tarnwick::testsupport
