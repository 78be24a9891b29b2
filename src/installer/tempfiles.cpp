// Temporary files left by killed runs, and the lock that tells them from the
// files of a run still going.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/text.h"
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

bool allOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// The random part of base::WriteFileAtomic's names: twelve of [a-z0-9].
bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
// The random part of mkstemps' names: six of [A-Za-z0-9].
bool alnum(char c) { return lowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// A temporary file of base::WriteFileAtomic for target left by a writer that
// is gone. Today's names carry the writer's pid, so a rewrite still going
// (a provider repair, say) keeps its file; the older names had a dot in front
// and no pid, and count as left behind whenever the run lock is held.
bool atomicTempOf(std::string_view name, std::string_view target) {
  if (auto writer = base::TempFileWriter(name, target)) return !base::IsProcessAlive(*writer);
  std::string prefix = ".";  // appended: "." + std::string trips GCC 12's -Wrestrict at -O3
  prefix += target;
  prefix += ".tmp-";
  if (!base::HasPrefix(name, prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  return rest.size() == 12 && allOf(rest, lowerAlnum);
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
  if (atomicTempOf(name, "settings.json") || atomicTempOf(name, ".claude.json")) return true;
  constexpr std::string_view kManifestPrefix = ".tarnwick-manifest-";
  constexpr std::string_view kManifestSuffix = ".tmp";
  if (!base::HasPrefix(name, kManifestPrefix) || !base::HasSuffix(name, kManifestSuffix)) return false;
  std::string_view rest = name.substr(kManifestPrefix.size());
  rest.remove_suffix(kManifestSuffix.size());
  return rest.size() == 6 && allOf(rest, alnum);
}

void removeStaleTempFiles(const std::string& claudeDir, const RunLock& lock) {
  if (!lock.Held()) return;
  removeIn(claudeDir, isStaleTempName);
  const std::string configDir = base::Dir(MCPConfigPath(claudeDir));
  if (configDir != base::Clean(claudeDir)) removeIn(configDir, configTempName);
}

}  // namespace tarnwick::installer
