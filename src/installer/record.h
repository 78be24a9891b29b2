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
#include <iterator>
#include <map>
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

// ---- The states of a place and of its copy, and what each run does there
//
// A place is one the tool writes (a file below the Claude directory, or
// where it landed through the user's link). Install and uninstall look at
// what it holds and at what became of the copy the record lists for it,
// and do what the row of kPlaceRules says. A place may have several copies
// on record: its file is judged with the one never made when there is one
// (else with any that may be there), and uninstall settles each copy in
// turn, the newest first; while a newer copy waits, the older ones wait
// with it, so that none takes the place the newer one comes back to.

// What a place holds when a run looks.
enum class Holds {
  Nothing,     // no file (a directory on the way missing, or no longer one, counts too)
  Tool,        // the bytes the tool wrote there, by the recorded hash
  Other,       // other content: the user's
  SameAsCopy,  // what its copy holds: the user's file, back already or never replaced
  Unfit,       // not a regular file, or larger than the size limit (uninstall cannot read such a file: Unknown)
  Unknown,     // it could not be looked at or read
};
inline constexpr int kHoldsCount = 6;

// What became of the copy the record lists for a place.
enum class Copy {
  None,     // no copy on record
  Present,  // a regular file below the backups directory, reached without a link
  Missing,  // never made (a run stopped before it), or gone since
  Invalid,  // the pair names a place outside the backups, behind a link, or no file
  Unknown,  // it could not be looked at
};
inline constexpr int kCopyCount = 5;

// What install does with the place.
enum class InstallDoes {
  WriteFresh,   // writes the file
  WriteOver,    // writes over it without a copy; leaves it when it holds the very bytes the run writes
  CopyAside,    // the user's: copies it aside, synced with its directory, then writes over it
  NotReplaced,  // leaves it, named; its tree's copy stops there
  Fails,        // the file fails, named; its tree's copy stops there
};

// What uninstall does with the file at the place (when it judges the files).
enum class FileDoes {
  Gone,    // nothing to remove: a listed file counts as removed
  Remove,  // removes it
  Keep,    // leaves it and drops it from the record; named, beside its copy when one is on record
  Fail,    // an error: it stays on record for a later run
};

// What uninstall does with the copy (when it gives the user's files back,
// after the removals).
enum class CopyDoes {
  Nothing,      // no copy
  Restore,      // puts the copy back, then deletes it once the record no longer lists it
  AlreadyBack,  // deletes the copy once the record no longer lists it
  KeepBoth,     // the user's newer content stays, the copy beside it; both named, the pair leaves the record
  Wait,         // the tool's file is still there: the pair stays on record for a later run
  Fail,         // an error: the pair stays on record, unless the error says the copy can never go back
                // (a file where its parent directory was, a place that refuses the write): then the
                // copy stays, named, and the pair leaves the record
  Retry,        // an error (the copy could not be looked at): the pair stays on record
  DropGone,     // the pair leaves the record with a line saying its copy is gone
  DropInvalid,  // the pair leaves the record with an error naming it; nothing is restored
};

// One state and what each run does in it. uninstall reads file when it
// judges the files, before it removes any, and copyDoes when it gives the
// copies back, after the removals (a place whose tool's file went is then
// Nothing).
struct PlaceRule {
  Holds holds;
  Copy copy;
  InstallDoes install;
  FileDoes file;
  CopyDoes copyDoes;
};

