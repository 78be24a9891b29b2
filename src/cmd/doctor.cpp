// The doctor command: the installation health report, then the diagnostics
// of the Claude setup under "Generation preflight", then the issue count.
// Everything goes to standard output; findings never change the exit status.

#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/text.h"
#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "doctor/doctor.h"
#include "installer/installer.h"

namespace tarnwick::cmd {

namespace {

// A section rule of 29 "─".
std::string rule() {
  std::string r;
  for (int i = 0; i < 29; ++i) r += "\u2500";
  return r;
}

// Builds the output in text and writes it in up to three parts. A failed write ends the command
// through TW_TRY with the writer's error, while a failed check merely adds to the issue count.
base::Status runDoctor(cli::Command& cmd, const cli::Args&) {
  const int64_t timeout = cmd.GetInt("timeout");
  // Tested before the health check, so --timeout 0 or a negative value ends the command with no
  // report printed.
  if (timeout < 1) return base::Fail("doctor --timeout must be positive");

  const std::string claudeDir = useClaudeDirFlag(cmd);
  const bool checkClaude = cmd.GetBool("check-claude");
  const bool preflight = cmd.GetBool("preflight-generate");
  const bool adversarial = cmd.GetBool("check-adversarial");
  const bool bundle = cmd.GetBool("debug-bundle");
  auto out = cmd.Out();

  installer::HealthReport health = installer::CheckHealth(claudeDir);
  std::string text = tr("doctor.title") + "\n";
  text += base::Sprintf("%s: %s\n", tr("doctor.version"), VersionString());
  text += rule() + "\n";
  for (const auto& line : health.OK) text += base::Sprintf("  ✓ %s\n", line);
  for (const auto& line : health.Problems) text += base::Sprintf("  ✗ %s\n", line);
  // The report comes first: the probes below may take a while.
  TW_TRY(out->Write(text));
  // Counts problems, not OK lines. The failed checks below add to the same number, so 2 problems
  // and 1 failed check are reported as 3 issues.
  size_t issues = health.Problems.size();

  // Preflight and adversarial default to true, so a plain doctor run enters this block. To skip
  // it, both must be switched off while check-claude and debug-bundle stay false.
  if (checkClaude || preflight || adversarial || bundle) {
    doctor::DoctorOptions o;
    o.ClaudeDir = claudeDir;
    o.ClaudeBin = cmd.GetString("claude-bin");
    // The adversarial check brings the two more basic checks with it. With
    // --preflight-generate=false and check-adversarial left on, PreflightGenerate is still true.
    o.CheckClaude = checkClaude || adversarial;
    o.PreflightGenerate = preflight || adversarial;
    o.CheckAdversarial = adversarial;
    o.DebugBundle = bundle;
    o.FixClaude = cmd.GetBool("fix-claude");
    // The flag counts seconds and is scaled to a duration: the default 20 becomes 20 * kSecond.
    // Saturating keeps a huge value at the limit, where a plain product could overflow.
    o.Timeout = base::SaturatingMul(timeout, base::kSecond);
    doctor::Report report = doctor::Run(base::Context::Background(), o);

    // Assigned, not appended: the health report has already been written, and keeping it in text
    // would print it twice.
    text = "\nGeneration preflight\n" + rule() + "\n";
    for (const auto& c : report.Checks) {
      if (c.Passed) {
        text += base::Sprintf("  ✓ %s: %s\n", c.Name, c.Detail);
        continue;
      }
      text += base::Sprintf("  ✗ %s: %s\n", c.Name, c.Detail);
      // An empty kind and "none" both mean there is nothing to show. The suggestion is tested on
      // its own below, so it can appear without a classification line.
      if (!c.Classification.Kind.empty() && c.Classification.Kind != "none") {
        text += base::Sprintf("    classification: %s\n", c.Classification.Kind);
      }
      if (!base::TrimSpace(c.Classification.Suggestion).empty()) {
        text += base::Sprintf("    suggestion: %s\n", c.Classification.Suggestion);
      }
      // Reached by failed checks alone, since a passed one has already gone on to the next turn of
      // the loop.
      ++issues;
    }
    TW_TRY(out->Write(text));
  }

  text = base::Sprintf("\n%s\n", issues > 0 ? tr("doctor.issues_found", issues) : tr("doctor.all_passed"));
  TW_TRY(out->Write(text));
  return {};
}

}  // namespace

void RegisterDoctor(cli::Command& root) {
  cli::Command& c = root.AddCommand({
      .Use = "doctor",
      .Short = "Check HRD installation health",
      .Long = "Diagnose the state of your HRD installation in ~/.claude/.",
      .Example = "  tarnwick doctor",
      .RunE = runDoctor,
  });
  auto& f = c.Flags();
  f.String("claude-dir", "", "override ~/.claude directory path");
  f.String("claude-bin", "", "path to the claude CLI binary");
  f.Bool("check-claude", false, "run a short claude -p connectivity probe");
  f.Bool("preflight-generate", true, "check runtime prerequisites before skill generation");
  f.Bool("check-adversarial", true, "run a short adversarial evaluator smoke test");
  f.Bool("debug-bundle", false, "write a diagnostic bundle under the Claude directory");
  // On by default, but read inside the diagnostics block of runDoctor, so setting it does not
  // start the diagnostics by itself.
  f.Bool("fix-claude", true,
         "repair detected DeepSeek/GLM Claude provider settings when non-interactive generate probe fails");
  f.Int("timeout", 20, "timeout in seconds for each doctor runtime probe");
}

}  // namespace tarnwick::cmd
