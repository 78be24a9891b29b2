// The loop-based generation pipeline of the Superpowers and OMC modes.
#include "generate/pipelines/superpowers.h"

#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "generate/generate.h"
#include "generate/pipelines/common.h"
#include "generate/records/events.h"
#include "generate/stages/final_gates.h"
#include "generate/stages/gate_repair.h"
#include "generate/stages/goal.h"
#include "generate/stages/iteration_kit.h"
#include "generate/stages/managed_loop.h"
#include "generate/stages/probe.h"
#include "generate/stages/process.h"
#include "generate/stages/real_task_stage.h"
#include "generate/stages/step_runs.h"
#include "spinner/spinner.h"

namespace tarnwick::generate {

// Generates a skill by checking the request, optionally probing it and asking for confirmation,
// claiming the skill directory, driving a managed loop towards a goal text, and then running the
// final gates and the follow-up stages. The stages share one pipelineRun, whose options and result
// they update in turn. Order matters: the confirmation may extend the description, so it comes
// before the goal is built, and a cancelled run returns before the directory is claimed. The OMC
// variant is the same path with two options fixed.
base::Duration effectiveBrainstormProbeTimeout(const Options& opts) {
  if (opts.BrainstormProbeTimeout > base::Duration(0)) return opts.BrainstormProbeTimeout;
  if (opts.Timeout > base::Duration(0) && opts.Timeout < base::Seconds(120)) return opts.Timeout;
  return base::Seconds(120);
}

// Any status other than "completed" is turned into an error. The caller needs this besides the
// loop's own error, since the two are reported separately.
base::Status requireCompletedLoopBeforeFinalGates(const loop::State& state) {
  if (state.Status == "completed") return {};
  return base::Fail("base generation loop did not complete; skipping final gates");
}

namespace {

// The callback is optional, and the cycle number is 0 because the probe has no cycles.
void progress(const Options& o, const std::string& detail) {
  if (o.Progress) o.Progress("brainstorm-probe", 0, detail, "");
}

// The probe and its review; an error ends the run.
std::optional<base::Error> runProbeAndReview(pipelineRun& r, const std::string& skillDir,
                                             const std::string& claudeBin) {
  Options& o = r.opts;
  const runlog::Logger& log = o.Logger;
  const base::Duration timeout = effectiveBrainstormProbeTimeout(o);
  const int64_t workers = effectiveBrainstormProbeWorkers(o.BrainstormProbeWorkers);
  logStepStart(log, "brainstorm-probe", "running quick brainstorm probe",
               {{"skill_dir", skillDir},
                {"claude_bin", claudeBin},
                {"timeout_seconds", base::WholeSeconds(timeout)},
                {"workers", workers}});
  progress(o, "长流程开始前运行快速需求 spike");
  auto spin = spinner::New("正在检查需求...", spinnerOutput());
  spin->Start();
  BrainstormProbeRun probe = runBrainstormProbe(
      {o.Name, o.Description, skillDir, claudeBin, timeout, o.BrainstormProbeWorkers});
  // The probe is only an aid: its failure is logged as a warning, recorded as a passed step, and
  // generation goes on without a report and without asking for confirmation.
  if (!probe.ok()) {
    spin->StopWithSuccess("需求检查已跳过");
    const std::string output = base::Sprintf("快速 brainstorm probe 已跳过：%v\n%s", *probe.Err, probe.JSON);
    if (log) {
      log.Write("warn", "step.finish", "quick brainstorm probe skipped",
                {{"step", "brainstorm-probe"},
                 {"passed", true},
                 {"skill_dir", skillDir},
                 {"output", output},
                 {"output_bytes", output.size()},
                 {"error", probe.Err->Message()}});
    }
    r.result.Steps.push_back({"brainstorm-probe-skip", true, output});
    progress(o, base::Sprintf("快速 brainstorm probe 已跳过：%v", *probe.Err));
    return std::nullopt;
  }
  spin->StopWithSuccess("需求检查完成");
  // Kept in the options because the skill directory is not claimed yet; RunWithSuperpowers writes
  // the report there later.
  o.BrainstormProbeReport = std::make_shared<BrainstormProbeReport>(probe.Report);
  const std::string summary = probe.Report.ProgressSummary();
  logStepResult(log, "brainstorm-probe", true, probe.JSON, std::nullopt,
                {{"skill_dir", skillDir},
                 {"duration_ms", probe.Report.DurationMillis},
                 {"workers", probe.Report.Workers.size()},
                 {"summary", summary},
                 {"output_bytes", probe.JSON.size()},
                 {"probe_directory", probe.Report.ProbeDir}});
  r.result.Steps.push_back({"brainstorm-probe", true, probe.JSON});
  progress(o, summary);

  // Without a review callback the run proceeds unasked.
  if (!o.BrainstormReview) return std::nullopt;
  logStepStart(log, "brainstorm-confirm", "waiting for brainstorm confirmation", {{"skill_dir", skillDir}});
  auto decision = o.BrainstormReview(*o.BrainstormProbeReport);
  // False both when the callback failed and when the user declined; the branches below tell the
  // two apart.
  const bool proceed = decision.has_value() && decision->Proceed;
  const std::string extra = decision ? std::string(base::TrimSpace(decision->AdditionalInstructions)) : "";
  // Logged before the branches, so an error, a refusal and a go-ahead all finish the step started
  // above.
  logStepResult(log, "brainstorm-confirm", proceed, extra,
                decision ? std::nullopt : std::optional<base::Error>(decision.error()),
                {{"skill_dir", skillDir}, {"proceed", proceed}, {"additional_instructions_bytes", extra.size()}});
  if (!decision) {
    r.result.Steps.push_back({"brainstorm-confirm", false, decision.error().Message()});
    return base::Errorf("brainstorm confirmation failed: %w", decision.error());
  }
  if (!decision->Proceed) {
    r.result.Steps.push_back({"brainstorm-confirm", false, "用户在快速 brainstorm probe 后取消生成。"});
    return base::Error("generation cancelled after quick brainstorm probe");
  }
  // Blank instructions leave the description alone and add no step.
  if (!extra.empty()) {
    // The probe ran on the old description; the added text reaches the goal, which is built from
    // these options afterwards.
    o.Description = std::string(base::TrimSpace(o.Description + "\n\n快速 brainstorm probe 后用户补充说明：\n" + extra));
    r.result.Steps.push_back({"brainstorm-confirm", true, "用户在快速 brainstorm probe 后补充了说明。"});
  }
  return std::nullopt;
}

}  // namespace

RunResult RunWithSuperpowers(Options opts) {
  const Mode mode = opts.OMCEnabled ? Mode::OMCPipeline : Mode::Superpowers;
  // The run gets its own copy of the options, and from here on the stages read and change r.opts,
  // not opts.
  pipelineRun run{std::string(defaultsOf(mode).Name), base::Now(), opts, {}, false, ""};
  return runPipeline(run, [](pipelineRun& r) -> std::optional<base::Error> {
    Options& o = r.opts;
    const runlog::Logger& log = o.Logger;
    // Also refuses names whose loop id the loop would refuse after the
    // scaffold existed.
    auto started = startPipeline(r, /*startsLoop=*/true);
    if (!started) return started.error();
    // Both references point into started, which lives until the lambda returns.
    const std::string& skillDir = started->SkillDir;
    const std::string& claudeBin = started->ClaudeBin;

    if (!o.SkipBrainstormProbe) {
      if (auto err = runProbeAndReview(r, skillDir, claudeBin)) return err;
    }

    if (auto err = claimAndCreateSkill(r, *started)) return err;

    // Possible only now that the skill directory exists. The test is on the report, not on the
    // probe flag, so a skipped or failed probe with no report writes nothing.
    if (o.BrainstormProbeReport) {
      if (auto wrote = writeBrainstormProbeArtifact(skillDir, *o.BrainstormProbeReport); !wrote) {
        if (log) {
          log.Write("warn", "brainstorm-probe.artifact", "could not write brainstorm probe artifact",
                    {{"skill_dir", skillDir}, {"error", wrote.error().Message()}});
        }
        // Marked as passed because a missing artifact does not stop the generation.
        r.result.Steps.push_back({"brainstorm-probe-artifact", true,
                                  base::Sprintf("Could not write brainstorm probe artifact: %v", wrote.error())});
      }
    }

    // By default the loop state lives inside the skill itself, under .claude/loops.
    const std::string stateDir = o.LoopStateDir.empty() ? base::Join(skillDir, ".claude", "loops") : o.LoopStateDir;
    const std::string loopID = "gen-" + o.Name;
    // Built after the review so that it includes the user's additions.
    r.prompt = buildSkillGenerationGoal(skillDir, o);

    managedLoopConfig cfg = generationLoopDefaults();
    cfg.SkillDir = skillDir;
    cfg.LoopID = loopID;
    cfg.LoopStateDir = stateDir;
    cfg.ClaudeBin = claudeBin;
    cfg.Goal = r.prompt;
    takeRunOptions(cfg, o);
    loopDriveResult drive = runManagedSkillLoop(cfg);
    // Taken over before the error check, so the steps of a failed loop stay in the result.
    for (auto& s : drive.result.Steps) r.result.Steps.push_back(std::move(s));
    if (drive.error) return base::Errorf("superpowers loop failed: %w", *drive.error);

    // Skipping verification also skips the completion check, so a loop that ended early without an
    // error then continues to the stages below.
    if (!o.SkipVerify) {
      if (auto done = requireCompletedLoopBeforeFinalGates(drive.state); !done) return done.error();
      // The result is moved in and must be taken back before the error is returned, or the steps
      // gathered so far would be lost.
      RunResult gates = runFinalSkillGatesWithRepair(std::move(r.result), skillDir, loopID, stateDir, claudeBin, o);
      r.result = std::move(gates.result);
      if (gates.error) return gates.error;
    }

    r.result = appendSkillLoopInitializationStep(std::move(r.result), skillDir, o);
    // This stage hands back both result and options; both are stored before its error is returned.
    RealTaskStageResult stage = maybeRunRealTaskFeedbackLoop(o, std::move(r.result));
    r.result = std::move(stage.result);
    r.opts = std::move(stage.options);
    return stage.error;
  });
}

// OMCEnabled is what makes RunWithSuperpowers choose the OMC mode name.
RunResult RunWithOMCPipeline(Options opts) {
  opts.OMCEnabled = true;
  opts.TestSkillEnabled = false;
  return RunWithSuperpowers(std::move(opts));
}

}  // namespace tarnwick::generate
