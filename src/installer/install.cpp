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

namespace {

bool listed(const InstallOptions& o, std::string_view step) {
  if (o.Components.empty()) return true;
  for (const auto& c : o.Components)
    if (base::ToLowerASCII(c) == step) return true;
  return false;
}

bool listedExplicitly(const InstallOptions& o, std::string_view step) {
  return !o.Components.empty() && listed(o, step);
}

bool superpowersWanted(const InstallOptions& o) { return o.Superpowers || listed(o, "superpowers"); }
bool omcWanted(const InstallOptions& o) {
  return !o.NoOMC && (o.Components.empty() ? o.OMC : listed(o, "omc"));
}
bool skillLogsWanted(const InstallOptions& o) { return o.SkillLogs || listedExplicitly(o, "skill-logs"); }

struct CopyResult {
  std::vector<std::string> Written;
  std::optional<base::Error> Err;
  // A file that came out of a place the copy wrote which no longer held
  // what the run judged there (the user saved or made it meanwhile): where
  // it is kept beside the place, for the run to keep as a copy.
  struct Saved {
    std::string Dest;
    std::string At;
    std::string Sha256;  // of what the copy wrote at Dest
  };
  std::vector<Saved> Kept;
};

// Carries a plan out: directories made, each file put in place by exchange
// with what is there (never left cut short), its mode kept when it exists,
// and what came out judged again against what the run judged there. The
// first error ends the copy; the paths written before it are kept.
CopyResult copyPlanned(Disk& disk, const TreePlan& plan, const InstallOptions& options, const base::WriterPtr& out) {
  CopyResult res;
  std::set<std::string, std::less<>> ready;    // the directories made or found, so each is made once
  std::set<std::string, std::less<>> trusted;  // those the plan found there and this copy did not make
  std::vector<std::string> existing;  // directories that were there before this run
  auto print = [&](const std::string& s) {
    if (out) (void)out->Write(s);
  };
  std::vector<std::string> made;      // directories this copy made
  auto makeDir = [&](const std::string& dir) -> base::Status {
    TW_ASSIGN(bool was, disk.MakeDirsFollowing(dir, 0755));
    if (was) existing.push_back(dir);
    else made.push_back(dir);
    ready.insert(dir);
    trusted.erase(dir);
    return {};
  };
  auto copy = [&]() -> base::Status {
    res.Written.reserve(plan.Entries.size());
    for (const PlannedEntry& e : plan.Entries) {
      if (e.IsDir) {
        if (options.DryRun) continue;
        if (e.Exists && !ready.count(e.Dest)) {
          // Found a moment ago: no mkdir to learn it again.
          existing.push_back(e.Dest);
          ready.insert(e.Dest);
          trusted.insert(e.Dest);
          continue;
        }
        TW_TRY(makeDir(e.Dest));
        continue;
      }
      if (options.DryRun) {
        if (options.Verbose) {
          if (plan.Kind == TreeKind::Plain) print(base::Sprintf("  [dry-run] would write %s\n", e.Dest));
          else print(base::Sprintf("  [dry-run] would write %s (mode %o)\n", e.Dest, static_cast<unsigned>(e.Mode)));
        }
        res.Written.push_back(e.Dest);
        continue;
      }
      // Dest is a clean absolute path below the Claude directory.
      const std::string_view parent = std::string_view(e.Dest).substr(0, e.Dest.rfind('/'));
      if (!ready.contains(parent)) TW_TRY(makeDir(std::string(parent)));
      if (e.InPlace) {
        if (options.Verbose) print(base::Sprintf("  wrote %s\n", e.Dest));
        res.Written.push_back(e.Dest);
        continue;
      }
      // Not synced: a sync per file would cost more than the copy itself,
      // and a crash of the machine can at worst leave the old file, which
      // the manifest already names.
      const Judged judged = e.Judged.empty() ? Judged::Nothing() : Judged::Holding(e.Judged);
      auto w = disk.PutFollowing(e.Dest, e.Data, e.Mode, WriteOptions{.fresh = e.Fresh}, judged);
      if (!w && w.error().Errno() == ENOENT && trusted.contains(parent)) {
        // The directory went since the plan found it: made again.
        TW_TRY(makeDir(std::string(parent)));
        w = disk.PutFollowing(e.Dest, e.Data, e.Mode, WriteOptions{.fresh = e.Fresh}, judged);
      }
      if (!w) return base::Fail(base::Errorf("write %s: %w", e.Dest, w.error()));
      if (!w->empty()) res.Kept.push_back({e.Dest, std::move(*w), std::string(e.Sha256)});
      if (options.Verbose) print(base::Sprintf("  wrote %s\n", e.Dest));
      res.Written.push_back(e.Dest);
    }
    if (plan.Err) return base::Fail(*plan.Err);
    return {};
  };
  base::Status status;
  try {
    status = copy();
    // A run killed while it wrote left the temporary files of its renames
    // in directories that were there before; those of writers that are gone
    // go now. A new directory holds none.
    if (!existing.empty()) {
      std::map<std::string, std::vector<std::string>> names;
      for (const PlannedEntry& e : plan.Entries)
        if (!e.IsDir) names[base::Dir(e.Dest)].push_back(base::Base(e.Dest));
      for (const auto& dir : existing) removeStaleTempsFollowing(disk, dir, names[dir]);
    }
  } catch (const std::exception& e) {
    status = base::Fail(base::Errorf("copy: %s", e.what()));
  }
  if (!status) {
    res.Err = status.error();
    // A copy cut short names in the record only the files it wrote: the
    // directories it made for the others go again while empty.
    for (auto d = made.rbegin(); d != made.rend(); ++d) (void)disk.RemoveDirFollowing(*d);
  }
  return res;
}

}  // namespace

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

