/*
 * Runs the built tool for tests inside throwaway directory trees and supplies the file, text and
 * process helpers those tests share. A run builds its child environment in one place,
 * Sandbox::Environment, which both the waiting path (Sandbox::Run) and the left-running path
 * (Background) use, so the two differ only in how the process is started and collected. Trouble in
 * the test's own machinery is reported as a gtest failure at the point where it happens, while the
 * tool's exit status and output go back to the caller to judge. The sandbox's directories vanish
 * with the object, so it must outlive any process started in it.
 */
#include "support/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/tempdir.h"

namespace tarnwick::testsupport {

namespace {

// Aborts the whole test program when no directory can be made, because the Sandbox constructor
// needs a root before its body can run.
base::TempDir makeRoot() {
  auto dir = base::TempDir::Create("tarnwick-cli-");
  if (!dir) {
    ADD_FAILURE() << "create sandbox: " << dir.error().Message();
    std::abort();
  }
  return std::move(*dir);
}

// An entry without "=" comes back whole, since find then gives npos; "LANG=C" gives "LANG".
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

Sandbox::Sandbox() : root_(makeRoot()) {
  for (const std::string& d : {Home(), Tmp(), Work()}) {
    auto st = base::MkdirAll(d, 0755);
    EXPECT_TRUE(st.has_value()) << d << ": " << (st ? "" : st.error().Message());
  }
}

std::vector<std::string> Sandbox::Environment(const RunOptions& options) const {
  // Variables that would let the machine's settings leak into a test.
  const std::set<std::string> dropped = {"HOME", "TMPDIR", "TARNWICK_LANG", "LANG", "LC_ALL", "LC_MESSAGES",
                                         "CLAUDE_CONFIG_DIR"};
  std::vector<std::string> env;
  for (const std::string& e : base::Environ()) {
    if (!dropped.count(nameOf(e))) env.push_back(e);
  }
  env.push_back("HOME=" + Home());
  env.push_back("TMPDIR=" + Tmp());
  if (options.lang) env.push_back("TARNWICK_LANG=" + *options.lang);
  std::vector<std::string> overrides;
  for (const auto& [k, v] : options.env) overrides.push_back(k + "=" + v);
  env = base::MergeEnv(env, overrides);
  std::erase_if(env, [&](const std::string& e) {
    return std::find(options.unset.begin(), options.unset.end(), nameOf(e)) != options.unset.end();
  });
  return env;
}

RunResult Sandbox::Run(const std::vector<std::string>& args, const RunOptions& options) const {
  base::Command cmd;
  // The shell's $1 is the limit and $2 the output path, either of them empty when not wanted;
  // "shift 2" leaves the tool and its arguments in "$@". With fileSizeBlocks 8 and no stdoutPath,
  // l is "8" and f is "", so the limit is set and output is still captured. Because of exec the
  // status and signal seen are the tool's own; 126 means the limit could not be set.
  if (!options.stdoutPath.empty() || options.fileSizeBlocks) {
    // The shell only sets the limit and redirects, then becomes the tool.
    cmd.Argv = {"/bin/sh", "-c",
                "l=$1; f=$2; shift 2; if [ -n \"$l\" ]; then ulimit -f \"$l\" || exit 126; fi; "
                "if [ -n \"$f\" ]; then exec \"$@\" >\"$f\"; else exec \"$@\"; fi",
                "sh", options.fileSizeBlocks ? std::to_string(*options.fileSizeBlocks) : "", options.stdoutPath};
  }
  cmd.Argv.push_back(kBinary);
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  cmd.Dir = options.dir.empty() ? Work() : options.dir;
  cmd.Env = Environment(options);
  cmd.Stdin = options.stdinFile.empty() ? base::StdinSource::Bytes(options.stdinData)
                                        : base::StdinSource::File(options.stdinFile);
  cmd.Output = options.combined ? base::OutputMode::Combined : base::OutputMode::Separate;
  // At the time limit the tool goes with everything it started; a normal
  // exit leaves alone what the tool chose to leave running.
  cmd.Kill = base::KillMode::Group;
  cmd.KeepGroupAfterExit = true;
  cmd.Ctx = base::WithTimeout(base::Context::Background(), options.timeout);
  base::ProcResult r = base::Run(cmd);
  RunResult out;
  out.status = r.ExitCode;
  out.signal = r.Signal;
  out.timedOut = r.TimedOut;
  if (r.TimedOut) {
    std::string line = "tarnwick";
    for (const auto& a : args) line += " " + a;
    ADD_FAILURE() << line << " did not finish within " << options.timeout.count() << " ms";
  }
  out.out = std::move(r.Stdout);
  out.err = std::move(r.Stderr);
  // A tool that ran and exited with a nonzero status leaves error empty; its status and err tell
  // the story.
  if (!r.Started || r.TimedOut) out.error = r.ErrorText();
  return out;
}

// Only lang, env, unset and dir of the options have an effect here. The pointer arrays refer into
// argv and env, so those strings must be complete before the pointers are taken and stay untouched
// until posix_spawn returns.
Background::Background(const Sandbox& sb, const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv = {kBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = sb.Environment(options);
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const std::string dir = options.dir.empty() ? sb.Work() : options.dir;
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  EXPECT_EQ(posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
}

Background::~Background() {
  // Once reaped, the process id may belong to another process, so it must not be signalled again.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

// Polls 3000 times at 10 ms, which makes the 30 s limit. The value is the raw wait status, to be
// read with WIFEXITED and the like: exit status 3 arrives as 768. The status can be collected only
// once.
int Background::Wait() {
  int status = 0;
  for (int i = 0; i < 3000; ++i) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the tool did not end";
  return -1;
}

// Looks only at existence, not content, so a writer should fill a temporary name and rename it, as
// the Python harnesses do with their pid files.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    if (base::Exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The sandbox is gone when this returns; paths inside it that the output mentions no longer exist.
RunResult RunTarnwick(const std::vector<std::string>& args, const RunOptions& options) {
  Sandbox box;
  return box.Run(args, options);
}

// ASSERT_TRUE leaves only this function, so after a failure the caller carries on with a partly
// written tree unless it checks for it.
void WriteTree(const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, content] : files) {
    std::string path = base::Join(dir, rel);
    auto mk = base::MkdirAll(base::Dir(path), 0755);
    ASSERT_TRUE(mk.has_value()) << path << ": " << mk.error().Message();
    auto st = base::WriteFile(path, content, 0644);
    ASSERT_TRUE(st.has_value()) << path << ": " << st.error().Message();
  }
}

void CopyTree(const std::string& src, const std::string& dst) {
  ASSERT_TRUE(base::MkdirAll(dst, 0755)) << dst;
  // Errors leave the callback as a Result because gtest's ASSERT macros need a function returning
  // void; the check after the walk reports them.
  auto st = base::Walk(src, [&](const std::string& path, base::FileType type) -> base::Result<base::WalkAction> {
    auto rel = base::Rel(src, path);
    if (!rel) return base::Fail(rel.error());
    std::string target = base::Join(dst, *rel);
    if (type == base::FileType::Directory) {
      TW_TRY(base::MkdirAll(target, 0755));
    } else if (type == base::FileType::Regular) {
      TW_TRY(base::CopyFile(path, target));
    }
    return base::WalkAction::Continue;
  });
  ASSERT_TRUE(st) << st.error().Message();
}

std::optional<std::string> ReadFile(const std::string& path) {
  auto r = base::ReadFile(path);
  if (!r) return std::nullopt;
  return *r;
}

void UseBuiltToolAsSelf() { base::SetSelfExeForTesting(kBinary); }

// Empty lines in the middle are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string RealPython() {
  // The first answer, even an empty one, holds for the rest of the process, so later changes to
  // PATH are not noticed.
  static const std::string path = [] {
    base::Command cmd;
    cmd.Argv = {"python3", "-c", "import sys;print(sys.executable)"};
    cmd.Ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    base::ProcResult r = base::Run(cmd);
    std::string out = r.Stdout;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return r.ExitCode == 0 ? out : std::string();
  }();
  return path;
}

std::string LastLine(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  return lines.empty() ? "" : lines.back();
}

// The child uses _exit so that it neither flushes copied stdio buffers nor runs the test program's
// exit handlers. Reaping matters: an unreaped child would still look alive to kill(pid, 0).
int64_t DeadPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return pid;
}

base::json::ordered_json ParseJSON(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) {
    ADD_FAILURE() << "not JSON: " << parsed.error().Message() << "\n" << text;
    return nullptr;
  }
  return std::move(*parsed);
}

