// The type and status of a file system entry. Every failure is a PathError
// in the form "<op> <path>: <errno text>" and carries the errno.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tarnwick::base {

enum class FileType { Regular, Directory, Symlink, Other };

struct FileInfo {
  FileType type = FileType::Other;
  mode_t perm = 0;  // permission bits with setuid/setgid/sticky (mode & 07777)
  uint64_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;

  bool IsDir() const { return type == FileType::Directory; }
  bool IsRegular() const { return type == FileType::Regular; }
  bool IsSymlink() const { return type == FileType::Symlink; }
  // Modification time in nanoseconds since the epoch.
  int64_t MtimeNanos() const { return mtimeSec * 1000000000LL + mtimeNsec; }
};

// stat(2), following symbolic links; lstat(2), not following them.
Result<FileInfo> Stat(const std::string& path);
Result<FileInfo> Lstat(const std::string& path);

// Follow symbolic links: false when the path cannot be examined.
bool Exists(const std::string& path);
bool IsDir(const std::string& path);
bool IsRegular(const std::string& path);
// True when the path itself is a symbolic link (dangling ones included).
bool IsSymlink(const std::string& path);

}  // namespace tarnwick::base
