// Install: the tree copies, the merges and the manifest of one run.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <optional>
#include <set>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/sha256.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/tempdir.h"
#include "base/tempname.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "claudehome/claudehome.h"
#include "installer/internal.h"
#include "installer/record.h"

namespace tarnwick::installer {

namespace json = base::json;

const std::vector<std::string>& StepNames() {
  static const std::vector<std::string> names = {"agents", "skills", "commands", "rules", "contexts",
                                                 "hooks",  "mcp",    "superpowers", "omc", "skill-logs"};
  return names;
}

base::Result<std::string> ResolveClaudeDir(const std::string& claudeDir) {
  std::string dir = claudehome::ClaudeDir(claudeDir);
  if (dir.empty()) {
    return base::Fail(base::Errorf("cannot determine home directory: %w", base::Error("$HOME is not set")));
  }
  // Paths are recorded in the manifest as built from this directory, so it is
  // taken by its real path: a later run from another directory, or through
  // another name of it (a link to it, or its real name), shares the record.
  auto real = base::ResolvedPath(dir);
  if (!real) return base::Fail(base::Errorf("cannot determine the Claude directory: %w", real.error()));
  return *real;
}

base::Status ValidateComponents(const std::vector<std::string>& components) {
  // An unknown name would otherwise install nothing and report success.
  for (const auto& c : components) {
    bool known = false;
    for (const auto& s : StepNames()) known = known || base::ToLowerASCII(c) == s;
    if (!known) {
      std::string valid;
      for (const auto& s : StepNames()) valid += (valid.empty() ? "" : ", ") + s;
      return base::Fail(base::Errorf("unknown component %q (valid components: %s)", c, valid));
    }
  }
  return {};
}

namespace {

bool hasScriptExt(std::string_view path, bool allowTS) {
  if (!base::Contains(path, "/scripts/")) return false;
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return false;
  std::string_view ext = path.substr(dot);
  return ext == ".js" || ext == ".sh" || ext == ".cjs" || ext == ".mjs" || (allowTS && ext == ".ts");
}

}  // namespace

bool isOMCExecutable(std::string_view path) { return hasScriptExt(path, true); }
bool isSkillLogExecutable(std::string_view path) { return hasScriptExt(path, false); }

std::string readOMCVersion(const embed::Tree& tree) {
  auto data = tree.ReadFile("omc/VERSION");
  if (!data) return "unknown";
  return std::string(base::TrimSpace(*data));
}

TreePlan planTree(const embed::Tree& tree, std::string_view start, const std::string& target, TreeKind kind) {
  TreePlan plan;
  plan.Kind = kind;
  base::Status status;
  try {
    status = tree.Walk(start, [&](const embed::Entry& e) -> base::Result<embed::WalkAction> {
      if (e.Path == start) return embed::WalkAction::Continue;
      std::string_view rel = e.Path.substr(start.size() + 1);
      PlannedEntry entry;
      entry.Dest = base::Join(target, rel);
      entry.IsDir = e.IsDir;
      if (!e.IsDir) {
        entry.Data = e.Data;
        entry.Sha256 = e.Sha256;
        if ((kind == TreeKind::OMC && isOMCExecutable(e.Path)) ||
            (kind == TreeKind::SkillLogs && isSkillLogExecutable(e.Path))) {
          entry.Mode = 0755;
        }
      }
      plan.Entries.push_back(std::move(entry));
      return embed::WalkAction::Continue;
    });
  } catch (const std::exception& e) {
    status = base::Fail(base::Errorf("copy %s: %s", start, e.what()));
  }
  if (!status) plan.Err = status.error();
  return plan;
}

bool listed(const InstallOptions& o, std::string_view step) {
  if (o.Components.empty()) return true;
  for (const auto& c : o.Components)
    if (base::ToLowerASCII(c) == step) return true;
  return false;
}

namespace {

bool listedExplicitly(const InstallOptions& o, std::string_view step) {
  return !o.Components.empty() && listed(o, step);
}

}  // namespace

bool superpowersWanted(const InstallOptions& o) { return o.Superpowers || listed(o, "superpowers"); }
bool omcWanted(const InstallOptions& o) {
  return !o.NoOMC && (o.Components.empty() ? o.OMC : listed(o, "omc"));
}
bool skillLogsWanted(const InstallOptions& o) { return o.SkillLogs || listedExplicitly(o, "skill-logs"); }

namespace {

// The copy of one tree: the directories it made or found, so each is made
// once, and the files it put in place.
class TreeCopy {
 public:
  TreeCopy(Disk& disk, const TreePlan& plan, const InstallOptions& options, const base::WriterPtr& out,
           const ToolBytesAt& toolBytes)
      : disk_(disk), plan_(plan), options_(options), out_(out), toolBytes_(toolBytes) {}
  CopyResult Run();