std::vector<std::string> TreeEntries(const std::string& dir) {
  std::vector<std::string> out;
  (void)base::Walk(dir, [&](const std::string& path, base::FileType) -> base::Result<base::WalkAction> {
    // Cutting dir.size() + 1 characters assumes dir has no trailing slash: "/t/a/b" under "/t/a"
    // gives "b".
    if (path != dir) out.push_back(path.substr(dir.size() + 1));
    return base::WalkAction::Continue;
  });
  return out;
}

std::vector<std::string> FilesHolding(const std::string& root, const std::vector<std::string>& values,
                                      size_t* walked) {
  std::vector<std::string> out;
  size_t count = 0;
  auto st = base::Walk(root, [&](const std::string& path, base::FileType type) -> base::Result<base::WalkAction> {
    if (type != base::FileType::Regular) return base::WalkAction::Continue;
    ++count;
    // An unreadable file counts as walked but is searched as empty text.
    const std::string text = ReadFile(path).value_or("");
    for (const auto& v : values) {
      if (text.find(v) != std::string::npos) {
        // The clamp keeps substr in range when the path is root itself, which then gives an empty
        // name. The break lists a file once, however many values it holds.
        out.push_back(path.substr(std::min(path.size(), root.size() + 1)));
        break;
      }
    }
    return base::WalkAction::Continue;
  });
  EXPECT_TRUE(st.has_value()) << "walk " << root << ": " << (st ? "" : st.error().Message());
  if (walked) *walked = count;
  return out;
}

}  // namespace tarnwick::testsupport
