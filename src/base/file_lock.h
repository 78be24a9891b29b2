// An exclusive advisory lock (flock) on a lock file that exists only while a
// holder holds it, waited for a bounded time.
//
// Every holder keeps one rule: it removes the lock file before it lets go.
// So an acquirer that opened the file while another held it may get its
// flock on a file no longer at the path; it then sees that the file at the
// path is not the one it locked (device and inode) and locks again whatever
// is there now. At any time at most one holder holds a lock on the file at
// the path, and once the last one has gone no lock file stays behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace tarnwick::base {

// Returned (wrapped) when another holder kept the lock for the whole wait.
extern const Error ErrLockBusy;

class FileLock {
 public:
  // Opens path (created 0644 when missing) and takes an exclusive flock on
  // it, polling every few milliseconds until wait has passed; then fails
  // with ErrLockBusy. A zero wait tries once. Neither the file nor its
  // directory is reached through a symbolic link at its own name: a link
  // there is an error ("open <path>: is a symbolic link"). The directory,
  // when it is missing (a holder that made it removed it again as it let
  // go, see RemoveDirOnRelease), is made again with mode 0755 (less the
  // umask) when its own parent exists. The lock lasts until Release or the
  // end of the object.
  static Result<FileLock> Acquire(const std::string& path, std::chrono::milliseconds wait);

  // While it is held, an interrupt (SIGINT, SIGTERM, SIGHUP, through the
  // interrupt handler) removes the lock file too, and its directory when
  // RemoveDirOnRelease asked for that and nothing else is in it: a run that
  // is stopped leaves no lock behind.
  //
  // Lets go: removes the lock file while the lock is still held (when the
  // file at the path is still the one locked), and the lock file's
  // directory too when RemoveDirOnRelease asked for it and nothing else is
  // left in it; then unlocks. A second call does nothing.
  void Release();

  // For a caller that made the lock file's directory for this lock alone:
  // Release removes it again once it is empty (rmdir, so only an empty
  // directory goes, and never through a link at its name).
  void RemoveDirOnRelease();

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }

 private:
  FileLock(int fd, int dirFd, std::string path) : fd_(fd), dirFd_(dirFd), path_(std::move(path)) {}
  // Registers the lock file for removal by the interrupt handler, in place
  // of an earlier registration.
  void removeOnInterrupt();
  // Closes both descriptors without removing anything: a lock that turned
  // out to be on a file no longer at the path.
  void abandon();

  int fd_ = -1;     // the lock file, flocked
  int dirFd_ = -1;  // its directory, as opened when the file was
  std::string path_;
  bool removeDir_ = false;
  uint64_t interruptToken_ = 0;
};

}  // namespace tarnwick::base
