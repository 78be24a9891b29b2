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

// Drops the hook groups of settings.json that a run recorded as merged (one
// group per record) or that run one of the removed scripts, so that Claude
// Code is not left calling files that are gone. Events that end up empty are
// dropped, and "hooks" too when nothing is left in it. recorded: the record
// holds a merge into the file (merged, or the flags of a record from
// before the groups were listed).
// path: dir's settings.json, or a file it led to when a run merged into it.
base::Status removeHookGroups(Disk& disk, const std::string& dir, const std::string& path,
                              const std::vector<std::string>& scripts, const std::vector<HookGroupRecord>& merged,
                              bool recorded) {
  const std::vector<std::string> scriptDirs = scriptDirsOf(dir);
  if (scripts.empty() && merged.empty()) return {};
  TW_ASSIGN(Node node, disk.LookFollowing(path));
  if (node.leadsTo == Node::Missing) return {};
  TW_ASSIGN(std::string text, disk.ReadFollowing(path, kMaxConfigBytes));
  auto parsed = base::json::ParseObject(text);
  if (!parsed) {
    // A file that does not parse as JSON runs no hook: Claude Code cannot
    // read it either. So with no merge of the tool's in it, the scripts may
    // go and the file stays as it is. One the tool merged into must lose
    // its groups before the scripts go, or they are called once the user
    // mends the file. (A file that cannot be read at all, too large or an
    // I/O error, fails above: Claude Code may still read it.)
    if (!recorded) return {};
    return base::Fail(base::Errorf("parse existing settings.json: %w", parsed.error()));
  }
  ordered_json& settings = *parsed;
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return {};

  std::multiset<HookGroupRecord> pending(merged.begin(), merged.end());
  bool changed = false;
  ordered_json kept = ordered_json::object();
  for (auto it = hooks->begin(); it != hooks->end(); ++it) {
    if (!it.value().is_array()) {
      kept[it.key()] = it.value();
      continue;
    }
    ordered_json groups = ordered_json::array();
    for (const auto& g : it.value()) {
      auto rec = pending.find(HookGroupRecord{it.key(), hookEntryFingerprint(g)});
      if (rec != pending.end()) {
        pending.erase(rec);
        changed = true;
      } else if (groupRunsRemoved(g, scripts, scriptDirs)) {
        changed = true;
      } else {
        groups.push_back(g);
      }
    }
    if (!groups.empty() || it.value().empty()) kept[it.key()] = std::move(groups);
  }
  if (!changed) return {};
  if (kept.empty()) settings.erase("hooks");
  else settings["hooks"] = std::move(kept);
  return writeJSONObjectFile(disk, path, settings, "settings.json");
}

}  // namespace


std::vector<HookGroupRecord> groupsOfEarlierRelease(Disk& disk, const std::string& dir, const std::string& path,
                                                    const Manifest& m) {
  std::vector<HookGroupRecord> found;
  if (m.HasDirs) return found;
  const std::string spelled = m.SpelledAs.empty() ? dir : m.SpelledAs;
  std::set<std::string> listed(m.Files.begin(), m.Files.end());
  for (const auto& [p, digest] : m.Sha256) listed.insert(p);
  std::vector<std::string> scripts;
  for (const auto& p : scriptsAmong(dir, {listed.begin(), listed.end()})) {
    if (auto place = PlaceOf(dir, p)) scripts.push_back(base::Join(spelled, *place));
  }
  if (scripts.empty()) return found;
  auto settings = readJSONObjectFile(disk, path, "settings.json");
  if (!settings) return found;
  auto hooks = settings->find("hooks");
  if (hooks == settings->end() || !hooks->is_object()) return found;
  const std::vector<std::string> scriptDirs = scriptDirsOf(spelled);
  for (auto it = hooks->begin(); it != hooks->end(); ++it) {
    if (!it.value().is_array()) continue;
    for (const auto& g : it.value()) {
      if (groupRunsRemoved(g, scripts, scriptDirs)) found.push_back({it.key(), hookEntryFingerprint(g)});
    }
  }
  return found;
}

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

