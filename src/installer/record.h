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
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "installer/disk.h"
#include "installer/installer.h"

namespace tarnwick::installer {

// <claude dir>/tarnwick/install.lock: held for the whole of a run.
std::string lockPath(const std::string& claudeDir);
// <claude dir>/tarnwick/backups: every copy a manifest may name lies below it.
std::string backupsRoot(const std::string& claudeDir);

// The run lock. Its file exists only while it is held, and tarnwick/ goes
// with it when nothing else is left in it: the tool leaves nothing of its
// own behind a run.
class RunLock {
 public:
  // Takes the lock, waiting at most wait; the error says another install or
  // uninstall is running. tarnwick/ is made without following a link.
  static base::Result<RunLock> Take(Disk& disk, const std::string& claudeDir, std::chrono::milliseconds wait);
  // The lock moved from lets go of nothing when it ends.
  RunLock(RunLock&& other) noexcept
      : disk_(other.disk_),
        dir_(std::move(other.dir_)),
        lock_(std::exchange(other.lock_, std::nullopt)),
        made_(other.made_),
        asFound_(other.asFound_) {}
  RunLock& operator=(RunLock&&) = delete;
  ~RunLock();
  // A run with nothing to do leaves the directory as it found it: tarnwick/
  // goes on release only when this lock made it.
  void LeaveAsFound() { asFound_ = true; }

 private:
  RunLock(Disk& disk, std::string dir, base::FileLock lock, bool made);
  Disk* disk_;
  std::string dir_;
  std::optional<base::FileLock> lock_;
  bool made_ = false;
  bool asFound_ = false;
};

// Removes <claude dir>/tarnwick/backups and <claude dir>/tarnwick while they
// are empty, never through a link.
void removeOwnDirsIfEmpty(Disk& disk, const std::string& claudeDir);

base::Result<Manifest> readManifest(Disk& disk, const std::string& claudeDir);
// Replaced by rename; synced when sync is set.
base::Status writeManifest(Disk& disk, const std::string& claudeDir, const Manifest& manifest, bool sync);

// Whether path, cleaned, lies strictly below dir (both absolute and clean).
bool lexicallyInside(const std::string& dir, const std::string& path);

class Record {
 public:
  Record(Disk& disk, std::string claudeDir);

  // Reads the manifest on disk. None there is no error (Previous() is then
  // empty); one that cannot be read or decoded is, naming its path.
  base::Status Load();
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
