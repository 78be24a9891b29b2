/*
 * Builds the Markdown documents of a skill's self-iteration kit from its options: the loop
 * description, the initial state, the budget and the empty run log. Each builder lists its lines,
 * fills in the name and numbers, and passes them to one helper that joins and trims them. Nothing
 * is written to disk here. The state and run-log texts are also starting points for the code that
 * records cycles, so their markers and table columns must agree with that code.
 */
#include "generate/records/kit_texts.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"

namespace tarnwick::generate {

namespace {

// Joins the lines and strips the surrounding white space.
std::string assemble(const std::vector<std::string>& lines) {
  // Empty strings between lines become blank lines, but the trim removes a line break at the very
  // end, so builders that need one add it after this call.
  return std::string(base::TrimSpace(base::Join(lines, std::string_view("\n"))));
}

std::string skillName(const SkillLoopOptions& o) { return o.Name; }

}  // namespace

// The result has no final line break, unlike that of the other three builders. The rules and gates
// listed are plain text, and nothing here enforces them.
std::string buildSkillLoopDoc(const SkillLoopOptions& o) {
  // The name comes back by value; binding it to a const reference keeps that temporary alive to
  // the end of the function.
  const std::string& n = skillName(o);
  return assemble({
      "# LOOP.md - Skill Self-Iteration Loop",
      "",
      base::Sprintf("Goal: continuously improve the `%s` skill from real execution evidence while "
                    "keeping deterministic gates green.",
                    n),
      "",
      "## Pattern",
      "",
      "- Level: L2 assisted by default.",
      base::Sprintf("- Cadence: manual or scheduled `tarnwick loop skill run %s --logs <path>`.", n),
      "- Maker: the existing OMC/Superpowers improvement loop.",
      "- Checker: `tarnwick validate`, `tarnwick test`, and `tarnwick verify` after each cycle.",
      "",
      "## State And Memory",
      "",
      "- `STATE.md` records the current watch list, last run, and human escalations.",
      "- `loop-run-log.md` is append-only cycle history.",
      "- `.tarnwick/improvement/*.json` stores per-cycle manifests.",
      "",
      "## Safety Gates",
      "",
      "- Only edit files inside this skill directory.",
      "- Prefer small evidence-backed changes over broad rewrites.",
      "- Stop after a failed deterministic gate and escalate in `STATE.md`.",
      "- Do not auto-publish, auto-install globally, or modify unrelated skills.",
      "",
      "## Budget",
      "",
      base::Sprintf("- Daily token cap: %d.", o.BudgetTokens),
      "- Kill switch: write `loop-pause-all` into STATE.md or stop the scheduler.",
  });
}

// The marker lines must match the ones updatedSkillLoopState searches for. That function also
// rebuilds this text to tell template lines from lines someone added. If a line is reworded here,
// a kit still holding the old wording will have it carried over as a person's own note, unless it
// starts with a status key.
std::string buildInitialSkillLoopState(const SkillLoopOptions& o) {
  return assemble({
             base::Sprintf("# Loop State - %s", skillName(o)),
             "",
             "<!-- tarnwick:loop-state:start -->",
             "Last run: never",
             "Status: ready",
             "Level: L1",
             "",
             "## High Priority",
             "",
             "- Collect real execution logs and run one report-backed improvement cycle.",
             "",
             "## Watch List",
             "",
             "- Trigger precision",
             "- Missing quality gates or eval fixtures",
             "- Recurring user corrections",
             "",
             "## Human Escalations",
             "",
             "- None",
             "<!-- tarnwick:loop-state:end -->",
         }) +
         "\n";
}

// The cycle limit is raised to at least 1, so 0 or a negative count prints as 1 and 3 stays 3. The
// token figure is printed as given.
std::string buildSkillLoopBudget(const SkillLoopOptions& o) {
  return assemble({
             base::Sprintf("# Loop Budget - %s", skillName(o)),
             "",
             "| Loop | Max runs/day | Max tokens/day | Max cycles/run |",
             "|------|--------------|----------------|----------------|",
             base::Sprintf("| skill self-iteration | 2 | %d | %d |", o.BudgetTokens, std::max<int64_t>(o.Cycles, 1)),
             "",
             "## On Budget Exceed",
             "",
             "1. Stop the scheduler or current runner.",
             "2. Append the event to `loop-run-log.md`.",
             "3. Add `loop-pause-all` to STATE.md until a human reviews the loop.",
             "",
             "## Kill Switch",
             "",
             "- `loop-pause-all` in STATE.md.",
             "- Resume only after a human removes the flag.",
         }) +
         "\n";
}

// The final line break lets the first row follow directly under the table head. The five columns
// must stay in step with the cells that skillLoopRunLogRow writes.
std::string buildInitialSkillLoopRunLog(const SkillLoopOptions& o) {
  return assemble({
             base::Sprintf("# Loop Run Log - %s", skillName(o)),
             "",
             "| Time | Cycle | Outcome | Failed Steps | Notes |",
             "|------|-------|---------|--------------|-------|",
         }) +
         "\n";
}

}  // namespace tarnwick::generate
