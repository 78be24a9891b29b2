// The generate command: opens the run log, chooses one of five modes from the
// flags, prints the banner, fills the generation options, runs the mode's
// pipeline and reports its steps and outcome. The skill name and description
// are the pipelines' to check.

#include <optional>
#include <string>

#include "base/dirs.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "cmd/generate_command.h"
#include "cmd/generate_ui.h"
#include "cmd/step_results.h"
#include "generate/generate.h"
#include "runlog/runlog.h"

namespace tarnwick::cmd {

namespace {

// The line above and below a banner; made when printed, not at start-up.
std::string rule() { return std::string(30, '='); }

// Everything the command prints on standard output: the banner echoes the
// description, the outcome names what the run gave.
void out(const cli::Command& cmd, const std::string& text) { (void)cmd.Out()->Write(masked(text)); }

// --skills-dir as the run uses it: a relative directory is made absolute
// once, so the run log, the options and every child agree on it whatever
// directory a later step works in.
std::string skillsDirFlag(const cli::Command& cmd) {
  std::string dir = cmd.GetString("skills-dir");
  // An empty value is handed on as empty and not resolved, because making it absolute would turn
  // "not given" into a directory. If the path cannot be made absolute, it is returned as the user
  // typed it.
  if (dir.empty() || base::IsAbs(dir)) return dir;
  auto abs = base::Abs(dir);
  return abs ? *abs : dir;
}

// Shared by all five modes, which differ in modeText and tail. The tail is appended as it stands,
// so it must bring its own indentation, line ends and closing blank line. The text goes out in one
// write through out, which masks it.
void printBanner(const cli::Command& cmd, const std::string& name, const std::string& modeText, const std::string& tail) {
  std::string text = "\n" + rule() + "\n";
  text += "  " + tr("generate.banner.skill", name) + "\n";
  text += "  " + tr("generate.banner.mode", modeText) + "\n";
  text += rule() + "\n";
  text += "  " + tr("generate.banner.description", cmd.GetString("desc")) + "\n";
  text += tail;
  out(cmd, text);
}

// Takes the catalogue key of the phase list, not its text, and translates it here. The leading
// line end sets the phases off from the description, and the extra one at the end closes the
// banner with a blank line.
std::string phasesTail(const std::string& phasesKey, bool omcSkills) {
  std::string tail = "\n  " + tr("generate.banner.phases", tr(phasesKey)) + "\n";
  if (omcSkills) tail += "  " + tr("generate.omc_skills") + "\n";
  return tail + "\n";
}

// Called once a run has passed. The outcome goes to standard output and the log path to standard
// error, which is why the text is written in pieces around printGenerateLogPath: on a terminal the
// path then lands between the directory and the closing blank line.
void printSuccess(const cli::Command& cmd, const std::string& successText, const std::optional<std::string>& extra,
                  const generate::Result& result, const runlog::Logger& log) {
  std::string text = "\n" + rule() + "\n";
  text += "  " + successText + "\n";
  if (extra) text += "  " + *extra + "\n";
  text += rule() + "\n";
  text += "  " + tr("generate.dir", result.SkillDir) + "\n";
  out(cmd, text);
  printGenerateLogPath(*cmd.Err(), log);
  out(cmd, "\n");
}

// The outcome of the loop-based and test-driven modes: a pipeline error ends
// the run without a step list, failed steps end it with the mode's texts.
struct modeTexts {
  const char* errorPrefix;  // wraps the pipeline's error
  // This and failedKey are catalogue keys, translated by finishMode when steps have failed. The
  // success texts arrive already translated because they need the skill name filled in.
  const char* incompleteKey;
  const char* failedKey;
  std::string success;
  std::optional<std::string> successExtra;
};

// Turns a RunResult into the command's status. The order matters: a pipeline error is handled
// first, then failed steps, and what remains is success. Each of the three ways out prints the
// skill directory and, when there is a log, its path, so the user can find what the run left.
base::Status finishMode(const cli::Command& cmd, const generate::RunResult& r, const modeTexts& texts,
                        const runlog::Logger& log) {
  out(cmd, "\n");
  if (r.error) {
    out(cmd, "\n" + tr("generate.skill_dir", r.result.SkillDir) + "\n");
    printGenerateLogPath(*cmd.Err(), log);
    return base::Fail(base::Errorf("%s: %w", texts.errorPrefix, *r.error));
  }
  // Printed before the verdict is tested, so the step list appears for passed and failed runs
  // alike.
  printStepResults(*cmd.Out(), r.result);
  if (!r.result.Passed()) {
    out(cmd, "\n" + tr("generate.skill_dir", r.result.SkillDir) + "\n" + tr(texts.incompleteKey) + "\n");
    printGenerateLogPath(*cmd.Err(), log);
    return base::Fail(tr(texts.failedKey));
  }
  printSuccess(cmd, texts.success, texts.successExtra, r.result, log);
  return {};
}

}  // namespace

base::Status runGenerate(cli::Command& cmd, const cli::Args& args) {
  // Indexing without a check relies on ExactArgs(1) in RegisterGenerate, which refuses the command
  // line unless there is exactly one argument.
  const std::string& name = args[0];

  // Starts out empty and stays so when the log cannot be opened. That failure is a notice on
  // standard error, not an end to the run: the modes get the empty Logger, and
  // printGenerateLogPath prints nothing for it.
  runlog::Logger log;
  auto opened = runlog::NewGeneration(name, skillsDirFlag(cmd), base::Now());
  if (!opened) {
    (void)cmd.Err()->Write(masked(tr("generate.log.unavailable", opened.error()) + "\n"));
  } else {
    log = *opened;
    if (Verbose()) (void)cmd.Err()->Write(masked(tr("generate.log.path", log.Path()) + "\n"));
  }
  // Closed on every way out, after the pipeline has written its manifest and
  // end event; a close error changes nothing of the outcome.
  struct closer {
    // Declared after log has received its final value, since the guard is initialised from it at
    // this point. Moved above the opening, it would hold the empty Logger and the opened one would
    // not be closed here.
    runlog::Logger log;
    ~closer() { (void)log.Close(); }
  } closeLog{log};

  // The mode travels as a command name and is mapped back to the enum here. A name that maps to no
  // mode falls back to the OMC pipeline, the same mode that selectGenerateMode gives when no flag
  // chooses another.
  switch (generate::modeForCommand(selectGenerateMode(cmd)).value_or(generate::Mode::OMCPipeline)) {
    case generate::Mode::TestSkill:
      return runGenerateTestDriven(cmd, name, log);
    case generate::Mode::Legacy:
      return runGenerateLegacy(cmd, name, log);
    case generate::Mode::Superpowers:
      return runGenerateSuperpowers(cmd, name, log);
    case generate::Mode::Adversarial:
      return runGenerateAdversarial(cmd, name, log);
    case generate::Mode::OMCPipeline:
      break;
  }
  return runGenerateOMCPipeline(cmd, name, log);
}

// The order of the tests is the precedence when several mode flags are given. For example,
// --test-skill with --no-omc runs the test-driven mode, and --no-omc with --adversarial runs plain
// Superpowers without the evaluator. Reordering the lines changes what such command lines do.
std::string selectGenerateMode(const cli::Command& cmd) {
  // Takes the name from the mode's own defaults instead of a literal, so that modeForCommand in
  // runGenerate can find the same mode again.
  auto named = [](generate::Mode m) { return std::string(generate::defaultsOf(m).CommandName); };
  if (cmd.GetBool("test-skill")) return named(generate::Mode::TestSkill);
  if (cmd.GetBool("no-superpowers")) return named(generate::Mode::Legacy);
  if (cmd.GetBool("no-omc")) return named(generate::Mode::Superpowers);
  // --no-adversarial cancels --adversarial when both are given. Alone it has no effect on the
  // choice, since the run falls through to the OMC pipeline anyway.
  if (cmd.GetBool("adversarial") && !cmd.GetBool("no-adversarial")) return named(generate::Mode::Adversarial);
  return named(generate::Mode::OMCPipeline);
}

// Fills the options that all modes share. A mode with settings of its own, such as the test-driven
// and the legacy one, adds them to the returned value before it starts its pipeline. The numbers
// are passed on without a range check.
generate::Options buildGenerateOptions(const cli::Command& cmd, const std::string& name,
                                       generate::ProgressFunc progress, const runlog::Logger& log) {
  generate::Options o;
  o.Name = name;
  o.Description = cmd.GetString("desc");
  o.SkillsDir = skillsDirFlag(cmd);
  o.ClaudeBin = cmd.GetString("claude-bin");
  o.LoopStateDir = cmd.GetString("loop-state-dir");
  o.RealTaskWorkdir = cmd.GetString("real-task-workdir");
  o.LoopMaxIters = cmd.GetInt("max-iterations");
  o.BrainstormProbeWorkers = cmd.GetInt("brainstorm-probe-workers");
  o.FinalGateRepairCycles = cmd.GetInt("final-gate-repair-cycles");
  o.RealTaskMaxRounds = cmd.GetInt("real-task-rounds");
  // Whole minutes and seconds; a huge value saturates instead of wrapping.
  o.Timeout = base::Minutes(cmd.GetInt("timeout"));
  // Counted in seconds, unlike the two timeouts around it: the default 120 is two minutes, while
  // the 15 of --timeout and the 30 of --real-task-timeout are minutes already.
  o.BrainstormProbeTimeout = base::Seconds(cmd.GetInt("brainstorm-probe-timeout"));
  o.RealTaskTimeout = base::Minutes(cmd.GetInt("real-task-timeout"));
  o.SkipBrainstormProbe = cmd.GetBool("no-brainstorm-probe");
  o.AdversarialRequired = cmd.GetBool("adversarial-required");
  // The flags are worded as refusals and the options as permissions, hence the negations here and
  // in the next two lines. With no flag given, real tasks, shell commands and edits are all
  // enabled.
  o.RealTaskEnabled = !cmd.GetBool("no-real-task");
  o.RealTaskAllowBash = !cmd.GetBool("no-real-task-bash");
  o.RealTaskAllowEdits = !cmd.GetBool("no-real-task-edits");
  // An unreadable current directory is not an error here; the option is then left as an empty
  // string and the run goes on.
  auto cwd = base::Getwd();
  o.InvocationWorkdir = cwd ? *cwd : std::string();
  o.Progress = std::move(progress);
  o.Logger = log;
  // The callback is set when someone can answer on standard input. Otherwise it stays unset, so a
  // run from a script or a CI job gets no prompt from here.
  if (stdinIsInteractive()) {
    o.RealTaskWorkdirPrompt = [](const realtask::DetectionResult& d) { return promptRealTaskWorkdir(d); };
  }
  // All four conditions must hold for the review prompt. By default the flags allow it and the
  // terminal decides; --no-brainstorm-probe, --no-brainstorm-confirm or --brainstorm-confirm=false
  // each suffice to leave the callback unset and let the run go on without a pause.
  if (!cmd.GetBool("no-brainstorm-probe") && !cmd.GetBool("no-brainstorm-confirm") && cmd.GetBool("brainstorm-confirm") &&
      stdinIsInteractive()) {
    o.BrainstormReview = [](const generate::BrainstormProbeReport& r) { return promptBrainstormReview(r); };
  }
  return o;
}

void printGenerateLogPath(base::Writer& err, const runlog::Logger& log) {
  // Tells an unopened log from an open one, so callers may pass the Logger on without testing it
  // first. A blank path is also passed over below, which avoids a label with nothing after it.
  if (!log) return;
  std::string path = log.Path();
  if (base::TrimSpace(path).empty()) return;
  (void)err.Write(masked("\n" + tr("generate.log.path", path) + "\n"));
}

base::Status runGenerateTestDriven(const cli::Command& cmd, const std::string& name, const runlog::Logger& log) {
  // Both numbers are read once and used for the banner and the options, so what the user sees is
  // what the pipeline gets.
  const int64_t cycles = cmd.GetInt("qa-cycles");
  const int64_t earlyExit = cmd.GetInt("early-exit");
  std::string tail = "  " + tr("generate.qa_cycles", cycles, earlyExit) + "\n\n";
  tail += "  " + tr("generate.phase.test_skill") + "\n";
  tail += "  " + tr("generate.phase.main_skill") + "\n";
  tail += "  " + tr("generate.phase.final_verify") + "\n\n";
  printBanner(cmd, name, tr("generate.mode.test"), tail);

  generate::Options o = buildGenerateOptions(cmd, name, newGenerateProgress(), log);
  // These settings are added after the shared options and belong to this mode. The other runners
  // do not read --qa-cycles, --early-exit or --force, so giving those flags there changes nothing.
  o.TestSkillEnabled = true;
  o.MaxQACycles = cycles;
  o.EarlyExitThreshold = earlyExit;
  o.Force = cmd.GetBool("force");
  generate::RunResult r = generate::RunWithTestSkill(std::move(o));
  // The one mode that fills successExtra: a passed run names the test skill on a second line,
  // below the main skill.
  return finishMode(cmd, r,
                    {"test-driven generate failed", "generate.error.test_incomplete", "generate.error.test_failed",
                     tr("generate.success.test", name), tr("generate.success.test_skill", name)},
                    log);
}

base::Status runGenerateSuperpowers(const cli::Command& cmd, const std::string& name, const runlog::Logger& log) {
  // Shows the same standard phases as the OMC pipeline, but passes false so that the line about
  // OMC skills is left out.
  printBanner(cmd, name, tr("generate.mode.superpowers"), phasesTail("generate.phases.standard", false));
  generate::Options o = buildGenerateOptions(cmd, name, newGenerateProgress(), log);
  generate::RunResult r = generate::RunWithSuperpowers(std::move(o));
  return finishMode(cmd, r,
                    {"generate failed", "generate.error.superpowers_incomplete", "generate.error.superpowers_failed",
                     tr("generate.success.superpowers", name), std::nullopt},
                    log);
}

// The default mode, and the one reached when the switch in runGenerate breaks out. It adds no
// options of its own; passing true to phasesTail puts the OMC skills line in the banner.
base::Status runGenerateOMCPipeline(const cli::Command& cmd, const std::string& name, const runlog::Logger& log) {
  printBanner(cmd, name, tr("generate.mode.omc"), phasesTail("generate.phases.standard", true));
  generate::Options o = buildGenerateOptions(cmd, name, newGenerateProgress(), log);
  generate::RunResult r = generate::RunWithOMCPipeline(std::move(o));
  return finishMode(cmd, r,
                    {"generate failed", "generate.error.omc_incomplete", "generate.error.omc_failed",
                     tr("generate.success.omc", name), std::nullopt},
                    log);
}

// Has its own phase list and error prefix. Whether an evaluator that cannot complete should fail
// the run is passed along by buildGenerateOptions as AdversarialRequired, so nothing needs to be
// set here.
base::Status runGenerateAdversarial(const cli::Command& cmd, const std::string& name, const runlog::Logger& log) {
  printBanner(cmd, name, tr("generate.mode.adversarial"), phasesTail("generate.phases.adversarial", false));
  generate::Options o = buildGenerateOptions(cmd, name, newGenerateProgress(), log);
  generate::RunResult r = generate::RunWithAdversarial(std::move(o));
  return finishMode(cmd, r,
                    {"adversarial generate failed", "generate.error.adversarial_incomplete",
                     "generate.error.adversarial_failed", tr("generate.success.adversarial", name), std::nullopt},
                    log);
}

// The legacy mode prints its steps whatever happened, and its errors do not
// carry the pipeline's: the failing step is in the list above.
base::Status runGenerateLegacy(const cli::Command& cmd, const std::string& name, const runlog::Logger& log) {
  printBanner(cmd, name, tr("generate.mode.legacy"), "\n");
  // No progress callback, unlike the other four modes: the steps of this one are shown after the
  // run by printStepResults.
  generate::Options o = buildGenerateOptions(cmd, name, nullptr, log);
  o.SkipVerify = cmd.GetBool("skip-verify");
  generate::RunResult r = generate::Run(std::move(o));
  printStepResults(*cmd.Out(), r.result);
  // Tested before Passed so that a pipeline error and a failed verification get different texts.
  // Both return a failure, so the command does not end as a success in either case.
  if (r.error) {
    out(cmd, "\n" + tr("generate.skill_dir", r.result.SkillDir) + "\n");
    printGenerateLogPath(*cmd.Err(), log);
    return base::Fail(tr("generate.error.step_failed"));
  }
  if (!r.result.Passed()) {
    out(cmd, "\n" + tr("generate.skill_dir", r.result.SkillDir) + "\n" +
                 tr("generate.error.verification_failed_detail") + "\n");
    printGenerateLogPath(*cmd.Err(), log);
    return base::Fail(tr("generate.error.verification_failed"));
  }
  printSuccess(cmd, tr("generate.success.legacy", name), std::nullopt, r.result, log);
  return {};
}

// The flag names and types here must agree with the Get calls above, which look flags up by
// string. Renaming a flag means changing its readers too, along with its "generate.flag.<name>"
// key.
void RegisterGenerate(cli::Command& root) {
  cli::Command& c = root.AddCommand({
      .Use = "generate <name>",
      .Short = "Generate a complete skill using Claude CLI",
      .Long = "Generate a new skill with the OMC pipeline (default), optional\n"
              "adversarial evaluator, the legacy linear pipeline, the 100:10:1 test-driven\n"
              "mode, or a plain Superpowers loop without OMC.\n"
              "\n"
              "Requires the Claude CLI (claude) to be installed and in PATH.",
      .Example = "  # Default: OMC pipeline\n"
                 "  tarnwick generate csv-to-json --desc \"批量将 CSV 转换为 JSON，支持编码检测\"\n"
                 "\n"
                 "  # Run fully unattended without pausing after the quick brainstorm probe\n"
                 "  tarnwick generate csv-to-json --desc \"批量将 CSV 转换为 JSON\" --no-brainstorm-confirm\n"
                 "\n"
                 "  # Plain Superpowers (no OMC injection)\n"
                 "  tarnwick generate csv-to-json --desc \"批量将 CSV 转换为 JSON\" --no-omc\n"
                 "\n"
                 "  # Test-driven 100:10:1 mode\n"
                 "  tarnwick generate pdf-to-md --desc \"将 PDF 转换为 Markdown\" --test-skill\n"
                 "\n"
                 "  # OMC pipeline followed by isolated adversarial evaluator\n"
                 "  tarnwick generate pdf-to-md --desc \"将 PDF 转换为 Markdown\" --adversarial\n"
                 "\n"
                 "  # Legacy linear pipeline\n"
                 "  tarnwick generate csv-to-json --desc \"批量将 CSV 转换为 JSON\" --no-superpowers\n"
                 "\n"
                 "  # Custom output directory\n"
                 "  tarnwick generate image-resize --desc \"批量压缩图片\" --skills-dir ./my-skills",
      .Args = cli::ExactArgs(1),
      .RunE = runGenerate,
  });
  // Usages are the English catalogue texts; applyTranslations replaces them
  // by the display language's under the "generate.flag.<name>" keys.
  auto& f = c.Flags();
  f.String("desc", "", "one-line description of what the skill does (required)").Required();
  f.String("skills-dir", "", "output directory for the skill (defaults to ~/.claude/skills)");
  f.String("claude-bin", "", "path to the claude CLI binary");
  f.Bool("skip-verify", false, "skip validate/test/verify after generation (legacy mode only)");
  f.Int("timeout", 15, "timeout in minutes for each Claude invocation");
  f.Bool("no-superpowers", false, "disable Superpowers workflow; use the legacy linear generate pipeline");
  f.Int("max-iterations", 25, "maximum loop ticks before pausing (Superpowers mode)");
  f.String("loop-state-dir", "", "override loop state directory (defaults to .claude/loops under skill dir)");
  f.Bool("test-skill", false, "enable 100:10:1 test-driven skill development (generates test skill first)");
  f.Int("qa-cycles", 5, "max QA cycles for main skill improvement (test-skill mode)");
  f.Int("early-exit", 3, "stop QA cycling if the same error repeats N times (test-skill mode)");
  f.Bool("force", false, "remove existing skill directories before generating (test-skill mode)");
  f.Bool("no-omc", false,
         "disable OMC skill injection; use plain Superpowers workflow instead of the default OMC pipeline");
  f.Bool("adversarial", false, "run isolated evaluator contract negotiation and review after OMC generation");
  f.Bool("no-adversarial", false, "deprecated no-op; the default already skips adversarial evaluation");
  f.Bool("adversarial-required", false,
         "fail generation when the adversarial evaluator cannot complete (strict CI mode)");
  f.Bool("no-brainstorm-probe", false, "skip the fast brainstorm spike before Superpowers/OMC generation");
  f.Int("brainstorm-probe-timeout", 120, "timeout in seconds for each fast brainstorm probe Claude invocation");
  f.Int("brainstorm-probe-workers", 2, "parallel fast brainstorm probe workers (1-3)");
  // Works as a pair with --no-brainstorm-confirm: the pause needs this one true and the other
  // false, so either flag can switch it off.
  f.Bool("brainstorm-confirm", true, "pause after the fast brainstorm probe to confirm, add details, or cancel");
  f.Bool("no-brainstorm-confirm", false, "continue automatically after the fast brainstorm probe");
  // A negative value is meaningful, so buildGenerateOptions passes it on unchanged and does not
  // raise it to zero.
  f.Int("final-gate-repair-cycles", 4,
        "repair cycles after final validate/test/verify failures before adversarial evaluation; negative disables "
        "repair");
  f.Bool("no-real-task", false, "skip the real task execution, audit, and skill repair feedback loop");
  f.String("real-task-workdir", "",
           "real task working directory (default: auto-detect from the current directory and description)");
  f.Int("real-task-rounds", 3, "maximum real task execution rounds including automatic skill repairs");
  f.Int("real-task-timeout", 30, "timeout in minutes for each real task Claude invocation");
  f.Bool("no-real-task-bash", false, "disallow shell commands during real task execution");
  f.Bool("no-real-task-edits", false, "avoid editing existing project files during real task execution");
}

}  // namespace tarnwick::cmd
