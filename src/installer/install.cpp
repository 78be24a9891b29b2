// Install: the tree copies, the merges and the manifest of one run.

#include <sys/stat.h>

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
  // made absolute first: a later run from another directory removes the same
  // files.
  auto abs = base::Abs(dir);
  if (!abs) return base::Fail(base::Errorf("cannot determine the Claude directory: %w", abs.error()));
  return *abs;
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
        auto data = tree.ReadFile(e.Path);
        if (!data) {
          if (kind == TreeKind::Plain) return base::Fail(data.error());
          return base::Fail(base::Errorf("read embedded %s: %w", e.Path, data.error()));
        }
        entry.Data = *data;
        auto digest = tree.FileSha256(e.Path);
        if (!digest) return base::Fail(digest.error());
        entry.Sha256 = *digest;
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
};

// Carries a plan out: directories made, each file replaced by rename from a
// temporary file (never left cut short), its mode kept when it exists. The
// first error ends the copy; the paths written before it are kept.
CopyResult copyPlanned(Disk& disk, const TreePlan& plan, const InstallOptions& options, const base::WriterPtr& out) {
  CopyResult res;
  std::string lastDir;                // the parent directory made last, so each is made once
  std::vector<std::string> existing;  // directories that were there before this run
  auto print = [&](const std::string& s) {
    if (out) (void)out->Write(s);
  };
  std::vector<std::string> made;      // directories this copy made
  auto makeDir = [&](const std::string& dir) -> base::Status {
    TW_ASSIGN(bool was, disk.MakeDirs(dir, 0755));
    if (was) existing.push_back(dir);
    else made.push_back(dir);
    lastDir = dir;
    return {};
  };
  auto copy = [&]() -> base::Status {
    for (const PlannedEntry& e : plan.Entries) {
      if (e.IsDir) {
        if (!options.DryRun) TW_TRY(makeDir(e.Dest));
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
      std::string parent = base::Dir(e.Dest);
      if (parent != lastDir) TW_TRY(makeDir(parent));
      if (e.InPlace) {
        if (options.Verbose) print(base::Sprintf("  wrote %s\n", e.Dest));
        res.Written.push_back(e.Dest);
        continue;
      }
      // Not synced: a sync per file would cost more than the copy itself,
      // and a crash of the machine can at worst leave the old file, which
      // the manifest already names.
      if (auto w = disk.Write(e.Dest, e.Data, e.Mode, WriteOptions{}); !w) {
        return base::Fail(base::Errorf("write %s: %w", e.Dest, w.error()));
      }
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
      for (const auto& dir : existing) removeStaleTemps(disk, dir, names[dir]);
    }
  } catch (const std::exception& e) {
    status = base::Fail(base::Errorf("copy: %s", e.what()));
  }
  if (!status) {
    res.Err = status.error();
    // A copy cut short names in the record only the files it wrote: the
    // directories it made for the others go again while empty.
    for (auto d = made.rbegin(); d != made.rend(); ++d) (void)disk.RemoveDir(*d);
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

base::Result<bool> hasDigest(Disk& disk, const std::string& path, const Node& node, std::string_view sha,
                             const PlannedEntry* known) {
  if (sha.empty() || !node.IsFile()) return false;
  if (known != nullptr && known->Sha256 == sha) {
    if (node.size != known->Data.size()) return false;
    TW_ASSIGN(std::string data, disk.Read(path, known->Data.size()));
    return data == known->Data;
  }
  TW_ASSIGN(std::string data, disk.Read(path, kMaxOwnedFileBytes));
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

}  // namespace

base::Result<Result> install(const InstallOptions& options, const embed::Tree& tree, const base::WriterPtr& out,
                             const Session& session) {
  TW_ASSIGN(const std::string dir, ResolveClaudeDir(options.ClaudeDir));
  TW_TRY(ValidateComponents(options.Components));
  Disk& disk = *session.Files;

  // One run at a time, for the whole run: two runs that read the same record
  // would each write one without the other's copies. A dry run writes
  // nothing and takes no lock.
  std::optional<base::FileLock> lock;
  if (!options.DryRun) {
    TW_ASSIGN(base::FileLock held, lockRun(disk, dir, session.LockWait));
    lock.emplace(std::move(held));
  }
  // What the last run recorded: which files are the tool's, and the copies
  // it kept of the user's files. A record that cannot be read would be
  // replaced and its copies forgotten, so the run stops here.
  Record record(disk, dir);
  TW_TRY(record.Load());
  const Manifest& earlier = record.Previous();
  if (!options.DryRun) removeStaleConfigTemps(disk, dir);

  const Env env{&tree, out, &disk};
  Result result;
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
    return result;
  }

  // The hash of what the tool last wrote at each path: a pair's, then the
  // files' (the later record of the two).
  std::map<std::string, std::string> recorded;
  for (const auto& b : earlier.Backups)
    if (!b.Sha256.empty()) recorded[b.Path] = b.Sha256;
  for (const auto& [path, digest] : earlier.Sha256) recorded[path] = digest;
  const std::set<std::string> listedBefore(earlier.Files.begin(), earlier.Files.end());
  const bool judgedByContent = record.HadManifest() && !earlier.HasHashes;
  std::set<std::string> userOwns;

  // Every pair whose copy is still there stays on record, whatever this run
  // writes; one whose place cannot be looked at stays too.
  std::vector<BackupEntry> carried;
  for (const auto& b : earlier.Backups) {
    std::string why;
    auto state = record.CopyState(b, &why);
    if (state && *state == Record::Copy::Missing) {
      // Its copy was never made (or is gone): install replaces nothing
      // before the copy exists, so what is at the path is the user's,
      // whatever the record says it should hold.
      recorded.erase(b.Path);
      userOwns.insert(b.Path);
      continue;
    }
    if (state && *state == Record::Copy::Invalid) {
      result.Errors.push_back(why);
      continue;
    }
    carried.push_back(b);
  }

  // Every file this run may write, before a look or a copy that fails cuts a
  // tree's copy short: an earlier run's file among them stays on record.
  std::vector<std::pair<std::string, std::string>> mayWrite;
  for (const PlannedEntry* e : plans.Files()) mayWrite.emplace_back(e->Dest, std::string(e->Sha256));

  // Which existing files are not the tool's and so are copied aside first:
  // the user's own (identical content included), and their edits of files
  // the tool wrote.
  std::vector<Keep> keeps;
  for (auto& [start, plan] : plans.Trees) {
    for (size_t i = 0; i < plan.Entries.size(); ++i) {
      PlannedEntry& e = plan.Entries[i];
      if (e.IsDir) continue;
      auto owned = [&]() -> base::Result<bool> {
        TW_ASSIGN(Node node, disk.Look(e.Dest));
        if (!node.IsFile()) return true;  // nothing to keep: missing, a dangling link, a directory
        if (userOwns.count(e.Dest)) return false;
        std::string_view digest;
        if (auto it = recorded.find(e.Dest); it != recorded.end()) digest = it->second;
        else if (judgedByContent && listedBefore.count(e.Dest)) digest = e.Sha256;
        else return false;
        TW_ASSIGN(bool own, hasDigest(disk, e.Dest, node, digest, &e));
        // The tool's file with the very bytes this run writes: compared
        // byte for byte above, so it needs no rewrite.
        e.InPlace = own && digest == e.Sha256;
        return own;
      }();
      std::optional<base::Error> stop;
      if (!owned) {
        stop = base::Errorf("back up %s: %w", e.Dest, owned.error());
      } else if (!*owned) {
        if (options.DryRun) {
          result.Backups.push_back({e.Dest, "", std::string(e.Sha256)});
          continue;
        }
        auto copy = record.CopyPathFor(e.Dest, started);
        if (copy) keeps.push_back({&plan, i, {e.Dest, *copy, std::string(e.Sha256)}});
        else stop = base::Errorf("back up %s: %w", e.Dest, copy.error());
      }
      if (stop) {
        // Never replaced without its copy: the tree's copy ends before it.
        plan.Err = *stop;
        cutBefore(plan, i);
        break;
      }
    }
  }

  if (!options.DryRun) {
    // Before anything is copied, a manifest lists every file this run may
    // write and every copy it may make, so that whatever ends the run (a
    // full disk, a kill), uninstall finds all of them.
    Manifest planned = manifest;
    std::set<std::string> plannedPaths;
    for (const auto& [dest, digest] : mayWrite) {
      planned.Files.push_back(dest);
      planned.Sha256[dest] = digest;
      plannedPaths.insert(dest);
    }
    planned.Backups = carried;
    for (auto& b : planned.Backups)
      if (plannedPaths.count(b.Path)) b.Sha256 = planned.Sha256[b.Path];
    for (const auto& k : keeps) planned.Backups.push_back(k.Pair);
    if (auto s = record.Plan(planned, !keeps.empty()); !s) {
      result.Errors.push_back(base::Sprintf("manifest: %v", s.error()));
      result.Failure = base::Errorf("manifest: %w", s.error());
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
    for (auto& p : copy.Written) {
      result.Installed.push_back(p);
      manifest.Files.push_back(std::move(p));
    }
    if (copy.Err) {
      if (errPrefix.empty()) result.Errors.push_back(copy.Err->Message());
      else result.Errors.push_back(base::Sprintf("%s: %v", errPrefix, *copy.Err));
      return false;
    }
    return true;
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
      if (auto s = mergeMCP(dir, options, env); !s) {
        result.Errors.push_back(base::Sprintf("mcp: %v", s.error()));
      } else {
        manifest.MergedMCP = true;
        result.Installed.push_back(claudehome::MCPConfigPath(dir) + " (mcp merged)");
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
        if (auto s = mergeOMCHooks(dir, omcDir, options, env); !s) {
          result.Errors.push_back(base::Sprintf("omc hooks: %v", s.error()));
        } else {
          manifest.OMCMergedHooks = true;
          result.Installed.push_back(settings + " (omc hooks merged)");
        }
      }
    }

    if (skillLogsWanted(options)) {
      if (take("skill-logs", "skill-logs")) {
        manifest.SkillLogs = true;
        manifest.Meta["skillLogs"] = "installed";
        if (auto s = mergeSkillLogHooks(dir, options, env); !s) {
          result.Errors.push_back(base::Sprintf("skill-log hooks: %v", s.error()));
        } else {
          result.Installed.push_back(settings + " (skill-log hooks merged)");
        }
      }
      if (!base::LookPath("node")) {
        result.Errors.push_back("skill-logs: node was not found in PATH; SessionEnd hook requires Node.js");
      }
    }
  };
  try {
    steps();
  } catch (const std::exception& e) {
    result.Errors.push_back(base::Sprintf("install stopped: %s", e.what()));
  }
  if (options.DryRun) return result;

  // A file an earlier run wrote that this run did not get to write again
  // (its copy failed) is still the tool's: it stays on record with the hash
  // of what was written then. The list keeps the writing order.
  const std::set<std::string> written(manifest.Files.begin(), manifest.Files.end());
  std::vector<std::string> files;
  std::map<std::string, std::string> writtenDigest;
  for (const auto& [dest, digest] : mayWrite) {
    if (written.count(dest)) {
      files.push_back(dest);
      manifest.Sha256[dest] = digest;
      writtenDigest[dest] = digest;
    } else if (listedBefore.count(dest)) {
      files.push_back(dest);
      if (auto it = recorded.find(dest); it != recorded.end()) manifest.Sha256[dest] = it->second;
    }
  }
  manifest.Files = std::move(files);
  manifest.Backups = carried;
  for (auto& b : manifest.Backups) {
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
    manifest.Backups.push_back(k.Pair);
  }
  if (auto s = record.Commit(manifest, dropped, false); !s) {
    // The plan on disk stays, listing every file and every copy.
    result.Errors.push_back(base::Sprintf("manifest: %v", s.error()));
    result.Failure = base::Errorf("manifest: %w", s.error());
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
