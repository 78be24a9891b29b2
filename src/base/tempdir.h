// Temporary files and directories of the tool's own, and directories it
// claims while it fills them; all of them are removed on an interrupt until
// they are released.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tarnwick::base {

// $TMPDIR when set and not empty, else "/tmp".
std::string SystemTempDir();

// Registers a file or directory (a scratch workspace, a capture) that the
// interrupt handler removes, with everything in it, after it has ended the
// children and before the tool dies. Returns a token for ForgetOnInterrupt
// (cleanup.h). Without InstallInterruptForwarding nothing is ever removed by
// this.
uint64_t RemoveOnInterrupt(std::string path);

// Temporary files and directories are registered with the interrupt handler
// (InstallInterruptForwarding) from their creation until this object removes
// or releases them, so a tool that dies of SIGINT, SIGTERM or SIGHUP leaves
// none of them behind.

// A fresh directory (mode 0700) named prefix + six random characters inside
// parent (SystemTempDir() when empty). Removed with everything in it when the
// object is destroyed, unless Release() or Keep() was called.
class TempDir {
 public:
  static Result<TempDir> Create(std::string_view prefix = "tarnwick-", const std::string& parent = "");

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& Path() const { return path_; }
  // Keeps the directory on destruction and on an interrupt; returns its path.
  std::string Release();
  // Keeps the directory on destruction and after the tool has ended, but an
  // interrupt still removes it: for scratch space that a finished run leaves
  // for inspection and an interrupted one does not. Returns its path.
  std::string Keep();
  // Removes the directory now.
  Status Remove();

 private:
  TempDir(std::string path, uint64_t token) : path_(std::move(path)), interruptToken_(token) {}
  void forgetOnInterrupt();
  std::string path_;
  uint64_t interruptToken_ = 0;
};

// A directory this process made for itself with an exclusive mkdir, which
// the interrupt handler removes with everything in it until the directory is
// declared filled: a command interrupted while it fills a directory it made
// leaves none of it behind, and a directory that was there before is never
// claimed. A claim let go before it was declared filled is removed with
// everything in it as well: a fill that failed (a full disk, a write error)
// leaves nothing behind either. A filled claim let go is removed only while
// it is empty (rmdir).
class DirClaim {
 public:
  // mkdir(dir, mode) (less the umask), registered for removal in one step:
  // an interrupt never finds the directory made but not yet registered.
  // Anything at dir already, a dangling link included, is
  // "mkdir <dir>: file exists" (EEXIST); every failure has its errno.
  static Result<DirClaim> Make(const std::string& dir, mode_t mode);
  // The claim at dir is filled: from now on the directory outlives an
  // interrupt and the claim. Whoever fills it may say so without holding the
  // claim; no claim at dir: nothing happens.
  static void Filled(const std::string& dir);

  DirClaim() = default;
  DirClaim(DirClaim&& other) noexcept;
  DirClaim& operator=(DirClaim&& other) noexcept;
  DirClaim(const DirClaim&) = delete;
  DirClaim& operator=(const DirClaim&) = delete;
  ~DirClaim();

  const std::string& Path() const { return dir_; }

 private:
  explicit DirClaim(std::string dir) : dir_(std::move(dir)) {}
  void release();
  std::string dir_;
};

// A fresh file (mode 0600) named prefix + six random characters + suffix
// inside parent (SystemTempDir() when empty), open for reading and writing.
// Closed and removed on destruction unless Release() was called.
class TempFile {
 public:
  static Result<TempFile> Create(std::string_view prefix = "tarnwick-", std::string_view suffix = "",
                                 const std::string& parent = "");
  // Whether name (a base name) is one that Create(prefix, suffix) makes, so
  // that what a killed run left behind can be found again.
  static bool IsNamed(std::string_view name, std::string_view prefix, std::string_view suffix);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& Path() const { return path_; }
  // The open descriptor, -1 after Close().
  int Fd() const { return fd_; }
  Status Write(std::string_view data);
  Status Close();
  // Closes the descriptor and keeps the file on destruction and on an
  // interrupt; returns its path.
  std::string Release();
  // Closes and removes the file now (a file already gone is no error).
  Status Remove();

 private:
  TempFile(std::string path, int fd, uint64_t token) : path_(std::move(path)), fd_(fd), interruptToken_(token) {}
  void reset();
  std::string path_;
  int fd_ = -1;
  uint64_t interruptToken_ = 0;
};

}  // namespace tarnwick::base
