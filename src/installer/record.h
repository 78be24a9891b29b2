// The install record: the manifest, the plan written before a run changes
// anything, and the copies of the user's files kept below
// <claude dir>/tarnwick/backups/. One owner, so that a copy is made only after
// a manifest on disk lists it and deleted only once none does.
//
// A run has no abort step: whatever ends it (a kill, a full disk), the plan
// on disk lists every file it may have written and every copy it may have
// made, and the next uninstall or install finishes from there. Nothing is
// undone on the way out, since a kill would not undo it either.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "claudehome/run_lock.h"
#include "installer/disk.h"
#include "installer/installer.h"

namespace tarnwick::installer {

// <claude dir>/tarnwick/backups: every copy a manifest may name lies below it.
std::string backupsRoot(const std::string& claudeDir);

// The run lock (claudehome/run_lock.h), its steps taken through the run's
// disk: the lock file exists only while it is held, and tarnwick/backups and
// tarnwick/ go with it when nothing else is left in them.
class RunLock {
 public:
  // Takes the lock, waiting at most wait; the error says another install or
  // uninstall is running. tarnwick/ is made without following a link.
  static base::Result<RunLock> Take(Disk& disk, const std::string& claudeDir, std::chrono::milliseconds wait);
  // The lock moved from lets go of nothing when it ends.
  RunLock(RunLock&&) noexcept = default;
  RunLock& operator=(RunLock&&) = delete;
  // Removes tarnwick/backups, lets go, then removes tarnwick/, each when it
  // holds nothing: an error other than "not empty" or "not there" (an I/O
  // error, a read-only file system) is returned, for the run to fail with.
  // A second call does nothing.
  base::Status Release() { return lock_.Release(); }

 private:
  RunLock(std::unique_ptr<claudehome::RunLockSteps> steps, claudehome::RunLock lock)
      : steps_(std::move(steps)), lock_(std::move(lock)) {}
  // Declared first, so it outlives lock_, which calls it as it goes.
  std::unique_ptr<claudehome::RunLockSteps> steps_;
  claudehome::RunLock lock_;
};

// Whether a failed rmdir leaves the directory settled: gone already, or
// holding what is not the tool's to remove (or not a directory now).
bool rmdirSettled(int err);

base::Result<Manifest> readManifest(Disk& disk, const std::string& claudeDir);
// Replaced by rename; synced when sync is set.
base::Status writeManifest(Disk& disk, const std::string& claudeDir, const Manifest& manifest, bool sync);

// Whether path, cleaned, lies strictly below dir (both absolute and clean).
bool lexicallyInside(const std::string& dir, const std::string& path);

// ---- Places (places.cpp)
//
// The record on disk names what it lists by places, paths relative to the
// Claude directory ("agents/planner.md"); in memory a run works with the
// absolute paths below the directory it resolved. The targets of links
// ("landed") stay absolute: they lie where the user's links lead.

// The record format that spells places; a record without a format member
// is an earlier release's, of absolute paths.
inline constexpr int kPlacesFormat = 2;
// A place: not empty, relative, no NUL, and no element that is empty, "."
// or "..".
bool ValidPlace(std::string_view place);
// The place of an absolute path strictly below dir; nullopt elsewhere.
std::optional<std::string> PlaceOf(const std::string& dir, const std::string& path);
// The absolute path of a place read from the record member named; a place
// that is not one is an error naming both.
base::Result<std::string> FromPlace(const std::string& dir, const std::string& place, std::string_view member);
// The Claude directory as an earlier release's record spelled it: the
// directory most of its paths lie below at one of the names an install
// writes into (agents/, skills/, omc/, tarnwick/ ...); dir when they lie
// below dir, or when the record lists nothing.
std::string SpelledClaudeDir(const Manifest& older, const std::string& dir);
// Rewrites the absolute paths of an earlier release's record from the
// directory it spelled to dir: what lay below it lies at the same place
// below dir. Anything else stays as spelled.
void TranslateOlderRecord(Manifest& m, const std::string& dir);
// A record of a release that kept no directories and no landing places
// (no "dirs") wrote through the user's links without saying where the
// bytes went: each path of the collection (an absolute path below dir some
// install writes) whose way crosses one of the user's links now, its final
// element included, is taken to have landed where that link leads, and a
// copy of a file there goes back through it, as that release put it back.
// Any other record is left as it is.
base::Status LandThroughLinks(Disk& disk, Manifest& m, const std::string& dir,
                              const std::set<std::string>& collection);

class Record {
 public:
  Record(Disk& disk, std::string claudeDir);