// What uninstall finds at a place it may remove.
enum class Holds { Nothing, Tool, Other };

// One place the tool's bytes may be: a path below the Claude directory,
// reached without following any link (plain), or a real place the tool
// wrote through one of the user's links (landed).
struct Item {
  std::string Entry;  // the path below the Claude directory, as shown
  std::string At;     // where it is judged and removed: the path itself, or the landed place
  std::string Root;   // At is opened below this directory without following a link
  bool Plain = true;
  bool Listed = true;  // a "removed: " line (not for a pair's path no file entry lists)
  std::string Digest;
  Holds What = Holds::Nothing;
  // The path now leads elsewhere, to something: that is the user's, named.
  bool UsersThere = false;
  std::string Error;      // it could not be judged
};

struct Pair {
  BackupEntry Record;
  std::string Target;  // where the copy goes back: the path, or the place it was taken from
  bool Plain = true;
  std::optional<Record::Copy> Copy;  // nullopt: its place could not be looked at
  std::string Why;
};

// Everything install may write into dir, with the collection's content: how
// a file is judged under a record without hashes, and a quick comparison
// for one that has them.
// A place outside the Claude directory is used only while its directory is
// still the real directory it was (no link has taken its place on the way).
bool stillReal(const std::string& dir) {
  auto real = base::ResolvedPath(dir);
  return real && *real == dir;
}

// Errors after which a copy cannot go back to its place however often it is
// tried: something else took the place of a directory on the way, or the
// place refuses the write. Anything else (a full disk, an I/O error) may
// pass, so the pair waits for a later run.
bool cannotGoBack(int err) {
  switch (err) {
    case ENOTDIR: case EISDIR: case ELOOP: case EACCES: case EPERM: case EROFS: case EEXIST: case EFBIG:
    case ENAMETOOLONG: case EINVAL:
      return true;
    default:
      return false;
  }
}

// Whether the regular file at (root, at), reached without following a link,
// holds content with digest sha.
base::Result<bool> holdsDigest(Disk& disk, const std::string& at, const std::string& root, const Node& node,
                               std::string_view sha, const PlannedEntry* known) {
  return hasDigest(node, sha, known, [&](size_t max) { return Root(disk, root).Read(at, max); });
}

// What is at (root, at): nothing (a directory on the way missing or no
// longer a directory counts as nothing of the tool's), or a node.
base::Result<Node> lookBelow(Disk& disk, const std::string& at, const std::string& root) {
  auto node = Root(disk, root).Look(at);
  if (!node && node.error().Errno() == ENOTDIR) return Node{};
  return node;
}

// Puts the copy back at target: written beside it and renamed into place
// (so across file systems too) with the copy's mode; missing parent
// directories are made. A plain target is reached from the Claude
// directory without following a link; a landed one only while its
// directory is still the real one it was.
base::Status restore(Disk& disk, const std::string& dir, const Pair& p) {
  TW_ASSIGN(Node copy, Root(disk, dir).Look(p.Record.Backup));
  TW_ASSIGN(std::string data, Root(disk, dir).Read(p.Record.Backup, kMaxUserFileBytes));
  const std::string parent = base::Dir(p.Target);
  if (p.Plain) {
    TW_TRY(Root(disk, dir).MakeDirsSynced(parent, 0755));
  } else {
    if (!stillReal(parent)) {
      return base::Fail(base::Errorf("%s is no longer the directory it was", parent).WithErrno(ELOOP));
    }
    TW_TRY(disk.MakeDirsSyncedFollowing(parent, 0755));
  }
  TW_ASSIGN(Node there, p.Plain ? lookBelow(disk, p.Target, dir) : disk.LookFollowing(p.Target));
  if (there.kind != Node::Missing) return base::Fail(base::PathError("restore", p.Target, EEXIST).WithErrno(EEXIST));
  return disk.WriteFollowing(p.Target, data, copy.perm, WriteOptions{.sync = true, .exactMode = true});
}

