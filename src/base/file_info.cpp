/*
 * Answers questions about a path through stat(2) or lstat(2), either as a full result with the
 * errno on failure or as a plain bool in which any failure counts as no.
 */
#include "base/file_info.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/fs_detail.h"

namespace tarnwick::base {

using fsdetail::infoOf;

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return infoOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return infoOf(st);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  // The call must come first: st is uninitialised unless it succeeded.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsSymlink(const std::string& path) {
  struct stat st;
  // With stat the link would be followed and S_ISLNK could never hold.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace tarnwick::base
