// The disk the tests make fail, and the steps it sees: a wrapper of the
// kernel's primitives (disk_steps.h) under the disk's own calls, which only
// the test binary compiles, so that the tool carries no fault injection and
// its disk no observer.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "installer/disk.h"
#include "installer/disk_steps.h"

namespace tarnwick::installer {

namespace diskstep {

// The steps of the disk's calls, as a test sees them: each primitive that
// changes the file system (disk_steps.h), one entry or one file at a time.
enum class Kind {
  Create,         // a new file `name` in dir (exclusive); fd is set in After
  CreateUnnamed,  // an unnamed file in dir (O_TMPFILE); fd is set in After
  WriteData,      // data (the whole content) written to the new file fd, its mode set
  SyncFile,       // fsync of the file fd
  Rename,         // dir/name renamed to dir2/name2, replacing what is there
  Exchange,       // dir/name and dir2/name2 swapped
  RenameNoReplace,  // dir/name renamed to dir2/name2 only where nothing is there
  Link,           // a new name dir2/name2 for the file fd (or dir/name); never replaces
  Unlink,         // dir/name removed (a file or a link)
  RemoveDir,      // the empty directory dir/name removed
  MakeDir,        // a new directory dir/name
  SyncDir,        // fsync of the directory dir
  Lock,           // the lock file dir/name opened, made when missing
};

// A directory is given by a descriptor open on it (dirfd), or, when dirfd is
// AT_FDCWD, by its absolute path, which the kernel resolves (links included).
// dir holds its path (for a descriptor: where the descriptor is now), or
// nullptr where that cannot be told.
struct Step {
  Kind kind;
  int dirfd = AT_FDCWD;
  const std::string* dir = nullptr;
  std::string_view name{};
  int dirfd2 = AT_FDCWD;
  const std::string* dir2 = nullptr;
  std::string_view name2{};
  int fd = -1;
  std::string_view data{};
};

class Observer {
 public:
  virtual ~Observer() = default;
  // Before a step: 0 lets it run; an errno makes it fail as if the system
  // call had failed with that error.
  virtual int Before(const Step& step) = 0;
  // After a step that ran; ok tells whether it succeeded. For Create and
  // CreateUnnamed, step.fd is the new file's descriptor.
  virtual void After(const Step& step, bool ok) = 0;
  // The name of a new temporary file beside the file named target.
  virtual std::string TempName(std::string_view target) = 0;
};

// The real disk's calls over the kernel's primitives, each step told to
// observer, which outlives the disk.
std::unique_ptr<Disk> NewObservedDisk(Observer* observer);

}  // namespace diskstep

// Passes each call on to the real disk's and counts them. From call number
// FailFrom on (1-based; 0 never), every call of the chosen kinds fails.
//
// With steps (Options::steps, always in Crash mode), a call also counts one
// for each step it takes inside (create a file, write its data, sync it,
// rename, exchange, link, unlink, mkdir, rmdir, sync a directory; also the
// removal of a failed call's temporary file), and a fault can land between
// them: a Write can end after its temporary file is written and before the
// rename.
// A call's first count is its start, as without steps: a fault there leaves
// nothing done. Calls(), FailFrom and Landmarks() then count steps.
class FaultDisk : public Disk {
 public:
  enum class Mode {
    Kill,     // every call (step) from FailFrom on fails: the run is over, nothing it still tries happens
    // Writes from FailFrom on fail with ENOSPC (with steps: creating a file,
    // writing or syncing its data, mkdir); reads, directory syncs, renames
    // and removals still work.
    Full,
    IOError,  // only call (step) FailFrom fails, with EIO
    // As Kill, and the machine crashed there: Forget() then puts the file
    // system back to what the crash may leave of what the run did.
    Crash,
  };
  struct Options {
    bool steps = false;  // count and fail the steps inside calls (forced on in Crash mode)
    // The process id temporary files are named with (0: this process's). A
    // test that stops a run as a kill would gives that of a process that is
    // gone, so that the next run sweeps what the stopped write left, as it
    // would a killed writer's.
    int64_t writerPid = 0;
  };
  FaultDisk(uint64_t failFrom, Mode mode);
  FaultDisk(uint64_t failFrom, Mode mode, Options options);
  ~FaultDisk() override;
  // Runs before each call and step (numbered as Calls() counts them: n is
  // its number, step the step or nullptr for a call's start), before any
  // fault: a test does the user's acts there, as if they came between the
  // run's.
  void Before(std::function<void(uint64_t n, const diskstep::Step* step)> act) { before_ = std::move(act); }
  uint64_t Calls() const { return calls_; }
  bool Fired() const { return fired_; }
  // The numbers of the calls that wrote or removed the manifest, or made or
  // removed a copy of a user's file: where a crash test looks most closely.
  const std::vector<uint64_t>& Landmarks() const { return landmarks_; }

