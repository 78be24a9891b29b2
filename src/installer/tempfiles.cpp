// Temporary files left by killed runs.

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/tempdir.h"
#include "base/tempname.h"
#include "claudehome/claudehome.h"
#include "installer/internal.h"

namespace tarnwick::installer {

namespace {

// The temporary files the manifest writer of earlier releases used.
constexpr std::string_view kFormerManifestTempPrefix = ".tarnwick-manifest-";
constexpr std::string_view kFormerManifestTempSuffix = ".tmp";

}  // namespace

bool isStaleTempOf(std::string_view name, std::string_view target) {
  // Today's names carry the writer's pid, so a rewrite still going (a
  // provider repair, say) keeps its file; the former names have no pid and
  // count as left behind whenever the run lock is held.
  if (auto writer = base::TempFileWriter(name, target)) return !base::IsProcessAlive(*writer);
  return base::IsFormerTempFile(name, target);
}

bool isStaleTempName(std::string_view name) {
  return isStaleTempOf(name, "settings.json") || isStaleTempOf(name, ".claude.json") ||
         isStaleTempOf(name, kManifestName) ||
         base::TempFile::IsNamed(name, kFormerManifestTempPrefix, kFormerManifestTempSuffix);
}

namespace {
// The sweep of removeStaleTemps, with the calls of one link policy.
template <typename Calls>
void removeStaleTempsWith(const Calls& calls, const std::string& dir, const std::vector<std::string>& targets) {
  auto names = calls.List(dir);
  if (!names) return;
  for (const auto& n : *names) {
    if (n.find(".tmp-") == std::string::npos) continue;
    bool stale = false;
    for (const auto& t : targets) stale = stale || isStaleTempOf(n, t);
    if (!stale) continue;
    // Not cleaned: dir may be spelled as a chain of links spells it, with
    // ".." after a linked directory, which only the kernel resolves right.
    const std::string path = (dir == "/" ? "" : dir) + "/" + n;
    auto node = calls.Look(path);
    if (node && node->kind == Node::File) (void)calls.Remove(path);
  }
}

// Disk's *Following calls under the names Root gives its own.
struct Following {
  Disk& disk;
  base::Result<std::vector<std::string>> List(const std::string& dir) const { return disk.ListFollowing(dir); }
  base::Result<Node> Look(const std::string& path) const { return disk.LookFollowing(path); }
  base::Status Remove(const std::string& path) const { return disk.RemoveFollowing(path); }
};
}  // namespace

void removeStaleTemps(const Root& root, const std::string& dir, const std::vector<std::string>& targets) {
  removeStaleTempsWith(root, dir, targets);
}
void removeStaleTempsFollowing(Disk& disk, const std::string& dir, const std::vector<std::string>& targets) {
  removeStaleTempsWith(Following{disk}, dir, targets);
}

void removeStaleConfigTemps(Disk& disk, const std::string& claudeDir) {
  if (auto names = disk.ListFollowing(claudeDir)) {
    for (const auto& n : *names) {
      if (!isStaleTempName(n)) continue;
      const std::string path = base::Join(claudeDir, n);
      auto node = disk.LookFollowing(path);
      if (node && node->kind == Node::File) (void)disk.RemoveFollowing(path);
    }
  }
  const std::string config = claudehome::MCPConfigPath(claudeDir);
  const std::string configDir = base::Dir(config);
  if (configDir != base::Clean(claudeDir)) removeStaleTempsFollowing(disk, configDir, {".claude.json"});
  // A linked settings file is rewritten where its chain of links ends, so a
  // killed rewrite left its temporary file there, named after that target.
  // The target is taken as the write takes it: its directory part as the
  // links spell it (not cleaned: ".." after a linked directory is the
  // kernel's to resolve). Only that target's temporary files go there.
  for (const std::string& file : {base::Join(claudeDir, "settings.json"), config}) {
    auto node = disk.LookFollowing(file);
    if (!node || node->kind != Node::Link) continue;
    removeStaleTempsOfTarget(disk, node->target);
  }
}

void removeStaleTempsOfTarget(Disk& disk, const std::string& target) {
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos || slash + 1 == target.size()) return;
  removeStaleTempsFollowing(disk, slash == 0 ? "/" : target.substr(0, slash), {target.substr(slash + 1)});
}

}  // namespace tarnwick::installer
