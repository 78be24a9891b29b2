// Uninstall: removes what the manifest lists that holds the tool's bytes, and
// gives the user's files back, inside the Claude directory only.
//
// One run reads as its phases: lock, load, judge (a dry run reports here),
// remove, restore, settle, commit. What each place holds and what became of
// its copy decide, through kPlaceRules (record.h), what is done there.

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/paths.h"
#include "installer/internal.h"
#include "installer/record.h"

namespace tarnwick::installer {

namespace {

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
  std::string Held;  // the hash of the tool's bytes it was judged to hold (Digest, or what a stopped run was to replace)
  FileDoes Does = FileDoes::Gone;
  // The path now leads elsewhere, to something: that is the user's, named.
  bool UsersThere = false;
  // The tool's bytes, landed where the path no longer leads (the user
  // re-pointed their link): where it leads instead. Not the tool's to touch
  // there: they stay, and stay on record.
  std::string LeadsNow;
  std::string Error;  // it could not be judged (Does is Fail)
};

struct Pair {
  BackupEntry Record;
  std::string Target;  // where the copy goes back: the path, or the place it was taken from
  bool Plain = true;
  Copy State = Copy::Unknown;
  std::string Why;
  bool LeadsThere = true;  // a landed target: the pair's path, opened from the Claude directory, still leads there
};

// The tool's bytes for entry that landed at at, behind one of the user's
// links: judged and removed from at's own directory.
Item landedItem(const std::string& entry, const std::string& at, const std::string& digest) {
  Item it;
  it.Entry = entry;
  it.At = at;
  it.Root = base::Dir(at);
  it.Plain = false;
  it.Digest = digest;
  return it;
}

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
// directory without following a link; a landed one only while the pair's
// path still leads there and its directory is still the real one it was.
base::Status putBack(Disk& disk, const std::string& dir, const Pair& p) {
  TW_ASSIGN(Node copy, Root(disk, dir).Look(p.Record.Backup));
  TW_ASSIGN(std::string data, Root(disk, dir).Read(p.Record.Backup, kMaxUserFileBytes));
  const std::string parent = base::Dir(p.Target);
  if (p.Plain) {
    TW_TRY(Root(disk, dir).MakeDirsSynced(parent, 0755));
  } else {
    if (!p.LeadsThere) {
      return base::Fail(base::Errorf("%s no longer leads to %s", p.Record.Path, p.Target).WithErrno(ELOOP));
    }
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

// Directories deepest first, then in reverse order of bytes.
void sortDeepestFirst(std::vector<std::string>& dirs) {
  std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    auto da = std::count(a.begin(), a.end(), '/'), db = std::count(b.begin(), b.end(), '/');
    return da != db ? da > db : a > b;
  });
}

// One uninstall of one Claude directory, phase by phase. A phase that
// cannot go on returns its error; Run is the one place that turns it (or
// anything thrown) into the run's outcome.
class UninstallRun {
 public:
  UninstallRun(std::string dir, bool dryRun, const embed::Tree& tree, const Session& session)
      : dir_(std::move(dir)),
        manifestPath_(base::Join(dir_, kManifestName)),
        dryRun_(dryRun),
        tree_(tree),
        session_(session),
        disk_(*session.Files),
        record_(disk_, dir_),
        lander_(disk_, dir_) {}

  base::Result<Result> Run();

 private:
  base::Status phases();
  base::Status lock();
  base::Result<bool> load();
  void judge();
  void judgeCopies();
  void judgePlain(const std::string& entry, const std::string& digest, bool listed);
  void judgeLanded();
  void judgeLeftBehind(Item& it, const std::string& leadsNow);
  void judgeUnlisted();
  void judgeFile(Item& it, const base::Result<Node>& node, const PlannedEntry* known, const std::string& shown);
  void nameKept();
  void reportDryRun();
  base::Status removeHooks();
  void removeFiles();
  void restore();
  Holds placeOfCopy(const Pair& p, std::optional<base::Error>& err);
  void settlePair(size_t i, CopyDoes does, const std::optional<base::Error>& err);
  void settle();
  ToolBytes toolBytesAt(const std::string& at) const;
  void commit();

  const PlannedEntry* knownAt(const std::string& path) const;
  std::string digestOf(const std::string& path) const;
  // What the judge takes of the copies on record for the place at: one
  // never made settles it; else whether one may be there.
  Copy copyAt(const std::string& at) const;
  void stayOnRecord(const Item& it);

  const std::string dir_;
  const std::string manifestPath_;
  const bool dryRun_;
  const embed::Tree& tree_;
  const Session& session_;
  Disk& disk_;
  std::optional<RunLock> lock_;
  Record record_;
  Lander lander_;
  Result result_;