 private:
  base::Status copy();
  base::Status dir(const PlannedEntry& e);
  base::Status file(const PlannedEntry& e);
  base::Status makeDir(const std::string& dir);
  void sweep();
  void print(const std::string& s) {
    if (out_) (void)out_->Write(s);
  }

  Disk& disk_;
  const TreePlan& plan_;
  const InstallOptions& options_;
  const base::WriterPtr& out_;
  const ToolBytesAt& toolBytes_;
  CopyResult res_;
  std::set<std::string, std::less<>> ready_;    // the directories made or found
  std::set<std::string, std::less<>> trusted_;  // those the plan found there and this copy did not make
  std::vector<std::string> existing_;           // directories that were there before this run
  std::vector<std::string> made_;               // directories this copy made
  size_t done_ = 0;                             // the entries carried out, from the first
};

CopyResult TreeCopy::Run() {
  base::Status status;
  try {
    status = copy();
    sweep();
  } catch (const std::exception& e) {
    status = base::Fail(base::Errorf("copy: %s", e.what()));
  }
  if (!status) {
    res_.Err = status.error();
    // A copy cut short names in the record only the files it wrote: the
    // directories it made for the others go again while empty.
    for (auto d = made_.rbegin(); d != made_.rend(); ++d) (void)disk_.RemoveDirFollowing(*d);
  }
  return std::move(res_);
}

base::Status TreeCopy::copy() {
  res_.Written.reserve(plan_.Entries.size());
  for (const PlannedEntry& e : plan_.Entries) {
    TW_TRY(e.IsDir ? dir(e) : file(e));
    ++done_;
  }
  if (plan_.Err) return base::Fail(*plan_.Err);
  return {};
}

base::Status TreeCopy::makeDir(const std::string& dir) {
  TW_ASSIGN(bool was, disk_.MakeDirsFollowing(dir, 0755));
  if (was) existing_.push_back(dir);
  else made_.push_back(dir);
  ready_.insert(dir);
  trusted_.erase(dir);
  return {};
}

base::Status TreeCopy::dir(const PlannedEntry& e) {
  if (options_.DryRun) return {};
  if (e.Exists && !ready_.count(e.Dest)) {
    // Found a moment ago: no mkdir to learn it again.
    existing_.push_back(e.Dest);
    ready_.insert(e.Dest);
    trusted_.insert(e.Dest);
    return {};
  }
  return makeDir(e.Dest);
}

base::Status TreeCopy::file(const PlannedEntry& e) {
  if (options_.DryRun) {
    if (options_.Verbose) {
      if (plan_.Kind == TreeKind::Plain) print(base::Sprintf("  [dry-run] would write %s\n", e.Dest));
      else print(base::Sprintf("  [dry-run] would write %s (mode %o)\n", e.Dest, static_cast<unsigned>(e.Mode)));
    }
    res_.Written.push_back(e.Dest);
    return {};
  }
  // Dest is a clean absolute path below the Claude directory.
  const std::string_view parent = std::string_view(e.Dest).substr(0, e.Dest.rfind('/'));
  if (!ready_.contains(parent)) TW_TRY(makeDir(std::string(parent)));
  if (!e.InPlace) {
    // Not synced: a sync per file would cost more than the copy itself,
    // and a crash of the machine can at worst leave the old file, which
    // the manifest already names.
    const Judged judged = e.Judged.empty() ? Judged::Nothing() : Judged::Holding(e.Judged);
    auto w = disk_.PutFollowing(e.Dest, e.Data, e.Mode, WriteOptions{.fresh = e.Fresh}, judged);
    if (!w && w.error().Errno() == ENOENT && trusted_.contains(parent)) {
      // The directory went since the plan found it: made again.
      TW_TRY(makeDir(std::string(parent)));
      w = disk_.PutFollowing(e.Dest, e.Data, e.Mode, WriteOptions{.fresh = e.Fresh}, judged);
    }
    if (!w) return base::Fail(base::Errorf("write %s: %w", e.Dest, w.error()));
    if (!w->empty()) res_.Kept.push_back({e.Dest, std::move(*w), std::string(e.Sha256)});
  }
  if (options_.Verbose) print(base::Sprintf("  wrote %s\n", e.Dest));
  res_.Written.push_back(e.Dest);
  return {};
}

// A run killed while it wrote left the temporary files of its renames in
// directories that were there before; those of writers that are gone go
// now, when they hold the tool's bytes. Any other is what came out of an
// exchange or was taken aside for removal just before the kill: the
// user's, kept as a save. A new directory holds none.
void TreeCopy::sweep() {
  if (existing_.empty()) return;
  // Only beside the files written: a save kept for one the copy did not
  // reach would have no file of this run to be the copy of.
  std::map<std::string, std::vector<const PlannedEntry*>> files;
  for (size_t i = 0; i < done_; ++i)
    if (const PlannedEntry& e = plan_.Entries[i]; !e.IsDir) files[base::Dir(e.Dest)].push_back(&e);
  for (const auto& dir : existing_) {
    const auto& here = files[dir];
    std::vector<std::string> names;
    names.reserve(here.size());
    for (const PlannedEntry* e : here) names.push_back(base::Base(e->Dest));
    auto entry = [&](const std::string& name) {
      return here[std::find(names.begin(), names.end(), name) - names.begin()];
    };
    auto kept = removeStaleTempsFollowing(disk_, dir, names,
                                          [&](const std::string& name) { return toolBytes_(*entry(name)); });
    for (auto& k : kept) {
      const PlannedEntry& e = *entry(k.Target);
      res_.Kept.push_back({e.Dest, std::move(k.At), std::string(e.Sha256)});
    }
  }
}

}  // namespace

CopyResult copyPlanned(Disk& disk, const TreePlan& plan, const InstallOptions& options, const base::WriterPtr& out,
                       const ToolBytesAt& toolBytes) {
  return TreeCopy(disk, plan, options, out, toolBytes).Run();
}

TreePlan* Plans::find(std::string_view start) {
  for (auto& [s, p] : Trees)
    if (s == start) return &p;
  return nullptr;
}

std::vector<const PlannedEntry*> Plans::Files() const {
  std::vector<const PlannedEntry*> files;
  for (const auto& [s, p] : Trees)
    for (const auto& e : p.Entries)
      if (!e.IsDir) files.push_back(&e);
  return files;
}

Plans planRun(const embed::Tree& tree, const std::string& dir, const InstallOptions& options) {
  Plans plans;
  for (std::string_view step : {"agents", "skills", "commands", "rules", "contexts"}) {
    if (listed(options, step)) plans.Trees.emplace_back(step, planTree(tree, step, base::Join(dir, step), TreeKind::Plain));
  }
  if (superpowersWanted(options)) {
    plans.Trees.emplace_back("superpowers", planTree(tree, "superpowers", base::Join(dir, "skills", "superpowers"),
                                                     TreeKind::Plain));
    plans.Trees.emplace_back("superpowers-agents", planTree(tree, "superpowers-agents",
                                                            base::Join(dir, "agents", "superpowers"), TreeKind::Plain));
  }
  if (omcWanted(options)) plans.Trees.emplace_back("omc", planTree(tree, "omc", base::Join(dir, "omc"), TreeKind::OMC));
  if (skillLogsWanted(options)) {
    plans.Trees.emplace_back("skill-logs", planTree(tree, "skill-logs", base::Join(dir, "tarnwick"), TreeKind::SkillLogs));
  }
  return plans;
}

std::map<std::string, const PlannedEntry*> everyPlannedFile(const Plans& all) {
  std::map<std::string, const PlannedEntry*> byPath;
  for (const PlannedEntry* e : all.Files()) byPath.emplace(e->Dest, e);
  return byPath;
}

std::map<std::string, std::string> collectionDigests(const Plans& all) {
  std::map<std::string, std::string> digests;
  for (const PlannedEntry* e : all.Files()) digests.emplace(e->Dest, std::string(e->Sha256));
  return digests;
}

base::Result<bool> hasDigest(const Node& node, std::string_view sha, const PlannedEntry* known,
                             const std::function<base::Result<std::string>(size_t maxBytes)>& read) {
  if (sha.empty() || !node.IsFile()) return false;
  if (known != nullptr && known->Sha256 == sha) {
    if (node.size != known->Data.size()) return false;
    TW_ASSIGN(std::string data, read(known->Data.size()));
    return data == known->Data;
  }
  TW_ASSIGN(std::string data, read(kMaxOwnedFileBytes));
  return base::Sha256Hex(data) == sha;
}

// Ends a tree's copy before entry i, with the directories that would then
// hold no file of the copy.
void cutBefore(TreePlan& plan, size_t i) {
  plan.Entries.resize(i);
  while (!plan.Entries.empty() && plan.Entries.back().IsDir) plan.Entries.pop_back();
}

// Adds more to to, as a sorted set.
void addAll(std::vector<std::string>& to, const std::vector<std::string>& more) {
  std::set<std::string> all(to.begin(), to.end());
  all.insert(more.begin(), more.end());
  to.assign(all.begin(), all.end());
}

// Where the merges into settings.json land when it is one of the user's
// links: its real target, as the write follows it; none otherwise.
std::vector<std::string> settingsLanding(Lander& lander, const std::string& dir) {
  auto l = lander.File(base::Join(dir, "settings.json"));
  if (!l || !l->ThroughLink) return {};
  return {l->At};
}

void addGroups(std::vector<HookGroupRecord>& to, const std::vector<HookGroupRecord>& more) {
  for (const auto& g : more)
    if (std::find(to.begin(), to.end(), g) == to.end()) to.push_back(g);
}

Plans everything(const embed::Tree& tree, const std::string& dir) {
  InstallOptions all;
  all.OMC = all.Superpowers = all.SkillLogs = true;
  return planRun(tree, dir, all);
}

base::Result<std::vector<std::string>> collectionDirsThere(const Plans& all, const std::string& dir,
                                                           Lander& lander) {
  std::set<std::string> dirs;
  for (const PlannedEntry* e : all.Files()) {
    for (std::string d = base::Dir(e->Dest); d != dir && lexicallyInside(dir, d); d = base::Dir(d)) {
      // Each directory of the path that is one; a deeper one gone (a
      // stopped uninstall removed it) leaves its parents to look at. One
      // that is a link of the user's is theirs, and where it leads too.
      auto l = lander.Dir(d);
      if (!l) {
        const int e = l.error().Errno();
        if (e == ENOENT || e == ENOTDIR || e == ELOOP) continue;  // not a directory there
        return base::Fail(l.error());
      }
      if (l->Here.kind == Node::Dir) dirs.insert(l->At);
    }
  }
  return std::vector<std::string>(dirs.begin(), dirs.end());
}

base::Result<Result> Install(const InstallOptions& options, const embed::Tree& tree, const base::WriterPtr& out) {
  auto disk = NewRealDisk();
  return install(options, tree, out, Session{disk.get()});
}

base::Result<Result> Install(const InstallOptions& options) {
  return Install(options, embed::Assets(), base::Stdout());
}

base::Status WriteManifest(const std::string& claudeDir, const Manifest& manifest) {
  auto disk = NewRealDisk();
  return writeManifest(*disk, claudeDir, manifest, false);
}

base::Result<Manifest> ReadManifest(const std::string& claudeDir) {
  auto disk = NewRealDisk();
  return readManifest(*disk, claudeDir);
}

}  // namespace tarnwick::installer