  // Crash mode, called once the run has returned: what this disk did that
  // was not synced is forgotten, as a crash of the machine at the fault (or
  // now, when none fired) may forget it, in the manner of LevelDB's fault
  // injection environment:
  //  - a file's data reverts to what it held at its last fsync: a file this
  //    disk made and never synced is empty, one synced holds what it held
  //    then (a file the run never wrote keeps its content);
  //  - each directory the run changed gets back the entries it had at its
  //    last fsync (or at the run's start): names created, renamed or linked
  //    in since go (a new directory with all it holds), names removed,
  //    renamed away, exchanged or replaced since come back with their
  //    content and mode (a replaced or exchanged file's bytes are read
  //    before the step), and directories removed since come back.
  // What the run did not change stays as it is. Directories are known by
  // their real path, so a change made through a linked directory is undone
  // where it landed. Forget then counts the file system as it is as synced:
  // a second Forget with nothing done between does nothing. An error names
  // what could not be put back (a file whose bytes could not be read before
  // it went). Other modes have nothing to forget.
  base::Status Forget();

  base::Status WriteFollowing(const std::string& path, std::string_view data, mode_t mode,
                              WriteOptions how) override;
  base::Result<std::string> PutFollowing(const std::string& path, std::string_view data, mode_t mode,
                                         WriteOptions how, Judged judged) override;
  std::vector<base::Status> WriteFollowingTogether(std::span<const FileWrite> writes, WriteOptions how) override;
  base::Result<base::FileLock> Lock(const std::string& path, std::chrono::milliseconds wait) override;

 private:
  base::Result<Node> doLook(const std::string& path, const std::string& root) override;
  base::Result<std::string> doRead(const std::string& path, size_t maxBytes, const std::string& root) override;
  base::Result<bool> doMakeDirs(const std::string& path, mode_t mode, const std::string& root) override;
  base::Result<bool> doMakeDirsSynced(const std::string& path, mode_t mode, const std::string& root) override;
  base::Status doCopy(const std::string& from, const std::string& to, const std::string& root) override;
  base::Status doRemove(const std::string& path, const std::string& root) override;
  base::Status doRemoveIfHolds(const std::string& path, std::string_view sha256, std::string_view bytes,
                               const std::string& root) override;
  base::Status doRemoveDir(const std::string& path, const std::string& root) override;
  base::Status doSyncDir(const std::string& dir, const std::string& root) override;
  base::Result<std::vector<std::string>> doList(const std::string& dir, const std::string& root) override;
  class Steps;
  class Crashed;
  // The errno the next call or step fails with, or 0 to let it through.
  int next(bool writes, const diskstep::Step* step = nullptr);
  std::unique_ptr<Crashed> crash_;  // Crash mode: what a crash would forget
  std::unique_ptr<Steps> steps_;    // with steps: what sees each step
  std::unique_ptr<Disk> real_;
  uint64_t failFrom_;
  Mode mode_;
  bool countSteps_ = false;
  int64_t writerPid_ = 0;
  std::function<void(uint64_t, const diskstep::Step*)> before_;
  uint64_t calls_ = 0;
  bool fired_ = false;
  std::vector<uint64_t> landmarks_;
};

}  // namespace tarnwick::installer
