// `verify <path>`: runs one evaluation suite of a skill and reports it.
//
// Other programs run this as a gate and judge it by its exit status: 0 only
// when the entry point's exit code was expected and every check passed. The
// whole report is on standard output before any error line is written, so a
// caller that joins both streams reads the report first.
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "base/writer.h"
#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "verify/verify.h"

namespace tarnwick::cmd {

namespace {

std::string passFail(bool ok) { return ok ? tr("verify.pass") : tr("verify.fail"); }

base::Status runVerify(cli::Command& cmd, const cli::Args& args) {
  verify::VerifyOptions options;
  options.SkillPath = args[0];
  options.RequestedSuite = cmd.GetString("suite");
  options.KeepWorkdir = cmd.GetBool("keep-workdir");
  options.DefaultTimeout = base::Duration(0);
  TW_ASSIGN(verify::Result result, verify::Run(options));

  std::string report;
  report += tr("verify.suite", result.SuiteName) + "\n";
  report += tr("verify.command", base::Join(result.Command, std::string_view(" "))) + "\n";
  report += tr("verify.exit_code", result.ExitCode, passFail(result.ExitCodeOK)) + "\n";
  for (const auto& check : result.Checks) {
    report += base::Sprintf("  %s %s — %s\n", check.Passed ? "✓" : "✗", check.ID, check.Detail);
  }
  if (!result.WorkDir.empty()) report += tr("verify.work_dir", result.WorkDir) + "\n";
  if (Verbose()) {
    if (!result.Stdout.empty()) report += base::Sprintf("\n%s\n------\n%s\n", tr("verify.stdout"), result.Stdout);
    if (!result.Stderr.empty()) report += base::Sprintf("\n%s\n------\n%s\n", tr("verify.stderr"), result.Stderr);
  }
  const bool passed = result.Passed();
  if (passed) report += base::Sprintf("\n%s\n", tr("verify.passed"));
  // One write: the report cannot interleave with the error line that follows.
  (void)cmd.Out()->Write(report);
  base::FlushStdout();
  if (!passed) return base::Fail(base::Error(tr("verify.failed")));
  return {};
}

}  // namespace

void RegisterVerify(cli::Command& root) {
  cli::Command& c = root.AddCommand({
      .Use = "verify <path>",
      .Short = "Run a skill's machine-readable eval suite",
      .Long = "Run an end-to-end verification suite for a skill directory.",
      .Args = cli::ExactArgs(1),
      .RunE = runVerify,
  });
  c.Flags().String("suite", "", "eval suite name to run (defaults to smoke or the only suite)");
  c.Flags().Bool("keep-workdir", false, "keep the temporary verification workspace even on success");
}

}  // namespace tarnwick::cmd
