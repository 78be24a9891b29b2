#include "base/tempdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/cleanup.h"
#include "base/dirs.h"
#include "base/file_write.h"
#include "base/fs_detail.h"

namespace tarnwick::base {

using fsdetail::lowerAlnum;

std::string SystemTempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

// Removal on an interrupt

namespace {
void removeTreeOnInterrupt(const std::string& path) { (void)RemoveAll(path); }
}  // namespace

uint64_t RemoveOnInterrupt(std::string path) {
  uint64_t token = 0;
  (void)CreateRemovedOnInterrupt([&]() -> Result<std::string> { return std::move(path); }, removeTreeOnInterrupt,
                                 &token);
  return token;
}

// TempDir

Result<TempDir> TempDir::Create(std::string_view prefix, const std::string& parent) {
  std::string dir = parent.empty() ? SystemTempDir() : parent;
  std::string tmpl = (dir == "/" ? std::string("/") : dir + "/") + std::string(prefix) + "XXXXXX";
  uint64_t token = 0;
  auto made = CreateRemovedOnInterrupt(
      [&]() -> Result<std::string> {
        if (::mkdtemp(tmpl.data()) == nullptr) return Fail(PathError("mkdirtemp", tmpl, errno));
        return tmpl;
      },
      removeTreeOnInterrupt, &token);
  if (!made) return Fail(made.error());
  return TempDir(std::move(*made), token);
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, std::string())), interruptToken_(std::exchange(other.interruptToken_, 0)) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    (void)Remove();
    path_ = std::exchange(other.path_, std::string());
    interruptToken_ = std::exchange(other.interruptToken_, 0);
  }
  return *this;
}

TempDir::~TempDir() { (void)Remove(); }

std::string TempDir::Release() {
  forgetOnInterrupt();
  return std::exchange(path_, std::string());
}

std::string TempDir::Keep() {
  // The registration outlives this object on purpose: it ends with the tool.
  interruptToken_ = 0;
  return std::exchange(path_, std::string());
}

Status TempDir::Remove() {
  if (path_.empty()) return {};
  std::string p = std::exchange(path_, std::string());
  // Removed first, forgotten after: an interrupt in between removes it again,
  // which finds nothing.
  Status st = RemoveAll(p);
  forgetOnInterrupt();
  return st;
}

void TempDir::forgetOnInterrupt() { ForgetOnInterrupt(std::exchange(interruptToken_, 0)); }

// DirClaim

namespace {

// The interrupt registrations of the claims not yet filled, by directory.
std::mutex& claimsMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, uint64_t>& unfilledClaims() {
  static std::map<std::string, uint64_t> claims;
  return claims;
}

// Ends the interrupt registration of the claim at dir, if it has one.
void forgetClaim(const std::string& dir) {
  uint64_t token = 0;
  {
    std::lock_guard<std::mutex> lock(claimsMutex());
    auto it = unfilledClaims().find(dir);
    if (it == unfilledClaims().end()) return;
    token = it->second;
    unfilledClaims().erase(it);
  }
  ForgetOnInterrupt(token);
}

}  // namespace

Result<DirClaim> DirClaim::Make(const std::string& dir, mode_t mode) {
  uint64_t token = 0;
  auto made = CreateRemovedOnInterrupt(
      [&]() -> Result<std::string> {
        if (::mkdir(dir.c_str(), mode) != 0) return Fail(PathError("mkdir", dir, errno));
        return dir;
      },
      removeTreeOnInterrupt, &token);
  if (!made) return Fail(made.error());
  std::lock_guard<std::mutex> lock(claimsMutex());
  unfilledClaims()[dir] = token;
  return DirClaim(dir);
}

void DirClaim::Filled(const std::string& dir) { forgetClaim(dir); }

DirClaim::DirClaim(DirClaim&& other) noexcept : dir_(std::exchange(other.dir_, std::string())) {}

DirClaim& DirClaim::operator=(DirClaim&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::exchange(other.dir_, std::string());
  }
  return *this;
}

DirClaim::~DirClaim() { release(); }

// A claim let go before it was declared filled holds only what its own fill
// wrote before it failed: it goes with all of it, as on an interrupt. Once
// filled, only an empty directory goes (rmdir(2)): the claim stays the
// caller's directory. The registration ends after the removal, so an
// interrupt in between finds nothing left to remove.
void DirClaim::release() {
  if (dir_.empty()) return;
  const std::string dir = std::exchange(dir_, std::string());
  bool unfilled = false;
  {
    std::lock_guard<std::mutex> lock(claimsMutex());
    unfilled = unfilledClaims().count(dir) > 0;
  }
  if (unfilled) {
    (void)RemoveAll(dir);
  } else {
    (void)::rmdir(dir.c_str());
  }
  forgetClaim(dir);
}

// TempFile

bool TempFile::IsNamed(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // mkstemps fills its six X with [A-Za-z0-9].
  constexpr size_t kRandomLen = 6;
  if (name.size() != prefix.size() + kRandomLen + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string_view random = name.substr(prefix.size(), kRandomLen);
  return std::all_of(random.begin(), random.end(), [](char c) { return lowerAlnum(c) || (c >= 'A' && c <= 'Z'); });
}

Result<TempFile> TempFile::Create(std::string_view prefix, std::string_view suffix, const std::string& parent) {
  std::string dir = parent.empty() ? SystemTempDir() : parent;
  std::string tmpl =
      (dir == "/" ? std::string("/") : dir + "/") + std::string(prefix) + "XXXXXX" + std::string(suffix);
  int fd = -1;
  uint64_t token = 0;
  auto made = CreateRemovedOnInterrupt(
      [&]() -> Result<std::string> {
        fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
        if (fd < 0) return Fail(PathError("open", tmpl, errno));
        return tmpl;
      },
      removeTreeOnInterrupt, &token);
  if (!made) return Fail(made.error());
  return TempFile(std::move(*made), fd, token);
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, std::string())),
      fd_(std::exchange(other.fd_, -1)),
      interruptToken_(std::exchange(other.interruptToken_, 0)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    reset();
    path_ = std::exchange(other.path_, std::string());
    fd_ = std::exchange(other.fd_, -1);
    interruptToken_ = std::exchange(other.interruptToken_, 0);
  }
  return *this;
}

TempFile::~TempFile() { reset(); }

void TempFile::reset() { (void)Remove(); }

Status TempFile::Remove() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (path_.empty()) return {};
  std::string p = std::exchange(path_, std::string());
  // Removed first, forgotten after, as for TempDir.
  Status st;
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) st = Fail(PathError("remove", p, errno));
  ForgetOnInterrupt(std::exchange(interruptToken_, 0));
  return st;
}

Status TempFile::Write(std::string_view data) {
  if (fd_ < 0) return Fail(PathError("write", path_, EBADF));
  if (int e = WriteAll(fd_, data)) return Fail(PathError("write", path_, e));
  return {};
}

Status TempFile::Close() {
  if (fd_ < 0) return {};
  if (::close(std::exchange(fd_, -1)) != 0) return Fail(PathError("close", path_, errno));
  return {};
}

std::string TempFile::Release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  ForgetOnInterrupt(std::exchange(interruptToken_, 0));
  return std::exchange(path_, std::string());
}

}  // namespace tarnwick::base
