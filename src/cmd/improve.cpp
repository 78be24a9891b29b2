// The improve command: one evidence-backed improvement cycle of an existing
// skill, reported like a generation.

#include <string>

#include "base/format.h"
#include "base/paths.h"
#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "cmd/generate_ui.h"
#include "cmd/step_results.h"
#include "generate/generate.h"

namespace tarnwick::cmd {

// Goes by spelling alone and does not look at the disk. A forward slash inside is not enough:
// "./skills/my-skill" is a path, but "skills/my-skill" counts as a name.
bool looksLikePath(const std::string& arg) {
  return base::IsAbs(arg) || arg.starts_with(".") || arg.find('\\') != std::string::npos;
}

namespace {

// The line above and below a banner; made when printed, not at start-up.
std::string rule() { return std::string(30, '='); }

// Prints the banner, runs the cycle and ends in one of three ways: an error from the run, a
// finished run with gates not passed, or success. The first two return a failed status. args[0]
// exists because the command is registered with ExactArgs(1).
base::Status runImprove(cli::Command& cmd, const cli::Args& args) {
  const std::string& arg = args[0];
  auto out = cmd.Out();
  const bool noOMC = cmd.GetBool("no-omc");
  const std::string desc = cmd.GetString("desc");
  const std::vector<std::string> logs = cmd.GetStrings("logs");

  std::string banner = "\n" + rule() + "\n";
  banner += "  " + tr("improve.banner.skill", arg) + "\n";
  // The inner lookup gives the mode's name in the display language, and the outer one places it in
  // the banner line.
  banner += "  " + tr("generate.banner.mode", tr(noOMC ? "generate.mode.superpowers" : "generate.mode.omc")) + "\n";
  banner += rule() + "\n";
  if (!desc.empty()) banner += "  " + tr("improve.objective", desc) + "\n";
  banner += "  " + tr("improve.logs", static_cast<int64_t>(logs.size())) + "\n\n";
  banner += "  " + tr("generate.banner.phases", tr("improve.phases")) + "\n\n";
  (void)out->Write(masked(banner));

  generate::ImproveOptions opts;
  // Exactly one of SkillDir and Name is filled; the other stays at its default, which shows which
  // way the skill was given.
  if (looksLikePath(arg)) {
    opts.SkillDir = arg;
  } else {
    opts.Name = arg;
  }
  opts.Description = desc;
  opts.SkillsDir = cmd.GetString("skills-dir");
  opts.Logs = logs;
  opts.MaxLogBytes = cmd.GetInt("max-log-bytes");
  opts.ClaudeBin = cmd.GetString("claude-bin");
  opts.LoopMaxIters = cmd.GetInt("max-iterations");
  opts.LoopStateDir = cmd.GetString("loop-state-dir");
  opts.OMCEnabled = !noOMC;
  // With no arguments the display writes to standard error and follows the global verbose setting,
  // while the banner and outcome go to the command's own output.
  opts.Progress = newGenerateProgress();
  opts.SkipVerify = cmd.GetBool("skip-verify");

  generate::RunResult r = generate::RunImproveExistingSkill(opts);
  (void)out->Write("\n");
  // The directory is shown before the error is returned, so the user can find what the run left
  // there. The cause is wrapped with %w and stays reachable behind the translated message.
  if (r.error) {
    (void)out->Write(masked("\n" + tr("generate.skill_dir", r.result.SkillDir) + "\n"));
    return base::Fail(base::Errorf("%s: %w", tr("improve.error.failed"), *r.error));
  }
  printStepResults(*out, r.result);
  // A run without an error may still have failed steps. The step results are already printed by
  // then, so this only adds the directory and the explanation.
  if (!r.result.Passed()) {
    (void)out->Write(masked("\n" + tr("generate.skill_dir", r.result.SkillDir) + "\n" +
                            tr("improve.error.incomplete_detail") + "\n"));
    return base::Fail(tr("improve.error.incomplete"));
  }
  std::string done = "\n" + rule() + "\n";
  // Only the last part of the path names the skill here; the full directory follows below the
  // banner.
  done += "  " + tr("improve.success", base::Base(r.result.SkillDir)) + "\n";
  done += rule() + "\n";
  done += "  " + tr("generate.dir", r.result.SkillDir) + "\n\n";
  (void)out->Write(masked(done));
  return {};
}

}  // namespace

// The English texts given here are what a command shows until applyTranslations replaces them by
// flag name, so a flag renamed here must be renamed in that list too.
void RegisterImprove(cli::Command& root) {
  cli::Command& c = root.AddCommand({
      .Use = "improve <skill-path-or-name>",
      .Short = "Improve an existing skill from execution logs",
      .Long = "Improve an existing Claude Code skill using an OMC-enhanced Superpowers\n"
              "loop and optional execution/session logs.",
      .Example = "  tarnwick improve my-skill --logs ./logs\n"
                 "  tarnwick improve ./skills/my-skill --logs ./session.jsonl --desc \"reduce false triggers\"\n"
                 "  tarnwick improve my-skill --skills-dir ./skills --logs ./logs --no-omc",
      .Args = cli::ExactArgs(1),
      .RunE = runImprove,
  });
  auto& f = c.Flags();
  f.String("desc", "", "optional improvement objective; defaults to inference from skill and logs");
  f.String("skills-dir", "", "directory used when the argument is a skill name (defaults to ~/.claude/skills)");
  f.String("claude-bin", "", "path to the claude CLI binary");
  f.Int("max-iterations", 25, "maximum loop ticks before pausing");
  f.String("loop-state-dir", "", "override loop state directory (defaults to .claude/loops under skill dir)");
  f.Bool("no-omc", false, "disable OMC skill injection; use plain Superpowers workflow");
  // Repeating the flag adds to a list, and the banner shows the number of entries given, not the
  // number of files found in a directory.
  f.StringArray("logs", "execution/session log file or directory to use as improvement evidence (repeatable)");
  // The default is 256 KiB, 256 * 1024 bytes.
  f.Int64("max-log-bytes", 262144, "maximum total log bytes injected into the improvement context");
  f.Bool("skip-verify", false, "skip final validate/test/verify gates after the loop");
}

}  // namespace tarnwick::cmd
