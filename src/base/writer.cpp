// Output sinks.
//
// Design: the process-wide stdout and stderr writers are unbuffered. Each
// Write is a loop of write(2) calls on fd 1 or 2 under one process-wide mutex,
// so concurrent writers never interleave inside one Write and a line reaches
// the descriptor before Write returns. Because nothing of ours is buffered,
// "stdout before stderr" holds by construction; FlushStdout only flushes the C
// stdio buffer of stdout, which third-party code (or a stray printf) may have
// filled, and both writers do that before their own bytes so mixed use still
// comes out in order. Callers that produce large listings should build the
// text and write it in one call rather than byte by byte.
//
// A closed reader on the other side yields EPIPE, returned as an error: the
// tool ignores SIGPIPE (installed here on first use as well, so that a writer
// never kills the process).
#include "base/writer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace tarnwick::base {
namespace {

std::mutex& outputMutex() {
  static std::mutex mu;
  return mu;
}

// The first failed write to standard output; guarded by outputMutex.
std::optional<Error>& stdoutFailure() {
  static std::optional<Error> err;
  return err;
}

// Flushes the C stdio buffer of stdout (with outputMutex held), noting a
// failure of that flush as a failed write to standard output.
void flushCStdout() {
  if (std::fflush(stdout) != 0 && !stdoutFailure()) {
    stdoutFailure() = PathError("write", "/dev/stdout", errno != 0 ? errno : EIO);
  }
}

void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

Status writeAll(int fd, std::string_view data, const char* name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor someone set non-blocking: wait until it takes more.
        struct pollfd pfd = {fd, POLLOUT, 0};
        ::poll(&pfd, 1, -1);
        continue;
      }
      return Fail(PathError("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

class FdWriter : public Writer {
 public:
  FdWriter(int fd, const char* name) : fd_(fd), name_(name) {}
  Status Write(std::string_view data) override {
    ignoreSigpipeOnce();
    std::lock_guard<std::mutex> lock(outputMutex());
    flushCStdout();
    Status st = writeAll(fd_, data, name_);
    if (!st && fd_ == 1 && !stdoutFailure()) stdoutFailure() = st.error();
    return st;
  }

 private:
  int fd_;
  const char* name_;
};

class DiscardWriter : public Writer {
 public:
  Status Write(std::string_view) override { return {}; }
};

}  // namespace

WriterPtr Stdout() {
  static const WriterPtr w = std::make_shared<FdWriter>(1, "/dev/stdout");
  return w;
}

WriterPtr Stderr() {
  static const WriterPtr w = std::make_shared<FdWriter>(2, "/dev/stderr");
  return w;
}

WriterPtr Discard() {
  static const WriterPtr w = std::make_shared<DiscardWriter>();
  return w;
}

Status BufferWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  buf_.append(data);
  return {};
}

std::string BufferWriter::str() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_;
}

void BufferWriter::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  buf_.clear();
}

void FlushStdout() {
  std::lock_guard<std::mutex> lock(outputMutex());
  flushCStdout();
}

std::optional<Error> StdoutError() {
  std::lock_guard<std::mutex> lock(outputMutex());
  return stdoutFailure();
}

}  // namespace tarnwick::base
