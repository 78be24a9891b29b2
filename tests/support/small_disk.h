// A full disk for the CLI tests: a small tmpfs mounted in a user and mount
// namespace of the test's own (`unshare -rm`), where a shell script runs the
// built tool against it.
#pragma once

#include <string>

#include "base/proc.h"
#include "support/runner.h"

namespace tarnwick::testsupport {

struct SmallDiskRun {
  // Empty when the script ran; otherwise why no such disk can be had here
  // (the test skips with it).
  std::string Unavailable;
  base::ProcResult Result;
  std::string Mount;    // where the tmpfs was mounted ($1 of the script)
  std::string Records;  // a directory for the script's records ($3)
};

// Mounts a tmpfs of size (mount's size= text, such as "12k") at
// <sandbox>/small and runs script with sh: $1 the mount point, $2 the tool,
// $3 <sandbox>/snap. firstRecord is the first record the script writes below
// $3 once the tool has run: a failed run without it is a namespace or tmpfs
// that cannot be had here, not a failure of the tool.
SmallDiskRun RunOnSmallDisk(const Sandbox& sb, const std::string& size, const std::string& script,
                            const std::string& firstRecord);

}  // namespace tarnwick::testsupport