// One row for each state, in the order of the enums (holds within copy).
inline constexpr PlaceRule kPlaceRules[] = {
    // No copy on record: what the place holds decides alone.
    {Holds::Nothing, Copy::None, InstallDoes::WriteFresh, FileDoes::Gone, CopyDoes::Nothing},
    {Holds::Tool, Copy::None, InstallDoes::WriteOver, FileDoes::Remove, CopyDoes::Nothing},
    {Holds::Other, Copy::None, InstallDoes::CopyAside, FileDoes::Keep, CopyDoes::Nothing},
    {Holds::SameAsCopy, Copy::None, InstallDoes::CopyAside, FileDoes::Keep, CopyDoes::Nothing},
    {Holds::Unfit, Copy::None, InstallDoes::NotReplaced, FileDoes::Keep, CopyDoes::Nothing},
    {Holds::Unknown, Copy::None, InstallDoes::Fails, FileDoes::Fail, CopyDoes::Nothing},
    // A copy is there: the file is judged as without one; once the tool's
    // file is gone, the copy goes back where the place is free.
    {Holds::Nothing, Copy::Present, InstallDoes::WriteFresh, FileDoes::Gone, CopyDoes::Restore},
    {Holds::Tool, Copy::Present, InstallDoes::WriteOver, FileDoes::Remove, CopyDoes::Wait},
    {Holds::Other, Copy::Present, InstallDoes::CopyAside, FileDoes::Keep, CopyDoes::KeepBoth},
    {Holds::SameAsCopy, Copy::Present, InstallDoes::CopyAside, FileDoes::Keep, CopyDoes::AlreadyBack},
    {Holds::Unfit, Copy::Present, InstallDoes::NotReplaced, FileDoes::Keep, CopyDoes::KeepBoth},
    {Holds::Unknown, Copy::Present, InstallDoes::Fails, FileDoes::Fail, CopyDoes::Fail},
    // The copy was never made: install replaces nothing before its copy
    // exists, so whatever is at the place is the user's (not read).
    {Holds::Nothing, Copy::Missing, InstallDoes::WriteFresh, FileDoes::Gone, CopyDoes::DropGone},
    {Holds::Tool, Copy::Missing, InstallDoes::CopyAside, FileDoes::Keep, CopyDoes::DropGone},
    {Holds::Other, Copy::Missing, InstallDoes::CopyAside, FileDoes::Keep, CopyDoes::DropGone},
    {Holds::SameAsCopy, Copy::Missing, InstallDoes::CopyAside, FileDoes::Keep, CopyDoes::DropGone},
    {Holds::Unfit, Copy::Missing, InstallDoes::NotReplaced, FileDoes::Keep, CopyDoes::DropGone},
    {Holds::Unknown, Copy::Missing, InstallDoes::Fails, FileDoes::Fail, CopyDoes::DropGone},
    // A pair that names no copy of the tool's is dropped: the place is
    // judged as one without a copy.
    {Holds::Nothing, Copy::Invalid, InstallDoes::WriteFresh, FileDoes::Gone, CopyDoes::DropInvalid},
    {Holds::Tool, Copy::Invalid, InstallDoes::WriteOver, FileDoes::Remove, CopyDoes::DropInvalid},
    {Holds::Other, Copy::Invalid, InstallDoes::CopyAside, FileDoes::Keep, CopyDoes::DropInvalid},
    {Holds::SameAsCopy, Copy::Invalid, InstallDoes::CopyAside, FileDoes::Keep, CopyDoes::DropInvalid},
    {Holds::Unfit, Copy::Invalid, InstallDoes::NotReplaced, FileDoes::Keep, CopyDoes::DropInvalid},
    {Holds::Unknown, Copy::Invalid, InstallDoes::Fails, FileDoes::Fail, CopyDoes::DropInvalid},
    // A copy that could not be looked at may be there: the place is judged
    // as one with a copy, and the pair stays on record.
    {Holds::Nothing, Copy::Unknown, InstallDoes::WriteFresh, FileDoes::Gone, CopyDoes::Retry},
    {Holds::Tool, Copy::Unknown, InstallDoes::WriteOver, FileDoes::Remove, CopyDoes::Retry},
    {Holds::Other, Copy::Unknown, InstallDoes::CopyAside, FileDoes::Keep, CopyDoes::Retry},
    {Holds::SameAsCopy, Copy::Unknown, InstallDoes::CopyAside, FileDoes::Keep, CopyDoes::Retry},
    {Holds::Unfit, Copy::Unknown, InstallDoes::NotReplaced, FileDoes::Keep, CopyDoes::Retry},
    {Holds::Unknown, Copy::Unknown, InstallDoes::Fails, FileDoes::Fail, CopyDoes::Retry},
};

constexpr const PlaceRule& placeRule(Holds holds, Copy copy) {
  return kPlaceRules[static_cast<int>(copy) * kHoldsCount + static_cast<int>(holds)];
}

// Whether the row depends on what a place that holds something holds (a
// file, the tool's or not): when it does not, the place is not read.
constexpr bool contentDecidesFile(Copy copy) {
  const FileDoes tool = placeRule(Holds::Tool, copy).file;
  for (Holds h : {Holds::Other, Holds::SameAsCopy, Holds::Unfit}) {
    if (placeRule(h, copy).file != tool) return true;
  }
  return false;
}
// The same for the copy: whether the place must be looked at at all.
constexpr bool placeDecidesCopy(Copy copy) {
  const CopyDoes nothing = placeRule(Holds::Nothing, copy).copyDoes;
  for (int h = 1; h < kHoldsCount; ++h) {
    if (placeRule(static_cast<Holds>(h), copy).copyDoes != nothing) return true;
  }
  return false;
}

