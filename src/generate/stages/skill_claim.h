// The skill directory's claim: the exclusive mkdir that gives one run of a
// name its skill directory, removed on an interrupt until create has filled
// it (skill_claim.cpp). It is a base::DirClaim, the one the standalone create
// holds too, with the engine's errors.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/tempdir.h"

namespace tarnwick::generate {

// "skill directory already exists: %s\nTo regenerate, first remove it: rm -rf %q".
base::Error skillDirExistsError(const std::string& dir);
// The skill directory taken for one run by an exclusive mkdir right before
// its scaffold is written (runCreate fills it): of several runs of one name
// that all passed the early existence check, exactly one gets it, and the
// others stop with skillDirExistsError, leaving the directory and its
// manifest alone. Taken that late, a run interrupted during the probe leaves
// no directory behind. A claim whose create failed is removed again, so it
// neither blocks the next run nor receives the manifest. Until create has
// filled it, a failure or an interrupt removes the claim with whatever create
// had put in it, so no half-made skill directory is left behind.
class skillDirClaim {
 public:
  // skillDirExistsError (with errno EEXIST) when anything is at dir already,
  // a dangling link included. Any other failure to make the directory (the
  // skills directory is a file, or not writable) is
  // "create skill directory: mkdir <dir>: <reason>", with its errno.
  static base::Result<skillDirClaim> take(const std::string& dir);
  // Create has filled the claim at dir: from now on the directory is the
  // skill's and outlives an interrupt. No claim at dir: nothing happens.
  static void filled(const std::string& dir);

  skillDirClaim() = default;

 private:
  explicit skillDirClaim(base::DirClaim claim) : claim_(std::move(claim)) {}
  base::DirClaim claim_;
};

}  // namespace tarnwick::generate
