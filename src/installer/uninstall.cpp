// Uninstall: removes what the manifest lists, inside the Claude directory only.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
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

namespace {

// Moves the copy at backup back to path, never over anything that is there
// (the user may have made a new file since); 0 or the errno.
int restore(const std::string& backup, const std::string& path) {
  if (::renameat2(AT_FDCWD, backup.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: link (which never
  // replaces) and drop the old name.
  if (::link(backup.c_str(), path.c_str()) != 0) return errno;
  (void)::unlink(backup.c_str());
  return 0;
}

bool lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool isLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A copy put back through a link is read whole; the files the collection
// replaces are documents far below this.
constexpr size_t kMaxRestoredBytes = 64 << 20;

// The copy's content written back through the link at path (install replaced
// the link's target and kept the link): the link stays, its target gets its
// old content back (the target's mode stays), and the copy goes.
base::Status restoreThroughLink(const std::string& backup, const std::string& path) {
  TW_ASSIGN(const std::string data, base::ReadRegularFile(backup, kMaxRestoredBytes, base::FinalLink::Refuse));
  TW_TRY(base::WriteFileAtomic(path, data, 0644));
  (void)::unlink(backup.c_str());
  return {};
}

}  // namespace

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
  std::vector<std::string> left;  // entries still on disk afterwards
  // The entries inside the Claude directory, with their cleaned absolute
  // paths. A manifest is a file anyone can edit: only what lies inside the
  // Claude directory, judged on the cleaned absolute path, is ever removed.
  // The check is lexical, so a sub-directory the user made a symbolic link
  // keeps working, and unlink never follows a final link.
  std::vector<std::pair<std::string, std::string>> inside;
  for (const auto& entry : manifest->Files) {
    auto abs = base::Abs(entry);
    if (!abs || !lexicallyInside(dir, *abs)) {
      result.Errors.push_back(base::Sprintf("remove %s: outside the Claude directory %s, not removed", entry, dir));
      left.push_back(entry);
      continue;
    }
    inside.emplace_back(entry, std::move(*abs));
  }
  if (dryRun) {
    for (const auto& [entry, abs] : inside) result.Installed.push_back("would remove: " + entry);
    result.Backups = manifest->Backups;
    return result;
  }

  // settings.json first: as long as its hook groups may call a script, that
  // script stays. When the file cannot be rewritten (it does not parse, or
  // cannot be written), every file below the script directories stays and
  // stays on record — the hooks left in it may run any of them, and a later
  // run, once the file can be rewritten, finishes the job.
  std::vector<std::string> candidates;
  for (const auto& [entry, abs] : inside) candidates.push_back(abs);
  const std::vector<std::string> scripts = scriptsAmong(dir, candidates);
  std::set<std::string> keep;
  if (auto s = removeHookGroups(dir, scripts); !s) {
    result.Errors.push_back(base::Sprintf("settings.json: %v", s.error()));
    result.Failure = base::Errorf("settings.json cannot be rewritten, so the scripts its hooks run were kept: %w",
                                  s.error());
    keep.insert(scripts.begin(), scripts.end());
  }

  // A user's symbolic link that install wrote through keeps its place: its
  // target gets the copy's content back below, instead of the link giving
  // way to a plain file.
  std::set<std::string> backedUp;
  for (const auto& b : manifest->Backups) {
    if (auto path = base::Abs(b.Path)) backedUp.insert(*path);
  }
  std::set<std::string> removed;  // cleaned absolute paths now gone
  std::set<std::string> linked;   // removed by putting the user's content back through the link
  for (const auto& [entry, abs] : inside) {
    if (keep.count(abs)) {
      left.push_back(entry);
      continue;
    }
    if (backedUp.count(abs) && isLink(abs)) {
      result.Installed.push_back("removed: " + entry);
      removed.insert(abs);
      linked.insert(abs);
      continue;
    }
    if (::unlink(abs.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) {
      result.Installed.push_back("removed: " + entry);
      removed.insert(abs);
    } else {
      result.Errors.push_back(base::Sprintf("remove %s: %s", entry, base::ErrnoText(errno)));
      left.push_back(entry);
    }
  }

  const std::string manifestPath = base::Join(dir, kManifestName);
  Manifest rest = *manifest;
  rest.Files = left;

  // The user's files that install replaced come back once the tool's file is
  // gone from their path. The manifest is brought up to date first: should it
  // still list a path whose user file is back, a later run would remove it.
  const std::string root = backupsRoot(dir);
  std::vector<const BackupEntry*> due;
  std::vector<BackupEntry> kept;
  for (const auto& b : manifest->Backups) {
    auto path = base::Abs(b.Path);
    auto copy = base::Abs(b.Backup);
    if (!path || !lexicallyInside(dir, *path) || !copy || !lexicallyInside(root, *copy)) {
      result.Errors.push_back(base::Sprintf("restore %s from %s: outside %s, not moved", b.Path, b.Backup, root));
      kept.push_back(b);
      continue;
    }
    bool listed = false;
    for (const auto& [entry, abs] : inside) listed = listed || abs == *path;
    if (listed && !removed.count(*path)) {
      kept.push_back(b);  // the tool's file is still there
      continue;
    }
    if (!lexists(*copy) && lexists(*path)) continue;  // put back by an earlier run
    due.push_back(&b);
  }
  if (!due.empty()) {
    rest.Backups = kept;
    for (const BackupEntry* b : due) rest.Backups.push_back(*b);
    if (auto s = WriteManifest(dir, rest); !s) {
      result.Errors.push_back(base::Sprintf("manifest: %v", s.error()));
      for (const BackupEntry* b : due) {
        result.Errors.push_back(base::Sprintf("restore %s from %s: not moved, the manifest cannot be updated",
                                              b->Path, b->Backup));
      }
      return result;
    }
  }
  for (const BackupEntry* b : due) {
    const std::string path = *base::Abs(b->Path);
    const std::string copy = *base::Abs(b->Backup);
    std::string why;
    if (linked.count(path)) {
      if (auto s = restoreThroughLink(copy, path); !s) why = s.error().Message();
    } else if (int e = restore(copy, path); e != 0) {
      why = base::ErrnoText(e);
    }
    if (!why.empty()) {
      result.Errors.push_back(base::Sprintf("restore %s from %s: %s", b->Path, b->Backup, why));
      kept.push_back(*b);
      continue;
    }
    result.Backups.push_back(*b);
    removeEmptyDirsUpTo(root, base::Dir(copy));
  }
  rest.Backups = std::move(kept);

  if (rest.Files.empty() && rest.Backups.empty()) {
    (void)::unlink(manifestPath.c_str());
  } else {
    // Keep the record of what is still there, so a later run can finish.
    if (auto s = WriteManifest(dir, rest); !s) result.Errors.push_back(base::Sprintf("manifest: %v", s.error()));
  }
  return result;
}

}  // namespace tarnwick::installer
