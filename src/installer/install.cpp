// Install: the tree copies, the merges and the manifest of one run.

#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "installer/internal.h"

namespace tarnwick::installer {

namespace json = base::json;

const std::vector<std::string>& StepNames() {
  static const std::vector<std::string> names = {"agents", "skills", "commands", "rules", "contexts",
                                                 "hooks",  "mcp",    "superpowers", "omc", "skill-logs"};
  return names;
}

base::Result<std::string> ResolveClaudeDir(const std::string& claudeDir) {
  std::string dir = base::ClaudeDir(claudeDir);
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

CopyResult copyTree(const embed::Tree& tree, std::string_view start, const std::string& target,
                    TreeKind kind, const InstallOptions& options, const base::WriterPtr& out) {
  CopyResult res;
  std::string lastDir;  // the parent directory made last, so each is made once
  auto print = [&](const std::string& s) {
    if (out) (void)out->Write(s);
  };
  base::Status status;
  try {
    // What was written before a failure stays listed in res.Written.
    status = tree.Walk(start, [&](const embed::Entry& e) -> base::Result<embed::WalkAction> {
      if (e.Path == start) return embed::WalkAction::Continue;
      std::string_view rel = e.Path.substr(start.size() + 1);
      std::string dest = base::Join(target, rel);
      if (e.IsDir) {
        if (!options.DryRun) {
          TW_TRY(base::MkdirAll(dest, 0755));
          lastDir = dest;
        }
        return embed::WalkAction::Continue;
      }
      auto data = tree.ReadFile(e.Path);
      if (!data) {
        if (kind == TreeKind::Plain) return base::Fail(data.error());
        return base::Fail(base::Errorf("read embedded %s: %w", e.Path, data.error()));
      }
      mode_t mode = 0644;
      if ((kind == TreeKind::OMC && isOMCExecutable(e.Path)) ||
          (kind == TreeKind::SkillLogs && isSkillLogExecutable(e.Path))) {
        mode = 0755;
      }
      if (options.DryRun) {
        if (options.Verbose) {
          if (kind == TreeKind::Plain) print(base::Sprintf("  [dry-run] would write %s\n", dest));
          else print(base::Sprintf("  [dry-run] would write %s (mode %o)\n", dest, static_cast<unsigned>(mode)));
        }
        res.Written.push_back(std::move(dest));
        return embed::WalkAction::Continue;
      }
      std::string parent = base::Dir(dest);
      if (parent != lastDir) {
        TW_TRY(base::MkdirAll(parent, 0755));
        lastDir = parent;
      }
      if (auto w = base::WriteFile(dest, *data, mode); !w) {
        return base::Fail(base::Errorf("write %s: %w", dest, w.error()));
      }
      if (options.Verbose) print(base::Sprintf("  wrote %s\n", dest));
      res.Written.push_back(std::move(dest));
      return embed::WalkAction::Continue;
    });
  } catch (const std::exception& e) {
    status = base::Fail(base::Errorf("copy %s: %s", start, e.what()));
  }
  if (!status) res.Err = status.error();
  return res;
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

base::Result<Result> Install(const InstallOptions& options, const embed::Tree& tree,
                             const base::WriterPtr& out) {
  TW_ASSIGN(const std::string dir, ResolveClaudeDir(options.ClaudeDir));

  TW_TRY(ValidateComponents(options.Components));
  RunLock lock(dir);
  if (!options.DryRun) removeStaleTempFiles(dir, lock);

  const Env env{&tree, out};
  Result result;
  Manifest manifest;
  manifest.InstalledAt = base::FormatRFC3339NanoLocal(base::Now());
  manifest.Meta["source"] = "hollowreed";

  auto take = [&](CopyResult copy, std::string_view errPrefix) {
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
      if (listed(options, step)) take(copyTree(tree, step, base::Join(dir, step), TreeKind::Plain, options, out), "");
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
        result.Installed.push_back(MCPConfigPath(dir) + " (mcp merged)");
      }
    }

    if (options.Superpowers || listed(options, "superpowers")) {
      bool ok = take(copyTree(tree, "superpowers", base::Join(dir, "skills", "superpowers"), TreeKind::Plain,
                              options, out),
                     "superpowers");
      ok = take(copyTree(tree, "superpowers-agents", base::Join(dir, "agents", "superpowers"), TreeKind::Plain,
                         options, out),
                "superpowers-agents") && ok;
      if (ok) manifest.Meta["superpowers"] = "installed";
    }

    bool omcWanted = options.Components.empty() ? options.OMC : listed(options, "omc");
    if (!options.NoOMC && omcWanted) {
      const std::string omcDir = base::Join(dir, "omc");
      // The OMC records and its hook groups follow a complete copy only: hook
      // groups that call scripts which are not there would fail in every
      // Claude Code session.
      if (take(copyTree(tree, "omc", omcDir, TreeKind::OMC, options, out), "omc")) {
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

    if (options.SkillLogs || listedExplicitly(options, "skill-logs")) {
      if (take(copyTree(tree, "skill-logs", base::Join(dir, "tarnwick"), TreeKind::SkillLogs, options, out),
               "skill-logs")) {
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
    if (auto s = WriteManifest(dir, manifest); !s) result.Errors.push_back(base::Sprintf("manifest: %v", s.error()));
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
  return m;
}

}  // namespace tarnwick::installer