  // Reads the manifest on disk. None there is no error (Previous() is then
  // empty); one that cannot be read or decoded is, naming its path. A
  // record of an earlier release is read at the places it meant
  // (LandThroughLinks, with the paths any install writes, which collection
  // gives only then).
  base::Status Load(const std::function<std::set<std::string>()>& collection);
  bool HadManifest() const { return had_; }
  const Manifest& Previous() const { return previous_; }

  // Where the pair's copy stands: a regular file below the backups
  // directory, reached without a link (Present); nothing there (Missing); or
  // a place outside it, a link on the way, something that is no file
  // (Invalid, with the reason). A failed look is an error: the caller keeps
  // the pair, as it cannot tell.
  enum class Copy { Present, Missing, Invalid };
  base::Result<Copy> CopyState(const BackupEntry& pair, std::string* why);

  // Where this run keeps its copy of the file at path (inside the Claude
  // directory): <backups>/<stamp>/<path relative to the Claude directory>,
  // the stamp taken from started and made distinct from earlier runs'.
  base::Result<std::string> CopyPathFor(const std::string& path, const base::Time& started);

  // Puts the planned manifest on disk; from here on every copy and file it
  // lists may be made. Synced when the run will copy a user's file aside: a
  // crash of the machine must not leave a copy no record names. Nothing is
  // written when the record on disk already lists all the plan does.
  base::Status Plan(const Manifest& planned, bool sync);
  // Makes the copy pair.Backup of the file at pair.Path (listed by the plan),
  // synced with its directory before the file may be replaced.
  base::Status Keep(const BackupEntry& pair);
  // Puts the final manifest on disk (removes it instead when removeWhenEmpty:
  // the caller found nothing left to record), then deletes the copies of dropped: those the plan or
  // the previous record listed and the final one does not.
  base::Status Commit(const Manifest& final, const std::vector<std::string>& dropped, bool removeWhenEmpty);

  // The pairs of the previous record a new record carries: every one whose
  // copy is there, or whose place cannot be looked at. A pair whose copy was
  // never made (or is gone) is not carried and goes into neverMade: install
  // replaces nothing before its copy exists, so what is at its place is the
  // user's. A pair naming a place outside the backups is dropped with its
  // reason in errors.
  std::vector<BackupEntry> Carried(std::vector<BackupEntry>& neverMade, std::vector<std::string>& errors);

  // The copies below the backups directory that named does not hold,
  // sorted; with tidy, the temporary files of dead writers there and the
  // directories left empty go. Reached from the Claude directory without
  // following a link.
  std::vector<std::string> Unrecorded(const std::set<std::string>& named, bool tidy = true);

 private:
  // The one place copies are deleted: each of copies that lies below the
  // backups directory, and the directories that leaves empty there.
  void deleteCopies(const std::vector<std::string>& copies);
  // Whether the record read from disk lists every path (with its hash),
  // landing place, directory, hook group and copy that planned does.
  bool listsAllOf(const Manifest& planned) const;

  Disk& disk_;
  std::string dir_;
  std::string stampDir_;
  Manifest previous_;
  bool had_ = false;
  bool planned_ = false;
};

// Removes dir and its parents while they are empty, strictly below stopAt
// and below root or root itself (reached from its parent), never following
// a link.
void removeEmptyDirs(Disk& disk, std::string dir, const std::string& stopAt, const std::string& root);

}  // namespace tarnwick::installer
