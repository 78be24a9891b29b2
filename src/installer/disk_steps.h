// The primitives the disk's calls are made of: one system call each, on a
// directory handle. Write, Copy, MakeDirs and the removals are written once
// above them (disk.cpp), so that a wrapper of the primitives sees every step
// a crash or a kill can come between, and the real disk is those same calls
// over the kernel's.
//
// A directory is a descriptor open on it (dirfd), or AT_FDCWD, the name then
// being an absolute path the kernel resolves (links included). Each call
// answers as the system call does, with the error as a negative errno:
// descriptors are >= 0, others 0 on success.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_lock.h"
#include "installer/disk.h"

namespace tarnwick::installer::diskstep {

class Primitives {
 public:
  virtual ~Primitives() = default;

  // Looking: these change nothing.
  // A directory (O_DIRECTORY; flags adds O_NOFOLLOW).
  virtual int OpenDir(int dirfd, const char* name, int flags) = 0;
  // The directory rel below dirfd in one call, through no link and never
  // above dirfd; the caller walks element by element when it is refused.
  virtual int OpenDirBeneath(int dirfd, const char* rel) = 0;
  // A file for reading.
  virtual int OpenRead(int dirfd, const char* name, int flags) = 0;
  // The file rel below dirfd for reading (never blocking on a FIFO), in one
  // call, through no link (its last element included) and never above
  // dirfd; the caller walks element by element when it is refused.
  virtual int OpenReadBeneath(int dirfd, const char* rel) = 0;
  // fstatat; an empty name with AT_EMPTY_PATH is dirfd itself.
  virtual int Stat(int dirfd, const char* name, struct stat* st, int flags) = 0;
  // The text of a link, into buf; its length.
  virtual ssize_t ReadLink(int dirfd, const char* name, char* buf, size_t size) = 0;
  // The next entries of the directory fd (getdents64); 0 at the end.
  virtual ssize_t ListSome(int fd, void* buf, size_t size) = 0;

  // Changing: each is a step.
  // A new file, exclusively, never through a final link.
  virtual int Create(int dirfd, const char* name, mode_t mode) = 0;
  // An unnamed file in the directory (O_TMPFILE).
  virtual int CreateUnnamed(int dirfd, const char* dir, mode_t mode) = 0;
  // The whole of data written to the new file fd.
  virtual int Write(int fd, std::string_view data) = 0;
  // fchmod of a new file fd (not a step: it goes with the file's data).
  virtual int Chmod(int fd, mode_t mode) = 0;
  virtual int SyncFile(int fd) = 0;
  // Starts writing out fd's data without waiting (not a step: a hint that
  // lets later flushes wait together).
  virtual void StartFlush(int fd) = 0;
  // dirfd/name over dirfd2/name2, replacing what is there.
  virtual int Rename(int dirfd, const char* name, int dirfd2, const char* name2) = 0;
  // dirfd/name and dirfd2/name2 swap places in one step (renameat2's
  // RENAME_EXCHANGE): each then names what the other named. Both must be
  // there. EINVAL, ENOSYS or EOPNOTSUPP: the file system does not offer it.
  virtual int Exchange(int dirfd, const char* name, int dirfd2, const char* name2) = 0;
  // dirfd/name renamed to dirfd2/name2 only while nothing is there
  // (RENAME_NOREPLACE): EEXIST else. Not offered answers as Exchange.
  virtual int RenameNoReplace(int dirfd, const char* name, int dirfd2, const char* name2) = 0;
  // A new name dirfd2/name2 for dirfd/name; never replaces.
  virtual int Link(int dirfd, const char* name, int dirfd2, const char* name2) = 0;
  // A name dirfd2/name2 for the unnamed file fd; never replaces.
  virtual int LinkUnnamed(int fd, int dirfd2, const char* name2) = 0;
  virtual int Unlink(int dirfd, const char* name) = 0;
  virtual int RemoveDir(int dirfd, const char* name) = 0;
  virtual int MakeDir(int dirfd, const char* name, mode_t mode) = 0;
  virtual int SyncDir(int dirfd) = 0;
  // The lock file at path opened (made when missing) and locked, waited
  // for at most wait.
  virtual base::Result<base::FileLock> Lock(const std::string& path, std::chrono::milliseconds wait) = 0;

  // The name of a new temporary file beside the file named target.
  virtual std::string TempName(std::string_view target) = 0;
};

// The kernel's primitives.
std::unique_ptr<Primitives> NewKernelPrimitives();

// The disk's calls over prims.
std::unique_ptr<Disk> NewDiskOver(std::unique_ptr<Primitives> prims);

}  // namespace tarnwick::installer::diskstep