namespace placerules_detail {
constexpr bool inOrder() {
  if (std::size(kPlaceRules) != kHoldsCount * kCopyCount) return false;
  for (int i = 0; i < kHoldsCount * kCopyCount; ++i) {
    if (kPlaceRules[i].holds != static_cast<Holds>(i % kHoldsCount) ||
        kPlaceRules[i].copy != static_cast<Copy>(i / kHoldsCount)) {
      return false;
    }
  }
  return true;
}
}  // namespace placerules_detail
static_assert(placerules_detail::inOrder(), "kPlaceRules: one row per state, holds within copy");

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
// The collection: each absolute path below dir some install writes, to the
// SHA-256 of what this release writes there.
using CollectionDigests = std::map<std::string, std::string>;
// A record of a release that kept no directories and no landing places
// (no "dirs") wrote through the user's links without saying where the
// bytes went: each path of the collection (an absolute path below dir some
// install writes) whose way crosses one of the user's links now, its final
// element included, is taken to have landed where that link leads, and a
// copy of a file there goes back through it, as that release put it back.
// Any other record is left as it is.
base::Status LandThroughLinks(Disk& disk, Manifest& m, const std::string& dir,
                              const CollectionDigests& collection);
// Under a record of a release that kept no directories (no "dirs"): that
// release forgot, at each --component run, every file the run did not
// write. Where the record forgot so (it hashes only its last run's files)
// and shows an earlier run wrote more (it keeps a copy of a place its last
// run did not write), a path of the collection the record does not list
// that holds
// what the collection writes there today, or what that release wrote
// there where the collection has changed since, is the tool's: it joins
// the record with that hash (before LandThroughLinks, which then places it
// where a link of the user's leads). A place that cannot be read is left
// out, as the user's. Any other record is left as it is.
void ClaimUnlisted(Disk& disk, Manifest& m, const std::string& dir, const CollectionDigests& collection);
// An earlier release's record read at the places it meant: ClaimUnlisted,
// then LandThroughLinks. A record of this release is left as it is.
base::Status ReadAsItsReleaseMeant(Disk& disk, Manifest& m, const std::string& dir,
                                   const CollectionDigests& collection);

class Record {
 public:
  Record(Disk& disk, std::string claudeDir);

  // Reads the manifest on disk. None there is no error (Previous() is then
  // empty); one that cannot be read or decoded is, naming its path. A
  // record of an earlier release is read at the places it meant
  // (ReadAsItsReleaseMeant, with the paths any install writes and their
  // hashes, which collection gives only then).
  base::Status Load(const std::function<CollectionDigests()>& collection);
  bool HadManifest() const { return had_; }
  // Without one: the error reading it gave (no such file, or a file where
  // a directory on the way should be).
  const base::Error& WhyNone() const { return none_; }
  const Manifest& Previous() const { return previous_; }

  // Where the pair's copy stands: a regular file below the backups
  // directory, reached without a link (Present); nothing there (Missing); or
  // a place outside it, a link on the way, something that is no file
  // (Invalid, with the reason). A failed look is an error: the caller keeps
  // the pair, as it cannot tell (Copy::Unknown).
  using Copy = installer::Copy;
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

  // The record a run of today writes: its own (run: when it began, its
  // files and notes) with all that earlier runs wrote, made and merged,
  // less what the pairs in neverMade leave to the user. A
  // place whose copy was never made holds the user's file, whatever it
  // holds (nothing is replaced before its copy exists); once its pair goes,
  // no record may claim that place for the tool, or a file identical to
  // the collection's would be taken for the tool's and removed. Only that
  // place: where the same path landed elsewhere before (a link re-pointed
  // since), the tool's bytes there stay on record.
  Manifest Next(Manifest run, const std::vector<BackupEntry>& neverMade) const;
  // Each pair's hash becomes what this run wrote at its path, by path.
  static void RefreshHashes(std::vector<BackupEntry>& pairs, const std::map<std::string, std::string>& written);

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
  base::Error none_{""};
  bool planned_ = false;
};

// Removes dir and its parents while they are empty, strictly below stopAt
// and below root or root itself (reached from its parent), never following
// a link.
void removeEmptyDirs(Disk& disk, std::string dir, const std::string& stopAt, const std::string& root);

}  // namespace tarnwick::installer
