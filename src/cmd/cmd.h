#pragma once

namespace tarnwick::cmd {

// Runs the command line and returns the process exit status.
int Execute(int argc, char** argv);

}  // namespace tarnwick::cmd