  // load
  Plans all_;
  std::map<std::string, const PlannedEntry*> known_;
  Manifest m_;
  std::set<std::string> hasLanded_;
  // judge
  std::vector<Pair> pairs_;
  std::set<std::string> guarded_, withCopy_;  // places with a copy never made / one that may be there
  std::vector<Item> items_;
  std::set<std::string> seen_, seenEntries_;
  // remove
  std::set<std::string> keep_;  // scripts a settings file that cannot be rewritten may still run
  bool hooksLeft_ = false;
  Manifest rest_;  // what is still to do afterwards: it stays on record
  std::map<std::string, std::string> touched_;  // directories entries went from -> the root they are reached below
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> sweep_;  // dir -> (root, names)
  std::set<std::string> stillListed_;
  // restore
  std::vector<bool> keepPair_;
  std::set<std::string> waiting_;  // places whose newer copy waits
  std::vector<std::string> done_;  // copies no longer needed once the record is on disk
  std::set<std::string> stays_;    // copies that stay, named
  // settle
  std::set<std::string> named_;
  bool nothingLeft_ = false;
};

base::Result<Result> UninstallRun::Run() {
  try {
    if (auto s = phases(); !s) return base::Fail(s.error());
  } catch (const std::exception& e) {
    // Whatever was done so far is safe: the record on disk still lists all
    // that is left, and the next run finishes from there.
    result_.Errors.push_back(base::Sprintf("uninstall stopped: %s", e.what()));
    result_.Failure = base::Error(result_.Errors.back());
  }
  return std::move(result_);
}

base::Status UninstallRun::phases() {
  TW_TRY(lock());
  TW_ASSIGN(const bool found, load());
  if (!found) return {};
  judge();
  if (dryRun_) {
    reportDryRun();
    return {};
  }
  TW_TRY(removeHooks());
  removeFiles();
  restore();
  settle();
  commit();
  return {};
}

// A directory with no record and nothing of the tool's is left as it was
// found: no lock is taken there.
base::Status UninstallRun::lock() {
  if (dryRun_) return {};
  TW_ASSIGN(Node top, disk_.LookFollowing(dir_));
  TW_ASSIGN(Node own, top.leadsTo == Node::Dir ? lookBelow(disk_, base::Join(dir_, "tarnwick"), dir_) : Node{});
  TW_ASSIGN(Node rec, top.leadsTo == Node::Dir ? lookBelow(disk_, manifestPath_, dir_) : Node{});
  if (own.kind != Node::Missing || rec.kind != Node::Missing) {
    TW_ASSIGN(RunLock held, RunLock::Take(disk_, dir_, session_.LockWait));
    lock_.emplace(std::move(held));
    removeStaleConfigTemps(disk_, dir_);
  }
  return {};
}

// The record, read at the places it means. Whether there is one: without
// it the run ends here, naming the copies of the user's files a stopped
// run left without a record (they stay).
base::Result<bool> UninstallRun::load() {
  all_ = everything(tree_, dir_);
  known_ = everyPlannedFile(all_);
  if (auto read = record_.Load([&] { return collectionDigests(all_); }); !read) {
    // It is there but says nothing this run can trust: its copies and
    // files stay as they are, for the user to look at.
    return base::Fail(base::Errorf("the manifest cannot be read: %w; nothing was changed", read.error()));
  }
  if (!record_.HadManifest()) {
    const base::Error none =
        base::Errorf("no manifest found — nothing to uninstall (run 'install' first): %w", record_.WhyNone());
    if (lock_) {
      for (const auto& c : record_.Unrecorded({}, false)) result_.Notices.push_back({Notice::Unrecorded, "", c, ""});
    }
    if (result_.Notices.empty()) return base::Fail(none);
    result_.Failure = none;
    return false;
  }
  m_ = record_.Previous();
  for (const auto& [at, e] : m_.Landed) hasLanded_.insert(base::Clean(e.Path));
  return true;
}

const PlannedEntry* UninstallRun::knownAt(const std::string& path) const {
  auto it = known_.find(path);
  return it == known_.end() ? nullptr : it->second;
}

// What the tool wrote at a listed path: its recorded hash; under a record
// from before hashes were kept, what the collection writes there.
std::string UninstallRun::digestOf(const std::string& path) const {
  if (!m_.HasHashes) {
    const PlannedEntry* e = knownAt(path);
    return e ? std::string(e->Sha256) : std::string();
  }
  auto it = m_.Sha256.find(path);
  return it == m_.Sha256.end() ? std::string() : it->second;
}

Copy UninstallRun::copyAt(const std::string& at) const {
  if (guarded_.count(at)) return Copy::Missing;
  return withCopy_.count(at) ? Copy::Present : Copy::None;
}

// The places the tool wrote, judged by what they hold. A manifest is a
// file anyone can edit: a path is used only below the Claude directory,
// reached without following any link, and only what holds the bytes the
// tool wrote there is ever removed.
void UninstallRun::judge() {
  judgeCopies();
  for (const auto& entry : m_.Files) {
    std::string digest = digestOf(entry);
    // A record of places names each place the tool wrote in sha256, or
    // where it landed: its list of files (absolute paths as they were
    // spelled, which a moved directory no longer matches) decides nothing.
    if (digest.empty() && ((m_.HasHashes && m_.Places) || hasLanded_.count(base::Clean(entry)))) continue;
    judgePlain(entry, digest, true);
  }
  for (const auto& [path, digest] : m_.Sha256) judgePlain(path, digest, true);
  judgeLanded();
  judgeUnlisted();
  nameKept();
}

// A pair's place no file entry lists (a later --component run did not
// write it) goes too when it holds the tool's bytes by the pair's hash:
// below the Claude directory, or behind the user's link while the pair's
// path still leads there.
void UninstallRun::judgeUnlisted() {
  std::set<std::string> judged;
  for (const auto& it : items_) judged.insert(it.At);
  for (const auto& p : pairs_) {
    if (p.State != Copy::Present || seen_.count(p.Target) || judged.count(p.Target) || guarded_.count(p.Target)) {
      continue;
    }
    const size_t before = items_.size();
    if (p.Plain) {
      if (!lexicallyInside(dir_, p.Target)) continue;
      judgePlain(p.Target, p.Record.Sha256, false);
    } else {
      const std::string path = base::Clean(p.Record.Path);
      if (!lexicallyInside(dir_, path) || m_.Landed.count(p.Target)) continue;
      auto now = lander_.File(path);
      if (!now || now->At != p.Target || !stillReal(base::Dir(p.Target))) continue;
      Item it = landedItem(p.Record.Path, p.Target, p.Record.Sha256);
      it.Listed = false;
      judgeFile(it, lookBelow(disk_, it.At, it.Root), nullptr, it.At);
      items_.push_back(std::move(it));
    }
    judged.insert(p.Target);
    if (items_.size() > before && items_.back().Does != FileDoes::Remove) items_.pop_back();
  }
}

// The recorded copies first: a place whose copy was never made holds the
// user's file (install replaces nothing before its copy exists), whatever
// its content.
void UninstallRun::judgeCopies() {
  for (const auto& b : m_.Backups) {
    Pair p{b, b.Landed.empty() ? base::Clean(b.Path) : base::Clean(b.Landed), b.Landed.empty(), Copy::Unknown, {}};
    // A place whose directory the user has since replaced by a link (moved
    // into dotfiles and linked back) gets its copy back where that link
    // leads now, as a file written through it would. A link at the place
    // itself is the user's, and stays (the copy is named beside it).
    if (p.Plain && known_.count(p.Target)) {
      auto parent = lander_.Dir(base::Dir(p.Target));
      if (parent && parent->ThroughLink && parent->Here.leadsTo == Node::Dir && stillReal(parent->At)) {
        p.Target = base::Join(parent->At, base::Base(p.Target));
        p.Plain = false;
      }
    }
    // A landed copy goes back only while its path still leads there.
    const std::string path = base::Clean(b.Path);
    auto there = p.Plain || !lexicallyInside(dir_, path) ? base::Result<bool>(p.Plain)
                                                         : lander_.LeadsThrough(path, p.Target);
    if (!p.Plain && !base::IsAbs(p.Target)) {
      p.State = Copy::Invalid;
      p.Why = base::Sprintf("backup %s of %s names %s, which is not a place install writes", b.Backup, b.Path, b.Landed);
    } else if (!there) {
      p.Why = base::Sprintf("restore %s from %s: %v", b.Path, b.Backup, there.error());  // Unknown: it waits
    } else {
      p.LeadsThere = *there;
      auto state = record_.CopyState(b, &p.Why);
      if (state) p.State = *state;
      else p.Why = base::Sprintf("restore %s from %s: %v", b.Path, b.Backup, state.error());
    }
    if (p.State == Copy::Missing) guarded_.insert(p.Target);
    if (p.State == Copy::Present || p.State == Copy::Unknown) withCopy_.insert(p.Target);
    pairs_.push_back(std::move(p));
  }
}

// What the place of it holds, looked at as node, read only when the state
// of its copy leaves that open; and so what is done with it.
void UninstallRun::judgeFile(Item& it, const base::Result<Node>& node, const PlannedEntry* known,
                             const std::string& shown) {
  const Copy copy = copyAt(it.At);
  Holds holds = Holds::Unknown;
  if (!node) {
    it.Error = base::Sprintf("remove %s: %v", shown, node.error());
  } else if (node->kind == Node::Missing) {
    holds = Holds::Nothing;
  } else if (!contentDecidesFile(copy)) {
    holds = Holds::Other;  // not read: the row is the same whatever the place holds
  } else if (!node->IsFile()) {
    holds = Holds::Unfit;
  } else {
    auto own = holdsDigest(disk_, it.At, it.Root, *node, it.Digest, known);
    // Or the tool's bytes a stopped install was to replace there.
    auto before = m_.Replacing.find(it.At);
    it.Held = it.Digest;
    if (own && !*own && before != m_.Replacing.end() && before->second != it.Digest) {
      own = holdsDigest(disk_, it.At, it.Root, *node, before->second, known);
      it.Held = before->second;
    }
    if (!own) it.Error = base::Sprintf("remove %s: %v", shown, own.error());
    else holds = *own ? Holds::Tool : Holds::Other;
  }
  it.Does = placeRule(holds, copy).file;
}

void UninstallRun::judgePlain(const std::string& entry, const std::string& digest, bool listed) {
  if (!seenEntries_.insert(entry).second) return;
  Item it;
  it.Entry = entry;
  it.Listed = listed;
  it.Digest = digest;
  it.Root = dir_;
  const std::string path = base::Clean(entry);
  if (!base::IsAbs(path) || !lexicallyInside(dir_, path) || path != entry) {
    result_.Errors.push_back(base::Sprintf("remove %s: outside the Claude directory %s, not removed", entry, dir_));
    return;
  }
  if (!seen_.insert(path).second) return;
  it.At = path;
  auto node = lookBelow(disk_, path, dir_);
  if (!node && node.error().Errno() == ELOOP) {
    // One of the user's links now lies on the way. Written through a
    // link, the file is handled where it landed. Written before the link
    // was there (the user moved agents/ into dotfiles and linked it
    // back), it is judged where the link leads now; the tool follows no
    // other link.
    if (hasLanded_.count(path)) return;
    // Only a place the collection writes: the tool writes no other.
    std::optional<Landing> now;
    if (knownAt(path)) {
      auto l = lander_.File(path);
      if (!l) {  // where the link leads cannot be told: it stays on record
        it.Error = base::Sprintf("remove %s: %v", entry, l.error());
        it.Does = FileDoes::Fail;
        items_.push_back(std::move(it));
        return;
      }
      now = *l;
    }
    if (!now || !now->ThroughLink || !stillReal(base::Dir(now->At))) {
      it.Does = placeRule(Holds::Other, copyAt(it.At)).file;  // the user's link leads elsewhere
      items_.push_back(std::move(it));
      return;
    }
    it.At = now->At;
    it.Root = base::Dir(now->At);
    it.Plain = false;
    node = lookBelow(disk_, it.At, it.Root);
  }
  judgeFile(it, node, knownAt(path), entry);
  items_.push_back(std::move(it));
}

// What the tool wrote through the user's links, where it landed: removed
// there only while it holds the bytes the tool wrote.
void UninstallRun::judgeLanded() {
  for (const auto& [at, e] : m_.Landed) {
    Item it = landedItem(e.Path, at, e.Sha256);
    const std::string path = base::Clean(e.Path);
    const PlannedEntry* k = knownAt(path);
    if (k != nullptr && k->Sha256 != e.Sha256) k = nullptr;
    if (!base::IsAbs(at) || base::Clean(at) != at || at == "/" || !lexicallyInside(dir_, path)) {
      result_.Errors.push_back(base::Sprintf("remove %s: %s is not a place install wrote %s to, not removed", e.Path,
                                             at, e.Path));
      continue;
    }
    auto now = lander_.File(path);
    it.UsersThere = now && now->At != at && now->Here.kind != Node::Missing;
    auto there = now ? lander_.LeadsThrough(path, at) : base::Result<bool>(base::Fail(now.error()));
    if (!stillReal(it.Root)) {
      // Its directory is no longer the one the bytes landed in.
      it.Does = placeRule(Holds::Nothing, copyAt(at)).file;
    } else if (!there) {
      it.Error = base::Sprintf("remove %s: %v", at, there.error());
      it.Does = FileDoes::Fail;
    } else if (!*there) {
      judgeLeftBehind(it, now->At);
    } else {
      judgeFile(it, lookBelow(disk_, at, it.Root), k, at);
    }
    items_.push_back(std::move(it));
  }
}

// Bytes that landed where the path no longer leads: the tool acts only
// where the user's link leads, so no record can point it anywhere else.
// Judged as anywhere, but never removed: the tool's bytes stay where they
// are and on record, named, until the link leads there again or the user
// removes them; anything else there is the user's.
void UninstallRun::judgeLeftBehind(Item& it, const std::string& leadsNow) {
  judgeFile(it, lookBelow(disk_, it.At, it.Root), nullptr, it.At);
  if (it.Does != FileDoes::Remove) return;
  it.Does = FileDoes::Keep;
  it.LeadsNow = leadsNow;
}

// What stays where it is is named: a place holding content the tool did
// not write (one with a copy is named with it later), and a path that now
// leads elsewhere than where the tool wrote.
void UninstallRun::nameKept() {
  std::set<std::string> namedKept;
  auto keptNotice = [&](const std::string& what) {
    if (namedKept.insert(what).second) result_.Notices.push_back({Notice::Kept, what, "", ""});
  };
  for (const auto& it : items_) {
    if (!it.Error.empty()) continue;
    if (!it.LeadsNow.empty()) {
      result_.Notices.push_back({Notice::LeftOnRecord, it.Entry, it.At, it.LeadsNow});
    } else if (it.Does == FileDoes::Keep && !withCopy_.count(it.At)) {
      keptNotice(it.Plain ? it.Entry : it.At);
    }
    if (it.UsersThere) keptNotice(it.Entry);
  }
}

// What a run would do, from what the judge found: a place the run would
// empty counts as free, one a newer copy would take back as taken.
void UninstallRun::reportDryRun() {
  for (const auto& it : items_) {
    if (!it.Error.empty()) result_.Errors.push_back(it.Error);
    else if (it.Does != FileDoes::Keep && it.Listed) result_.Installed.push_back("would remove: " + it.Entry);
  }
  std::set<std::string> claimed;
  for (auto p = pairs_.rbegin(); p != pairs_.rend(); ++p) {
    Holds holds = Holds::Nothing;
    if (placeDecidesCopy(p->State)) {
      bool taken = claimed.count(p->Target) > 0, tool = false;
      for (const auto& it : items_) {
        if (it.At != p->Target) continue;
        taken = taken || it.Does == FileDoes::Keep;
        tool = tool || it.Does == FileDoes::Remove;
      }
      if (!taken && !tool) {
        auto node = p->Plain ? lookBelow(disk_, p->Target, dir_) : disk_.LookFollowing(p->Target);
        taken = !node || node->kind != Node::Missing;
      }
      holds = taken ? Holds::Other : Holds::Nothing;
      claimed.insert(p->Target);
    }
    switch (placeRule(holds, p->State).copyDoes) {
      case CopyDoes::Restore: result_.Backups.push_back(p->Record); break;
      case CopyDoes::KeepBoth: result_.Notices.push_back({Notice::KeptBoth, p->Record.Path, p->Record.Backup, ""}); break;
      case CopyDoes::DropGone: result_.Notices.push_back({Notice::BackupGone, p->Record.Path, p->Record.Backup, ""}); break;
      default: break;  // reported by the run itself
    }
  }
  std::reverse(result_.Backups.begin(), result_.Backups.end());
}

// settings.json first: as long as its hook groups may call a script, that
// script stays. When the file cannot be rewritten (it does not parse, or
// cannot be written), every file below the script directories stays and
// stays on record — the hooks left in it may run any of them, and a later
// run, once the file can be rewritten, finishes the job.
base::Status UninstallRun::removeHooks() {
  std::vector<std::string> candidates;
  for (const auto& it : items_)
    if (it.Does == FileDoes::Remove) candidates.push_back(base::Clean(it.Entry));
  const std::vector<std::string> scripts = scriptsAmong(dir_, candidates);
  // A merge into settings.json is on record: the groups any run added, or
  // in a record from before they were listed (no "dirs" either), the flags
  // of the merges that added them. The "hooks" step writes nothing there.
  // (A file that cannot be read fails below, as the groups are taken out.)
  const std::string settingsPath = base::Join(dir_, "settings.json");
  addGroups(m_.HookGroups, groupsOfEarlierRelease(disk_, dir_, settingsPath, m_));
  const bool mergedInto = !m_.HookGroups.empty() || (!m_.HasDirs && (m_.OMCMergedHooks || m_.SkillLogs));
  // A record from before the directories were kept: the collection's
  // directories there now are the ones to remove once empty, and stay on
  // record until they are.
  if (!m_.HasDirs) {
    TW_ASSIGN(m_.Dirs, collectionDirsThere(all_, dir_, lander_));
    m_.HasDirs = true;
  }
  // The file the name leads to now, and each file it led to when a run
  // merged (the user has re-pointed their link since).
  std::vector<std::string> settingsFiles{settingsPath};
  auto settingsNow = lander_.File(settingsPath);
  for (const auto& f : m_.SettingsLanded) {
    if (!settingsNow || settingsNow->At != f) settingsFiles.push_back(f);
  }
  for (const auto& f : settingsFiles) {
    if (auto s = removeHookGroups(disk_, dir_, f, scripts, m_.HookGroups, mergedInto); !s) {
      const std::string name = f == settingsPath ? "settings.json" : f;
      result_.Errors.push_back(base::Sprintf("%s: %v", name, s.error()));
      if (!result_.Failure) {
        result_.Failure = base::Errorf("%s cannot be rewritten, so the scripts its hooks run were kept: %w", name,
                                       s.error());
      }
      keep_.insert(scripts.begin(), scripts.end());
      hooksLeft_ = true;
      // The groups stay where the name leads now: a later run looks there
      // too, wherever the user points the name meanwhile.
      if (f == settingsPath && settingsNow && settingsNow->ThroughLink) addAll(m_.SettingsLanded, {settingsNow->At});
    }
  }
  return {};
}

void UninstallRun::stayOnRecord(const Item& it) {
  if (auto before = m_.Replacing.find(it.At); before != m_.Replacing.end()) rest_.Replacing.insert(*before);
  if (it.Plain) {
    rest_.Files.push_back(it.Entry);
    if (!it.Digest.empty()) rest_.Sha256[it.Entry] = it.Digest;
  } else {
    rest_.Landed[it.At] = LandedEntry{it.Entry, it.Digest};
  }
}

// The tool's files go, never through a link: a plain path is reached from
// the Claude directory, a landed place from its own directory. What is
// still to do afterwards stays on record.
void UninstallRun::removeFiles() {
  rest_ = m_;
  rest_.Files.clear();
  rest_.Sha256.clear();
  rest_.Landed.clear();
  rest_.Replacing.clear();
  rest_.Backups.clear();
  rest_.HasHashes = true;
  if (!hooksLeft_) {
    rest_.HookGroups.clear();
    rest_.SettingsLanded.clear();
  }
  for (const auto& it : items_) {
    if (!it.LeadsNow.empty()) {  // left behind, named
      stayOnRecord(it);
      continue;
    }
    sweep_[base::Dir(it.At)].first = it.Plain ? dir_ : base::Dir(it.At);
    sweep_[base::Dir(it.At)].second.push_back(base::Base(it.At));
    if (it.Does == FileDoes::Fail) {
      result_.Errors.push_back(it.Error);
      stayOnRecord(it);
      continue;
    }
    if (it.Does == FileDoes::Keep) continue;  // the user's: stays, dropped from the record
    if (keep_.count(base::Clean(it.Entry))) {
      stayOnRecord(it);
      continue;
    }
    if (it.Does == FileDoes::Remove) {
      // Judged again as it goes: a save the user made since is put back.
      const PlannedEntry* known = knownAt(base::Clean(it.Entry));
      const std::string& held = it.Held.empty() ? it.Digest : it.Held;
      auto gone = Root(disk_, it.Root).RemoveIfHolds(it.At, held, known && known->Sha256 == held ? known->Data : "");
      if (!gone && gone.error().Errno() != ENOENT) {
        result_.Errors.push_back(base::Sprintf("remove %s: %v", it.Plain ? it.Entry : it.At, gone.error()));
        stayOnRecord(it);
        continue;
      }
      touched_[base::Dir(it.At)] = it.Root;
    }
    if (it.Listed && (it.Plain || it.Does == FileDoes::Remove)) result_.Installed.push_back("removed: " + it.Entry);
  }
  for (const auto& f : rest_.Files) stillListed_.insert(base::Clean(f));
  for (const auto& [at, e] : rest_.Landed) stillListed_.insert(at);
}

// The user's files come back where their place is free, the newest copy
// of a place first; a place that holds the user's newer content keeps it,
// and the copy stays beside it. While a newer copy of a place waits for a
// later run, the older ones wait with it: an older copy put back first
// would take the place the newer one must come back to.
void UninstallRun::restore() {
  keepPair_.assign(pairs_.size(), false);
  for (size_t i = pairs_.size(); i-- > 0;) {
    const Pair& p = pairs_[i];
    std::optional<base::Error> err;
    Holds holds = Holds::Nothing;  // unless the state of the copy leaves it open, the place is not looked at
    if (placeDecidesCopy(p.State)) {
      if (waiting_.count(p.Target)) {
        keepPair_[i] = true;
        continue;
      }
      holds = placeOfCopy(p, err);
    }
    settlePair(i, placeRule(holds, p.State).copyDoes, err);
  }
  std::reverse(result_.Backups.begin(), result_.Backups.end());
}

// What the place of a copy that is there holds now, after the removals.
Holds UninstallRun::placeOfCopy(const Pair& p, std::optional<base::Error>& err) {
  // The tool's file is still there (it could not be removed): even when
  // the two hold the same bytes.
  if (keep_.count(base::Clean(p.Record.Path)) || stillListed_.count(p.Target)) return Holds::Tool;
  auto at = p.Plain ? Root(disk_, dir_).Look(p.Target) : disk_.LookFollowing(p.Target);
  if (!at) {
    err = at.error();
    return Holds::Unknown;
  }
  if (at->kind == Node::Missing) return Holds::Nothing;
  auto same = holdsCopy(disk_, dir_, p, *at);
  if (!same) {
    err = same.error();
    return Holds::Unknown;
  }
  if (*same) return Holds::SameAsCopy;
  return at->kind == Node::File ? Holds::Other : Holds::Unfit;
}

void UninstallRun::settlePair(size_t i, CopyDoes does, const std::optional<base::Error>& err) {
  const Pair& p = pairs_[i];
  auto wait = [&] {
    keepPair_[i] = true;
    waiting_.insert(p.Target);
  };
  std::optional<base::Error> failed = err;
  if (does == CopyDoes::Restore) {
    if (auto s = putBack(disk_, dir_, p); !s) {
      failed = s.error();
      does = CopyDoes::Fail;
    } else {
      result_.Backups.push_back(p.Record);
    }
  }
  switch (does) {
    case CopyDoes::Nothing: break;
    case CopyDoes::Restore:
    case CopyDoes::AlreadyBack: done_.push_back(p.Record.Backup); break;
    case CopyDoes::KeepBoth:
      result_.Notices.push_back({Notice::KeptBoth, p.Record.Path, p.Record.Backup, ""});
      stays_.insert(p.Record.Backup);
      break;
    case CopyDoes::Wait: wait(); break;
    case CopyDoes::Fail:
      result_.Errors.push_back(base::Sprintf("restore %s from %s: %v", p.Record.Path, p.Record.Backup, *failed));
      if (cannotGoBack(failed->Errno())) {
        result_.Notices.push_back({Notice::CopyStays, p.Record.Path, p.Record.Backup, failed->Message()});
        stays_.insert(p.Record.Backup);
      } else {
        wait();
      }
      break;
    case CopyDoes::Retry:
      result_.Errors.push_back(p.Why);
      wait();
      break;
    case CopyDoes::DropGone:
      result_.Notices.push_back({Notice::BackupGone, p.Record.Path, p.Record.Backup, ""});
      break;
    case CopyDoes::DropInvalid: result_.Errors.push_back(p.Why + ", not restored"); break;
  }
}

// What a dead writer's temporary file beside the place at may hold and
// still go: the tool's bytes there by every hash the record holds for it,
// the collection's (and any beginning of them: a write cut short), and the
// copies on record of the user's file there, which go back or stay named
// (and any beginning of them: a restore cut short). Copies are read only
// when such a file is found.
ToolBytes UninstallRun::toolBytesAt(const std::string& at) const {
  ToolBytes t;
  for (const Item& it : items_) {
    if (it.At != at) continue;
    for (const std::string* d : {&it.Digest, &it.Held})
      if (!d->empty()) t.Digests.push_back(*d);
    if (const PlannedEntry* known = knownAt(base::Clean(it.Entry))) t.Writes.emplace_back(known->Data);
  }
  if (auto r = m_.Replacing.find(at); r != m_.Replacing.end()) t.Digests.push_back(r->second);
  for (const Pair& p : pairs_) {
    if (p.Target == at) addCopyOnRecord(t, disk_, dir_, p.Record);
  }
  return t;
}

// What stays on record: the pairs that wait, and the directories the tool
// made that still hold something of its own. First the temporary files dead
// writers left where this run worked (where the bytes landed), then the
// directories the tool made that are empty now, deepest first (the Claude
// directory itself stays): before the record goes, so that a run stopped
// here leaves a record for the next one to finish with.
void UninstallRun::settle() {
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (!keepPair_[i]) continue;
    rest_.Backups.push_back(pairs_[i].Record);
    named_.insert(pairs_[i].Record.Backup);
  }
  for (const auto& [d, rootAndNames] : sweep_) {
    const auto& [root, targets] = rootAndNames;
    if (d != root && !lexicallyInside(root, d)) continue;
    auto toolBytes = [&, &d = d](const std::string& name) { return toolBytesAt(base::Join(d, name)); };
    for (const auto& k : removeStaleTemps(Root(disk_, root), d, targets, toolBytes)) {
      const std::string at = base::Join(d, k.Target);
      auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.At == at; });
      result_.Notices.push_back({Notice::Unrecorded, it != items_.end() ? it->Entry : at, k.At, ""});
    }
  }
  std::vector<std::string> dirs = m_.Dirs;
  sortDeepestFirst(dirs);
  rest_.Dirs.clear();
  // One made through the user's link is removed only while a directory of
  // the collection's still leads there; else it is left alone, and stays on
  // record while the tool's bytes left in it do.
  const bool anyOutside = std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return !lexicallyInside(dir_, d); });
  auto ledTo = anyOutside ? collectionDirsThere(all_, dir_, lander_) : std::vector<std::string>{};
  for (const auto& d : dirs) {
    bool removed = false;
    const bool reached = lexicallyInside(dir_, d) || (ledTo && std::binary_search(ledTo->begin(), ledTo->end(), d));
    const bool settled = reached ? removeDirIfEmpty(disk_, dir_, d, &removed) : ledTo.has_value();
    if (removed) touched_[base::Dir(d)] = lexicallyInside(dir_, d) ? dir_ : base::Dir(d);
    // One that still holds something of the tool's on record, or that
    // could not be removed, stays on record; any other is the user's now.
    bool holds = !settled;
    for (const auto& f : stillListed_) holds = holds || lexicallyInside(d, f);
    for (const auto& k : rest_.Dirs) holds = holds || lexicallyInside(d, k);  // deeper ones come first
    if (holds) rest_.Dirs.push_back(d);
    if (!settled) result_.Errors.push_back(base::Sprintf("remove %s: the directory could not be removed", d));
  }
  std::sort(rest_.Dirs.begin(), rest_.Dirs.end());
  nothingLeft_ =
      rest_.Files.empty() && rest_.Landed.empty() && rest_.Backups.empty() && rest_.Dirs.empty() && !hooksLeft_;
  if (nothingLeft_) {
    rest_.Dirs.clear();
    rest_.HookGroups.clear();
    rest_.SettingsLanded.clear();
  }
}

