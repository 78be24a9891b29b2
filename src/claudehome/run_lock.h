// The run lock of a Claude directory, <claude dir>/tarnwick/install.lock:
// install, uninstall and the provider repair each hold it while they change
// the directory, so that none of them loses what another one writes.
//
// Nothing of the tool's own stays behind it: the lock file exists only while
// it is held; as it goes, tarnwick/backups and tarnwick/ go too when nothing
// is left in them (also when an earlier run that was killed left them, or
// its lock file: a lock file no one holds is taken like any); an interrupt
// (through the interrupt handler) removes them as letting go would.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/file_lock.h"

namespace tarnwick::claudehome {

// <claude dir>/tarnwick/backups: where install keeps copies of the user's
// files it replaced.
std::string BackupsDir(const std::string& claudeDir);

// The file-system calls the run lock makes. RealRunLockSteps() makes them
// on the file system itself; the installer passes calls through the disk
// that its tests make fail, so that those failures reach the lock's steps
// too.
class RunLockSteps {
 public:
  virtual ~RunLockSteps() = default;
  // Makes claudeDir and its missing parents, links on the way followed (a
  // user's linked Claude directory keeps working).
  virtual base::Status MakeClaudeDir(const std::string& claudeDir) = 0;
  // Makes ToolDir(claudeDir) when missing, never through a link at its
  // name: a link there is an error.
  virtual base::Status MakeToolDir(const std::string& claudeDir) = 0;
  // An exclusive lock on the file at path (base::FileLock::Acquire).
  virtual base::Result<base::FileLock> Lock(const std::string& path, std::chrono::milliseconds wait) = 0;
  // rmdir of dir, a directory below claudeDir, no link on the way followed.
  // The error keeps the errno.
  virtual base::Status RemoveDir(const std::string& claudeDir, const std::string& dir) = 0;
};
RunLockSteps& RealRunLockSteps();

// Whether a failed rmdir leaves the directory settled: gone already, or
// holding what is not the tool's to remove (or not a directory now).
bool RmdirSettled(int err);

class RunLock {
 public:
  // Takes the lock of claudeDir, waiting at most wait; while another run
  // holds it for the whole wait, the error is
  //   another install or uninstall is running in <claude dir> (<lock path> stayed locked for <wait>)
  // claudeDir is made when missing, tarnwick/ without following a link.
  // steps outlives the lock.
  static base::Result<RunLock> Take(RunLockSteps& steps, const std::string& claudeDir,
                                    std::chrono::milliseconds wait);
  RunLock(RunLock&& other) noexcept
      : steps_(other.steps_),
        dir_(std::move(other.dir_)),
        lock_(std::exchange(other.lock_, std::nullopt)),
        interruptToken_(std::exchange(other.interruptToken_, 0)) {}
  RunLock& operator=(RunLock&&) = delete;
  RunLock(const RunLock&) = delete;
  ~RunLock() { (void)Release(); }
  // Lets go: removes tarnwick/backups while the lock is still held (so no
  // next holder's fresh directory goes), then the lock file, then tarnwick/,
  // each only when nothing is left in it. An error other than a settled one
  // (an I/O error, a read-only file system) is returned, for the run to fail
  // with. A second call, or one on a lock moved from, does nothing.
  base::Status Release();

 private:
  RunLock(RunLockSteps& steps, std::string dir, base::FileLock lock);
  RunLockSteps* steps_;
  std::string dir_;
  std::optional<base::FileLock> lock_;
  uint64_t interruptToken_ = 0;
};

}  // namespace tarnwick::claudehome
