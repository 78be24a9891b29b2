// Uninstall: removes what the manifest lists, inside the Claude directory only.

#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "installer/internal.h"

namespace tarnwick::installer {

bool lexicallyInside(const std::string& dir, const std::string& path) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

namespace {

bool isSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
         c == '\'' || c == '"' || c == '`' || c == '<' || c == '>' || c == '=';
}

// Whether form occurs in command as a whole word: followed by the end or a
// separator, and, when bare, preceded by the start or a separator.
bool occursAsWord(std::string_view command, std::string_view form, bool bare) {
  for (size_t at = command.find(form); at != std::string_view::npos; at = command.find(form, at + 1)) {
    size_t end = at + form.size();
    bool endOK = end == command.size() || isSeparator(command[end]);
    bool startOK = !bare || at == 0 || isSeparator(command[at - 1]);
    if (endOK && startOK) return true;
  }
  return false;
}

bool groupRunsRemoved(const ordered_json& group, const std::vector<std::string>& removed,
                      const std::vector<std::string>& scriptDirs) {
  if (!group.is_object()) return false;
  auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return false;
  for (const auto& entry : *hooks) {
    if (!entry.is_object()) continue;
    auto cmd = entry.find("command");
    if (cmd != entry.end() && cmd->is_string() &&
        commandRunsRemoved(cmd->get_ref<const std::string&>(), removed, scriptDirs)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> scriptDirsOf(const std::string& dir) {
  return {base::Join(dir, "omc"), base::Join(dir, "tarnwick", "scripts")};
}

// The removed files that hook groups may run: those below the script
// directories the merges point commands at.
std::vector<std::string> scriptsAmong(const std::string& dir, const std::vector<std::string>& removed) {
  std::vector<std::string> scripts;
  for (const auto& p : removed) {
    for (const auto& d : scriptDirsOf(dir)) {
      if (lexicallyInside(d, p)) {
        scripts.push_back(p);
        break;
      }
    }
  }
  return scripts;
}

// Drops the hook groups of settings.json that run one of the removed scripts,
// so that Claude Code is not left calling files that are gone. Events that end
// up empty are dropped, and "hooks" too when nothing is left in it.
base::Status removeHookGroups(const std::string& dir, const std::vector<std::string>& scripts) {
  const std::vector<std::string> scriptDirs = scriptDirsOf(dir);
  if (scripts.empty()) return {};
  const std::string path = base::Join(dir, "settings.json");
  if (!base::Exists(path)) return {};
  TW_ASSIGN(ordered_json settings, readJSONObjectFile(path, "settings.json"));
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return {};

  bool changed = false;
  ordered_json kept = ordered_json::object();
  for (auto it = hooks->begin(); it != hooks->end(); ++it) {
    if (!it.value().is_array()) {
      kept[it.key()] = it.value();
      continue;
    }
    ordered_json groups = ordered_json::array();
    for (const auto& g : it.value()) {
      if (groupRunsRemoved(g, scripts, scriptDirs)) changed = true;
      else groups.push_back(g);
    }
    if (!groups.empty() || it.value().empty()) kept[it.key()] = std::move(groups);
  }
  if (!changed) return {};
  if (kept.empty()) settings.erase("hooks");
  else settings["hooks"] = std::move(kept);
  return writeJSONObjectFile(path, settings, "settings.json");
}

}  // namespace

bool commandRunsRemoved(std::string_view command, const std::vector<std::string>& removed,
                        const std::vector<std::string>& scriptDirs) {
  for (const auto& p : removed) {
    if (occursAsWord(command, p, true) || occursAsWord(command, shellQuote(p), false)) return true;
    for (const auto& d : scriptDirs) {
      if (!lexicallyInside(d, p)) continue;
      std::string_view rest = std::string_view(p).substr(d.size());
      if (occursAsWord(command, shellQuote(d) + std::string(rest), false) ||
          occursAsWord(command, "\"" + d + "\"" + std::string(rest), false)) {
        return true;
      }
    }
  }
  return false;
}

base::Result<Result> Uninstall(const std::string& claudeDir, bool dryRun) {
  TW_ASSIGN(const std::string dir, ResolveClaudeDir(claudeDir));
  RunLock lock(dir);
  if (!dryRun) removeStaleTempFiles(dir, lock);
  auto manifest = ReadManifest(dir);
  if (!manifest) {
    return base::Fail(
        base::Errorf("no manifest found — nothing to uninstall (run 'install' first): %w", manifest.error()));
  }

  Result result;
  std::vector<std::string> left;     // entries still on disk afterwards
  std::vector<std::string> removed;  // cleaned absolute paths now gone
  for (const auto& entry : manifest->Files) {
    // A manifest is a file anyone can edit: only what lies inside the Claude
    // directory, judged on the cleaned absolute path, is ever removed. The
    // check is lexical, so a sub-directory the user made a symbolic link
    // keeps working, and unlink never follows a final link.
    auto abs = base::Abs(entry);
    if (!abs || !lexicallyInside(dir, *abs)) {
      result.Errors.push_back(base::Sprintf("remove %s: outside the Claude directory %s, not removed", entry, dir));
      left.push_back(entry);
      continue;
    }
    if (dryRun) {
      result.Installed.push_back("would remove: " + entry);
      continue;
    }
    if (::unlink(abs->c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) {
      result.Installed.push_back("removed: " + entry);
      removed.push_back(*abs);
    } else {
      result.Errors.push_back(base::Sprintf("remove %s: %s", entry, base::ErrnoText(errno)));
      left.push_back(entry);
    }
  }
  if (dryRun) return result;

  const std::vector<std::string> scripts = scriptsAmong(dir, removed);
  if (auto s = removeHookGroups(dir, scripts); !s) {
    result.Errors.push_back(base::Sprintf("settings.json: %v", s.error()));
    // The hook groups that run these scripts are still in settings.json.
    // Keeping the scripts on record lets a later run, once the file can be
    // read again, find and drop those groups (a gone file counts as removed).
    left.insert(left.end(), scripts.begin(), scripts.end());
  }

  const std::string manifestPath = base::Join(dir, kManifestName);
  if (left.empty()) {
    (void)::unlink(manifestPath.c_str());
  } else {
    // Keep the record of what is still there, so a later run can finish.
    Manifest rest = *manifest;
    rest.Files = std::move(left);
    if (auto s = WriteManifest(dir, rest); !s) result.Errors.push_back(base::Sprintf("manifest: %v", s.error()));
  }
  return result;
}

}  // namespace tarnwick::installer
