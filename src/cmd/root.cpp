#include <cstdio>
#include <cstring>

#include "cmd/cmd.h"

namespace tarnwick::cmd {

// Minimal entry point until the command tree lands.
int Execute(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0 ||
                    std::strcmp(argv[1], "-version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::fputs("tarnwick version " TARNWICK_VERSION "\n", stdout);
    return 0;
  }
  std::fputs("Error: unknown command\n", stderr);
  return 1;
}

}  // namespace tarnwick::cmd
