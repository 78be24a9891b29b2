// The verification runner: runs one evaluation suite of a skill end to end in
// a scratch workspace and judges what its entry point left behind.
//
// Running a suite executes code the skill declares. It is not sandboxed
// beyond the workspace and a short environment allow-list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace tarnwick::verify {

struct VerifyOptions {
  // The skill directory, or an existing file inside it (standing for its parent).
  std::string SkillPath;
  // Suite name or file stem; empty: the only suite, else the last named "smoke".
  std::string RequestedSuite;
  // Keep the workspace after the run and report it in Result::WorkDir.
  bool KeepWorkdir = false;
  // Time limit when the suite names none; below 1ns means 10 minutes.
  base::Duration DefaultTimeout{0};
};

// The verdict of one suite check.
struct CheckResult {
  std::string ID;
  std::string Type;
  bool Passed = false;
  // Evidence when passed, the reason when failed. Shown to users and handed
  // to claude in repair feedback, so its wording is part of the interface.
  std::string Detail;
};

struct Result {
  std::string SuiteName;
  std::string ContractPath;
  std::string SuitePath;
  std::vector<std::string> Command;  // program and arguments as run
  std::string WorkDir;               // the workspace root, only when kept
  int64_t ExitCode = 0;              // -1 on time-out or without an exit status
  bool ExitCodeOK = false;           // ExitCode is one of the expected codes
  std::string Stdout;
  std::string Stderr;
  std::vector<CheckResult> Checks;  // one per suite check, in suite order

  // ExitCodeOK and every check passed (no checks counts as all passed).
  bool Passed() const;
};

// Runs the chosen suite. An error means nothing was judged (no contract, no
// suite chosen, invalid documents, dataset problems, a program that cannot be
// started); a command that fails or leaves wrong outputs is data in Result.
// The workspace is removed on every way out unless KeepWorkdir is set.
base::Result<Result> Run(VerifyOptions options);

}  // namespace tarnwick::verify