// The removals are on disk for good before the record that no longer
// names them replaces the one that does: a crash must not bring back a
// file of the tool's that no record lists.
void UninstallRun::commit() {
  for (const auto& [d, root] : touched_) {
    if (d != root && !lexicallyInside(root, d)) continue;
    auto synced = d == root ? Root(disk_, d).SyncDir(d) : Root(disk_, root).SyncDir(d);
    if (!synced && synced.error().Errno() != ENOENT && synced.error().Errno() != ENOTDIR) {
      result_.Errors.push_back(base::Sprintf("sync %s: %v", d, synced.error()));
    }
  }
  if (auto s = record_.Commit(rest_, done_, nothingLeft_); !s) {
    result_.Errors.push_back(base::Sprintf("manifest: %v", s.error()));
  } else {
    // The copies below tarnwick/backups/ no record lists: named, kept.
    for (const auto& n : named_) stays_.insert(n);
    for (const auto& c : record_.Unrecorded(stays_)) result_.Notices.push_back({Notice::Unrecorded, "", c, ""});
  }
  if (lock_) {
    if (auto s = lock_->Release(); !s) result_.Errors.push_back(base::Sprintf("tarnwick: %v", s.error()));
  }
  if (!result_.Errors.empty() && !result_.Failure) {
    result_.Failure = base::Errorf(
        "uninstall left %d problem(s) to mend (listed above); the manifest keeps what is left", result_.Errors.size());
  }
  const auto leftBehind = std::count_if(result_.Notices.begin(), result_.Notices.end(),
                                        [](const Notice& n) { return n.What == Notice::LeftOnRecord; });
  if (leftBehind > 0 && !result_.Failure) {
    result_.Failure = base::Errorf(
        "uninstall left %d file(s) of tarnwick's where your links no longer lead (listed above); the manifest keeps "
        "them",
        leftBehind);
  }
}

}  // namespace

base::Result<Result> uninstall(const std::string& claudeDir, bool dryRun, const embed::Tree& tree,
                               const Session& session) {
  TW_ASSIGN(const std::string dir, ResolveClaudeDir(claudeDir));
  UninstallRun run(dir, dryRun, tree, session);
  return run.Run();
}

base::Result<Result> Uninstall(const std::string& claudeDir, bool dryRun) {
  auto disk = NewRealDisk();
  return uninstall(claudeDir, dryRun, embed::Assets(), Session{disk.get()});
}

}  // namespace tarnwick::installer
