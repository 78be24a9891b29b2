#include "loop/markers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/tempname.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "loop/store.h"

namespace tarnwick::loop {

namespace {

constexpr mode_t kMarkerMode = 0644;
// A marker holds a decimal process id; more than this is not one of ours.
constexpr size_t kMarkerReadLimit = 256;

LoopResult failed(base::Error err) { return LoopResult{State{}, std::move(err)}; }

std::string ownerLine() { return std::to_string(::getpid()) + "\n"; }

// A marker means something only while its owner lives, and no owner outlives
// a crash of the machine: markers are never flushed to stable storage.
base::Status createMarker(const std::string& path) {
  return base::CreateExclusive(path, ownerLine(), kMarkerMode, base::Durability::Unsynced);
}

// Removes the marker we created when the step ends, however it ends.
class MarkerGuard {
 public:
  explicit MarkerGuard(std::string path) : path_(std::move(path)) {}
  MarkerGuard(const MarkerGuard&) = delete;
  MarkerGuard& operator=(const MarkerGuard&) = delete;
  // A failed removal leaves a marker with our id, found stale once we are gone.
  ~MarkerGuard() { (void)base::Remove(path_); }

 private:
  std::string path_;
};

// An exclusive flock on a directory, held for the life of the object.
class DirFlock {
 public:
  static base::Result<DirFlock> Take(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::PathError("open", dir, errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(base::PathError("flock", dir, err));
    }
    return DirFlock(fd);
  }
  DirFlock(DirFlock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirFlock(const DirFlock&) = delete;
  DirFlock& operator=(const DirFlock&) = delete;
  DirFlock& operator=(DirFlock&&) = delete;
  ~DirFlock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit DirFlock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The owner id of a marker: the first white-space separated field of its
// content as a decimal integer with an optional sign. None when the file
// cannot be read, is empty, or starts with anything else.
std::optional<int64_t> markerOwner(const std::string& path, const base::FileInfo& info) {
  // Only a regular file is read, and without blocking: a FIFO swapped in
  // after the lstat must not hang the reader either.
  if (!info.IsRegular()) return std::nullopt;
  auto content = base::ReadRegularFile(path, kMarkerReadLimit);
  if (!content) return std::nullopt;
  auto fields = base::Fields(*content);
  if (fields.empty()) return std::nullopt;
  std::string_view f = fields[0];
  std::string_view digits = f;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const char* begin = f.data() + (f[0] == '+' ? 1 : 0);
  int64_t pid = 0;
  auto [ptr, ec] = std::from_chars(begin, f.data() + f.size(), pid);
  if (ec != std::errc() || ptr != f.data() + f.size()) return std::nullopt;
  return pid;
}

}  // namespace

LockTiming& lockTiming() {
  static LockTiming timing;
  return timing;
}

bool isProcessAlive(int64_t pid) { return base::IsProcessAlive(pid); }

base::Result<bool> clearStaleMarker(const std::string& path, base::Duration limit) {
  auto first = base::Lstat(path);
  if (!first) {
    if (base::IsNotExist(first.error())) return false;
    return base::Fail(base::Errorf("stat marker %s: %w", path, first.error()));
  }

  // The marker is judged again, and removed, under the directory's flock:
  // another process may have replaced it with a live one since the look above.
  auto flock = DirFlock::Take(base::Dir(path));
  if (!flock) return base::Fail(base::Errorf("stat marker %s: %w", path, flock.error()));
  auto info = base::Lstat(path);
  if (!info) {
    if (base::IsNotExist(info.error())) return false;
    return base::Fail(base::Errorf("stat marker %s: %w", path, info.error()));
  }

  bool stale = false;
  if (auto owner = markerOwner(path, *info)) {
    stale = !isProcessAlive(*owner);
  } else {
    base::Time mtime = base::FromUnix(info->mtimeSec, info->mtimeNsec);
    stale = base::Sub(base::Now(), mtime) > limit;
  }
  if (!stale) return false;

  if (auto st = base::Remove(path); !st) {
    if (base::IsNotExist(st.error())) return true;
    return base::Fail(base::Errorf("remove stale marker %s: %w", path, st.error()));
  }
  return true;
}

LoopResult withLock(const Manager& m, const std::string& id, const LockedStep& step) {
  const std::string dir = m.loopDir(id);
  if (auto st = ensureLoopDir(m, id); !st) {
    return failed(base::Errorf("create loop directory: %w", st.error()));
  }
  const std::string path = base::Join(dir, ".lock");
  const LockTiming timing = lockTiming();
  const auto deadline = std::chrono::steady_clock::now() + timing.Wait;
  for (;;) {
    auto created = createMarker(path);
    if (created) {
      MarkerGuard guard(path);
      // Whoever writes a loop file holds this lock (or, for stop.request and
      // the markers, leaves a temporary file named with its pid): what a
      // killed writer left behind can go now.
      base::RemoveStaleTempFiles(dir, atomicallyWrittenLoopFiles());
      return step();
    }
    if (!base::HasErrno(created.error(), EEXIST)) {
      return failed(base::Errorf("acquire loop lock: %w", created.error()));
    }
    auto cleared = clearStaleMarker(path, kStaleMarkerAge);
    if (!cleared) return failed(cleared.error());
    if (*cleared) continue;  // a dead owner's lock: take it at once
    if (std::chrono::steady_clock::now() > deadline) {
      return failed(base::Errorf("loop %q is busy", id));
    }
    std::this_thread::sleep_for(timing.Poll);
  }
}

LoopResult withRunnerLease(const Manager& m, const std::string& id, const LockedStep& step) {
  const std::string path = m.runnerLeasePath(id);
  for (;;) {
    if (auto st = ensureLoopDir(m, id); !st) {
      return failed(base::Errorf("create loop directory: %w", st.error()));
    }
    auto created = createMarker(path);
    if (created) {
      MarkerGuard guard(path);
      return step();
    }
    if (!base::HasErrno(created.error(), EEXIST)) {
      return failed(base::Errorf("acquire runner lease: %w", created.error()));
    }
    auto cleared = clearStaleMarker(path, kStaleMarkerAge);
    if (!cleared) return failed(cleared.error());
    if (!*cleared) return failed(base::Errorf("loop %q already has an active runner", id));
  }
}

bool hasRunnerLease(const Manager& m, const std::string& id) {
  const std::string path = m.runnerLeasePath(id);
  (void)clearStaleMarker(path, kStaleMarkerAge);
  return base::Lstat(path).has_value();
}

}  // namespace tarnwick::loop
