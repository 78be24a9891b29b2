// The command that starts a Python 3 interpreter, decided once per process.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::pythonexec {

// A fresh copy of the interpreter command: the program, then the leading
// arguments that must come before the caller's own ("py", "-3"). Never empty.
//
// The first call resolves it: $TARNWICK_PYTHON split at white space when it
// holds anything but blanks (used as given, nothing is probed), else the first
// of python3, python, "py -3" that runs as a Python 3, else "python3" so that
// the failure shows where the caller starts it. Later calls only copy; a
// change of the environment or of $PATH after the first call has no effect.
std::vector<std::string> Command();

}  // namespace tarnwick::pythonexec
