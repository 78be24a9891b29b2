// Uninstall: removes what the manifest lists that holds the tool's bytes, and
// gives the user's files back, inside the Claude directory only.

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "installer/internal.h"
#include "installer/record.h"

namespace tarnwick::installer {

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
base::Status removeHookGroups(Disk& disk, const std::string& dir, const std::vector<std::string>& scripts) {
  const std::vector<std::string> scriptDirs = scriptDirsOf(dir);
  if (scripts.empty()) return {};
  const std::string path = base::Join(dir, "settings.json");
  TW_ASSIGN(Node node, disk.Look(path));
  if (node.leadsTo == Node::Missing) return {};
  TW_ASSIGN(ordered_json settings, readJSONObjectFile(disk, path, "settings.json"));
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
  return writeJSONObjectFile(disk, path, settings, "settings.json");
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

// What uninstall finds at a path it may remove.
enum class Holds { Nothing, Tool, Other };

struct Item {
  std::string Entry;  // as the manifest lists it; empty for a pair's path no file entry lists
  std::string Path;   // cleaned absolute
  Holds What = Holds::Nothing;
  Node At;
};

struct Pair {
  BackupEntry Record;
  std::string Path;  // cleaned absolute
  std::optional<Record::Copy> Copy;  // nullopt: its place could not be looked at
  std::string Why;
};

// Everything install may write into dir, with the collection's content: how
// a file is judged under a record without hashes, and a quick comparison
// for one that has them.
Plans everything(const embed::Tree& tree, const std::string& dir) {
  InstallOptions all;
  all.OMC = all.Superpowers = all.SkillLogs = true;
  return planRun(tree, dir, all);
}

base::Result<std::pair<Holds, Node>> judge(Disk& disk, const std::string& path, std::string_view sha,
                                           const PlannedEntry* known) {
  TW_ASSIGN(Node node, disk.Look(path));
  if (node.leadsTo == Node::Missing) return std::pair{Holds::Nothing, node};
  if (!node.IsFile()) return std::pair{Holds::Other, node};
  TW_ASSIGN(bool own, hasDigest(disk, path, node, sha, known));
  return std::pair{own ? Holds::Tool : Holds::Other, node};
}

// Puts the copy back at path: written beside the file path finally names
// and renamed into place (so across file systems too, and through the
// user's link, which stays), with the copy's mode; missing parent
// directories are made.
base::Status restore(Disk& disk, const std::string& dir, const BackupEntry& pair, const std::string& path) {
  const std::string root = backupsRoot(dir);
  TW_ASSIGN(Node copy, disk.Look(pair.Backup, root));
  TW_ASSIGN(std::string data, disk.Read(pair.Backup, kMaxOwnedFileBytes, root));
  TW_TRY(disk.MakeDirs(base::Dir(path), 0755));
  return disk.Write(path, data, copy.perm, WriteOptions{.sync = true, .exactMode = true});
}

// Whether the file at path holds what the copy holds: the copy was never
// needed (the run that made it did not get to replace the file) or is back.
base::Result<bool> holdsCopy(Disk& disk, const std::string& dir, const std::string& copy, const std::string& path,
                             const Node& at) {
  if (!at.IsFile()) return false;
  const std::string root = backupsRoot(dir);
  TW_ASSIGN(Node c, disk.Look(copy, root));
  if (c.kind != Node::File || c.size != at.size) return false;
  TW_ASSIGN(std::string want, disk.Read(copy, kMaxOwnedFileBytes, root));
  TW_ASSIGN(std::string have, disk.Read(path, kMaxOwnedFileBytes));
  return want == have;
}

// Copies below tarnwick/backups that no record names and whose content is
// back at its place: what a run killed between dropping them from the
// manifest and deleting them left. Any other copy stays: it may hold the
// only trace of the user's bytes.
void removeSettledCopies(Disk& disk, const std::string& dir, const std::set<std::string>& named) {
  const std::string root = backupsRoot(dir);
  std::vector<std::string> visited;  // directories, parents before their contents
  std::function<void(const std::string&, const std::string&, int)> walk = [&](const std::string& at,
                                                                              const std::string& rel, int depth) {
    if (depth > 64) return;
    auto names = disk.List(at, dir);
    if (!names) return;
    for (const auto& n : *names) {
      const std::string path = base::Join(at, n);
      auto node = disk.Look(path, dir);
      if (!node) continue;
      const std::string relPath = rel.empty() ? n : rel + "/" + n;
      if (node->kind == Node::Dir) {
        visited.push_back(path);
        walk(path, depth == 0 ? std::string() : relPath, depth + 1);
        continue;
      }
      if (node->kind != Node::File || depth == 0 || named.count(path)) continue;
      bool settled = isStaleTempOf(n, n.substr(0, n.find(".tmp-")));
      if (!settled) {
        const std::string original = base::Join(dir, relPath);
        auto there = disk.Look(original);
        auto same = there ? holdsCopy(disk, dir, path, original, *there) : base::Result<bool>(false);
        settled = same && *same;
      }
      if (settled) (void)disk.Remove(path, dir);
    }
  };
  auto top = disk.Look(root, dir);
  if (!top || top->kind != Node::Dir) return;
  walk(root, "", 0);
  // What a stopped run left empty goes too, deepest first.
  for (auto d = visited.rbegin(); d != visited.rend(); ++d) (void)disk.RemoveDir(*d, dir);
  removeEmptyDirs(disk, root, base::Dir(root), root);
}

// Removes the directories below dir that are empty, deepest first, among
// those given (the directories of removed files) and every directory an
// install makes: a stopped run may have made one that no record names.
// rmdir takes only empty ones; dir itself stays.
void removeEmptied(Disk& disk, const std::string& dir, const Plans& all, std::vector<std::string> dirs) {
  for (const auto& [start, plan] : all.Trees)
    for (const auto& e : plan.Entries) dirs.push_back(e.IsDir ? e.Dest : base::Dir(e.Dest));
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::sort(dirs.begin(), dirs.end(), [&](const std::string& a, const std::string& b) {
    return depth(a) != depth(b) ? depth(a) > depth(b) : a < b;
  });
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const auto& d : dirs) removeEmptyDirs(disk, d, dir);
}

}  // namespace

