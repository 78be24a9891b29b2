// Every file-system call of install and uninstall goes through Disk, so that a
// test can make the Nth call fail (a full disk, an I/O error) or stop the run
// there as a kill would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_lock.h"

namespace tarnwick::installer {

// What is at a path.
struct Node {
  enum Kind { Missing, File, Dir, Link, Other };
  Kind kind = Missing;     // the entry itself, its final link not followed
  Kind leadsTo = Missing;  // what its chain of links ends at (== kind for a non-link)
  uint64_t size = 0;       // of the regular file it leads to
  mode_t perm = 0;         // permission bits of what it leads to
  std::string target;      // for a link: the path its chain ends at
  bool IsFile() const { return leadsTo == File; }
};

struct WriteOptions {
  bool sync = false;       // flush the file before it is renamed into place
  bool exactMode = false;  // give the file exactly mode (else: an existing file keeps its bits, a new one mode less umask)
  bool replaceLink = false;  // replace a link at the path instead of writing to what it names
};

// Paths are absolute. A call given a root (non-empty) acts on a path strictly
// below that root and never follows a symbolic link anywhere below it, the
// last element included: each element is opened with O_NOFOLLOW. Without a
// root, the kernel resolves the path as usual (a user's linked directory
// keeps working) and only the final element is treated as the call says.
class Disk {
 public:
  virtual ~Disk() = default;

  // lstat, and for a link also where its chain ends. Nothing there is a Node
  // of kind Missing, not an error.
  virtual base::Result<Node> Look(const std::string& path, const std::string& root = {}) = 0;
  // The content of the regular file at path (a final link followed unless
  // root is given); more than maxBytes is an error.
  virtual base::Result<std::string> Read(const std::string& path, size_t maxBytes, const std::string& root = {}) = 0;
  // Makes path and its missing parents (below root when given); whether the
  // directory was there already.
  virtual base::Result<bool> MakeDirs(const std::string& path, mode_t mode, const std::string& root = {}) = 0;
  // Replaces path so that readers see the old or the new content: written
  // beside the file it finally names ("<name>.tmp-<pid>-<random>"), renamed
  // into place; a link at path stays unless replaceLink.
  virtual base::Status Write(const std::string& path, std::string_view data, mode_t mode, WriteOptions how) = 0;
  // Makes to (below root, never through a link) a copy of the regular file
  // from (final link followed): created exclusively, complete or not at all,
  // with from's permission bits, and synced with its directory.
  virtual base::Status Copy(const std::string& from, const std::string& to, const std::string& root) = 0;
  // unlink / rmdir; a final link is removed, never followed.
  virtual base::Status Remove(const std::string& path, const std::string& root = {}) = 0;
  virtual base::Status RemoveDir(const std::string& path, const std::string& root = {}) = 0;
  // Names in a directory, sorted.
  virtual base::Result<std::vector<std::string>> List(const std::string& dir, const std::string& root = {}) = 0;
  // An exclusive lock on the file at path, waited for at most wait.
  virtual base::Result<base::FileLock> Lock(const std::string& path, std::chrono::milliseconds wait) = 0;
};

// The real file system.
std::unique_ptr<Disk> NewRealDisk();

// For tests: passes calls to the real disk and counts them. From call number
// FailFrom on (1-based; 0 never), every call of the chosen kinds fails.
class FaultDisk : public Disk {
 public:
  enum class Mode {
    Kill,     // every call from FailFrom on fails: the run is over, nothing it still tries happens
    Full,     // writes from FailFrom on fail with ENOSPC; reads and removals still work
    IOError,  // only call FailFrom fails, with EIO
  };
  FaultDisk(uint64_t failFrom, Mode mode);
  uint64_t Calls() const { return calls_; }
  bool Fired() const { return fired_; }
  // The numbers of the calls that wrote or removed the manifest, or made or
  // removed a copy of a user's file: where a crash test looks most closely.
  const std::vector<uint64_t>& Landmarks() const { return landmarks_; }

  base::Result<Node> Look(const std::string& path, const std::string& root) override;
  base::Result<std::string> Read(const std::string& path, size_t maxBytes, const std::string& root) override;
  base::Result<bool> MakeDirs(const std::string& path, mode_t mode, const std::string& root) override;
  base::Status Write(const std::string& path, std::string_view data, mode_t mode, WriteOptions how) override;
  base::Status Copy(const std::string& from, const std::string& to, const std::string& root) override;
  base::Status Remove(const std::string& path, const std::string& root) override;
  base::Status RemoveDir(const std::string& path, const std::string& root) override;
  base::Result<std::vector<std::string>> List(const std::string& dir, const std::string& root) override;
  base::Result<base::FileLock> Lock(const std::string& path, std::chrono::milliseconds wait) override;

 private:
  // The errno the next call fails with, or 0 to let it through.
  int next(bool writes);
  std::unique_ptr<Disk> real_;
  uint64_t failFrom_;
  Mode mode_;
  uint64_t calls_ = 0;
  bool fired_ = false;
  std::vector<uint64_t> landmarks_;
};

}  // namespace tarnwick::installer
