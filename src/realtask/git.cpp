// The git facts of a work directory: its top level, short status and patch.
#include <algorithm>

#include "base/format.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/text.h"
#include "realtask/internal.h"

namespace tarnwick::realtask {

namespace {

constexpr auto kTopLevelLimit = std::chrono::seconds(2);
constexpr auto kGitLimit = std::chrono::seconds(5);

// Options that keep a repository's configuration from naming programs for
// the tool to run: the file-system monitor hook of status.
std::vector<std::string> gitArgv(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-c", "core.fsmonitor=false", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  // diff may run external diff drivers and textconv filters named by the
  // repository; the patch is taken without them.
  if (!args.empty() && args[0] == "diff") {
    argv.push_back("--no-ext-diff");
    argv.push_back("--no-textconv");
  }
  return argv;
}

base::ProcResult runGitProcess(const base::Context& ctx, const std::string& dir,
                               const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.Argv = gitArgv(dir, args);
  cmd.Stdin = base::StdinSource::Null();
  cmd.Output = base::OutputMode::Separate;
  cmd.Kill = base::KillMode::Child;
  cmd.Grace = std::chrono::milliseconds(200);
  cmd.Ctx = ctx;
  return base::Run(cmd);
}

}  // namespace

std::string gitRoot(const std::string& dir) {
  if (base::TrimSpace(dir).empty()) return "";
  base::ProcResult r = runGitProcess(base::WithTimeout(base::Context::Background(), kTopLevelLimit), dir,
                                     {"rev-parse", "--show-toplevel"});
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

SnapshotDelta captureGitArtifacts(const base::Context& ctx, const std::string& workdir, const std::string& roundDir) {
  SnapshotDelta d;
  if (gitRoot(workdir).empty()) return d;
  d.GitAfterPath = base::Join(roundDir, "git-status-after.txt");
  d.PatchPath = base::Join(roundDir, "changes.patch");
  if (auto status = runGit(ctx, workdir, {"status", "--short"})) {
    d.GitBeforePath = base::Join(roundDir, "git-status-before.txt");
    (void)writeRealTaskFile(d.GitBeforePath, *status);
  }
  return d;
}

SnapshotDelta refreshGitArtifacts(const base::Context& ctx, const std::string& workdir, SnapshotDelta d) {
  if (gitRoot(workdir).empty()) return d;
  if (!d.GitAfterPath.empty()) {
    if (auto status = runGit(ctx, workdir, {"status", "--short"})) {
      (void)writeRealTaskFile(d.GitAfterPath, *status);
      d.ChangedFiles = parseGitStatusFiles(*status);
    }
  }
  if (!d.PatchPath.empty()) {
    if (auto patch = runGit(ctx, workdir, {"diff", "--binary"})) (void)writeRealTaskFile(d.PatchPath, *patch);
  }
  return d;
}

}  // namespace tarnwick::realtask
