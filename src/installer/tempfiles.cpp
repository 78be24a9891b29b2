// Temporary files left by killed runs, and the lock that tells them from the
// files of a run still going.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/tempdir.h"
#include "base/tempname.h"
#include "claudehome/claudehome.h"
#include "installer/internal.h"

namespace tarnwick::installer {

RunLock::RunLock(const std::string& claudeDir) {
  int fd = ::open(claudeDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// A temporary file of the atomic writers for target left by a writer that is
// gone. Today's names carry the writer's pid, so a rewrite still going (a
// provider repair, say) keeps its file; the former names have no pid and
// count as left behind whenever the run lock is held.
bool atomicTempOf(std::string_view name, std::string_view target) {
  if (auto writer = base::TempFileWriter(name, target)) return !base::IsProcessAlive(*writer);
  return base::IsFormerTempFile(name, target);
}

void removeIn(const std::string& dir, bool (*match)(std::string_view)) {
  auto names = base::ReadDirNames(dir);
  if (!names) return;
  for (const auto& n : *names) {
    if (!match(n)) continue;
    const std::string path = base::Join(dir, n);
    auto info = base::Lstat(path);
    if (info && info->IsRegular()) (void)::unlink(path.c_str());
  }
}

bool configTempName(std::string_view name) { return atomicTempOf(name, ".claude.json"); }

}  // namespace

bool isStaleTempName(std::string_view name) {
  return atomicTempOf(name, "settings.json") || atomicTempOf(name, ".claude.json") ||
         base::TempFile::IsNamed(name, kManifestTempPrefix, kManifestTempSuffix);
}

void removeStaleTempFiles(const std::string& claudeDir, const RunLock& lock) {
  if (!lock.Held()) return;
  removeIn(claudeDir, isStaleTempName);
  const std::string configDir = base::Dir(claudehome::MCPConfigPath(claudeDir));
  if (configDir != base::Clean(claudeDir)) removeIn(configDir, configTempName);
}

}  // namespace tarnwick::installer