namespace {

// One existing file of the user's that the run copies aside before it
// replaces it: its tree and place there, so a copy that cannot be made ends
// that tree's copy before the file.
struct Keep {
  TreePlan* Plan;
  size_t Index;
  BackupEntry Pair;
};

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

// Every file any install could write into dir, by its path.
std::set<std::string> collectionPaths(const embed::Tree& tree, const std::string& dir) {
  const Plans all = everything(tree, dir);
  std::set<std::string> paths;
  for (const PlannedEntry* e : all.Files()) paths.insert(e->Dest);
  return paths;
}

// Where the merges into settings.json land when it is one of the user's
// links: its real target, as the write follows it; none otherwise.
std::vector<std::string> settingsLanding(Lander& lander, const std::string& dir) {
  auto l = lander.File(base::Join(dir, "settings.json"));
  if (!l || !l->ThroughLink) return {};
  return {l->At};
}

}  // namespace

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

base::Result<Result> install(const InstallOptions& options, const embed::Tree& tree, const base::WriterPtr& out,
                             const Session& session) {
  TW_ASSIGN(const std::string dir, ResolveClaudeDir(options.ClaudeDir));
  TW_TRY(ValidateComponents(options.Components));
  Disk& disk = *session.Files;

  // One run at a time, for the whole run: two runs that read the same record
  // would each write one without the other's copies. A dry run writes
  // nothing and takes no lock.
  std::optional<RunLock> lock;
  if (!options.DryRun) {
    TW_ASSIGN(RunLock held, RunLock::Take(disk, dir, session.LockWait));
    lock.emplace(std::move(held));
  }
  // What earlier runs recorded: which files are the tool's, and the copies
  // kept of the user's files. A record that cannot be read would be
  // replaced and its copies forgotten, so the run stops here.
  Record record(disk, dir);
  TW_TRY(record.Load([&] { return collectionPaths(tree, dir); }));
  const Manifest& earlier = record.Previous();
  // The groups an earlier release merged: the tool's, though that record
  // did not list them. (A settings file that cannot be read fails the merge
  // that reads it.)
  const std::vector<HookGroupRecord> earlierGroups = groupsOfEarlierRelease(disk, dir, base::Join(dir, "settings.json"), earlier);
  if (!options.DryRun) removeStaleConfigTemps(disk, dir);

  const Env env{&tree, out, &disk};
  Result result;
  bool failed = false;
  const base::Time started = base::Now();
  Manifest manifest;
  manifest.InstalledAt = base::FormatRFC3339NanoLocal(started);
  manifest.Meta["source"] = "hollowreed";

  Plans plans;
  try {
    plans = planRun(tree, dir, options);
  } catch (const std::exception& e) {
    result.Errors.push_back(base::Sprintf("install stopped: %s", e.what()));
    result.Failure = base::Error(result.Errors.back());
    result.NoRecord = true;
    return result;
  }

  // The hash of what the tool last wrote at each path (a pair's, then the
  // record's), and at each place outside reached through a link.
  std::map<std::string, std::string> recorded;
  std::map<std::string, std::string> recordedAt;
  for (const auto& b : earlier.Backups) {
    if (b.Sha256.empty()) continue;
    if (b.Landed.empty()) recorded[b.Path] = b.Sha256;
    else recordedAt[b.Landed] = b.Sha256;
  }
  for (const auto& [path, digest] : earlier.Sha256) recorded[path] = digest;
  for (const auto& [at, e] : earlier.Landed) recordedAt[at] = e.Sha256;
  const std::set<std::string> listedBefore(earlier.Files.begin(), earlier.Files.end());
  const bool judgedByContent = record.HadManifest() && !earlier.HasHashes;

  // Every pair whose copy is still there stays on record, whatever this run
  // writes; at a path whose copy was never made, what is there is the
  // user's.
  std::vector<BackupEntry> neverMade;
  std::vector<std::string> carryErrors;
  std::vector<BackupEntry> carried = record.Carried(neverMade, carryErrors);
  // Those places, as recorded and recordedAt know them: by path, or by the
  // real place a pair through the user's link was to be copied from.
  std::set<std::string> userOwns, userOwnsAt;
  for (const auto& b : neverMade) {
    if (b.Landed.empty()) userOwns.insert(b.Path);
    else userOwnsAt.insert(b.Landed);
  }
  for (auto& e : carryErrors) result.Errors.push_back(std::move(e));
  if (!carryErrors.empty()) failed = true;

  // Every file this run may write, before a look or a copy that fails cuts a
  // tree's copy short: an earlier run's file among them stays on record.
  std::vector<std::pair<std::string, std::string>> mayWrite;
  for (const PlannedEntry* e : plans.Files()) mayWrite.emplace_back(e->Dest, std::string(e->Sha256));

  // Where each file lands (through which of the user's links), and the
  // directories the run will make, by their real paths.
  Lander lander(disk, dir);
  // Under a record of a release that kept no directories: the collection's
  // there now, the ones its uninstall would have removed once emptied.
  std::vector<std::string> earlierDirs;
  if (record.HadManifest() && !earlier.HasDirs) {
    TW_ASSIGN(earlierDirs, collectionDirsThere(everything(tree, dir), dir, lander));
  }
  std::map<std::string, Landing> lands;
  std::vector<std::string> newDirs;
  // The directories looked at already: once one is, so are all of its
  // parents up to the first that exists.
  std::set<std::string> dirsSeen;
  std::string lastNoted;  // the files of a directory come one after another
  auto noteDirs = [&](const std::string& d) -> base::Status {
    if (d == lastNoted) return {};
    for (std::string cur = d; cur != dir && lexicallyInside(dir, cur); cur = base::Dir(cur)) {
      if (dirsSeen.count(cur)) break;
      TW_ASSIGN(Landing l, lander.Dir(cur));
      dirsSeen.insert(cur);
      if (l.Here.kind != Node::Missing) break;
      newDirs.push_back(l.At);
    }
    lastNoted = d;
    return {};
  };

  // Which existing files are not the tool's and so are copied aside first:
  // the user's own (identical content included), and their edits of files
  // the tool wrote.
  std::vector<Keep> keeps;
  for (auto& [start, plan] : plans.Trees) {
    for (size_t i = 0; i < plan.Entries.size(); ++i) {
      PlannedEntry& e = plan.Entries[i];
      std::optional<base::Error> stop;
      if (e.IsDir) {
        auto there = [&]() -> base::Result<Landing> {
          TW_TRY(noteDirs(e.Dest));
          return lander.Dir(e.Dest);
        }();
        if (!there) {
          plan.Err = base::Errorf("copy %s: %w", e.Dest, there.error());
          cutBefore(plan, i);
          break;
        }
        e.Exists = there->Here.leadsTo == Node::Dir;
        continue;
      }
      auto land = [&]() -> base::Result<Landing> {
        TW_TRY(noteDirs(base::Dir(e.Dest)));
        return lander.File(e.Dest);
      }();
      if (!land) {
        plan.Err = base::Errorf("back up %s: %w", e.Dest, land.error());
        cutBefore(plan, i);
        break;
      }
      lands[e.Dest] = *land;
      const Node& node = land->Here;
      e.Fresh = node.kind == Node::Missing;
      if (node.leadsTo != Node::Missing && node.leadsTo != Node::File) {
        // A directory, a FIFO, a device of the user's: no copy of it can be
        // kept, so it is not replaced, and the tree's copy ends before it.
        plan.Err = base::Errorf("%s is not a regular file: not replaced", e.Dest);
        cutBefore(plan, i);
        break;
      }
      auto owned = [&]() -> base::Result<bool> {
        if (!node.IsFile()) return true;  // nothing to keep: missing, a dangling link, a directory
        const std::string& key = land->ThroughLink ? land->At : e.Dest;
        if ((land->ThroughLink ? userOwnsAt : userOwns).count(key)) return false;
        std::string_view digest;
        const auto& byPlace = land->ThroughLink ? recordedAt : recorded;
        if (auto it = byPlace.find(key); it != byPlace.end()) digest = it->second;
        else if (judgedByContent && listedBefore.count(e.Dest)) digest = e.Sha256;
        else return false;
        // land->At is a real path: reading it follows no link of the user's.
        TW_ASSIGN(bool own, hasDigest(node, digest, &e, [&](size_t max) { return disk.ReadFollowing(land->At, max); }));
        if (own) e.Judged = digest;
        // The tool's file with the very bytes this run writes: compared
        // byte for byte above, so it needs no rewrite.
        e.InPlace = own && digest == e.Sha256;
        return own;
      }();
      if (!owned) {
        stop = base::Errorf("back up %s: %w", e.Dest, owned.error());
      } else if (!*owned) {
        if (node.size > kMaxUserFileBytes) {
          // Its copy could not be given back: the file is not replaced.
          stop = base::Errorf("%s is larger than %d MiB: not copied aside, so not replaced", e.Dest,
                              static_cast<int>(kMaxUserFileBytes >> 20));
          plan.Err = *stop;
          cutBefore(plan, i);
          break;
        }
        const std::string landed = land->ThroughLink ? land->At : std::string();
        if (options.DryRun) {
          result.Backups.push_back({e.Dest, "", std::string(e.Sha256), landed});
          continue;
        }
        auto copy = record.CopyPathFor(e.Dest, started);
        // What the copy aside will hold, which the write judges again.
        auto bytes = disk.ReadFollowing(land->At, kMaxUserFileBytes);
        if (!bytes) stop = base::Errorf("back up %s: %w", e.Dest, bytes.error());
        else if (!copy) stop = base::Errorf("back up %s: %w", e.Dest, copy.error());
        else {
          e.Judged = base::Sha256Hex(*bytes);
          keeps.push_back({&plan, i, {e.Dest, *copy, std::string(e.Sha256), landed}});
        }
      }
      if (stop) {
        // Never replaced without its copy: the tree's copy ends before it.
        plan.Err = *stop;
        cutBefore(plan, i);
        break;
      }
    }
  }

  // The hook groups the merges may add, known before anything is written.
  std::vector<HookGroupRecord> mayMerge;
  if (!options.DryRun && (omcWanted(options) || skillLogsWanted(options))) {
    auto settings = readJSONObjectFile(disk, base::Join(dir, "settings.json"), "settings.json");
    if (settings) {
      if (omcWanted(options)) {
        if (auto incoming = omcIncomingHooks(tree, base::Join(dir, "omc"))) addGroups(mayMerge, missingGroups(*settings, *incoming));
      }
      if (skillLogsWanted(options)) addGroups(mayMerge, missingGroups(*settings, skillLogIncomingHooks(dir)));
    }
  }

  // What every record of this run starts from: all that earlier runs wrote,
  // made and merged, whatever this run writes.
  auto fromEarlier = [&] {
    Manifest m = manifest;
    m.Sha256 = earlier.Sha256;
    m.Landed = earlier.Landed;
    // A place whose copy was never made holds the user's file, whatever it
    // holds (nothing is replaced before its copy exists). Once the pair
    // goes, no record may claim that place for the tool: a file identical
    // to the collection's would be taken for the tool's and removed. Only
    // that place: where the same path landed elsewhere before (a link
    // re-pointed since), the tool's bytes there stay on record.
    for (const auto& b : neverMade) {
      if (b.Landed.empty()) m.Sha256.erase(b.Path);
      else m.Landed.erase(b.Landed);
    }
    m.Dirs = earlier.Dirs;
    addAll(m.Dirs, earlierDirs);
    m.HookGroups = earlier.HookGroups;
    addGroups(m.HookGroups, earlierGroups);
    m.SettingsLanded = earlier.SettingsLanded;
    return m;
  };
  // The path's hash as this run writes it, recorded where the bytes land.
  auto recordWrite = [&](Manifest& m, const std::string& dest, const std::string& digest) {
    auto l = lands.find(dest);
    if (l != lands.end() && l->second.ThroughLink) {
      m.Landed[l->second.At] = LandedEntry{dest, digest};
      m.Sha256.erase(dest);
    } else {
      m.Sha256[dest] = digest;
    }
  };

  if (!options.DryRun) {
    // Before anything is copied, a manifest lists every file this run may
    // write, every copy it may make, every directory it may make and every
    // hook group it may merge, so that whatever ends the run (a full disk, a
    // kill), uninstall finds all of them. Synced, with its directory entry:
    // a crash of the machine must not leave a copy no record names.
    Manifest planned = fromEarlier();
    std::map<std::string, std::string> plannedDigest;
    for (const auto& [dest, digest] : mayWrite) {
      planned.Files.push_back(dest);
      recordWrite(planned, dest, digest);
      plannedDigest[dest] = digest;
    }
    addAll(planned.Dirs, newDirs);
    addGroups(planned.HookGroups, mayMerge);
    if (!mayMerge.empty()) addAll(planned.SettingsLanded, settingsLanding(lander, dir));
    planned.Backups = carried;
    for (auto& b : planned.Backups)
      if (auto it = plannedDigest.find(b.Path); it != plannedDigest.end()) b.Sha256 = it->second;
    for (const auto& k : keeps) planned.Backups.push_back(k.Pair);
    if (auto s = record.Plan(planned, true); !s) {
      result.Errors.push_back(base::Sprintf("manifest: %v", s.error()));
      result.Failure = base::Errorf("manifest: %w", s.error());
      result.NoRecord = true;
      return result;
    }
    // The copies, each synced before its file may be replaced. A copy that
    // cannot be made ends its tree's copy before the file; the later files
    // of that tree need none.
    std::set<const TreePlan*> stopped;
    for (auto& k : keeps) {
      if (stopped.count(k.Plan) || k.Index >= k.Plan->Entries.size()) continue;
      if (auto s = record.Keep(k.Pair); !s) {
        k.Plan->Err = base::Errorf("back up %s: %w", k.Pair.Path, s.error());
        cutBefore(*k.Plan, k.Index);
        stopped.insert(k.Plan);
      }
    }
  }

  auto take = [&](std::string_view start, std::string_view errPrefix) {
    CopyResult copy = copyPlanned(disk, *plans.find(start), options, out);
    // ---- The user's saves during the run: each file that came out of a
    // place no longer holding what the run judged is the user's, moved into
    // the backups as a copy of that place, which the final record lists
    // (after this run's other copy of the place: the newer) and the screen
    // names. Killed before the record, it is a copy no record lists, which
    // uninstall names; killed before the move, it stays beside the place.
    for (const auto& saved : copy.Kept) {
      auto moved = [&]() -> base::Result<std::string> {
        TW_ASSIGN(std::string to, record.CopyPathFor(saved.Dest, started));
        for (int n = 1;; ++n) {
          const std::string candidate = base::Sprintf("%s.saved-%d", to, n);
          TW_ASSIGN(Node there, Root(disk, dir).Look(candidate));
          if (there.kind == Node::Missing) {
            to = candidate;
            break;
          }
        }
        TW_TRY(Root(disk, dir).Copy(saved.At, to));
        TW_TRY(disk.RemoveFollowing(saved.At));
        return to;
      }();
      if (!moved) {
        result.Errors.push_back(base::Sprintf("%s changed during the run: the changed file is kept at %s (%v)",
                                              saved.Dest, saved.At, moved.error()));
        failed = true;
        continue;
      }
      const auto l = lands.find(saved.Dest);
      const std::string landed = l != lands.end() && l->second.ThroughLink ? l->second.At : std::string();
      keeps.push_back({nullptr, 0, {saved.Dest, *moved, saved.Sha256, landed}});
    }
    // ---- end of the user's saves.
    result.Installed.reserve(result.Installed.size() + copy.Written.size());
    manifest.Files.reserve(manifest.Files.size() + copy.Written.size());
    for (auto& p : copy.Written) {
      result.Installed.push_back(p);
      manifest.Files.push_back(std::move(p));
    }
    if (copy.Err) {
      failed = true;
      if (errPrefix.empty()) result.Errors.push_back(copy.Err->Message());
      else result.Errors.push_back(base::Sprintf("%s: %v", errPrefix, *copy.Err));
      return false;
    }
    return true;
  };
  std::vector<HookGroupRecord> merged;
  // The merges are made in memory as the steps come to them and written
  // together once the copies are done. Each step that merged waits here for
  // its file's outcome: what it records, and its line among the installed.
  Merges merges(disk);
  struct Merged {
    std::string Path;                    // the file merged into
    std::string What;                    // the step, as its error names it
    std::vector<HookGroupRecord> Groups; // the hook groups it adds
    bool* Flag = nullptr;                // the manifest's note of it, set once it is written
    std::string Line;                    // its line among result.Installed
    size_t At = 0;                       // where that line goes
  };
  std::vector<Merged> pending;
  auto mergedInto = [&](std::string path, std::string what, std::vector<HookGroupRecord> groups, bool* flag,
                        std::string line) {
    pending.push_back(Merged{std::move(path), std::move(what), std::move(groups), flag, std::move(line),
                             result.Installed.size()});
  };
  // Writes the merged files and gives each step its outcome; the lines go
  // where the steps came, as if each merge had been written in its turn.
  auto writeMerges = [&] {
    std::map<std::string, base::Status> written;
    if (!options.DryRun) written = merges.Write();
    size_t inserted = 0;
    for (auto& m : pending) {
      if (auto it = written.find(m.Path); it != written.end() && !it->second) {
        result.Errors.push_back(base::Sprintf("%s: %v", m.What, it->second.error()));
        failed = true;
        continue;
      }
      if (m.Flag) *m.Flag = true;
      merged.insert(merged.end(), m.Groups.begin(), m.Groups.end());
      result.Installed.insert(result.Installed.begin() + static_cast<std::ptrdiff_t>(m.At + inserted++), m.Line);
    }
    pending.clear();
  };
  // Every step below records what it wrote as it goes; should one of them
  // still fail in a way no step expects (memory running out), the manifest
  // below is written all the same, so uninstall can remove what was copied.
  auto steps = [&] {
    const std::string settings = base::Join(dir, "settings.json");

    for (std::string_view step : {"agents", "skills", "commands", "rules", "contexts"}) {
      if (listed(options, step)) take(step, "");
    }

    if (listed(options, "hooks")) {
      mergeHooks(dir, options, env);
      manifest.MergedHooks = true;
      result.Installed.push_back(settings + " (hooks merged)");
    }

    if (listed(options, "mcp")) {
      if (auto s = mergeMCP(dir, options, env, merges); !s) {
        result.Errors.push_back(base::Sprintf("mcp: %v", s.error()));
        failed = true;
      } else {
        const std::string path = claudehome::MCPConfigPath(dir);
        mergedInto(path, "mcp", {}, &manifest.MergedMCP, path + " (mcp merged)");
      }
    }

    if (superpowersWanted(options)) {
      bool ok = take("superpowers", "superpowers");
      ok = take("superpowers-agents", "superpowers-agents") && ok;
      if (ok) manifest.Meta["superpowers"] = "installed";
    }

    if (omcWanted(options)) {
      const std::string omcDir = base::Join(dir, "omc");
      // The OMC records and its hook groups follow a complete copy only: hook
      // groups that call scripts which are not there would fail in every
      // Claude Code session.
      if (take("omc", "omc")) {
        std::string version = readOMCVersion(tree);
        manifest.OMCInstalled = true;
        manifest.OMCVersion = version;
        manifest.Meta["omc"] = "installed";
        manifest.Meta["omcVersion"] = version;
        std::vector<HookGroupRecord> groups;
        if (auto s = mergeOMCHooks(dir, omcDir, options, env, merges, &groups); !s) {
          result.Errors.push_back(base::Sprintf("omc hooks: %v", s.error()));
          failed = true;
        } else {
          mergedInto(settings, "omc hooks", std::move(groups), &manifest.OMCMergedHooks,
                     settings + " (omc hooks merged)");
        }
      }
    }

    if (skillLogsWanted(options)) {
      if (take("skill-logs", "skill-logs")) {
        manifest.SkillLogs = true;
        manifest.Meta["skillLogs"] = "installed";
        std::vector<HookGroupRecord> groups;
        if (auto s = mergeSkillLogHooks(dir, options, env, merges, &groups); !s) {
          result.Errors.push_back(base::Sprintf("skill-log hooks: %v", s.error()));
          failed = true;
        } else {
          mergedInto(settings, "skill-log hooks", std::move(groups), nullptr, settings + " (skill-log hooks merged)");
        }
      }
      // A warning: the hook is in place and works once node is installed.
      if (!base::LookPath("node")) {
        result.Errors.push_back("skill-logs: node was not found in PATH; SessionEnd hook requires Node.js");
      }
    }
  };
  try {
    steps();
  } catch (const std::exception& e) {
    result.Errors.push_back(base::Sprintf("install stopped: %s", e.what()));
    failed = true;
  }
  try {
    writeMerges();
  } catch (const std::exception& e) {
    result.Errors.push_back(base::Sprintf("install stopped: %s", e.what()));
    failed = true;
  }
  auto failure = [&] {
    return base::Errorf("%d of the run's files, copies or merges failed (listed above)",
                        static_cast<int>(result.Errors.size()));
  };
  if (options.DryRun) {
    if (failed) result.Failure = failure();
    return result;
  }

  // The final record: this run's files (the per-run list), and everything
  // the tool has written, made and merged, from every run. A file this run
  // did not get to write again (its copy failed) stays on record with the
  // hash of what was written then.
  Manifest final = fromEarlier();
  final.Files = manifest.Files;
  const std::set<std::string> written(manifest.Files.begin(), manifest.Files.end());
  std::map<std::string, std::string> writtenDigest;
  for (const auto& [dest, digest] : mayWrite) {
    if (!written.count(dest)) continue;
    recordWrite(final, dest, digest);
    writtenDigest[dest] = digest;
  }
  addAll(final.Dirs, newDirs);
  addGroups(final.HookGroups, merged);
  if (!merged.empty()) addAll(final.SettingsLanded, settingsLanding(lander, dir));
  final.Backups = carried;
  for (auto& b : final.Backups) {
    if (auto it = writtenDigest.find(b.Path); it != writtenDigest.end()) b.Sha256 = it->second;
  }
  // A copy of a file that was not replaced after all is not needed; it goes
  // once the manifest that drops it is on disk.
  std::vector<std::string> dropped;
  for (const auto& k : keeps) {
    if (!written.count(k.Pair.Path)) {
      dropped.push_back(k.Pair.Backup);
      continue;
    }
    result.Backups.push_back(k.Pair);
    final.Backups.push_back(k.Pair);
  }
  if (auto s = record.Commit(final, dropped, false); !s) {
    // The plan on disk stays, listing every file and every copy.
    result.Errors.push_back(base::Sprintf("manifest: %v", s.error()));
    result.Failure = base::Errorf("manifest: %w", s.error());
    result.NoRecord = true;
    return result;
  }
  if (failed) result.Failure = failure();
  if (lock) {
    if (auto s = lock->Release(); !s) {
      result.Errors.push_back(base::Sprintf("tarnwick: %v", s.error()));
      if (!result.Failure) result.Failure = failure();
    }
  }
  return result;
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
