#include "generate/stages/skill_claim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/proc.h"

namespace tarnwick::generate {

base::Error skillDirExistsError(const std::string& dir) {
  return base::Errorf("skill directory already exists: %s\nTo regenerate, first remove it: rm -rf %q", dir, dir);
}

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
  base::ForgetOnInterrupt(token);
}

}  // namespace

base::Result<skillDirClaim> skillDirClaim::take(const std::string& dir) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Made and registered in one step: an interrupt never finds the claim
    // made but not yet listed for removal.
    uint64_t token = 0;
    auto made = base::CreateRemovedOnInterrupt(
        [&]() -> base::Result<std::string> {
          if (::mkdir(dir.c_str(), 0755) != 0) return base::Fail(base::PathError("mkdir", dir, errno));
          return dir;
        },
        &token);
    if (made) {
      std::lock_guard<std::mutex> lock(claimsMutex());
      unfilledClaims()[dir] = token;
      return skillDirClaim(dir);
    }
    const int err = made.error().Errno();
    if (err == EEXIST) return base::Fail(skillDirExistsError(dir).WithErrno(EEXIST));
    // A first skill: the skills directory is made here rather than by create.
    if (err == ENOENT && attempt == 0) {
      auto parent = base::MkdirAll(base::Dir(dir), 0755);
      if (parent) continue;
      return base::Fail(base::Errorf("create skill directory: %w", parent.error()));
    }
    return base::Fail(base::Errorf("create skill directory: %w", made.error()));
  }
  return base::Fail(base::Errorf("create skill directory: %w", base::PathError("mkdir", dir, ENOENT)));
}

void skillDirClaim::filled(const std::string& dir) { forgetClaim(dir); }

skillDirClaim::skillDirClaim(skillDirClaim&& other) noexcept : dir_(std::exchange(other.dir_, std::string())) {}

skillDirClaim& skillDirClaim::operator=(skillDirClaim&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::exchange(other.dir_, std::string());
  }
  return *this;
}

skillDirClaim::~skillDirClaim() { release(); }

// rmdir(2) removes only an empty directory: once the scaffold is in, the
// claim simply stays the skill's directory. The registration ends after the
// rmdir, so an interrupt in between finds nothing left to remove.
void skillDirClaim::release() {
  if (dir_.empty()) return;
  const std::string dir = std::exchange(dir_, std::string());
  (void)::rmdir(dir.c_str());
  forgetClaim(dir);
}

}  // namespace tarnwick::generate
