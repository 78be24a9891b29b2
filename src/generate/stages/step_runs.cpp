/*
 * Wraps a run in its start and finish events and turns the outcome into a StepResult. The scaffold
 * and gate functions only build a recordedStep and a callback, then hand both to runRecordedStep.
 * The caller owns the steps list, which is only ever appended to here.
 */
#include "generate/stages/step_runs.h"

#include "base/format.h"
#include "base/paths.h"
#include "generate/records/events.h"

namespace tarnwick::generate {

runOutput runRecordedStep(const runlog::Logger& log, const recordedStep& s, std::vector<StepResult>& steps,
                          const std::function<runOutput()>& run) {
  // The start-only fields go into a clone, so the finish event below logs s.Fields without them.
  // On a key present in both, the StartFields value wins.
  runlog::Fields start = cloneFields(s.Fields);
  if (s.StartFields.is_object()) {
    for (const auto& [key, value] : s.StartFields.items()) start[key] = value;
  }
  logStepStart(log, s.Step, s.StartMessage, start);
  runOutput out = run();
  logStepResult(log, s.Step, out.ok(), out.Output, out.Err, s.Fields, out.WholeBytes);
  // The finish event is already logged, so a failure with RecordFailure false still shows in the
  // log but adds no step.
  if (out.ok() || s.RecordFailure) steps.push_back({s.Step, out.ok(), out.Output, out.WholeBytes});
  return out;
}

runOutput runScaffoldStep(const runlog::Logger& log, const std::string& step, const std::string& startMessage,
                          const std::string& name, const std::string& skillsDir, std::vector<StepResult>& steps) {
  // The nullptr leaves StartFields null, and false is RecordFailure. Name foo under skills gives
  // the skill_dir skills/foo.
  const recordedStep s{
      step, startMessage, {{"skill_dir", base::Join(skillsDir, name)}, {"skills_dir", skillsDir}}, nullptr, false};
  return runRecordedStep(log, s, steps, [&] { return runCreateWithSpinner(name, skillsDir); });
}

base::Error failScaffoldStep(const runlog::Logger& log, const std::string& step, const std::string& startMessage,
                             const std::string& name, const std::string& skillsDir, std::vector<StepResult>& steps,
                             const base::Error& err) {
  // The same fields and flags as in runScaffoldStep, so both failures look alike in the log. The
  // callback starts nothing and just hands back err.
  const recordedStep s{
      step, startMessage, {{"skill_dir", base::Join(skillsDir, name)}, {"skills_dir", skillsDir}}, nullptr, false};
  (void)runRecordedStep(log, s, steps, [&] { return runOutput{"", err}; });
  return err;
}

bool runGates(const runlog::Logger& log, const std::string& skillDir, const std::vector<gateStep>& gates,
              std::vector<StepResult>& steps) {
  for (const auto& g : gates) {
    const recordedStep s{g.Step, g.StartMessage, {{"skill_dir", skillDir}, {"args", g.Args}}, nullptr, true};
    runOutput out = runRecordedStep(log, s, steps, [&] {
      const std::string spinner =
          g.SpinnerText.empty() ? base::Sprintf(uiText("Running %s...", "正在运行 %s..."), g.Step) : g.SpinnerText;
      return runTarnwickWithSpinner(g.Args, spinner);
    });
    // The failed gate is already in steps. If the second of three gates fails, two steps are added
    // and the third never starts; an empty list gives true.
    if (!out.ok()) return false;
  }
  return true;
}

}  // namespace tarnwick::generate