// Whether the file at the pair's target holds what its copy holds: the copy
// was never needed (the run that made it did not get to replace the file)
// or is back.
base::Result<bool> holdsCopy(Disk& disk, const std::string& dir, const Pair& p, const Node& at) {
  if (at.kind != Node::File) return false;
  TW_ASSIGN(Node c, Root(disk, dir).Look(p.Record.Backup));
  if (c.kind != Node::File || c.size != at.size) return false;
  TW_ASSIGN(std::string want, Root(disk, dir).Read(p.Record.Backup, kMaxUserFileBytes));
  TW_ASSIGN(std::string have, p.Plain ? Root(disk, dir).Read(p.Target, kMaxUserFileBytes)
                                      : Root(disk, base::Dir(p.Target)).Read(p.Target, kMaxUserFileBytes));
  return want == have;
}

// Removes d while it is empty: a plain one below the Claude directory
// without following a link, another only while it is still real. Whether
// it is settled: gone, or holding something (then it is the user's now);
// false when the removal failed otherwise and a later run should try again.
bool removeDirIfEmpty(Disk& disk, const std::string& claudeDir, const std::string& d, bool* removed) {
  *removed = false;
  base::Status gone;
  if (lexicallyInside(claudeDir, d)) {
    gone = Root(disk, claudeDir).RemoveDir(d);
  } else if (base::IsAbs(d) && d != "/" && stillReal(base::Dir(d))) {
    gone = Root(disk, base::Dir(d)).RemoveDir(d);
  }
  if (gone) {
    *removed = true;
    return true;
  }
  return rmdirSettled(gone.error().Errno());
}

}  // namespace

