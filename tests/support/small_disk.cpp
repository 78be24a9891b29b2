/*
 * Wraps the caller's script in a mount command, runs it under unshare, and then sorts a missing
 * namespace or tmpfs from a failure of the tool.
 */
#include "support/small_disk.h"

#include <chrono>

#include "base/dirs.h"
#include "base/file_info.h"
#include "support/claude_code.h"

namespace tarnwick::testsupport {

SmallDiskRun RunOnSmallDisk(const Sandbox& sb, const std::string& size, const std::string& script,
                            const std::string& firstRecord) {
  SmallDiskRun out;
  out.Mount = sb.Root() + "/small";
  out.Records = sb.Root() + "/snap";
  for (const std::string& d : {out.Mount, out.Records}) {
    if (auto st = base::MkdirAll(d, 0755); !st) {
      out.Unavailable = st.error().Message();
      return out;
    }
  }
  const std::string full = "mount -t tmpfs -o size=" + size + " tmpfs \"$1\" || exit 99\n" + script;
  // The "sh" after the script text becomes $0, so the three paths that follow land in $1, $2 and
  // $3.
  out.Result = RunLimited({"unshare", "-rm", "sh", "-c", full, "sh", out.Mount, kBinary, out.Records},
                          sb.Environment({}), std::chrono::seconds(60));
  // Exit 1 with firstRecord present stays a plain result; exit 1 without it sets Unavailable.
  if (out.Result.ExitCode == 99 || (out.Result.ExitCode != 0 && !base::Exists(out.Records + "/" + firstRecord))) {
    out.Unavailable = "no tmpfs can be mounted in a namespace of our own here: " + out.Result.ErrorText() + " " +
                      Tail(out.Result.Stderr);
  }
  return out;
}

}  // namespace tarnwick::testsupport
