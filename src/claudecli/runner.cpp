// The one runner of claude: a process group per run, masked and bounded
// captures, and capture files whose write errors fail the run's caller.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/file_info.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "base/tempname.h"
#include "claudecli/claudecli.h"
#include "claudehome/claudehome.h"

namespace tarnwick::claudecli {

namespace {

std::atomic<size_t> keepOverride{0};

std::mutex& launcherMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Launcher>& launcherOverride() {
  static std::shared_ptr<Launcher> l;
  return l;
}

class processLauncher : public Launcher {
 public:
  base::ProcResult Launch(const RunRequest&, const base::Command& cmd) override { return base::Run(cmd); }
};

std::shared_ptr<Launcher> currentLauncher() {
  std::lock_guard lock(launcherMutex());
  if (launcherOverride()) return launcherOverride();
  static const auto real = std::make_shared<processLauncher>();
  return real;
}

// Masks the redactor's values in a stream that arrives in pieces, with the
// result Redact would give on the whole stream: a value is masked also when
// it is split across two pieces. Only a tail that may still grow into a value
// is held back until the next piece or Finish.
class maskingStream {
 public:
  maskingStream(const base::Redactor& r, std::function<void(std::string_view)> out)
      : values_(r.Values()), out_(std::move(out)) {
    for (const std::string& v : values_) starts_[static_cast<unsigned char>(v[0])] = true;
  }

  void Write(std::string_view piece) {
    if (values_.empty()) {
      out_(piece);
      return;
    }
    pending_.append(piece);
    drain(false);
  }

  void Finish() { drain(true); }

 private:
  void drain(bool final) {
    std::string ready;
    size_t i = 0;
    size_t plainFrom = 0;
    const size_t n = pending_.size();
    while (i < n) {
      if (!starts_[static_cast<unsigned char>(pending_[i])]) {
        ++i;
        continue;
      }
      // Longest value first, as Redact does; a longer value that the text so
      // far could still become decides before any shorter one.
      const std::string* hit = nullptr;
      bool undecided = false;
      for (const std::string& v : values_) {
        const size_t avail = n - i;
        if (avail >= v.size()) {
          if (pending_.compare(i, v.size(), v) == 0) {
            hit = &v;
            break;
          }
        } else if (!final && pending_.compare(i, avail, v, 0, avail) == 0) {
          undecided = true;
          break;
        }
      }
      if (undecided) break;
      if (hit == nullptr) {
        ++i;
        continue;
      }
      ready.append(pending_, plainFrom, i - plainFrom);
      ready.append(base::kRedacted);
      i += hit->size();
      plainFrom = i;
    }
    ready.append(pending_, plainFrom, i - plainFrom);
    pending_.erase(0, i);
    if (!ready.empty()) out_(ready);
  }

  std::vector<std::string> values_;
  std::array<bool, 256> starts_{};
  std::function<void(std::string_view)> out_;
  std::string pending_;
};

// Keeps the first `keep` bytes of a stream and a ring of its last `keep`
// bytes, and writes what it keeps into a file when it has one: the head as
// it arrives, the marker and the tail at the end, so the file holds exactly
// the text Finish returns.
class boundedCapture {
 public:
  boundedCapture(size_t keep, int fd, std::string path) : keep_(keep), fd_(fd), path_(std::move(path)) {}

  void Append(std::string_view data) {
    total_ += static_cast<int64_t>(data.size());
    if (head_.size() < keep_) {
      const size_t take = std::min(keep_ - head_.size(), data.size());
      head_.append(data.substr(0, take));
      toFile(data.substr(0, take));
      data.remove_prefix(take);
    }
    if (data.empty()) return;
    if (ring_.empty()) ring_.resize(keep_);
    if (data.size() >= keep_) {
      data.remove_prefix(data.size() - keep_);
      std::copy(data.begin(), data.end(), ring_.begin());
      next_ = 0;
      filled_ = keep_;
      return;
    }
    const size_t first = std::min(data.size(), keep_ - next_);
    ring_.replace(next_, first, data.substr(0, first));
    ring_.replace(0, data.size() - first, data.substr(first));
    next_ = (next_ + data.size()) % keep_;
    filled_ = std::min(keep_, filled_ + data.size());
  }

  std::string Finish() {
    std::string rest;
    const int64_t dropped = total_ - static_cast<int64_t>(head_.size() + filled_);
    if (dropped > 0) rest = DroppedMarker(dropped);
    if (filled_ == keep_) {
      rest.append(ring_, next_, std::string::npos);
      rest.append(ring_, 0, next_);
    } else {
      rest.append(ring_, 0, filled_);
    }
    ring_ = std::string();
    toFile(rest);
    return std::move(head_) + rest;
  }

  int64_t Total() const { return total_; }
  const std::optional<base::Error>& FileError() const { return fileErr_; }

