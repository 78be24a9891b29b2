/*
 * Takes a skill directory through base::DirClaim and words each failure as the engine's own error.
 * A caller takes the claim first, then calls filled for the same path once the content is there.
 */
#include "generate/stages/skill_claim.h"

#include <cerrno>
#include <utility>

#include "base/dirs.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/tempdir.h"

namespace tarnwick::generate {

base::Error skillDirExistsError(const std::string& dir) {
  return base::Errorf("skill directory already exists: %s\nTo regenerate, first remove it: rm -rf %q", dir, dir);
}

base::Result<skillDirClaim> skillDirClaim::take(const std::string& dir) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto made = base::DirClaim::Make(dir, 0755);
    if (made) return skillDirClaim(std::move(*made));
    const int err = made.error().Errno();
    // Not retried: the directory belongs to someone else, and the errno lets callers tell this
    // case apart.
    if (err == EEXIST) return base::Fail(skillDirExistsError(dir).WithErrno(EEXIST));
    // A first skill: the skills directory is made here rather than by create.
    if (err == ENOENT && attempt == 0) {
      // Only the parent is made here. For skills/foo this makes skills, and the second attempt
      // still takes foo exclusively.
      auto parent = base::MkdirAll(base::Dir(dir), 0755);
      if (parent) continue;
      return base::Fail(base::Errorf("create skill directory: %w", parent.error()));
    }
    return base::Fail(base::Errorf("create skill directory: %w", made.error()));
  }
  return base::Fail(base::Errorf("create skill directory: %w", base::PathError("mkdir", dir, ENOENT)));
}

void skillDirClaim::filled(const std::string& dir) { base::DirClaim::Filled(dir); }

}  // namespace tarnwick::generate
