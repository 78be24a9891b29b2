// Install: the tree copies, the merges and the manifest of one run.

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <map>
#include <set>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/tempdir.h"
#include "base/tempname.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "claudehome/claudehome.h"
#include "installer/internal.h"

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

// Makes dir (and its parents); whether it was there already. A new directory
// costs one mkdir.
base::Result<bool> ensureDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) return false;
  if (errno == EEXIST && base::IsDir(dir)) return true;
  TW_TRY(base::MkdirAll(dir, 0755));
  return false;
}

}  // namespace

CopyResult copyPlanned(const TreePlan& plan, const InstallOptions& options, const base::WriterPtr& out) {
  CopyResult res;
  std::string lastDir;  // the parent directory made last, so each is made once
  std::vector<std::string> existing;  // directories that were there before this run
  auto print = [&](const std::string& s) {
    if (out) (void)out->Write(s);
  };
  auto makeDir = [&](const std::string& dir) -> base::Status {
    TW_ASSIGN(bool was, ensureDir(dir));
    if (was) existing.push_back(dir);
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
      // Written beside and renamed into place, so a full disk or a kill
      // leaves the old file or the new one, never a cut one. Not synced: a
      // sync per file would cost more than the copy itself, and a crash of
      // the machine can at worst leave the old file.
      if (auto w = base::WriteFileAtomic(e.Dest, e.Data, e.Mode, base::Durability::Unsynced); !w) {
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
    // What was written before a failure stays listed in res.Written.
    status = copy();
    // A run killed while it wrote left the temporary files of its renames
    // in directories that were there before; those of writers that are gone
    // go now. A new directory holds none.
    if (!existing.empty()) {
      std::map<std::string, std::vector<std::string>> names;
      for (const PlannedEntry& e : plan.Entries)
        if (!e.IsDir) names[base::Dir(e.Dest)].push_back(base::Base(e.Dest));
      for (const auto& dir : existing) base::RemoveStaleTempFiles(dir, names[dir]);
    }
  } catch (const std::exception& e) {
    status = base::Fail(base::Errorf("copy: %s", e.what()));
  }
  if (!status) res.Err = status.error();
  return res;
}

bool differsFrom(const std::string& path, std::string_view data) {
  // Cheap first: a missing file (the common case of a first install) costs
  // one failed stat, a file of another size is not read at all.
  auto info = base::Stat(path);
  if (!info || !info->IsRegular()) return false;
  if (info->size != data.size()) return true;
  auto current = base::ReadRegularFile(path, data.size());
  return !current || *current != data;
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

}  // namespace

namespace {

// The trees one run copies, by their start directory, in the order the steps
// run them.
struct Plans {
  std::vector<std::pair<std::string_view, TreePlan>> Trees;

  TreePlan* find(std::string_view start) {
    for (auto& [s, p] : Trees)
      if (s == start) return &p;
    return nullptr;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> files;
    for (const auto& [s, p] : Trees)
      for (const auto& e : p.Entries)
        if (!e.IsDir) files.push_back(e.Dest);
    return files;
  }
};

// The backup pairs for files, in their order: a copy made by this run, else
// one an earlier manifest recorded for the same path.
std::vector<BackupEntry> backupsFor(const std::vector<std::string>& files, const std::vector<BackupEntry>& made,
                                    const std::vector<BackupEntry>& earlier) {
  std::map<std::string_view, const BackupEntry*> byPath;
  for (const auto& b : earlier) byPath.emplace(b.Path, &b);
  for (const auto& b : made) byPath[b.Path] = &b;
  std::vector<BackupEntry> out;
  for (const auto& f : files) {
    auto it = byPath.find(f);
    if (it != byPath.end()) out.push_back(*it->second);
  }
  return out;
}

}  // namespace

base::Result<Result> Install(const InstallOptions& options, const embed::Tree& tree,
                             const base::WriterPtr& out) {
  TW_ASSIGN(const std::string dir, ResolveClaudeDir(options.ClaudeDir));

  TW_TRY(ValidateComponents(options.Components));
  RunLock lock(dir);
  if (!options.DryRun) removeStaleTempFiles(dir, lock);

  const Env env{&tree, out};
  Result result;
  const base::Time started = base::Now();
  Manifest manifest;
  manifest.InstalledAt = base::FormatRFC3339NanoLocal(started);
  manifest.Meta["source"] = "hollowreed";

  // What the last run recorded: its files are the tool's own, and the copies
  // it kept of the user's files must not be forgotten.
  Manifest earlier;
  if (auto m = ReadManifest(dir)) earlier = std::move(*m);
  const std::set<std::string> listedBefore(earlier.Files.begin(), earlier.Files.end());

  const bool superpowersWanted = options.Superpowers || listed(options, "superpowers");
  const bool omcWanted = !options.NoOMC && (options.Components.empty() ? options.OMC : listed(options, "omc"));
  const bool skillLogsWanted = options.SkillLogs || listedExplicitly(options, "skill-logs");

  Plans plans;
  try {
    for (std::string_view step : {"agents", "skills", "commands", "rules", "contexts"}) {
      if (listed(options, step)) plans.Trees.emplace_back(step, planTree(tree, step, base::Join(dir, step), TreeKind::Plain));
    }
    if (superpowersWanted) {
      plans.Trees.emplace_back("superpowers", planTree(tree, "superpowers", base::Join(dir, "skills", "superpowers"),
                                                       TreeKind::Plain));
      plans.Trees.emplace_back("superpowers-agents", planTree(tree, "superpowers-agents",
                                                              base::Join(dir, "agents", "superpowers"), TreeKind::Plain));
    }
    if (omcWanted) plans.Trees.emplace_back("omc", planTree(tree, "omc", base::Join(dir, "omc"), TreeKind::OMC));
    if (skillLogsWanted) {
      plans.Trees.emplace_back("skill-logs",
                               planTree(tree, "skill-logs", base::Join(dir, "tarnwick"), TreeKind::SkillLogs));
    }
  } catch (const std::exception& e) {
    result.Errors.push_back(base::Sprintf("install stopped: %s", e.what()));
    result.Failure = base::Error(result.Errors.back());
    return result;
  }

  // A file of the user's that a copy would replace with other content, and
  // that no earlier run wrote, is copied aside first. When that copy cannot
  // be made, the tree's copy ends before the file, as at a failed write: the
  // user's file is never replaced without its copy.
  BackupDir backups(dir, started);
  std::vector<BackupEntry> made;
  for (auto& [start, plan] : plans.Trees) {
    for (size_t i = 0; i < plan.Entries.size(); ++i) {
      const PlannedEntry& e = plan.Entries[i];
      if (e.IsDir || listedBefore.count(e.Dest) || !differsFrom(e.Dest, e.Data)) continue;
      if (options.DryRun) {
        result.Backups.push_back({e.Dest, ""});
        continue;
      }
      auto copy = backups.Keep(e.Dest);
      if (!copy) {
        plan.Err = base::Errorf("back up %s: %w", e.Dest, copy.error());
        plan.Entries.resize(i);
        break;
      }
      made.push_back({e.Dest, *copy});
    }
  }

  // Before the first file is copied, a manifest lists every file this run
  // may write, so that whatever ends the run (a full disk, a kill), uninstall
  // finds all of them and every copy kept above.
  if (!options.DryRun) {
    Manifest planned = manifest;
    planned.Files = plans.Files();
    planned.Backups = backupsFor(planned.Files, made, earlier.Backups);
    if (auto s = WriteManifest(dir, planned); !s) {
      // Nothing was replaced: the copies are not needed.
      for (const auto& b : made) backups.Discard(b.Backup);
      result.Errors.push_back(base::Sprintf("manifest: %v", s.error()));
      result.Failure = base::Errorf("manifest: %w", s.error());
      return result;
    }
  }

  auto take = [&](std::string_view start, std::string_view errPrefix) {
    CopyResult copy = copyPlanned(*plans.find(start), options, out);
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

    if (superpowersWanted) {
      bool ok = take("superpowers", "superpowers");
      ok = take("superpowers-agents", "superpowers-agents") && ok;
      if (ok) manifest.Meta["superpowers"] = "installed";
    }

    if (omcWanted) {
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

    if (skillLogsWanted) {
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

  if (!options.DryRun) {
    // A file an earlier run wrote that this run did not get to write again
    // (its copy failed) is still the tool's: it stays on record, or no later
    // uninstall would remove it. The list keeps the writing order.
    const std::set<std::string> written(manifest.Files.begin(), manifest.Files.end());
    std::vector<std::string> files;
    for (auto& f : plans.Files()) {
      if (written.count(f) || listedBefore.count(f)) files.push_back(std::move(f));
    }
    manifest.Files = std::move(files);
    // A copy of a file that was not replaced after all is not needed.
    std::vector<BackupEntry> kept;
    for (const auto& b : made) {
      if (!written.count(b.Path)) {
        backups.Discard(b.Backup);
        continue;
      }
      result.Backups.push_back(b);
      kept.push_back(b);
    }
    manifest.Backups = backupsFor(manifest.Files, kept, earlier.Backups);
    if (auto s = WriteManifest(dir, manifest); !s) {
      // The manifest written before the copies stays, listing every file.
      result.Errors.push_back(base::Sprintf("manifest: %v", s.error()));
      result.Failure = base::Errorf("manifest: %w", s.error());
    }
  }
  return result;
}

base::Result<Result> Install(const InstallOptions& options) {
  return Install(options, embed::Assets(), base::Stdout());
}

// ---- manifest

base::Status WriteManifest(const std::string& claudeDir, const Manifest& m) {
  ordered_json doc = ordered_json::object();
  doc["installedAt"] = m.InstalledAt;
  doc["version"] = m.Version;
  if (m.Files.empty()) {
    doc["files"] = nullptr;
  } else {
    doc["files"] = m.Files;
  }
  doc["mergedHooks"] = m.MergedHooks;
  doc["mergedMCP"] = m.MergedMCP;
  if (m.OMCInstalled) doc["omcInstalled"] = true;
  if (!m.OMCVersion.empty()) doc["omcVersion"] = m.OMCVersion;
  if (m.OMCMergedHooks) doc["omcMergedHooks"] = true;
  if (m.SkillLogs) doc["skillLogs"] = true;
  if (!m.Meta.empty()) {
    ordered_json meta = ordered_json::object();
    for (const auto& [k, v] : m.Meta) meta[k] = v;  // std::map: sorted by bytes
    doc["meta"] = std::move(meta);
  }
  if (!m.Backups.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& b : m.Backups) list.push_back(ordered_json{{"path", b.Path}, {"backup", b.Backup}});
    doc["backups"] = std::move(list);
  }
  json::MarshalOptions mo;
  mo.indent = true;
  TW_ASSIGN(std::string text, json::Marshal(doc, mo));
  TW_TRY(base::MkdirAll(claudeDir, 0755));
  // Replaced by rename, so a reader never sees half a manifest; not synced:
  // it is only this tool's own record, and a sync costs more than the copy of
  // a whole tree.
  TW_ASSIGN(base::TempFile tmp, base::TempFile::Create(kManifestTempPrefix, kManifestTempSuffix, claudeDir));
  TW_TRY(tmp.Write(text));
  if (::fchmod(tmp.Fd(), 0644) != 0) return base::Fail(base::PathError("chmod", tmp.Path(), errno));
  TW_TRY(tmp.Close());
  TW_TRY(base::Rename(tmp.Path(), base::Join(claudeDir, kManifestName)));
  (void)tmp.Release();
  return {};
}

base::Result<Manifest> ReadManifest(const std::string& claudeDir) {
  TW_ASSIGN(std::string data, base::ReadRegularFile(base::Join(claudeDir, kManifestName), kMaxManifestBytes));
  TW_ASSIGN(ordered_json doc, json::ParseObject(data));
  Manifest m;
  TW_ASSIGN(m.InstalledAt, json::GetString(doc, "installedAt"));
  TW_ASSIGN(m.Version, json::GetString(doc, "version"));
  TW_ASSIGN(m.Files, json::GetStringList(doc, "files"));
  TW_ASSIGN(m.MergedHooks, json::GetBool(doc, "mergedHooks"));
  TW_ASSIGN(m.MergedMCP, json::GetBool(doc, "mergedMCP"));
  TW_ASSIGN(m.OMCInstalled, json::GetBool(doc, "omcInstalled"));
  TW_ASSIGN(m.OMCVersion, json::GetString(doc, "omcVersion"));
  TW_ASSIGN(m.OMCMergedHooks, json::GetBool(doc, "omcMergedHooks"));
  TW_ASSIGN(m.SkillLogs, json::GetBool(doc, "skillLogs"));
  TW_ASSIGN(ordered_json meta, json::GetObject(doc, "meta"));
  for (auto it = meta.begin(); it != meta.end(); ++it) {
    TW_ASSIGN(m.Meta[it.key()], json::AsString(it.value(), "meta." + it.key()));
  }
  TW_ASSIGN(ordered_json backups, json::GetArray(doc, "backups"));
  for (const auto& item : backups) {
    if (item.is_null()) continue;
    if (!item.is_object()) return base::Fail(json::TypeError(item, "backups", "object"));
    BackupEntry b;
    TW_ASSIGN(b.Path, json::GetString(item, "path"));
    TW_ASSIGN(b.Backup, json::GetString(item, "backup"));
    m.Backups.push_back(std::move(b));
  }
  return m;
}

}  // namespace tarnwick::installer
