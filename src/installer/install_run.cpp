// One install run, as its phases: lock, load, plan, copy aside, write,
// merge, commit. Each phase works on the run's state below; Run() is the one
// place a failure nothing expects (memory running out) becomes the run's
// outcome.

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "claudehome/claudehome.h"
#include "installer/internal.h"
#include "installer/record.h"

namespace tarnwick::installer {

namespace {

// A merge made in memory, waiting for its file's write: what it records,
// and its line among the installed.
struct PendingMerge {
  std::string Path;                     // the file merged into
  std::string What;                     // the step, as its error names it
  std::vector<HookGroupRecord> Groups;  // the hook groups it adds
  bool* Flag = nullptr;                 // the manifest's note of it, set once it is written
  std::string Line;                     // its line among result.Installed
  size_t At = 0;                        // where that line goes
};

class InstallRun {
 public:
  InstallRun(const InstallOptions& options, const embed::Tree& tree, const base::WriterPtr& out,
             const Session& session, std::string dir)
      : options_(options),
        tree_(tree),
        out_(out),
        disk_(*session.Files),
        lockWait_(session.LockWait),
        dir_(std::move(dir)),
        record_(disk_, dir_),
        lander_(disk_, dir_),
        env_{&tree_, out_, &disk_},
        merges_(disk_) {}

  base::Result<Result> Run();

 private:
  base::Status lock();
  base::Status load();
  base::Status plan();
  base::Status copyAside();
  base::Status write();
  base::Status merge();
  base::Status commit();

  // The phases in order. A phase that throws ends the run there, unless
  // the run goes on: once the plan is on disk, a step that fails still
  // leaves the record of what the others wrote.
  struct Phase {
    base::Status (InstallRun::*run)();
    bool goesOnAfterThrow;
  };
  static constexpr Phase kPhases[] = {
      {&InstallRun::lock, false},  {&InstallRun::load, false},  {&InstallRun::plan, false},
      {&InstallRun::copyAside, false}, {&InstallRun::write, true}, {&InstallRun::merge, true},
      {&InstallRun::commit, false},
  };

  // plan's parts.
  void judgeTree(TreePlan& plan);
  bool judgeFile(TreePlan& plan, size_t i);
  Holds placeHolds(PlannedEntry& e, const Landing& land, Copy& copy, std::optional<base::Error>& why);
  base::Status noteDirs(const std::string& d);

  // The records.
  Manifest fromEarlier() const;
  void recordWrite(Manifest& m, const std::string& dest, const std::string& digest, bool planned) const;
  void pinMoved(Manifest& m);
  Manifest recordOf(const std::set<std::string>* written, const std::vector<HookGroupRecord>& groups);
  Manifest plannedRecord();
  Manifest finalRecord(std::vector<std::string>& dropped);

  // write's parts.
  bool take(std::string_view start, std::string_view errPrefix);
  void keepSaves(const std::vector<CopyResult::Saved>& saves);
  ToolBytes toolBytesAt(const PlannedEntry& e) const;
  std::vector<CopyResult::Saved> sweepBehindFileLinks(const TreePlan& plan, const std::vector<std::string>& written);
  void writeOMC(const std::string& settings);
  void writeSkillLogs(const std::string& settings);
  void mergedInto(std::string path, std::string what, std::vector<HookGroupRecord> groups, bool* flag,
                  std::string line);

  // Ends the run with a failure no record of this run names.
  void stop(std::string error) {
    result_.Errors.push_back(std::move(error));
    result_.Failure = base::Error(result_.Errors.back());
    result_.NoRecord = true;
    done_ = true;
  }
  base::Error failure() const {
    return base::Errorf("%d of the run's files, copies or merges failed (listed above)",
                        static_cast<int>(result_.Errors.size()));
  }

  const InstallOptions& options_;
  const embed::Tree& tree_;
  const base::WriterPtr& out_;
  Disk& disk_;
  const std::chrono::milliseconds lockWait_;
  const std::string dir_;
  std::optional<RunLock> lock_;
  Record record_;
  Lander lander_;
  Result result_;
  bool failed_ = false;
  bool done_ = false;  // the run ends with result_ as it stands