base::Result<Result> uninstall(const std::string& claudeDir, bool dryRun, const embed::Tree& tree,
                               const Session& session) {
  TW_ASSIGN(const std::string dir, ResolveClaudeDir(claudeDir));
  Disk& disk = *session.Files;
  const std::string manifestPath = base::Join(dir, kManifestName);
  auto noManifest = [](const base::Error& cause) {
    return base::Errorf("no manifest found — nothing to uninstall (run 'install' first): %w", cause);
  };

  // A directory with no record and nothing of the tool's is left as it was
  // found: no lock is taken there.
  std::optional<RunLock> lock;
  if (!dryRun) {
    TW_ASSIGN(Node top, disk.LookFollowing(dir));
    TW_ASSIGN(Node own, top.leadsTo == Node::Dir ? lookBelow(disk, base::Join(dir, "tarnwick"), dir) : Node{});
    TW_ASSIGN(Node rec, top.leadsTo == Node::Dir ? lookBelow(disk, manifestPath, dir) : Node{});
    if (own.kind != Node::Missing || rec.kind != Node::Missing) {
      TW_ASSIGN(RunLock held, RunLock::Take(disk, dir, session.LockWait));
      lock.emplace(std::move(held));
      removeStaleConfigTemps(disk, dir);
    }
  }
  Record record(disk, dir);
  auto read = readManifest(disk, dir);
  if (!read) {
    // Copies of the user's files a stopped run left without a record are
    // named, and stay.
    Result result;
    if (lock) {
      for (const auto& c : record.Unrecorded({}, false)) result.Notices.push_back({Notice::Unrecorded, "", c, ""});
    }
    if (result.Notices.empty()) return base::Fail(noManifest(read.error()));
    result.Failure = noManifest(read.error());
    return result;
  }
  const Plans all = everything(tree, dir);
  const auto known = everyPlannedFile(all);
  Manifest m = std::move(*read);
  if (!m.HasDirs) {
    std::set<std::string> collection;
    for (const auto& [path, entry] : known) collection.insert(path);
    TW_TRY(LandThroughLinks(disk, m, dir, collection));
  }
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
  Lander lander(disk, dir);
  std::set<std::string> hasLanded;
  for (const auto& [at, e] : m.Landed) hasLanded.insert(base::Clean(e.Path));

  // The recorded copies first: a place whose copy was never made holds the
  // user's file (install replaces nothing before its copy exists), whatever
  // its content.
  std::vector<Pair> pairs;
  std::set<std::string> guarded, withCopy;
  for (const auto& b : m.Backups) {
    Pair p{b, b.Landed.empty() ? base::Clean(b.Path) : base::Clean(b.Landed), b.Landed.empty(), std::nullopt, {}};
    // A place whose directory the user has since replaced by a link (moved
    // into dotfiles and linked back) gets its copy back where that link
    // leads now, as a file written through it would. A link at the place
    // itself is the user's, and stays (the copy is named beside it).
    if (p.Plain && known.count(p.Target)) {
      auto parent = lander.Dir(base::Dir(p.Target));
      if (parent && parent->ThroughLink && parent->Here.leadsTo == Node::Dir && stillReal(parent->At)) {
        p.Target = base::Join(parent->At, base::Base(p.Target));
        p.Plain = false;
      }
    }
    if (!p.Plain && !base::IsAbs(p.Target)) {
      p.Copy = Record::Copy::Invalid;
      p.Why = base::Sprintf("backup %s of %s names %s, which is not a place install writes", b.Backup, b.Path, b.Landed);
    } else {
      auto state = record.CopyState(b, &p.Why);
      if (state) p.Copy = *state;
      else p.Why = base::Sprintf("restore %s from %s: %v", b.Path, b.Backup, state.error());
    }
    if (p.Copy == Record::Copy::Missing) guarded.insert(p.Target);
    if (p.Copy == Record::Copy::Present || !p.Copy) withCopy.insert(p.Target);
    pairs.push_back(std::move(p));
  }

  // The places the tool wrote, judged by what they hold. A manifest is a
  // file anyone can edit: a path is used only below the Claude directory,
  // reached without following any link, and only what holds the bytes the
  // tool wrote there is ever removed.
  std::vector<Item> items;
  std::vector<std::string> dropped;  // entries given up with an error line
  std::set<std::string> seen;
  std::set<std::string> seenEntries;
  auto plainItem = [&](const std::string& entry, const std::string& digest, bool listed) {
    if (!seenEntries.insert(entry).second) return;
    Item it;
    it.Entry = entry;
    it.Listed = listed;
    it.Digest = digest;
    it.Root = dir;
    const std::string path = base::Clean(entry);
    if (!base::IsAbs(path) || !lexicallyInside(dir, path) || path != entry) {
      result.Errors.push_back(base::Sprintf("remove %s: outside the Claude directory %s, not removed", entry, dir));
      dropped.push_back(entry);
      return;
    }
    if (!seen.insert(path).second) return;
    it.At = path;
    auto node = lookBelow(disk, path, dir);
    if (!node && node.error().Errno() == ELOOP) {
      // One of the user's links now lies on the way. Written through a
      // link, the file is handled where it landed. Written before the link
      // was there (the user moved agents/ into dotfiles and linked it
      // back), it is judged where the link leads now; the tool follows no
      // other link.
      if (hasLanded.count(path)) return;
      // Only a place the collection writes: the tool writes no other.
      std::optional<Landing> now;
      if (knownAt(path)) {
        if (auto l = lander.File(path)) now = *l;
      }
      if (!now || !now->ThroughLink || !stillReal(base::Dir(now->At))) {
        it.What = Holds::Other;
        items.push_back(std::move(it));
        return;
      }
      it.At = now->At;
      it.Root = base::Dir(now->At);
      it.Plain = false;
      node = lookBelow(disk, it.At, it.Root);
    }
    if (!node) {
      it.Error = base::Sprintf("remove %s: %v", entry, node.error());
      items.push_back(std::move(it));
      return;
    }
    if (node->kind == Node::Missing) {
      it.What = Holds::Nothing;
    } else if (guarded.count(it.At)) {
      it.What = Holds::Other;
    } else {
      auto own = holdsDigest(disk, it.At, it.Root, *node, digest, knownAt(path));
      if (!own) it.Error = base::Sprintf("remove %s: %v", entry, own.error());
      else it.What = *own ? Holds::Tool : Holds::Other;
    }
    items.push_back(std::move(it));
  };
  for (const auto& entry : m.Files) {
    std::string digest = digestOf(entry);
    // A record of places names each place the tool wrote in sha256, or
    // where it landed: its list of files (absolute paths as they were
    // spelled, which a moved directory no longer matches) decides nothing.
    if (digest.empty() && ((m.HasHashes && m.Places) || hasLanded.count(base::Clean(entry)))) continue;
    plainItem(entry, digest, true);
  }
  for (const auto& [path, digest] : m.Sha256) plainItem(path, digest, true);
  // A pair's path no file entry lists (a later --component run did not
  // write it) goes too when it holds the tool's bytes by the pair's hash.
  for (const auto& p : pairs) {
    if (!p.Plain || p.Copy != Record::Copy::Present || seen.count(p.Target) || guarded.count(p.Target)) continue;
    if (!lexicallyInside(dir, p.Target)) continue;
    plainItem(p.Target, p.Record.Sha256, false);
    if (!items.empty() && items.back().At == p.Target && items.back().What != Holds::Tool) items.pop_back();
  }
  // What the tool wrote through the user's links, where it landed: removed
  // there only while it holds the bytes the tool wrote.
  for (const auto& [at, e] : m.Landed) {
    Item it;
    it.Entry = e.Path;
    it.At = at;
    it.Root = base::Dir(at);
    it.Plain = false;
    it.Digest = e.Sha256;
    const std::string path = base::Clean(e.Path);
    const PlannedEntry* k = knownAt(path);
    if (k != nullptr && k->Sha256 != e.Sha256) k = nullptr;
    if (!base::IsAbs(at) || base::Clean(at) != at || at == "/" || !lexicallyInside(dir, path)) {
      result.Errors.push_back(base::Sprintf("remove %s: %s is not a place install wrote %s to, not removed", e.Path,
                                            at, e.Path));
      continue;
    }
    auto now = lander.File(path);
    it.UsersThere = now && now->At != at && now->Here.kind != Node::Missing;
    if (!stillReal(it.Root)) {
      // Its directory is no longer the one the bytes landed in.
      it.What = Holds::Nothing;
      items.push_back(std::move(it));
      continue;
    }
    auto node = lookBelow(disk, at, it.Root);
    if (!node) {
      it.Error = base::Sprintf("remove %s: %v", at, node.error());
    } else if (node->kind == Node::Missing) {
      it.What = Holds::Nothing;
    } else if (guarded.count(at)) {
      it.What = Holds::Other;
    } else {
      auto own = holdsDigest(disk, at, it.Root, *node, e.Sha256, k);
      if (!own) it.Error = base::Sprintf("remove %s: %v", at, own.error());
      else it.What = *own ? Holds::Tool : Holds::Other;
    }
    items.push_back(std::move(it));
  }

  // What stays where it is is named: a place holding content the tool did
  // not write (one with a copy is named with it below), and a path that now
  // leads elsewhere than where the tool wrote.
  std::set<std::string> namedKept;
  auto keptNotice = [&](const std::string& what) {
    if (namedKept.insert(what).second) result.Notices.push_back({Notice::Kept, what, "", ""});
  };
  for (const auto& it : items) {
    if (!it.Error.empty()) continue;
    if (it.What == Holds::Other && !withCopy.count(it.At)) keptNotice(it.Plain ? it.Entry : it.At);
    if (it.UsersThere) keptNotice(it.Entry);
  }

  if (dryRun) {
    for (const auto& it : items) {
      if (!it.Error.empty()) result.Errors.push_back(it.Error);
      else if (it.What != Holds::Other && it.Listed) result.Installed.push_back("would remove: " + it.Entry);
    }
    std::set<std::string> claimed;
    for (auto p = pairs.rbegin(); p != pairs.rend(); ++p) {
      if (p->Copy == Record::Copy::Missing) {
        result.Notices.push_back({Notice::BackupGone, p->Record.Path, p->Record.Backup, ""});
        continue;
      }
      if (p->Copy != Record::Copy::Present) continue;
      bool free = !claimed.count(p->Target);
      bool tool = false;
      for (const auto& it : items) {
        if (it.At != p->Target) continue;
        free = free && it.What != Holds::Other;
        tool = tool || it.What == Holds::Tool;
      }
      if (free && !tool) {
        auto node = p->Plain ? lookBelow(disk, p->Target, dir) : disk.LookFollowing(p->Target);
        free = node && node->kind == Node::Missing;
      }
      if (free) result.Backups.push_back(p->Record);
      else result.Notices.push_back({Notice::KeptBoth, p->Record.Path, p->Record.Backup, ""});
      claimed.insert(p->Target);
    }
    std::reverse(result.Backups.begin(), result.Backups.end());
    return result;
  }

  // settings.json first: as long as its hook groups may call a script, that
  // script stays. When the file cannot be rewritten (it does not parse, or
  // cannot be written), every file below the script directories stays and
  // stays on record — the hooks left in it may run any of them, and a later
  // run, once the file can be rewritten, finishes the job.
  std::vector<std::string> candidates;
  for (const auto& it : items)
    if (it.What == Holds::Tool && it.Error.empty()) candidates.push_back(base::Clean(it.Entry));
  const std::vector<std::string> scripts = scriptsAmong(dir, candidates);
  std::set<std::string> keep;
  bool hooksLeft = false;
  // A merge into settings.json is on record: the groups any run added, or
  // in a record from before they were listed (no "dirs" either), the flags
  // of the merges that added them. The "hooks" step writes nothing there.
  // (A file that cannot be read fails below, as the groups are taken out.)
  const std::string settingsPath = base::Join(dir, "settings.json");
  addGroups(m.HookGroups, groupsOfEarlierRelease(disk, dir, settingsPath, m));
  const bool mergedInto = !m.HookGroups.empty() || (!m.HasDirs && (m.OMCMergedHooks || m.SkillLogs));
  // A record from before the directories were kept: the collection's
  // directories there now are the ones to remove once empty, and stay on
  // record until they are.
  if (!m.HasDirs) {
    TW_ASSIGN(m.Dirs, collectionDirsThere(all, dir, lander));
    m.HasDirs = true;
  }
  // The file the name leads to now, and each file it led to when a run
  // merged (the user has re-pointed their link since).
  std::vector<std::string> settingsFiles{settingsPath};
  auto settingsNow = lander.File(settingsPath);
  for (const auto& f : m.SettingsLanded) {
    if (!settingsNow || settingsNow->At != f) settingsFiles.push_back(f);
  }
  for (const auto& f : settingsFiles) {
    if (auto s = removeHookGroups(disk, dir, f, scripts, m.HookGroups, mergedInto); !s) {
      const std::string name = f == settingsPath ? "settings.json" : f;
      result.Errors.push_back(base::Sprintf("%s: %v", name, s.error()));
      if (!result.Failure) {
        result.Failure = base::Errorf("%s cannot be rewritten, so the scripts its hooks run were kept: %w", name,
                                      s.error());
      }
      keep.insert(scripts.begin(), scripts.end());
      hooksLeft = true;
    }
  }

  // What is still to do afterwards stays on record.
  Manifest rest = m;
  rest.Files.clear();
  rest.Sha256.clear();
  rest.Landed.clear();
  rest.Backups.clear();
  rest.HasHashes = true;
  if (!hooksLeft) {
    rest.HookGroups.clear();
    rest.SettingsLanded.clear();
  }
  auto stayOnRecord = [&](const Item& it) {
    if (it.Plain) {
      rest.Files.push_back(it.Entry);
      if (!it.Digest.empty()) rest.Sha256[it.Entry] = it.Digest;
    } else {
      rest.Landed[it.At] = LandedEntry{it.Entry, it.Digest};
    }
  };

  std::map<std::string, std::string> touched;  // directories entries went from -> the root they are reached below
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> sweep;  // dir -> (root, names)
  for (const auto& it : items) {
    sweep[base::Dir(it.At)].first = it.Plain ? dir : base::Dir(it.At);
    sweep[base::Dir(it.At)].second.push_back(base::Base(it.At));
    if (!it.Error.empty()) {
      result.Errors.push_back(it.Error);
      stayOnRecord(it);
      continue;
    }
    if (it.What == Holds::Other) continue;  // the user's: stays, dropped from the record
    if (keep.count(base::Clean(it.Entry))) {
      stayOnRecord(it);
      continue;
    }
    if (it.What == Holds::Tool) {
      // Never through a link: a plain path is reached from the Claude
      // directory, a landed place from its own directory.
      const PlannedEntry* known = knownAt(base::Clean(it.Entry));
      auto gone = Root(disk, it.Root).RemoveIfHolds(it.At, it.Digest,
                                                    known && known->Sha256 == it.Digest ? known->Data : "");
      if (!gone && gone.error().Errno() != ENOENT) {
        result.Errors.push_back(base::Sprintf("remove %s: %v", it.Plain ? it.Entry : it.At, gone.error()));
        stayOnRecord(it);
        continue;
      }
      touched[base::Dir(it.At)] = it.Root;
    }
    if (it.Listed && (it.Plain || it.What == Holds::Tool)) result.Installed.push_back("removed: " + it.Entry);
  }
  std::set<std::string> stillListed;
  for (const auto& f : rest.Files) stillListed.insert(base::Clean(f));
  for (const auto& [at, e] : rest.Landed) stillListed.insert(at);

  // The user's files come back where their place is free, the newest copy
  // of a place first; a place that holds the user's newer content keeps it,
  // and the copy stays beside it. While a newer copy of a place waits for a
  // later run, the older ones wait with it: an older copy put back first
  // would take the place the newer one must come back to.
  std::vector<bool> keepPair(pairs.size(), false);
  std::set<std::string> waiting;  // places whose newer copy waits
  auto wait = [&](size_t i) {
    keepPair[i] = true;
    waiting.insert(pairs[i].Target);
  };
  std::vector<std::string> done;
  std::set<std::string> stays;
  for (size_t i = pairs.size(); i-- > 0;) {
    const Pair& p = pairs[i];
    if (!p.Copy) {
      result.Errors.push_back(p.Why);
      wait(i);
      continue;
    }
    if (waiting.count(p.Target) && *p.Copy == Record::Copy::Present) {
      keepPair[i] = true;
      continue;
    }
    if (*p.Copy == Record::Copy::Invalid) {
      result.Errors.push_back(p.Why + ", not restored");
      continue;
    }
    if (*p.Copy == Record::Copy::Missing) {
      result.Notices.push_back({Notice::BackupGone, p.Record.Path, p.Record.Backup, ""});
      continue;
    }
    if (keep.count(base::Clean(p.Record.Path)) || stillListed.count(p.Target)) {
      // The tool's file is still there (it could not be removed): its copy
      // waits for a later run, even when the two hold the same bytes.
      wait(i);
      continue;
    }
    auto giveUp = [&](const base::Error& err) {
      if (cannotGoBack(err.Errno())) {
        result.Errors.push_back(base::Sprintf("restore %s from %s: %v", p.Record.Path, p.Record.Backup, err));
        result.Notices.push_back({Notice::CopyStays, p.Record.Path, p.Record.Backup, err.Message()});
        stays.insert(p.Record.Backup);
      } else {
        result.Errors.push_back(base::Sprintf("restore %s from %s: %v", p.Record.Path, p.Record.Backup, err));
        wait(i);
      }
    };
    auto at = p.Plain ? Root(disk, dir).Look(p.Target) : disk.LookFollowing(p.Target);
    if (!at) {
      giveUp(at.error());
      continue;
    }
    if (at->kind == Node::Missing) {
      if (auto s = restore(disk, dir, p); !s) {
        giveUp(s.error());
        continue;
      }
      result.Backups.push_back(p.Record);
      done.push_back(p.Record.Backup);
      continue;
    }
    auto same = holdsCopy(disk, dir, p, *at);
    if (!same) {
      giveUp(same.error());
      continue;
    }
    if (*same) {
      done.push_back(p.Record.Backup);  // already back
      continue;
    }
    result.Notices.push_back({Notice::KeptBoth, p.Record.Path, p.Record.Backup, ""});
    stays.insert(p.Record.Backup);
  }
  std::reverse(result.Backups.begin(), result.Backups.end());

  std::set<std::string> named;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!keepPair[i]) continue;
    rest.Backups.push_back(pairs[i].Record);
    named.insert(pairs[i].Record.Backup);
  }

  // The temporary files dead writers left where this run worked (where the
  // bytes landed), then the directories the tool made that are empty now,
  // deepest first (the Claude directory itself stays): before the record
  // goes, so that a run stopped here leaves a record for the next one to
  // finish with.
  for (const auto& [d, rootAndNames] : sweep) {
    const auto& [root, targets] = rootAndNames;
    if (d == root || lexicallyInside(root, d)) removeStaleTemps(Root(disk, root), d, targets);
  }
  std::vector<std::string> dirs = m.Dirs;
  std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    auto da = std::count(a.begin(), a.end(), '/'), db = std::count(b.begin(), b.end(), '/');
    return da != db ? da > db : a > b;
  });
  rest.Dirs.clear();
  for (const auto& d : dirs) {
    bool removed = false;
    const bool settled = removeDirIfEmpty(disk, dir, d, &removed);
    if (removed) touched[base::Dir(d)] = lexicallyInside(dir, d) ? dir : base::Dir(d);
    // One that still holds something of the tool's on record, or that
    // could not be removed, stays on record; any other is the user's now.
    bool holds = !settled;
    for (const auto& f : stillListed) holds = holds || lexicallyInside(d, f);
    for (const auto& k : rest.Dirs) holds = holds || lexicallyInside(d, k);  // deeper ones come first
    if (holds) rest.Dirs.push_back(d);
    if (!settled) result.Errors.push_back(base::Sprintf("remove %s: the directory could not be removed", d));
  }
  std::sort(rest.Dirs.begin(), rest.Dirs.end());

  const bool nothingLeft =
      rest.Files.empty() && rest.Landed.empty() && rest.Backups.empty() && rest.Dirs.empty() && !hooksLeft;
  if (nothingLeft) {
    rest.Dirs.clear();
    rest.HookGroups.clear();
    rest.SettingsLanded.clear();
  }
  // The removals are on disk for good before the record that no longer
  // names them replaces the one that does: a crash must not bring back a
  // file of the tool's that no record lists.
  for (const auto& [d, root] : touched) {
    if (d != root && !lexicallyInside(root, d)) continue;
    auto synced = d == root ? Root(disk, d).SyncDir(d) : Root(disk, root).SyncDir(d);
    if (!synced && synced.error().Errno() != ENOENT && synced.error().Errno() != ENOTDIR) {
      result.Errors.push_back(base::Sprintf("sync %s: %v", d, synced.error()));
    }
  }
  if (auto s = record.Commit(rest, done, nothingLeft); !s) {
    result.Errors.push_back(base::Sprintf("manifest: %v", s.error()));
  } else {
    // The copies below tarnwick/backups/ no record lists: named, kept.
    for (const auto& n : named) stays.insert(n);
    for (const auto& c : record.Unrecorded(stays)) result.Notices.push_back({Notice::Unrecorded, "", c, ""});
  }

  if (lock) {
    if (auto s = lock->Release(); !s) result.Errors.push_back(base::Sprintf("tarnwick: %v", s.error()));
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
