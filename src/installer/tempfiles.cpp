// Temporary files left by killed runs.

#include <algorithm>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/sha256.h"
#include "base/text.h"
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

std::string savedNameOf(std::string tmp) {
  const size_t at = tmp.rfind(".tmp-");
  if (at != std::string::npos) tmp.replace(at, 5, ".saved-");
  return tmp;
}

void addCopyOnRecord(ToolBytes& t, Disk& disk, const std::string& claudeDir, const BackupEntry& pair) {
  if (!pair.Sha256.empty()) t.Digests.push_back(pair.Sha256);
  if (auto copy = Root(disk, claudeDir).Read(pair.Backup, kMaxUserFileBytes)) t.Writes.push_back(std::move(*copy));
}

namespace {

// Whether data may go with its dead writer: the tool's bytes for its
// place, or a beginning of what a run writes there (a write cut short).
bool isTools(std::string_view data, const ToolBytes& tool) {
  for (const auto& w : tool.Writes)
    if (base::HasPrefix(w, data)) return true;
  if (tool.Digests.empty()) return false;
  const std::string digest = base::Sha256Hex(data);
  return std::find(tool.Digests.begin(), tool.Digests.end(), digest) != tool.Digests.end();
}

// Gives the user's file at path (a dead writer's temporary file of target
// in dir) a name of its own beside target: copied in whole under it, then
// the temporary name removed, so a kill between leaves two copies, never
// none. The path it is at now; empty when it could not be moved (it then
// stays where it is, for a later run to try again).
template <typename Calls>
std::string keepBeside(const Calls& calls, const std::string& dir, const std::string& name,
                       const std::string& target) {
  const std::string path = base::SpelledJoin(dir, name);
  std::string saved = savedNameOf(name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string to = base::SpelledJoin(dir, saved);
    auto copied = calls.Copy(path, to);
    if (copied) {
      (void)calls.Remove(path);
      return to;
    }
    if (copied.error().Errno() != EEXIST) return {};
    saved = savedNameOf(base::TempFileName(target));
  }
  return {};
}

// The sweep of removeStaleTemps, with the calls of one link policy. Only a
// file under a dead writer's temporary name is read (rare: a killed run).
template <typename Calls>
std::vector<KeptTemp> removeStaleTempsWith(const Calls& calls, const std::string& dir,
                                           const std::vector<std::string>& targets, const ToolBytesOf& toolBytes) {
  std::vector<KeptTemp> kept;
  auto names = calls.List(dir);
  if (!names) return kept;
  for (const auto& n : *names) {
    // A save a killed run had already given a name of its own, but not yet
    // kept as a copy or named: it is kept and named now, never removed.
    const size_t savedAt = toolBytes ? n.rfind(".saved-") : std::string::npos;
    const bool saved = savedAt != std::string::npos;
    if (!saved && n.find(".tmp-") == std::string::npos) continue;
    const std::string asTemp = saved ? std::string(n).replace(savedAt, 7, ".tmp-") : n;
    const std::string* of = nullptr;
    for (const auto& t : targets)
      if (of == nullptr && isStaleTempOf(asTemp, t)) of = &t;
    if (of == nullptr) continue;
    // Not cleaned: dir may be spelled as a chain of links spells it, with
    // ".." after a linked directory, which only the kernel resolves right.
    const std::string path = base::SpelledJoin(dir, n);
    auto node = calls.Look(path);
    if (!node || node->kind != Node::File) continue;
    if (saved) {
      kept.push_back({*of, path});
      continue;
    }
    if (toolBytes) {
      // What came out of an exchange, or was taken aside to be removed,
      // may be a save of the user's that a kill left under this name.
      auto data = calls.Read(path, kMaxUserFileBytes);
      if (!data || !isTools(*data, toolBytes(*of))) {
        if (std::string at = keepBeside(calls, dir, n, *of); !at.empty()) kept.push_back({*of, std::move(at)});
        continue;
      }
    }
    (void)calls.Remove(path);
  }
  return kept;
}

// Disk's *Following calls under the names Root gives its own; a copy is
// made below the directory as the kernel resolves it.
struct Following {
  Disk& disk;
  base::Result<std::vector<std::string>> List(const std::string& dir) const { return disk.ListFollowing(dir); }
  base::Result<Node> Look(const std::string& path) const { return disk.LookFollowing(path); }
  base::Result<std::string> Read(const std::string& path, size_t max) const { return disk.ReadFollowing(path, max); }
  base::Status Copy(const std::string& from, const std::string& to) const {
    return Root(disk, base::SpelledDir(to)).Copy(from, to);
  }
  base::Status Remove(const std::string& path) const { return disk.RemoveFollowing(path); }
};
}  // namespace

std::vector<KeptTemp> removeStaleTemps(const Root& root, const std::string& dir,
                                       const std::vector<std::string>& targets, const ToolBytesOf& toolBytes) {
  return removeStaleTempsWith(root, dir, targets, toolBytes);
}
std::vector<KeptTemp> removeStaleTempsFollowing(Disk& disk, const std::string& dir,
                                                const std::vector<std::string>& targets, const ToolBytesOf& toolBytes) {
  return removeStaleTempsWith(Following{disk}, dir, targets, toolBytes);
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
  if (configDir != base::Clean(claudeDir)) removeStaleTempsFollowing(disk, configDir, {".claude.json"}, nullptr);
  // A linked settings file is rewritten where its chain of links ends, so a
  // killed rewrite left its temporary file there, named after that target.
  // The target is taken as the write takes it: its directory part as the
  // links spell it (not cleaned: ".." after a linked directory is the
  // kernel's to resolve). Only that target's temporary files go there.
  for (const std::string& file : {base::Join(claudeDir, "settings.json"), config}) {
    auto node = disk.LookFollowing(file);
    if (!node || node->kind != Node::Link) continue;
    removeStaleTempsOfTarget(disk, node->target, nullptr);
  }
}

std::vector<KeptTemp> removeStaleTempsOfTarget(Disk& disk, const std::string& target, const ToolBytesOf& toolBytes) {
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos || slash + 1 == target.size()) return {};
  return removeStaleTempsFollowing(disk, slash == 0 ? "/" : target.substr(0, slash), {target.substr(slash + 1)},
                                   toolBytes);
}

}  // namespace tarnwick::installer