base::Result<Result> uninstall(const std::string& claudeDir, bool dryRun, const embed::Tree& tree,
                               const Session& session) {
  TW_ASSIGN(const std::string dir, ResolveClaudeDir(claudeDir));
  Disk& disk = *session.Files;
  std::optional<base::FileLock> lock;
  if (!dryRun) {
    TW_ASSIGN(Node top, disk.Look(dir));
    if (top.leadsTo == Node::Dir) {
      TW_ASSIGN(base::FileLock held, lockRun(disk, dir, session.LockWait));
      lock.emplace(std::move(held));
      removeStaleConfigTemps(disk, dir);
    }
  }
  auto read = readManifest(disk, dir);
  if (!read) {
    if (lock) {
      // What a run stopped after its record went left behind.
      removeSettledCopies(disk, dir, {});
      removeEmptied(disk, dir, everything(tree, dir), {});
    }
    return base::Fail(base::Errorf("no manifest found — nothing to uninstall (run 'install' first): %w", read.error()));
  }
  const Manifest& m = *read;
  Record record(disk, dir);

  const Plans all = everything(tree, dir);
  const auto known = everyPlannedFile(all);
  auto knownAt = [&](const std::string& path) -> const PlannedEntry* {
    auto it = known.find(path);
    return it == known.end() ? nullptr : it->second;
  };
  // What the tool wrote at a listed path: its recorded hash; under a record
  // from before hashes were kept, what the collection writes there.
  auto digestOf = [&](const std::string& path) -> std::string {
    if (!m.HasHashes) {
      const PlannedEntry* e = knownAt(path);
      return e ? std::string(e->Sha256) : std::string();
    }
    auto it = m.Sha256.find(path);
    return it == m.Sha256.end() ? std::string() : it->second;
  };

  Result result;
  std::vector<std::string> left;  // entries still to do afterwards

  // The recorded copies first: a path whose copy was never made holds the
  // user's file (install replaces nothing before its copy exists), whatever
  // its content.
  std::vector<Pair> pairs;
  std::set<std::string> guarded, withCopy;
  for (const auto& b : m.Backups) {
    Pair p{b, base::Clean(b.Path), std::nullopt, {}};
    auto state = record.CopyState(b, &p.Why);
    if (state) p.Copy = *state;
    else p.Why = base::Sprintf("restore %s from %s: %v", b.Path, b.Backup, state.error());
    if (p.Copy == Record::Copy::Missing) guarded.insert(p.Path);
    if (p.Copy == Record::Copy::Present || !p.Copy) withCopy.insert(p.Path);
    pairs.push_back(std::move(p));
  }

  // The entries inside the Claude directory, judged by what they hold. A
  // manifest is a file anyone can edit: only what lies inside the Claude
  // directory, judged on the cleaned absolute path, is ever removed, and only
  // when it holds the bytes the tool wrote there.
  std::vector<Item> items;
  std::set<std::string> listedPaths;
  for (const auto& entry : m.Files) {
    auto abs = base::Abs(entry);
    if (!abs || !lexicallyInside(dir, *abs)) {
      result.Errors.push_back(base::Sprintf("remove %s: outside the Claude directory %s, not removed", entry, dir));
      left.push_back(entry);
      continue;
    }
    auto found = judge(disk, *abs, digestOf(entry), knownAt(*abs));
    if (!found) {
      result.Errors.push_back(base::Sprintf("remove %s: %v", entry, found.error()));
      left.push_back(entry);
      continue;
    }
    Item it{entry, *abs, found->first, found->second};
    if (it.What == Holds::Tool && guarded.count(it.Path)) it.What = Holds::Other;
    listedPaths.insert(it.Path);
    items.push_back(std::move(it));
  }
  // A pair's path no file entry lists (a later --component run did not
  // write it) goes too when it holds the tool's bytes by the pair's hash.
  for (const auto& p : pairs) {
    if (p.Copy != Record::Copy::Present || listedPaths.count(p.Path) || guarded.count(p.Path)) continue;
    if (!lexicallyInside(dir, p.Path)) continue;
    auto found = judge(disk, p.Path, p.Record.Sha256, knownAt(p.Path));
    if (!found || found->first != Holds::Tool) continue;
    listedPaths.insert(p.Path);
    items.push_back(Item{"", p.Path, Holds::Tool, found->second});
  }
  for (const auto& it : items) {
    // One with a copy is named with it below.
    if (it.What == Holds::Other && !withCopy.count(it.Path)) result.Notices.push_back({Notice::Kept, it.Entry, ""});
  }

  if (dryRun) {
    for (const auto& it : items) {
      if (it.What != Holds::Other && !it.Entry.empty()) result.Installed.push_back("would remove: " + it.Entry);
    }
    std::set<std::string> claimed;
    for (auto p = pairs.rbegin(); p != pairs.rend(); ++p) {
      if (p->Copy == Record::Copy::Missing) {
        result.Notices.push_back({Notice::BackupGone, p->Record.Path, p->Record.Backup});
        continue;
      }
      if (p->Copy != Record::Copy::Present) continue;
      bool free = !claimed.count(p->Path);
      for (const auto& it : items)
        if (it.Path == p->Path) free = free && it.What != Holds::Other;
      if (free && !listedPaths.count(p->Path)) {
        auto node = disk.Look(p->Path);
        free = node && node->leadsTo == Node::Missing;
      }
      if (free) result.Backups.push_back(p->Record);
      else result.Notices.push_back({Notice::KeptBoth, p->Record.Path, p->Record.Backup});
      claimed.insert(p->Path);
    }
    return result;
  }

  // settings.json first: as long as its hook groups may call a script, that
  // script stays. When the file cannot be rewritten (it does not parse, or
  // cannot be written), every file below the script directories stays and
  // stays on record — the hooks left in it may run any of them, and a later
  // run, once the file can be rewritten, finishes the job.
  std::vector<std::string> candidates;
  for (const auto& it : items)
    if (it.What == Holds::Tool) candidates.push_back(it.Path);
  const std::vector<std::string> scripts = scriptsAmong(dir, candidates);
  std::set<std::string> keep;
  if (auto s = removeHookGroups(disk, dir, scripts); !s) {
    result.Errors.push_back(base::Sprintf("settings.json: %v", s.error()));
    result.Failure = base::Errorf("settings.json cannot be rewritten, so the scripts its hooks run were kept: %w",
                                  s.error());
    keep.insert(scripts.begin(), scripts.end());
  }

  std::set<std::string> throughLink;  // the user's links whose target gets its copy back
  std::vector<std::string> workedIn;  // directories of removed files
  for (const auto& it : items) {
    if (it.What == Holds::Other) continue;  // the user's: stays, dropped from the record
    if (keep.count(it.Path)) {
      if (!it.Entry.empty()) left.push_back(it.Entry);
      continue;
    }
    if (it.What == Holds::Tool) {
      base::Status gone;
      if (it.At.kind == Node::Link && withCopy.count(it.Path)) {
        // The user's link stays: its target gets the copy back below.
        throughLink.insert(it.Path);
      } else {
        // unlink never follows a final link.
        gone = disk.Remove(it.Path);
        workedIn.push_back(base::Dir(it.Path));
      }
      if (!gone && gone.error().Errno() != ENOENT) {
        result.Errors.push_back(base::Sprintf("remove %s: %v", it.Entry.empty() ? it.Path : it.Entry, gone.error()));
        if (!it.Entry.empty()) left.push_back(it.Entry);
        continue;
      }
    }
    // A run that was stopped may have made the directory of a file it did
    // not get to write.
    if (it.What == Holds::Nothing) workedIn.push_back(base::Dir(it.Path));
    if (!it.Entry.empty()) result.Installed.push_back("removed: " + it.Entry);
  }

  // The user's files come back where their path is free, the newest copy of
  // a path first; a path that holds the user's newer content keeps it, and
  // the copy stays beside it.
  std::set<std::string> stillListed;
  for (const auto& f : left) {
    if (auto abs = base::Abs(f)) stillListed.insert(*abs);
  }
  std::vector<bool> keepPair(pairs.size(), false);
  std::vector<std::string> done;
  std::set<std::string> claimed;
  for (size_t i = pairs.size(); i-- > 0;) {
    const Pair& p = pairs[i];
    if (!p.Copy) {
      result.Errors.push_back(p.Why);
      keepPair[i] = true;
      continue;
    }
    if (*p.Copy == Record::Copy::Invalid) {
      result.Errors.push_back(p.Why + ", not restored");
      continue;
    }
    if (*p.Copy == Record::Copy::Missing) {
      result.Notices.push_back({Notice::BackupGone, p.Record.Path, p.Record.Backup});
      continue;
    }
    if (keep.count(p.Path) || stillListed.count(p.Path)) {
      // The tool's file is still there (it could not be removed): its copy
      // waits for a later run, even when the two hold the same bytes.
      keepPair[i] = true;
      continue;
    }
    auto at = disk.Look(p.Path);
    if (!at) {
      result.Errors.push_back(base::Sprintf("restore %s from %s: %v", p.Record.Path, p.Record.Backup, at.error()));
      keepPair[i] = true;
      continue;
    }
    const bool first = claimed.insert(p.Path).second;
    if (at->leadsTo == Node::Missing || (first && throughLink.count(p.Path))) {
      if (auto s = restore(disk, dir, p.Record, p.Path); !s) {
        result.Errors.push_back(base::Sprintf("restore %s from %s: %v", p.Record.Path, p.Record.Backup, s.error()));
        keepPair[i] = true;
        continue;
      }
      result.Backups.push_back(p.Record);
      done.push_back(p.Record.Backup);
      continue;
    }
    auto same = holdsCopy(disk, dir, p.Record.Backup, p.Path, *at);
    if (!same) {
      result.Errors.push_back(base::Sprintf("restore %s from %s: %v", p.Record.Path, p.Record.Backup, same.error()));
      keepPair[i] = true;
      continue;
    }
    if (*same) {
      done.push_back(p.Record.Backup);  // already back
      continue;
    }
    result.Notices.push_back({Notice::KeptBoth, p.Record.Path, p.Record.Backup});
  }
  std::reverse(result.Backups.begin(), result.Backups.end());

  // What is left to do stays on record; a copy that is back goes once the
  // record on disk no longer names it.
  Manifest rest = m;
  rest.Files = left;
  rest.Sha256.clear();
  for (const auto& f : left) {
    if (auto it = m.Sha256.find(f); it != m.Sha256.end()) rest.Sha256[f] = it->second;
  }
  rest.HasHashes = true;
  rest.Backups.clear();
  std::set<std::string> named;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!keepPair[i]) continue;
    rest.Backups.push_back(pairs[i].Record);
    named.insert(pairs[i].Record.Backup);
  }
  // The temporary files dead writers left where this run worked, then the
  // directories its removals left empty, deepest first (the Claude
  // directory itself stays): before the record goes, so that a run stopped
  // here leaves a record for the next one to finish with.
  std::map<std::string, std::vector<std::string>> names;
  for (const auto& it : items) names[base::Dir(it.Path)].push_back(base::Base(it.Path));
  for (const auto& p : pairs) names[base::Dir(p.Path)].push_back(base::Base(p.Path));
  for (const auto& [d, targets] : names)
    if (lexicallyInside(dir, d) || d == dir) removeStaleTemps(disk, d, targets);
  removeEmptied(disk, dir, all, std::move(workedIn));

  if (auto s = record.Commit(rest, done, true); !s) {
    result.Errors.push_back(base::Sprintf("manifest: %v", s.error()));
  } else {
    removeSettledCopies(disk, dir, named);
  }

  if (!result.Errors.empty() && !result.Failure) {
    result.Failure = base::Errorf("uninstall left %d problem(s) to mend (listed above); the manifest keeps what is left",
                                  result.Errors.size());
  }
  return result;
}

base::Result<Result> Uninstall(const std::string& claudeDir, bool dryRun) {
  auto disk = NewRealDisk();
  return uninstall(claudeDir, dryRun, embed::Assets(), Session{disk.get()});
}

}  // namespace tarnwick::installer
