// A file system that fills up, without root: for one scope, no write of this
// process may make a regular file larger than the given size (RLIMIT_FSIZE),
// and SIGXFSZ is ignored, so such a write fails with "file too large" as a
// write to a full TMPDIR fails with "no space left on device". Writes to
// pipes and terminals are not affected; children inherit the limit.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace tarnwick::testsupport {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    savedSignal_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lower = saved_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, savedSignal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit saved_ {};
  sighandler_t savedSignal_ = SIG_DFL;
};

}  // namespace tarnwick::testsupport
