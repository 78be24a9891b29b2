// Copies of the user's own files that an install replaces, kept where an
// uninstall finds them again.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/dirs.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/paths.h"
#include "installer/internal.h"

namespace tarnwick::installer {

std::string backupsRoot(const std::string& claudeDir) { return base::Join(claudeDir, "tarnwick", "backups"); }

void removeEmptyDirsUpTo(const std::string& root, std::string dir) {
  // rmdir refuses a directory that still holds anything, and a link.
  while (lexicallyInside(root, dir) && ::rmdir(dir.c_str()) == 0) dir = base::Dir(dir);
}

BackupDir::BackupDir(std::string claudeDir, const base::Time& now)
    : claudeDir_(std::move(claudeDir)), stamp_(base::CompactStamp(now)) {}

base::Status BackupDir::makeStampDir() {
  if (!dir_.empty()) return {};
  // Below the Claude directory nothing on the way may be a link: the copies
  // land where the manifest says, not where someone pointed a link.
  TW_TRY(base::MkdirAllNoFollow(claudeDir_, "tarnwick/backups", 0755));
  const std::string root = backupsRoot(claudeDir_);
  for (int n = 1; n <= 100; ++n) {
    std::string path = base::Join(root, n == 1 ? stamp_ : base::Sprintf("%s-%d", stamp_, n));
    if (::mkdir(path.c_str(), 0755) == 0) {
      dir_ = std::move(path);
      return {};
    }
    if (errno != EEXIST) return base::Fail(base::PathError("mkdir", path, errno));
  }
  return base::Fail(base::PathError("mkdir", base::Join(root, stamp_), EEXIST));
}

base::Result<std::string> BackupDir::Keep(const std::string& dest) {
  if (!lexicallyInside(claudeDir_, dest)) {
    return base::Fail(base::Errorf("%s is outside the Claude directory %s", dest, claudeDir_));
  }
  TW_TRY(makeStampDir());
  const std::string rel = claudeDir_ == "/" ? dest.substr(1) : dest.substr(claudeDir_.size() + 1);
  const std::string relDir = base::Dir(rel);
  if (relDir != ".") TW_TRY(base::MkdirAllNoFollow(dir_, relDir, 0755));
  std::string backup = base::Join(dir_, rel);
  TW_TRY(base::CopyNewFile(dest, backup));
  return backup;
}

void BackupDir::Discard(const std::string& backup) {
  if (dir_.empty() || !lexicallyInside(dir_, backup)) return;
  (void)::unlink(backup.c_str());
  removeEmptyDirsUpTo(backupsRoot(claudeDir_), base::Dir(backup));
}

}  // namespace tarnwick::installer
