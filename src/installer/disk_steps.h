// The steps of the real disk's calls, as the fault disk sees them: Write,
// Copy, MakeDirs and the removals are made of system calls that change the
// file system one entry or one file at a time, and a crash or a kill can
// come between any two of them. The real disk tells an observer (when it has
// one) before and after each step; without one it makes no call more.
#pragma once

#include <fcntl.h>

#include <memory>
#include <string>
#include <string_view>

#include "installer/disk.h"

namespace tarnwick::installer::diskstep {

enum class Kind {
  Create,         // a new file `name` in dir (exclusive); fd is set in After
  CreateUnnamed,  // an unnamed file in dir (O_TMPFILE); fd is set in After
  WriteData,      // data (the whole content) written to the new file fd, and its mode set
  SyncFile,       // fsync of the file fd
  Rename,         // dir/name renamed to dir2/name2, replacing what is there
  Link,           // a new name dir2/name2 for the file fd (or dir/name); never replaces
  Unlink,         // dir/name removed (a file or a link)
  RemoveDir,      // the empty directory dir/name removed
  MakeDir,        // a new directory dir/name
  SyncDir,        // fsync of the directory dir
  Lock,           // the lock file dir/name opened, made when missing
};

// A directory is given by a descriptor open on it (dirfd), or, when dirfd is
// AT_FDCWD, by its absolute path, which the kernel resolves (links included).
// dir always holds a path for messages.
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
  // Undoing the call's own work after a failed step (removing its temporary
  // file): a killed run never gets there.
  bool cleanup = false;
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

// The real disk, telling observer of every step. observer outlives it.
std::unique_ptr<Disk> NewObservedDisk(Observer* observer);

}  // namespace tarnwick::installer::diskstep