 private:
  // The first failure is kept and the file is written no further: a file
  // with a gap would pass for the whole output.
  void toFile(std::string_view data) {
    if (fd_ < 0 || fileErr_ || data.empty()) return;
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fileErr_ = base::PathError("write", path_, n < 0 ? errno : EIO);
        return;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  size_t keep_;
  int fd_;
  std::string path_;
  std::string head_;
  std::string ring_;  // keep_ bytes once anything went past the head
  size_t next_ = 0;   // where the next tail byte goes
  size_t filled_ = 0;
  int64_t total_ = 0;
  std::optional<base::Error> fileErr_;
};

// One stream of a run: kept as written for the caller to parse, and masked,
// then copied to the live writer and the capture.
class streamSink : public base::Writer {
 public:
  streamSink(const base::Redactor& r, size_t keep, int fd, std::string path, base::WriterPtr live)
      : raw_(keep, -1, ""), capture_(keep, fd, std::move(path)), live_(std::move(live)),
        mask_(r, [this](std::string_view data) {
          if (live_) (void)live_->Write(data);
          capture_.Append(data);
        }) {}

  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    raw_.Append(data);
    mask_.Write(data);
    return {};
  }

  // The kept texts, masked and as written; the sink takes no more output
  // after it.
  std::pair<std::string, std::string> Finish() {
    std::lock_guard lock(mu_);
    mask_.Finish();
    return {capture_.Finish(), raw_.Finish()};
  }

  int64_t Total() const { return capture_.Total(); }
  const std::optional<base::Error>& FileError() const { return capture_.FileError(); }

 private:
  std::mutex mu_;
  boundedCapture raw_;
  boundedCapture capture_;
  base::WriterPtr live_;
  maskingStream mask_;
};

size_t keepBytes() {
  size_t n = keepOverride.load();
  return n > 0 ? n : kCaptureKeepBytes;
}

}  // namespace

std::string DroppedMarker(int64_t n) { return base::Sprintf("\n[... %d bytes dropped ...]\n", n); }

base::Redactor SecretRedactor() { return claudehome::StandardRedactor(); }

std::shared_ptr<Launcher> SetLauncherForTesting(std::shared_ptr<Launcher> launcher) {
  std::lock_guard lock(launcherMutex());
  return std::exchange(launcherOverride(), std::move(launcher));
}

void SetCaptureKeepBytesForTesting(size_t bytes) { keepOverride.store(bytes); }

RunResult Run(const RunRequest& req) {
  RunResult res;
  // From here the temporary file, if any, is closed and removed on every way out.
  std::optional<base::TempFile> temp;
  int fd = req.OutputFd;
  std::string path = req.OutputPath;
  if (!req.TempPrefix.empty()) {
    // Captures of runs that were killed outright (no interrupt handler ran)
    // are removed by the next run that makes one of the same name.
    base::RemoveStalePidTemps(req.TempPrefix, req.TempSuffix, base::FileType::Regular);
    auto t = base::TempFile::Create(base::PidTempPrefix(req.TempPrefix), req.TempSuffix);
    if (!t) {
      res.CaptureErr = base::Errorf("create output temp file: %w", t.error());
      return res;
    }
    temp.emplace(std::move(*t));
    fd = temp->Fd();
    path = temp->Path();
  }

  // claude reads the project settings of the directory it runs in: their
  // secrets are masked in this run's output and in all that follows.
  claudehome::AddWorkDir(req.Dir);
  const base::Redactor redactor = SecretRedactor();
  const size_t keep = keepBytes();
  auto out = std::make_shared<streamSink>(redactor, keep, fd, path, req.LiveStdout);
  auto err = std::make_shared<streamSink>(redactor, keep, -1, "", req.LiveStderr);

  base::Command cmd;
  cmd.Argv.reserve(req.Args.size() + 1);
  cmd.Argv.push_back(req.Binary);
  cmd.Argv.insert(cmd.Argv.end(), req.Args.begin(), req.Args.end());
  cmd.Dir = req.Dir;
  cmd.Stdin = req.Stdin.empty() ? base::StdinSource::Null() : base::StdinSource::Bytes(req.Stdin);
  cmd.Output = base::OutputMode::Separate;
  cmd.StdoutSink = out;
  cmd.StderrSink = err;
  const bool ownLimit = req.Timeout > base::Duration::zero();
  cmd.Ctx = ownLimit ? base::WithTimeout(req.Ctx, req.Timeout) : req.Ctx;
  // claude starts further processes: whatever is left in its group when it
  // ends, times out or is cancelled is killed before the run returns.
  cmd.Kill = base::KillMode::Group;
  cmd.KeepGroupAfterExit = false;
  cmd.Grace = req.Grace;
  cmd.KeepOutput = false;  // the sinks keep what is bounded
  cmd.DieWithParent = true;

  base::ProcResult p = currentLauncher()->Launch(req, cmd);
  res.Started = p.Started;
  res.ExitCode = p.ExitCode;
  res.TimedOut = p.TimedOut;
  res.Canceled = p.Canceled;
  res.Err = std::move(p.Err);
  std::tie(res.Stdout, res.RawStdout) = out->Finish();
  std::tie(res.Stderr, res.RawStderr) = err->Finish();
  res.StdoutBytes = out->Total();
  res.StderrBytes = err->Total();
  res.CaptureErr = out->FileError();
  if (temp) {
    if (auto st = temp->Close(); !st && !res.CaptureErr) res.CaptureErr = st.error();
  }
  if (auto st = cmd.Ctx.Err(); !st) res.ContextErr = st.error();
  if (ownLimit) cmd.Ctx.Cancel();  // releases the derived context
  return res;
}

}  // namespace tarnwick::claudecli