  // load: what earlier runs left.
  base::Time started_;
  Manifest manifest_;  // this run's: its files and notes
  std::vector<HookGroupRecord> earlierGroups_;
  // The hash of what the tool last wrote at each path (a pair's, then the
  // record's), and at each place outside reached through a link.
  std::map<std::string, std::string> recorded_, recordedAt_;
  // The tool's bytes a place held before a run that was to replace them
  // (the record's, then this run's judgement): by path, or real place for
  // one reached through a link.
  std::map<std::string, std::string> replacing_;
  std::set<std::string> listedBefore_;
  bool judgedByContent_ = false;
  std::vector<BackupEntry> carried_, neverMade_;
  std::set<std::string> userOwns_, userOwnsAt_;
  std::vector<std::string> earlierDirs_;

  // plan: what this run may write, and what it found there.
  Plans plans_;
  std::vector<std::pair<std::string, std::string>> mayWrite_;
  std::map<std::string, Landing> lands_;
  std::vector<std::string> newDirs_;
  std::set<std::string> dirsSeen_;
  std::string lastNoted_;
  std::vector<Keep> keeps_;
  std::vector<HookGroupRecord> mayMerge_;

  // write and merge.
  const Env env_;
  Merges merges_;
  std::vector<PendingMerge> pending_;
  std::vector<HookGroupRecord> merged_;
};

base::Result<Result> InstallRun::Run() {
  for (const Phase& phase : kPhases) {
    try {
      TW_TRY((this->*phase.run)());
    } catch (const std::exception& e) {
      if (!phase.goesOnAfterThrow) {
        stop(base::Sprintf("install stopped: %s", e.what()));
      } else {
        result_.Errors.push_back(base::Sprintf("install stopped: %s", e.what()));
        failed_ = true;
      }
    }
    if (done_) break;
  }
  return std::move(result_);
}

// One run at a time, for the whole run: two runs that read the same record
// would each write one without the other's copies. A dry run writes
// nothing and takes no lock.
base::Status InstallRun::lock() {
  if (options_.DryRun) return {};
  TW_ASSIGN(RunLock held, RunLock::Take(disk_, dir_, lockWait_));
  lock_.emplace(std::move(held));
  return {};
}

// What earlier runs recorded: which files are the tool's, and the copies
// kept of the user's files. A record that cannot be read would be replaced
// and its copies forgotten, so the run stops here.
base::Status InstallRun::load() {
  TW_TRY(record_.Load([&] { return collectionDigests(everything(tree_, dir_)); }));
  const Manifest& earlier = record_.Previous();
  // The groups an earlier release merged: the tool's, though that record
  // did not list them. (A settings file that cannot be read fails the merge
  // that reads it.)
  earlierGroups_ = groupsOfEarlierRelease(disk_, dir_, base::Join(dir_, "settings.json"), earlier);
  if (!options_.DryRun) removeStaleConfigTemps(disk_, dir_);
  started_ = base::Now();
  manifest_.InstalledAt = base::FormatRFC3339NanoLocal(started_);
  manifest_.Meta["source"] = "hollowreed";

  for (const auto& b : earlier.Backups) {
    if (b.Sha256.empty()) continue;
    if (b.Landed.empty()) recorded_[b.Path] = b.Sha256;
    else recordedAt_[b.Landed] = b.Sha256;
  }
  for (const auto& [path, digest] : earlier.Sha256) recorded_[path] = digest;
  for (const auto& [at, e] : earlier.Landed) recordedAt_[at] = e.Sha256;
  replacing_ = earlier.Replacing;
  listedBefore_ = std::set<std::string>(earlier.Files.begin(), earlier.Files.end());
  judgedByContent_ = record_.HadManifest() && !earlier.HasHashes;

  // Every pair whose copy is still there stays on record, whatever this run
  // writes; at a path whose copy was never made, what is there is the
  // user's, as recorded_ and recordedAt_ know it: by path, or by the real
  // place a pair through the user's link was to be copied from.
  std::vector<std::string> carryErrors;
  carried_ = record_.Carried(neverMade_, carryErrors);
  for (const auto& b : neverMade_) {
    if (b.Landed.empty()) userOwns_.insert(b.Path);
    else userOwnsAt_.insert(b.Landed);
  }
  for (auto& e : carryErrors) result_.Errors.push_back(std::move(e));
  if (!carryErrors.empty()) failed_ = true;

  // Under a record of a release that kept no directories: the collection's
  // there now, the ones its uninstall would have removed once emptied.
  if (record_.HadManifest() && !earlier.HasDirs) {
    TW_ASSIGN(earlierDirs_, collectionDirsThere(everything(tree_, dir_), dir_, lander_));
  }
  return {};
}

// Every file this run may write, where each lands (through which of the
// user's links), the directories it will make, and which existing files are
// not the tool's and so are copied aside first: the user's own (identical
// content included), and their edits of files the tool wrote.
base::Status InstallRun::plan() {
  plans_ = planRun(tree_, dir_, options_);
  // Known before a look or a copy that fails cuts a tree's copy short: an
  // earlier run's file among them stays on record.
  for (const PlannedEntry* e : plans_.Files()) mayWrite_.emplace_back(e->Dest, std::string(e->Sha256));
  for (auto& [start, plan] : plans_.Trees) judgeTree(plan);

  // The hook groups the merges may add, known before anything is written.
  if (!options_.DryRun && (omcWanted(options_) || skillLogsWanted(options_))) {
    auto settings = readJSONObjectFile(disk_, base::Join(dir_, "settings.json"), "settings.json");
    if (settings) {
      if (omcWanted(options_)) {
        if (auto incoming = omcIncomingHooks(tree_, base::Join(dir_, "omc")))
          addGroups(mayMerge_, missingGroups(*settings, *incoming));
      }
      if (skillLogsWanted(options_)) addGroups(mayMerge_, missingGroups(*settings, skillLogIncomingHooks(dir_)));
    }
  }
  return {};
}

// The directories of d not looked at yet: once one is, so are all of its
// parents up to the first that exists.
base::Status InstallRun::noteDirs(const std::string& d) {
  if (d == lastNoted_) return {};  // the files of a directory come one after another
  for (std::string cur = d; cur != dir_ && lexicallyInside(dir_, cur); cur = base::Dir(cur)) {
    if (dirsSeen_.count(cur)) break;
    TW_ASSIGN(Landing l, lander_.Dir(cur));
    dirsSeen_.insert(cur);
    if (l.Here.kind != Node::Missing) break;
    newDirs_.push_back(l.At);
  }
  lastNoted_ = d;
  return {};
}

// Judges each entry of a tree; the first that cannot be replaced ends the
// tree's copy before it.
void InstallRun::judgeTree(TreePlan& plan) {
  for (size_t i = 0; i < plan.Entries.size(); ++i) {
    PlannedEntry& e = plan.Entries[i];
    if (!e.IsDir) {
      if (!judgeFile(plan, i)) return;
      continue;
    }
    auto there = [&]() -> base::Result<Landing> {
      TW_TRY(noteDirs(e.Dest));
      return lander_.Dir(e.Dest);
    }();
    if (!there) {
      plan.Err = base::Errorf("copy %s: %w", e.Dest, there.error());
      cutBefore(plan, i);
      return;
    }
    e.Exists = there->Here.leadsTo == Node::Dir;
  }
}

// What the place of e holds, landed at land, and what became of a copy on
// record for it: a place whose copy was never made is the user's, whatever
// it holds, and is not read. why: what keeps a place that is not replaced.
Holds InstallRun::placeHolds(PlannedEntry& e, const Landing& land, Copy& copy, std::optional<base::Error>& why) {
  const Node& node = land.Here;
  const std::string& key = land.ThroughLink ? land.At : e.Dest;
  // What a stopped run was to replace there is judged again here.
  std::string before;
  if (auto it = replacing_.find(key); it != replacing_.end()) {
    before = std::move(it->second);
    replacing_.erase(it);
  }
  if (node.leadsTo != Node::Missing && node.leadsTo != Node::File) {
    // A directory, a FIFO, a device of the user's: no copy of it can be kept.
    why = base::Errorf("%s is not a regular file: not replaced", e.Dest);
    return Holds::Unfit;
  }
  if (!node.IsFile()) return Holds::Nothing;  // missing, or a dangling link
  if ((land.ThroughLink ? userOwnsAt_ : userOwns_).count(key)) {
    copy = Copy::Missing;
  } else {
    std::string digest;
    const auto& byPlace = land.ThroughLink ? recordedAt_ : recorded_;
    if (auto it = byPlace.find(key); it != byPlace.end()) digest = it->second;
    // Written before the user's link was there (they moved agents/ into
    // dotfiles and linked it back): judged where the link leads now, as
    // uninstall judges it.
    else if (auto p = recorded_.find(e.Dest); land.ThroughLink && p != recorded_.end() && !userOwns_.count(e.Dest))
      digest = p->second;
    else if (judgedByContent_ && listedBefore_.count(e.Dest)) digest = e.Sha256;
    // land.At is a real path: reading it follows no link of the user's.
    auto read = [&](size_t max) { return disk_.ReadFollowing(land.At, max); };
    auto own = hasDigest(node, digest, &e, read);
    if (own && !*own && !before.empty() && before != digest) {
      own = hasDigest(node, before, &e, read);
      if (own && *own) digest = before;
    }
    if (!own) {
      if (!before.empty()) replacing_[key] = std::move(before);  // not judged after all
      why = base::Errorf("back up %s: %w", e.Dest, own.error());
      return Holds::Unknown;
    }
    // The tool's file with the very bytes this run writes: compared byte
    // for byte, so it needs no rewrite.
    e.InPlace = *own && digest == e.Sha256;
    // Other bytes of the tool's: until this run has written the place, the
    // record must count them the tool's too.
    if (*own && !e.InPlace) replacing_[key] = digest;
    if (*own) {
      e.Judged = digest;  // what the write expects to take out of the place
      return Holds::Tool;
    }
  }
  if (node.size > kMaxUserFileBytes) {
    // Its copy could not be given back.
    why = base::Errorf("%s is larger than %d MiB: not copied aside, so not replaced", e.Dest,
                       static_cast<int>(kMaxUserFileBytes >> 20));
    return Holds::Unfit;
  }
  return Holds::Other;
}

// Judges the file entry i and does what the place's row says: false when
// the tree's copy ends before it (nothing is replaced without its copy).
bool InstallRun::judgeFile(TreePlan& plan, size_t i) {
  PlannedEntry& e = plan.Entries[i];
  std::optional<base::Error> why;
  Holds holds = Holds::Unknown;
  Copy copy = Copy::None;
  auto land = [&]() -> base::Result<Landing> {
    TW_TRY(noteDirs(base::Dir(e.Dest)));
    return lander_.File(e.Dest);
  }();
  if (!land) {
    why = base::Errorf("back up %s: %w", e.Dest, land.error());
  } else {
    lands_[e.Dest] = *land;
    e.Fresh = land->Here.kind == Node::Missing;
    holds = placeHolds(e, *land, copy, why);
  }
  switch (placeRule(holds, copy).install) {
    case InstallDoes::WriteFresh:
    case InstallDoes::WriteOver:
      return true;
    case InstallDoes::NotReplaced:
    case InstallDoes::Fails:
      break;
    case InstallDoes::CopyAside: {
      const std::string landed = land->ThroughLink ? land->At : std::string();
      if (options_.DryRun) {
        result_.Backups.push_back({e.Dest, "", std::string(e.Sha256), landed});
        return true;
      }
      // What the copy aside will hold, which the write judges again.
      auto bytes = disk_.ReadFollowing(land->At, kMaxUserFileBytes);
      auto path = record_.CopyPathFor(e.Dest, started_);
      if (bytes && path) {
        e.Judged = base::Sha256Hex(*bytes);
        keeps_.push_back({&plan, i, {e.Dest, *path, std::string(e.Sha256), landed}});
        return true;
      }
      why = base::Errorf("back up %s: %w", e.Dest, bytes ? path.error() : bytes.error());
      break;
    }
  }
  plan.Err = std::move(why);
  cutBefore(plan, i);
  return false;
}

// What every record of this run starts from: all that earlier runs wrote,
// made and merged, whatever this run writes.
Manifest InstallRun::fromEarlier() const {
  Manifest m = record_.Next(manifest_, neverMade_);
  addAll(m.Dirs, earlierDirs_);
  addGroups(m.HookGroups, earlierGroups_);
  return m;
}

// The path's hash as this run writes it, recorded where the bytes land.
// planned: the run has yet to write the place (the plan), so the tool's
// bytes on record there, when others, stay the tool's too (replacing):
// the run may stop before it writes, or before it even judges the place
// (its tree's copy stopped at an earlier file).
void InstallRun::recordWrite(Manifest& m, const std::string& dest, const std::string& digest, bool planned) const {
  auto l = lands_.find(dest);
  const bool landed = l != lands_.end() && l->second.ThroughLink;
  const std::string& key = landed ? l->second.At : dest;
  if (planned) {
    std::string before;
    if (auto at = m.Landed.find(key); landed && at != m.Landed.end()) before = at->second.Sha256;
    else if (auto p = m.Sha256.find(dest); p != m.Sha256.end()) before = p->second;
    if (!before.empty() && before != digest) m.Replacing.try_emplace(key, std::move(before));
  }
  if (landed) {
    m.Landed[key] = LandedEntry{dest, digest};
    m.Sha256.erase(dest);
  } else {
    m.Sha256[dest] = digest;
  }
}

// A place on record below a directory the user has since moved and linked
// back is recorded where that link leads now, as a write through it would
// be: a link re-pointed later then leaves the tool's bytes there named and
// on record, not out of sight. (The run's own writes are recorded where
// they land already.)
void InstallRun::pinMoved(Manifest& m) {
  for (auto it = m.Sha256.begin(); it != m.Sha256.end();) {
    auto d = lander_.Dir(base::Dir(it->first));
    if (!d || !d->ThroughLink || d->Here.leadsTo != Node::Dir) {
      ++it;
      continue;
    }
    const std::string at = base::Join(d->At, base::Base(it->first));
    m.Landed.try_emplace(at, LandedEntry{it->first, it->second});
    if (auto before = m.Replacing.extract(it->first)) m.Replacing.try_emplace(at, std::move(before.mapped()));
    it = m.Sha256.erase(it);
  }
}

// What every record of this run holds, the plan and the final one: all
// that earlier runs wrote, made and merged; of this run's files those in
// written (without it: every file it may write, each listed as this run's),
// each recorded where its bytes land; the directories it makes, the hook
// groups, the bytes it replaces, and the copies carried over with the
// hashes of what replaced them. This run's own copies are the caller's.
Manifest InstallRun::recordOf(const std::set<std::string>* written, const std::vector<HookGroupRecord>& groups) {
  Manifest m = fromEarlier();
  if (written) m.Files = manifest_.Files;
  m.Replacing = replacing_;
  std::map<std::string, std::string> digests;
  for (const auto& [dest, digest] : mayWrite_) {
    if (written && !written->count(dest)) continue;
    if (!written) m.Files.push_back(dest);
    recordWrite(m, dest, digest, !written);
    digests[dest] = digest;
  }
  addAll(m.Dirs, newDirs_);
  addGroups(m.HookGroups, groups);
  // Where the file the groups are in lies now, also where this run finds
  // them there already: a link re-pointed later must not hide them.
  if (!m.HookGroups.empty()) addAll(m.SettingsLanded, settingsLanding(lander_, dir_));
  m.Backups = carried_;
  Record::RefreshHashes(m.Backups, digests);
  pinMoved(m);
  return m;
}

// Every file this run may write, every copy it may make, every directory it
// may make and every hook group it may merge.
Manifest InstallRun::plannedRecord() {
  Manifest m = recordOf(nullptr, mayMerge_);
  for (const auto& k : keeps_) m.Backups.push_back(k.Pair);
  return m;
}

// Before anything is copied, the plan is on disk, so that whatever ends the
// run (a full disk, a kill), uninstall finds all it lists. Synced, with its
// directory entry: a crash of the machine must not leave a copy no record
// names. Then the copies, each synced before its file may be replaced; a
// copy that cannot be made ends its tree's copy before the file, and the
// later files of that tree need none.
base::Status InstallRun::copyAside() {
  if (options_.DryRun) return {};
  if (auto s = record_.Plan(plannedRecord(), true); !s) {
    stop(base::Sprintf("manifest: %v", s.error()));
    result_.Failure = base::Errorf("manifest: %w", s.error());
    return {};
  }
  std::set<const TreePlan*> stopped;
  for (auto& k : keeps_) {
    if (stopped.count(k.Plan) || k.Index >= k.Plan->Entries.size()) continue;
    if (auto s = record_.Keep(k.Pair); !s) {
      k.Plan->Err = base::Errorf("back up %s: %w", k.Pair.Path, s.error());
      cutBefore(*k.Plan, k.Index);
      stopped.insert(k.Plan);
    }
  }
  return {};
}

// Copies the tree planned at start; false when its copy failed.
bool InstallRun::take(std::string_view start, std::string_view errPrefix) {
  const TreePlan& plan = *plans_.find(start);
  CopyResult copy = copyPlanned(disk_, plan, options_, out_, [this](const PlannedEntry& e) { return toolBytesAt(e); });
  keepSaves(copy.Kept);
  if (!options_.DryRun) keepSaves(sweepBehindFileLinks(plan, copy.Written));
  result_.Installed.reserve(result_.Installed.size() + copy.Written.size());
  manifest_.Files.reserve(manifest_.Files.size() + copy.Written.size());
  for (auto& p : copy.Written) {
    result_.Installed.push_back(p);
    manifest_.Files.push_back(std::move(p));
  }
  if (!copy.Err) return true;
  failed_ = true;
  if (errPrefix.empty()) result_.Errors.push_back(copy.Err->Message());
  else result_.Errors.push_back(base::Sprintf("%s: %v", errPrefix, *copy.Err));
  return false;
}

// The user's saves during the run: each file that came out of a place no
// longer holding what the run judged is the user's, moved into the backups
// as a copy of that place, which the final record lists (after this run's
// other copy of the place: the newer) and the screen names. Killed before
// the record, it is a copy no record lists, which uninstall names; killed
// before the move, it stays beside the place.
void InstallRun::keepSaves(const std::vector<CopyResult::Saved>& saves) {
  for (const auto& saved : saves) {
    auto moved = [&]() -> base::Result<std::string> {
      TW_ASSIGN(std::string to, record_.CopyPathFor(saved.Dest, started_));
      for (int n = 1;; ++n) {
        const std::string candidate = base::Sprintf("%s.saved-%d", to, n);
        TW_ASSIGN(Node there, Root(disk_, dir_).Look(candidate));
        if (there.kind == Node::Missing) {
          to = candidate;
          break;
        }
      }
      TW_TRY(Root(disk_, dir_).Copy(saved.At, to));
      TW_TRY(disk_.RemoveFollowing(saved.At));
      return to;
    }();
    if (!moved) {
      result_.Errors.push_back(base::Sprintf("%s changed during the run: the changed file is kept at %s (%v)",
                                             saved.Dest, saved.At, moved.error()));
      failed_ = true;
      continue;
    }
    const auto l = lands_.find(saved.Dest);
    const std::string landed = l != lands_.end() && l->second.ThroughLink ? l->second.At : std::string();
    keeps_.push_back({nullptr, 0, {saved.Dest, *moved, saved.Sha256, landed}});
  }
}

// What a dead writer's temporary file beside e's place may hold and still
// go: what this run writes there, any hash the record holds for the place
// (by path, and where its bytes land behind a link), and the copies on
// record of the user's file there (kept already, so what held them may go).
// Asked only when such a file is found: the copies are read then.
ToolBytes InstallRun::toolBytesAt(const PlannedEntry& e) const {
  ToolBytes t{.Digests = {}, .Writes = {std::string(e.Data)}};
  const Manifest& m = record_.Previous();
  auto add = [&](const std::map<std::string, std::string>& from, const std::string& key) {
    if (auto it = from.find(key); it != from.end() && !it->second.empty()) t.Digests.push_back(it->second);
  };
  add(m.Sha256, e.Dest);
  add(m.Replacing, e.Dest);
  const auto l = lands_.find(e.Dest);
  const std::string landed = l != lands_.end() && l->second.ThroughLink ? l->second.At : std::string();
  if (!landed.empty()) {
    if (auto it = m.Landed.find(landed); it != m.Landed.end() && !it->second.Sha256.empty())
      t.Digests.push_back(it->second.Sha256);
    add(m.Replacing, landed);
  }
  for (const auto& b : m.Backups) {
    if (b.Path != e.Dest && (landed.empty() || b.Landed != landed)) continue;
    addCopyOnRecord(t, disk_, dir_, b);
  }
  return t;
}

// A write killed through one of the user's file links left its temporary
// file beside the link's target, outside the directories the copy swept;
// those not holding the tool's bytes are the user's saves, returned. Only
// beside the files written (a save is kept as a copy of one).
std::vector<CopyResult::Saved> InstallRun::sweepBehindFileLinks(const TreePlan& plan,
                                                                const std::vector<std::string>& written) {
  std::vector<CopyResult::Saved> saves;
  for (const PlannedEntry& e : plan.Entries) {
    if (e.IsDir) continue;
    auto l = lands_.find(e.Dest);
    if (l == lands_.end() || l->second.Here.kind != Node::Link) continue;
    if (std::find(written.begin(), written.end(), e.Dest) == written.end()) continue;
    for (auto& k : removeStaleTempsOfTarget(disk_, l->second.At, [&](const std::string&) { return toolBytesAt(e); }))
      saves.push_back({e.Dest, std::move(k.At), std::string(e.Sha256)});
  }
  return saves;
}

void InstallRun::mergedInto(std::string path, std::string what, std::vector<HookGroupRecord> groups, bool* flag,
                            std::string line) {
  pending_.push_back(PendingMerge{std::move(path), std::move(what), std::move(groups), flag, std::move(line),
                                  result_.Installed.size()});
}

// The steps in their order. The merges are made in memory as the steps come
// to them and written together once the copies are done (merge).
base::Status InstallRun::write() {
  const std::string settings = base::Join(dir_, "settings.json");
  for (std::string_view step : {"agents", "skills", "commands", "rules", "contexts"}) {
    if (listed(options_, step)) take(step, "");
  }
  if (listed(options_, "hooks")) {
    mergeHooks(dir_, options_, env_);
    manifest_.MergedHooks = true;
    result_.Installed.push_back(settings + " (hooks merged)");
  }
  if (listed(options_, "mcp")) {
    if (auto s = mergeMCP(dir_, options_, env_, merges_); !s) {
      result_.Errors.push_back(base::Sprintf("mcp: %v", s.error()));
      failed_ = true;
    } else {
      const std::string path = claudehome::MCPConfigPath(dir_);
      mergedInto(path, "mcp", {}, &manifest_.MergedMCP, path + " (mcp merged)");
    }
  }
  if (superpowersWanted(options_)) {
    bool ok = take("superpowers", "superpowers");
    ok = take("superpowers-agents", "superpowers-agents") && ok;
    if (ok) manifest_.Meta["superpowers"] = "installed";
  }
  if (omcWanted(options_)) writeOMC(settings);
  if (skillLogsWanted(options_)) writeSkillLogs(settings);
  return {};
}

// The OMC records and its hook groups follow a complete copy only: hook
// groups that call scripts which are not there would fail in every Claude
// Code session.
void InstallRun::writeOMC(const std::string& settings) {
  if (!take("omc", "omc")) return;
  std::string version = readOMCVersion(tree_);
  manifest_.OMCInstalled = true;
  manifest_.OMCVersion = version;
  manifest_.Meta["omc"] = "installed";
  manifest_.Meta["omcVersion"] = version;
  std::vector<HookGroupRecord> groups;
  if (auto s = mergeOMCHooks(dir_, base::Join(dir_, "omc"), options_, env_, merges_, &groups); !s) {
    result_.Errors.push_back(base::Sprintf("omc hooks: %v", s.error()));
    failed_ = true;
    return;
  }
  mergedInto(settings, "omc hooks", std::move(groups), &manifest_.OMCMergedHooks, settings + " (omc hooks merged)");
}

void InstallRun::writeSkillLogs(const std::string& settings) {
  if (take("skill-logs", "skill-logs")) {
    manifest_.SkillLogs = true;
    manifest_.Meta["skillLogs"] = "installed";
    std::vector<HookGroupRecord> groups;
    if (auto s = mergeSkillLogHooks(dir_, options_, env_, merges_, &groups); !s) {
      result_.Errors.push_back(base::Sprintf("skill-log hooks: %v", s.error()));
      failed_ = true;
    } else {
      mergedInto(settings, "skill-log hooks", std::move(groups), nullptr, settings + " (skill-log hooks merged)");
    }
  }
  // A warning: the hook is in place and works once node is installed.
  if (!base::LookPath("node")) {
    result_.Errors.push_back("skill-logs: node was not found in PATH; SessionEnd hook requires Node.js");
  }
}

// Writes the merged files and gives each step its outcome; the lines go
// where the steps came, as if each merge had been written in its turn.
base::Status InstallRun::merge() {
  std::map<std::string, base::Status> written;
  if (!options_.DryRun) written = merges_.Write();
  size_t inserted = 0;
  for (auto& m : pending_) {
    if (auto it = written.find(m.Path); it != written.end() && !it->second) {
      result_.Errors.push_back(base::Sprintf("%s: %v", m.What, it->second.error()));
      failed_ = true;
      continue;
    }
    if (m.Flag) *m.Flag = true;
    merged_.insert(merged_.end(), m.Groups.begin(), m.Groups.end());
    result_.Installed.insert(result_.Installed.begin() + static_cast<std::ptrdiff_t>(m.At + inserted++), m.Line);
  }
  pending_.clear();
  return {};
}

// The final record: this run's files (the per-run list), and everything the
// tool has written, made and merged, from every run. A file this run did
// not get to write again (its copy failed) stays on record with the hash of
// what was written then. dropped: the copies of files that were not
// replaced after all, not needed once the record that drops them is on
// disk.
//
// The tool's bytes this run wrote over stay in replacing, as in the plan:
// the collection's files are written without a sync, so a crash of the
// machine may give a place its former bytes back while this record (synced
// when copies go) survives. The next run that finds the place rewritten
// drops its entry.
Manifest InstallRun::finalRecord(std::vector<std::string>& dropped) {
  const std::set<std::string> written(manifest_.Files.begin(), manifest_.Files.end());
  Manifest m = recordOf(&written, merged_);
  for (const auto& k : keeps_) {
    if (!written.count(k.Pair.Path)) {
      dropped.push_back(k.Pair.Backup);
      continue;
    }
    result_.Backups.push_back(k.Pair);
    m.Backups.push_back(k.Pair);
  }
  return m;
}

base::Status InstallRun::commit() {
  if (options_.DryRun) {
    if (failed_) result_.Failure = failure();
    return {};
  }
  std::vector<std::string> dropped;
  const Manifest m = finalRecord(dropped);
  if (auto s = record_.Commit(m, dropped, false); !s) {
    // The plan on disk stays, listing every file and every copy.
    stop(base::Sprintf("manifest: %v", s.error()));
    result_.Failure = base::Errorf("manifest: %w", s.error());
    return {};
  }
  if (failed_) result_.Failure = failure();
  if (lock_) {
    if (auto s = lock_->Release(); !s) {
      result_.Errors.push_back(base::Sprintf("tarnwick: %v", s.error()));
      if (!result_.Failure) result_.Failure = failure();
    }
  }
  return {};
}

}  // namespace

base::Result<Result> install(const InstallOptions& options, const embed::Tree& tree, const base::WriterPtr& out,
                             const Session& session) {
  TW_ASSIGN(std::string dir, ResolveClaudeDir(options.ClaudeDir));
  TW_TRY(ValidateComponents(options.Components));
  return InstallRun(options, tree, out, session, std::move(dir)).Run();
}

}  // namespace tarnwick::installer
