// The git facts of a work directory: its top level, short status and patch.
#include <algorithm>
#include <optional>

#include "base/file_info.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/tempdir.h"
#include "base/text.h"
#include "realtask/internal.h"

namespace tarnwick::realtask {

namespace {

constexpr auto kTopLevelLimit = std::chrono::seconds(2);
constexpr auto kGitLimit = std::chrono::seconds(5);

base::ProcResult runGitArgv(const base::Context& ctx, std::vector<std::string> argv) {
  base::Command cmd;
  cmd.Argv = std::move(argv);
  cmd.Stdin = base::StdinSource::Null();
  cmd.Output = base::OutputMode::Separate;
  cmd.Kill = base::KillMode::Child;
  cmd.Grace = std::chrono::milliseconds(200);
  cmd.Ctx = ctx;
  return base::Run(cmd);
}

// A failure before the git run itself, in the form runGit reports: the
// error, then what git said on its error output.
base::ProcResult setupFailure(base::Error err, std::string stderrText = {}) {
  base::ProcResult r;
  r.Err = std::move(err);
  r.Stderr = std::move(stderrText);
  return r;
}

struct filterDrivers {
  std::vector<std::string> names;
  std::optional<base::Error> err;
  std::string stderrText;
};

// Adds the filter drivers that git's configuration (every scope, includes
// followed) defines for the repository that repo selects ("-C", a directory,
// maybe "--git-dir=.git"): the <name> of each filter.<name>.<key>, in the
// order first seen. -z keeps names with blanks or dots in one piece: each
// entry is the key, then a line feed and the value when there is one, then
// a NUL.
void addFilterDrivers(const base::Context& ctx, const std::vector<std::string>& git,
                      const std::vector<std::string>& repo, filterDrivers& out) {
  std::vector<std::string> argv = git;
  argv.insert(argv.end(), repo.begin(), repo.end());
  for (const char* a : {"config", "-z", "--get-regexp", "^filter\\."}) argv.emplace_back(a);
  base::ProcResult r = runGitArgv(ctx, argv);
  // Exit status 1: no such key, so no driver.
  if (r.Err && !(r.Started && r.ExitCode == 1)) {
    out.err = base::Errorf("list filter drivers: %w", *r.Err);
    out.stderrText = std::move(r.Stderr);
    return;
  }
  std::vector<std::string>& names = out.names;
  for (const auto& entry : base::Split(r.Stdout, std::string_view("\0", 1))) {
    std::string_view key = entry;
    if (size_t nl = key.find('\n'); nl != std::string_view::npos) key = key.substr(0, nl);
    if (!base::HasPrefix(key, "filter.")) continue;
    key.remove_prefix(7);
    const size_t dot = key.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;  // no driver name
    std::string name(key.substr(0, dot));
    // git splits a -c option at its first "=", so such a name cannot be
    // switched off through one; refuse rather than let its programs run.
    if (name.find('=') != std::string::npos) {
      out.err = base::Errorf("filter driver %q cannot be switched off", name);
      return;
    }
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
}

// Adds the filter drivers of the repository at dir and of every submodule
// git looks into from there, at any depth. Status and diff start a git
// status in each gitlink of the index whose directory holds a .git, with
// GIT_DIR=.git and the options given at the top, but under that submodule's
// own configuration: its drivers are switched off only when their names are
// among the top's options. visited holds the submodule directories already
// read (canonical), against gitlink paths that lead back through links.
void addTreeFilterDrivers(const base::Context& ctx, const std::vector<std::string>& git, const std::string& dir,
                          bool submodule, std::vector<std::string>& visited, filterDrivers& out) {
  std::vector<std::string> repo = {"-C", dir};
  if (submodule) repo.emplace_back("--git-dir=.git");
  addFilterDrivers(ctx, git, repo, out);
  if (out.err) return;

  // ":/" lists the whole index even from a subdirectory, with paths relative
  // to dir. Each -z entry is "<mode> <object> <stage>\t<path>".
  std::vector<std::string> argv = git;
  argv.insert(argv.end(), repo.begin(), repo.end());
  for (const char* a : {"ls-files", "-z", "--stage", ":/"}) argv.emplace_back(a);
  base::ProcResult r = runGitArgv(ctx, argv);
  if (r.Err) {
    // At the top this is a directory outside any work tree, or an index git
    // cannot read: the command itself then reaches no submodule. Inside a
    // submodule git would still start its status there.
    if (!submodule) return;
    out.err = base::Errorf("list submodules of %s: %w", dir, *r.Err);
    out.stderrText = std::move(r.Stderr);
    return;
  }
  for (const auto& entry : base::Split(r.Stdout, std::string_view("\0", 1))) {
    if (!base::HasPrefix(entry, "160000 ")) continue;
    const size_t tab = entry.find('\t');
    if (tab == std::string::npos) continue;
    const std::string sub = base::Clean(base::Join(dir, std::string_view(entry).substr(tab + 1)));
    if (!base::Exists(sub + "/.git")) continue;  // not checked out: git does not look inside
    auto canonical = base::CanonicalPath(sub);
    const std::string key = canonical ? *canonical : sub;
    if (std::find(visited.begin(), visited.end(), key) != visited.end()) continue;
    visited.push_back(key);
    addTreeFilterDrivers(ctx, git, sub, true, visited, out);
    if (out.err) return;
  }
}

// Runs git in dir so that nothing the repository or its submodules configure
// is run:
// - the file-system monitor is off;
// - hooks are looked up in an empty directory of the tool's own (status may
//   rewrite the index, which runs post-index-change);
// - every filter driver configured for the repository or for a submodule
//   git looks into has empty clean, smudge and process commands and is not
//   required, so files are read as they are; git hands these options on to
//   its runs in the submodules;
// - diff also gets --no-ext-diff --no-textconv, against external diff
//   drivers and textconv filters, and --submodule=short: under
//   diff.submodule=diff git would start a diff in each submodule, to which it
//   passes neither option, so a submodule shows as its commit line (with
//   "-dirty" for changed content), as git shows it by default.
// Submodules are only looked for when the command enters them.
base::ProcResult runGitProcess(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                               bool entersSubmodules = true) {
  auto hooks = base::TempDir::Create("tarnwick-git-hooks-");
  if (!hooks) return setupFailure(base::Errorf("create empty hooks directory: %w", hooks.error()));
  std::string hooksDir = hooks->Path();
  if (auto abs = base::Abs(hooksDir)) hooksDir = *abs;  // a relative TMPDIR would be taken from the work tree

  const std::vector<std::string> git = {"git", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=" + hooksDir};
  filterDrivers drivers;
  if (entersSubmodules) {
    std::vector<std::string> visited;
    addTreeFilterDrivers(ctx, git, dir, false, visited, drivers);
  } else {
    addFilterDrivers(ctx, git, {"-C", dir}, drivers);
  }
  if (drivers.err) return setupFailure(std::move(*drivers.err), std::move(drivers.stderrText));

  std::vector<std::string> argv = git;
  for (const std::string& name : drivers.names) {
    for (const char* key : {".clean=", ".smudge=", ".process=", ".required=false"}) {
      argv.push_back("-c");
      argv.push_back("filter." + name + key);
    }
  }
  argv.push_back("-C");
  argv.push_back(dir);
  argv.insert(argv.end(), args.begin(), args.end());
  if (!args.empty() && args[0] == "diff") {
    argv.push_back("--no-ext-diff");
    argv.push_back("--no-textconv");
    argv.push_back("--submodule=short");
  }
  return runGitArgv(ctx, std::move(argv));
}

// A git record of the round, written whole or reported with the file named.
base::Status writeGitRecord(const std::string& path, std::string_view content, const char* what) {
  if (auto st = writeRealTaskFile(path, content); !st) {
    return base::Fail(base::Errorf("write real task %s: %w", what, st.error()));
  }
  return {};
}

}  // namespace

std::string gitRoot(const std::string& dir) {
  if (base::TrimSpace(dir).empty()) return "";
  base::ProcResult r = runGitProcess(base::WithTimeout(base::Context::Background(), kTopLevelLimit), dir,
                                     {"rev-parse", "--show-toplevel"}, false);
  if (r.Err || r.TimedOut) return "";
  std::string_view top = base::TrimSpace(r.Stdout);
  if (top.empty()) return "";
  return base::Clean(top);
}

base::Result<std::string> runGit(const base::Context& ctx, const std::string& dir,
                                 const std::vector<std::string>& args) {
  base::ProcResult r = runGitProcess(base::WithTimeout(ctx, kGitLimit), dir, args);
  if (r.Err) {
    return base::Fail(base::Errorf("git %s: %w: %s", base::Join(args, std::string_view(" ")), *r.Err, base::TrimSpace(r.Stderr)));
  }
  if (r.TimedOut) {
    return base::Fail(base::Errorf("git %s: %w: %s", base::Join(args, std::string_view(" ")), base::ErrDeadlineExceeded(),
                                   base::TrimSpace(r.Stderr)));
  }
  return std::move(r.Stdout);
}

std::vector<std::string> parseGitStatusFiles(std::string_view status) {
  std::vector<std::string> out;
  for (const auto& raw : base::Split(status, "\n")) {
    // Only trailing white space goes before the cut: the first status column
    // is often a blank (" M path").
    std::string_view line = raw;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                             line.back() == '\n' || line.back() == '\v' || line.back() == '\f')) {
      line.remove_suffix(1);
    }
    if (line.size() <= 3) continue;
    std::string_view path = base::TrimSpace(line.substr(3));
    if (size_t arrow = path.rfind(" -> "); arrow != std::string_view::npos) path = path.substr(arrow + 4);
    if (path.empty()) continue;
    if (std::find(out.begin(), out.end(), path) != out.end()) continue;
    out.emplace_back(path);
  }
  return out;
}

base::Result<gitRecords> captureGitArtifacts(const base::Context& ctx, const std::string& workdir,
                                             const std::string& roundDir) {
  gitRecords g;
  if (gitRoot(workdir).empty()) return g;
  g.WorkTree = true;
  g.RoundDir = roundDir;
  if (auto status = runGit(ctx, workdir, {"status", "--short"})) {
    const std::string path = base::Join(roundDir, "git-status-before.txt");
    TW_TRY(writeGitRecord(path, *status, "git status"));
    g.Delta.GitBeforePath = path;
  }
  return g;
}

base::Status refreshGitArtifacts(const base::Context& ctx, const std::string& workdir, gitRecords& g) {
  if (!g.WorkTree || gitRoot(workdir).empty()) return {};
  if (auto status = runGit(ctx, workdir, {"status", "--short"})) {
    const std::string path = base::Join(g.RoundDir, "git-status-after.txt");
    TW_TRY(writeGitRecord(path, *status, "git status"));
    g.Delta.GitAfterPath = path;
    g.Delta.ChangedFiles = parseGitStatusFiles(*status);
  }
  if (auto patch = runGit(ctx, workdir, {"diff", "--binary"})) {
    const std::string path = base::Join(g.RoundDir, "changes.patch");
    TW_TRY(writeGitRecord(path, *patch, "patch"));
    g.Delta.PatchPath = path;
  }
  return {};
}

}  // namespace tarnwick::realtask
