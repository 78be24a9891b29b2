// The loop command family: drive a persistent loop by hand, one manager
// operation per command, each ending with the loop's state lines.

#include <memory>
#include <string>

#include "base/format.h"
#include "base/paths.h"
#include "base/timefmt.h"
#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "cmd/generate_ui.h"
#include "generate/generate.h"
#include "loop/loop.h"

namespace tarnwick::cmd {

namespace {

// Each command builds its own manager from the flags, so the state directory is what links one
// call to the next: start, tick and stop must be given the same --state-dir to act on the same
// loop.
base::Result<std::shared_ptr<loop::Manager>> loopManager(cli::Command& cmd) {
  return loop::NewManagerWithResolver(cmd.GetString("state-dir"),
                                      loop::NewSystemExecutorResolver(cmd.GetString("claude-bin")));
}

// Appends one indented "label: value" line. The label is translated, the value is not, so a status
// or phase appears as the loop package spells it in every language.
void line(std::string& out, std::string_view key, std::string_view value) {
  out += "  " + tr(key) + ": " + std::string(value) + "\n";
}

// Status, pattern, executor, phase, ticks, update time and state directory are printed in every
// case; the others just when set, so a fresh loop gives a short report. The text is not masked
// here, so the caller has to mask it before printing.
std::string loopStateText(const std::string& stateDir, const loop::State& s) {
  std::string out;
  line(out, "loop.state.status", s.Status);
  line(out, "loop.state.pattern", s.Pattern);
  line(out, "loop.state.executor", s.Executor);
  if (!s.ExecutorBinary.empty()) line(out, "loop.state.executor_binary", s.ExecutorBinary);
  line(out, "loop.state.phase", s.Phase);
  line(out, "loop.state.ticks", std::to_string(s.TickCount));
  // Zero attempts means there is nothing to report for the phase, so the line is left out.
  if (s.PhaseAttempt > 0) line(out, "loop.state.phase_attempt", std::to_string(s.PhaseAttempt));
  if (s.StopRequested) line(out, "loop.state.stop_requested", "true");
  if (s.SuperpowersEnabled) line(out, "loop.state.superpowers", tr("loop.enabled"));
  if (!s.WorkDir.empty()) line(out, "loop.state.work_dir", s.WorkDir);
  if (!s.Goal.empty()) line(out, "loop.state.goal", s.Goal);
  if (!s.LastExecutionID.empty()) line(out, "loop.state.last_execution", s.LastExecutionID);
  if (!s.LastError.empty()) line(out, "loop.state.last_error", s.LastError);
  if (!s.LastOutcome.empty()) line(out, "loop.state.outcome", s.LastOutcome);
  if (!s.NextAction.empty()) line(out, "loop.state.next", s.NextAction);
  line(out, "loop.state.updated", base::FormatRFC3339(s.UpdatedAt));
  line(out, "loop.state.state_dir", stateDir);
  return out;
}

// Prints the message line (when given) and the state lines of a successful
// operation; a failed one returns its error unchanged and prints nothing.
base::Status finish(cli::Command& cmd, const loop::Manager& m, const loop::LoopResult& r,
                    const std::string& message) {
  // Comes first because the state of a failed operation is not meant for display; the error alone
  // reaches the caller.
  if (!r.ok()) return base::Fail(*r.error);
  std::string text = message.empty() ? "" : message + "\n";
  text += loopStateText(m.StateDir, r.state);
  // The state holds claude's summaries and error texts.
  (void)cmd.Out()->Write(masked(text));
  return {};
}

base::Status runStart(cli::Command& cmd, const cli::Args& args) {
  TW_ASSIGN(auto m, loopManager(cmd));
  loop::StartOptions opts;
  opts.Goal = cmd.GetString("goal");
  opts.Pattern = cmd.GetString("pattern");
  opts.Executor = cmd.GetString("executor");
  opts.WorkDir = cmd.GetString("work-dir");
  opts.SuperpowersEnabled = cmd.GetBool("superpowers");
  auto r = m->Start(args[0], opts);
  // The message is built just for a successful result, since it reads the ID from the returned
  // state.
  return finish(cmd, *m, r, r.ok() ? tr("loop.started", r.state.ID) : "");
}

base::Status runStatus(cli::Command& cmd, const cli::Args& args) {
  TW_ASSIGN(auto m, loopManager(cmd));
  // Loads the state without advancing it, and with an empty message the output starts directly at
  // the state lines.
  return finish(cmd, *m, m->Load(args[0]), "");
}

base::Status runTick(cli::Command& cmd, const cli::Args& args) {
  TW_ASSIGN(auto m, loopManager(cmd));
  auto r = m->Tick(args[0]);
  // The count is read from the returned state, so it includes the tick just made.
  return finish(cmd, *m, r, r.ok() ? tr("loop.completed_tick", r.state.TickCount, r.state.ID) : "");
}

// Both limits are checked before a manager is created, so a negative value fails without touching
// the loop. Zero passes both checks and is the default of both flags.
base::Status runRun(cli::Command& cmd, const cli::Args& args) {
  const int64_t maxIterations = cmd.GetInt("max-iterations");
  const int64_t intervalMs = cmd.GetInt("interval-ms");
  if (maxIterations < 0) return base::Fail(tr("loop.error.max_iterations"));
  if (intervalMs < 0) return base::Fail(tr("loop.error.interval_ms"));
  TW_ASSIGN(auto m, loopManager(cmd));
  auto r = m->Run(args[0], static_cast<int>(maxIterations), base::Milliseconds(intervalMs));
  std::string message;
  if (r.ok()) {
    // A run can succeed without completing the loop, for example when it reaches --max-iterations.
    // Any status other than completed is reported as paused, and the command still succeeds.
    message = r.state.Status == loop::kStatusCompleted
                  ? tr("loop.completed", r.state.ID, r.state.TickCount)
                  : tr("loop.paused", r.state.ID, r.state.TickCount);
  }
  return finish(cmd, *m, r, message);
}

base::Status runStop(cli::Command& cmd, const cli::Args& args) {
  TW_ASSIGN(auto m, loopManager(cmd));
  auto r = m->Stop(args[0]);
  std::string message;
  if (r.ok()) {
    // Stop can succeed while the loop is not yet stopped. The returned status decides which
    // message is shown: stopped already, or a stop merely requested.
    message = r.state.Status == loop::kStatusStopped ? tr("loop.stopped", args[0])
                                                      : tr("loop.stop_requested", args[0]);
  }
  return finish(cmd, *m, r, message);
}

base::Status runResume(cli::Command& cmd, const cli::Args& args) {
  TW_ASSIGN(auto m, loopManager(cmd));
  auto r = m->Resume(args[0]);
  return finish(cmd, *m, r, r.ok() ? tr("loop.resumed", args[0]) : "");
}

// The skill commands print through this helper so that their text is masked as finish does for the
// others. It returns success whatever the write did, which is why its callers drop the result.
base::Status writeOut(cli::Command& cmd, const std::string& text) {
  (void)cmd.Out()->Write(masked(text));
  return {};
}

// Shared by init, audit and run, which differ in the two switches and in the flags they declare.
// Most values come from the persistent flags of "skill", but the state directory and claude-bin
// are declared one level higher, on "loop".
generate::SkillLoopOptions buildSkillLoopOptions(cli::Command& cmd, const std::string& arg, bool initOnly,
                                                 bool audit) {
  generate::SkillLoopOptions o;
  // The argument is either a path or a skill name, and just one of the two fields is filled. With
  // a name, --skills-dir says where to look.
  if (looksLikePath(arg)) {
    o.SkillDir = arg;
  } else {
    o.Name = arg;
  }
  o.Description = cmd.GetString("desc");
  o.SkillsDir = cmd.GetString("skills-dir");
  o.Logs = cmd.GetStrings("logs");
  o.MaxLogBytes = cmd.GetInt("max-log-bytes");
  o.ClaudeBin = cmd.GetString("claude-bin");
  o.LoopStateDir = cmd.GetString("state-dir");
  // The flag is negative and the option positive, hence the inversion: without --no-omc, OMC is
  // enabled.
  o.OMCEnabled = !cmd.GetBool("no-omc");
  o.SkipVerify = cmd.GetBool("skip-verify");
  o.BudgetTokens = cmd.GetInt("budget-tokens");
  o.DryRun = cmd.GetBool("dry-run");
  // An audit implies init only, so neither command can start improvement cycles.
  o.InitOnly = initOnly || audit;
  // init and audit carry no --cycles or --max-iterations of their own.
  o.Cycles = cmd.LookupFlag("cycles") ? cmd.GetInt("cycles") : 1;
  // The fallbacks 1 and 25 repeat the defaults declared for run in registerSkillBranch; change
  // them together.
  o.LoopMaxIters = cmd.LookupFlag("max-iterations") ? cmd.GetInt("max-iterations") : 25;
  o.Progress = newGenerateProgress();
  return o;
}

// An empty directory in the audit gives an empty text, so the full report can append the result
// without testing it first.
std::string skillLoopAuditText(const generate::SkillLoopAudit& a) {
  if (a.SkillDir.empty()) return "";
  std::string text = base::Sprintf("Readiness: %s (%d/100)\n", a.Level, a.Score);
  // The single checks are shown in verbose mode only, while the recommendations further down
  // appear whenever there are some.
  if (Verbose()) {
    for (const auto& c : a.Checks) text += "  " + c + "\n";
  }
  if (!a.Recommendations.empty()) {
    text += "Recommendations:\n";
    for (const auto& r : a.Recommendations) text += "  - " + r + "\n";
  }
  return text;
}

// Works on a partial result too: the lists of files and cycles may be empty, and a run that broke
// off still shows the cycles recorded before it.
std::string skillLoopResultText(const generate::SkillLoopResult& r) {
  std::string text = "Skill loop: " + r.SkillDir + "\n";
  if (!r.Files.empty()) {
    text += "Initialized:\n";
    for (const auto& f : r.Files) text += "  - " + f + "\n";
  }
  text += skillLoopAuditText(r.Audit);
  for (const auto& c : r.Cycles) {
    // Gives one line for each cycle, such as "Cycle 2: failed (5 step(s))", with its error
    // indented below when there is one.
    text += base::Sprintf("Cycle %d: %s (%d step(s))\n", c.Number, c.Passed ? "passed" : "failed",
                          c.Result.Steps.size());
    if (!c.Error.empty()) text += "  error: " + c.Error + "\n";
  }
  // The two paths are joined from the directory, not looked up, so they may be printed for files
  // that do not exist yet, as in a dry run.
  if (!r.SkillDir.empty()) {
    text += "State: " + base::Join(r.SkillDir, "STATE.md") + "\n";
    text += "Run log: " + base::Join(r.SkillDir, "loop-run-log.md") + "\n";
  }
  return text;
}

// The report is printed before the error is examined, so files set up before a failure are still
// listed.
base::Status runSkillInit(cli::Command& cmd, const cli::Args& args) {
  generate::SkillLoopRun run = generate::RunSkillSelfLoop(buildSkillLoopOptions(cmd, args[0], true, false));
  (void)writeOut(cmd, skillLoopResultText(run.result));
  if (run.error) return base::Fail(*run.error);
  return {};
}

base::Status runSkillAudit(cli::Command& cmd, const cli::Args& args) {
  generate::SkillLoopOptions o = buildSkillLoopOptions(cmd, args[0], true, true);
  // Set after the options are built, so it holds whether or not the user passed --dry-run.
  o.DryRun = true;  // an audit never writes
  generate::SkillLoopRun run = generate::RunSkillSelfLoop(o);
  (void)writeOut(cmd, skillLoopAuditText(run.result.Audit));
  if (run.error) return base::Fail(*run.error);
  return {};
}

base::Status runSkillRun(cli::Command& cmd, const cli::Args& args) {
  // Checked before the options are built, so a count of zero fails with a clear message instead of
  // a run that does nothing.
  if (cmd.GetInt("cycles") < 1) return base::Fail("--cycles must be >= 1");
  generate::SkillLoopRun run = generate::RunSkillSelfLoop(buildSkillLoopOptions(cmd, args[0], false, false));
  (void)writeOut(cmd, skillLoopResultText(run.result));
  if (run.error) return base::Fail(*run.error);
  // Cycles can fail without the run itself reporting an error. This turns such a result into a
  // failed command, after the report has shown which cycle it was. An actual error is returned
  // first, as it says more.
  if (!run.result.Passed()) return base::Fail("skill loop did not pass all cycles");
  return {};
}

// Declared in English; the "loop.long" text of the catalogue replaces it when translations are
// applied.
constexpr const char* kLoopLong =
    "The loop runtime keeps its state under .claude/loops by default.\n"
    "\n"
    "  start   create a new loop\n"
    "  status  inspect current state\n"
    "  tick    advance one phase\n"
    "  run     keep advancing until completion or a safety limit\n"
    "  stop    pause the loop\n"
    "  resume  continue a stopped loop";

// No translation rule covers the skill branch, so this text is shown as it stands in every
// language.
constexpr const char* kSkillLong =
    "Operate a loop-engineering self-iteration loop for an existing skill.\n"
    "\n"
    "The skill loop adds LOOP.md, STATE.md, loop-budget.md, and loop-run-log.md to\n"
    "the skill directory, then can run repeated evidence-backed improvement cycles\n"
    "through the existing OMC/Superpowers improve pipeline.";

void registerSkillBranch(cli::Command& loopCmd) {
  cli::Command& skill = loopCmd.AddCommand({
      .Use = "skill",
      .Short = "Operate a loop-engineering self-iteration loop for a skill",
      .Long = kSkillLong,
  });
  // Persistent, so init, audit and run all accept these flags and buildSkillLoopOptions can read
  // them from any of the three.
  auto& pf = skill.PersistentFlags();
  pf.String("desc", "", "optional self-iteration objective");
  pf.String("skills-dir", "",
            "directory used when the argument is a skill name (defaults to ~/.claude/skills)");
  pf.StringArray("logs",
                 "execution/session log file or directory to use as loop evidence (repeatable)");
  // 262144 bytes is 256 KiB (256 * 1024), counted over all logs together and not for each file.
  pf.Int64("max-log-bytes", 262144, "maximum total log bytes injected into each cycle");
  pf.Bool("no-omc", false, "disable OMC skill injection; use plain Superpowers workflow");
  pf.Bool("skip-verify", false, "skip final validate/test/verify gates after each cycle");
  pf.Int("budget-tokens", 200000, "daily token budget documented for this skill loop");
  pf.Bool("dry-run", false, "show planned initialization without writing files or running cycles");

  skill.AddCommand({
      .Use = "init <skill-path-or-name>",
      .Short = "Initialize loop-engineering files for a skill",
      .Args = cli::ExactArgs(1),
      .RunE = runSkillInit,
  });
  skill.AddCommand({
      .Use = "audit <skill-path-or-name>",
      .Short = "Audit a skill self-loop readiness level",
      .Args = cli::ExactArgs(1),
      .RunE = runSkillAudit,
  });
  cli::Command& run = skill.AddCommand({
      .Use = "run <skill-path-or-name>",
      .Short = "Run one or more self-iteration cycles for a skill",
      .Args = cli::ExactArgs(1),
      .RunE = runSkillRun,
  });
  // Declared on run alone; the other two skill commands rely on the fallbacks in
  // buildSkillLoopOptions.
  run.Flags().Int("cycles", 1, "number of self-iteration cycles to run");
  run.Flags().Int("max-iterations", 25, "maximum managed loop ticks per cycle");
}

}  // namespace

void RegisterLoop(cli::Command& root) {
  cli::Command& l = root.AddCommand({
      .Use = "loop",
      .Short = "Manage a persistent autonomous loop state",
      .Long = kLoopLong,
  });
  // Persistent because loopManager reads both from whichever sub-command is running, and the skill
  // branch uses them as well.
  l.PersistentFlags().String("state-dir", "",
                             "override the loop state directory (defaults to ./.claude/loops)");
  l.PersistentFlags().String("claude-bin", "",
                             "override the claude executable used by the claude executor");

  cli::Command& start = l.AddCommand({
      .Use = "start <id>",
      .Short = "Create a new loop state",
      .Args = cli::ExactArgs(1),
      .RunE = runStart,
  });
  start.Flags().String("goal", "", "human-readable task goal");
  // The defaults of pattern and executor are handed on by runStart unchanged, so a bare "loop
  // start x" asks for "sequential" and "auto".
  start.Flags().String("pattern", "sequential", "loop pattern name");
  start.Flags().String("executor", "auto", "executor to use: auto, claude, mock");
  start.Flags().String(
      "work-dir", "",
      "working directory the executor should operate in (defaults to current directory)");
  start.Flags().Bool("superpowers", false, "enable Superpowers workflow enforcement for this loop");

  l.AddCommand({.Use = "status <id>",
                .Short = "Show the current loop state",
                .Args = cli::ExactArgs(1),
                .RunE = runStatus});
  l.AddCommand({.Use = "tick <id>",
                .Short = "Advance the loop by one tick",
                .Args = cli::ExactArgs(1),
                .RunE = runTick});
  cli::Command& run = l.AddCommand({
      .Use = "run <id>",
      .Short = "Run the loop until completion or a limit",
      .Args = cli::ExactArgs(1),
      .RunE = runRun,
  });
  // The default 0 is handed to the manager as it is. The flag of the same name under "loop skill
  // run" is a separate one, with a default of 25 ticks for each cycle.
  run.Flags().Int("max-iterations", 0, "stop after this many ticks even if the loop is still running");
  run.Flags().Int("interval-ms", 0, "wait this many milliseconds between ticks");
  l.AddCommand({.Use = "stop <id>",
                .Short = "Stop a running loop",
                .Args = cli::ExactArgs(1),
                .RunE = runStop});
  l.AddCommand({.Use = "resume <id>",
                .Short = "Resume a stopped loop",
                .Args = cli::ExactArgs(1),
                .RunE = runResume});
  // Added below "loop" and not the root, which is what lets the skill commands inherit --state-dir
  // and --claude-bin.
  registerSkillBranch(l);
}

}  // namespace tarnwick::cmd
