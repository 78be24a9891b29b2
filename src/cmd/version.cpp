#include "cmd/cmd.h"
#include "cmd/commands.h"

namespace tarnwick::cmd {

std::string_view Version() {
#ifdef TARNWICK_VERSION
  return TARNWICK_VERSION;
#else
  return "";
#endif
}

std::string VersionString() {
  std::string_view v = Version();
  return "tarnwick version " + std::string(v.empty() ? "dev" : v);
}

void RegisterVersion(cli::Command& root) {
  root.AddCommand({
      .Use = "version",
      .Short = "Show the tarnwick version",
      .Args = cli::NoArgs(),
      .RunE = [](cli::Command& cmd, const cli::Args&) -> base::Status {
        // Printing the version has no way to fail that the user could act on.
        (void)cmd.Out()->Write(VersionString() + "\n");
        return {};
      },
  });
}

}  // namespace tarnwick::cmd
