// Scenario pieces for the stand-in claude (tests/standin/claude) in whole
// generation runs: the brainstorm probe workers, the managed loop's ticks, a
// final-gate repair and a real-task round. Each function gives one or more
// scenario rules (JSON objects); Scenario() puts rules in order behind a
// default that fails loudly, so a prompt no rule names is seen: its call
// record has an empty "kind" and claude exits with kUnrecognisedExit.
//
// Rules are matched first to last, so put the narrow ones (the repair tick)
// before the broad ones (any tick).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "base/json.h"

namespace tarnwick::testsupport {

// The exit status and error line of a prompt that no rule names.
inline constexpr int kUnrecognisedExit = 99;
inline constexpr const char* kUnrecognisedLine = "standin: unrecognised prompt";

// Opening lines (the first line after the language block) of the prompts.
inline constexpr const char* kLoopTickOpening = "^You are executing one phase of a managed autonomous loop\\.$";
inline constexpr const char* kProbeOpening = "快速 brainstorm 阶段的需求探测";
inline constexpr const char* kRealTaskExecutionOpening = "^You are running tarnwick's real task execution stage\\.$";
inline constexpr const char* kRealTaskAuditOpening = "^You are tarnwick's real task auditor\\.$";

// The argument list of every loop tick with no API key configured: the prompt
// goes on standard input, never on the command line.
inline std::vector<std::string> LoopTickArgv() {
  return {"-p",          "--dangerously-skip-permissions", "--setting-sources",
          "project",     "--disable-slash-commands",       "--no-session-persistence",
          "--tools",     "Read,Write,Edit,Glob,Grep,LS"};
}

// The files of the self-iteration kit that "skill-loop-init" sets up in a new
// skill, relative to the skill directory.
inline std::vector<std::string> SkillLoopKitFiles() {
  return {"LOOP.md", "STATE.md", "loop-budget.md", "loop-run-log.md", ".tarnwick/skill-loop.json"};
}

// The default response: fails loudly.
inline base::json::ordered_json UnrecognisedPrompt() {
  return {{"exit", kUnrecognisedExit}, {"stderr", std::string(kUnrecognisedLine) + "\n"}};
}

// A whole scenario: the rules in order and the loud default.
inline base::json::ordered_json Scenario(std::initializer_list<std::vector<base::json::ordered_json>> groups) {
  base::json::ordered_json rules = base::json::ordered_json::array();
  for (const auto& group : groups) {
    for (const auto& rule : group) rules.push_back(rule);
  }
  return {{"rules", rules}, {"default", UnrecognisedPrompt()}};
}

// The call records whose prompt no rule named (their "kind" is empty).
inline std::vector<base::json::ordered_json> UnrecognisedCalls(const std::vector<base::json::ordered_json>& calls) {
  std::vector<base::json::ordered_json> out;
  for (const auto& c : calls) {
    if (c.value("kind", std::string()).empty()) out.push_back(c);
  }
  return out;
}

// The probe's result block for a role, passed, with one entry in each list
// that the loop goal carries (so a goal built from it has probe evidence).
inline std::string ProbeEnvelope(const std::string& role) {
  auto one = [](const std::string& item) { return base::json::ordered_json::array({item}); };
  base::json::ordered_json block = {{"schema", "tarnwick.brainstorm-probe/v1"},
                                    {"role", role},
                                    {"passed", true},
                                    {"artifacts", one("spike.py")},
                                    {"commands", one("python3 spike.py: ok")},
                                    {"findings", one(role + " finding")},
                                    {"assumptions", one(role + " assumption")},
                                    {"open_questions", one(role + " question")},
                                    {"recommendations", one(role + " recommendation")}};
  return "spike done\nTARNWICK_BRAINSTORM_PROBE_BEGIN\n" + block.dump() + "\nTARNWICK_BRAINSTORM_PROBE_END\n";
}

// Every probe worker (implementer, tester, requirements) answers a passing
// block for its own role. Kinds "probe-<role>".
inline std::vector<base::json::ordered_json> ProbeWorkersAnswer() {
  std::vector<base::json::ordered_json> out;
  for (const std::string role : {"implementer", "tester", "requirements"}) {
    out.push_back({{"name", "probe-" + role},
                   {"opening", kProbeOpening},
                   {"prompt", "Probe 角色：" + role + "\n"},
                   {"stdout", ProbeEnvelope(role)}});
  }
  return out;
}

// Every probe worker's claude run fails. Kind "probe-fail".
inline std::vector<base::json::ordered_json> ProbeWorkersFail() {
  return {{{"name", "probe-fail"}, {"opening", kProbeOpening}, {"stderr", "probe worker down\n"}, {"exit", 3}}};
}

// Every loop tick answers the result block of its phase; `loop` is the
// stand-in's LOOP value (true: advance every phase and complete at review;
// {"advance": false}: never advance). Kind "tick".
inline std::vector<base::json::ordered_json> LoopTicks(const base::json::ordered_json& loop = true) {
  return {{{"name", "tick"}, {"opening", kLoopTickOpening}, {"loop", loop}}};
}

// The skill's entry point: writes result.txt with `word` where the scaffold's
// smoke suite expects "result".
inline std::string EntryPointWriting(const std::string& word) {
  return "import argparse\n"
         "from pathlib import Path\n"
         "p = argparse.ArgumentParser()\n"
         "p.add_argument('--input-dir')\n"
         "p.add_argument('--output-dir', required=True)\n"
         "a = p.parse_args()\n"
         "Path(a.output_dir).mkdir(parents=True, exist_ok=True)\n"
         "(Path(a.output_dir) / 'result.txt').write_text('" +
         word + ": ok\\n')\n";
}

// The generation loop's first execute phase breaks the smoke check of the
// final verify gate; the repair's execute phase, whose prompt carries the
// final-gate feedback, fixes it (fixes false: it never leaves execute).
// Kinds "tick-repair" and "tick-execute". Put before LoopTicks().
inline std::vector<base::json::ordered_json> FinalGateRepair(bool fixes = true) {
  base::json::ordered_json repairLoop = true;
  if (!fixes) repairLoop = {{"advance", false}};
  return {{{"name", "tick-repair"},
           {"opening", kLoopTickOpening},
           {"prompt", "Current phase: execute\n.*FINAL_GATE_REPAIR attempt"},
           {"files", {{"scripts/run.py", EntryPointWriting("result")}}},
           {"loop", repairLoop}},
          {{"name", "tick-execute"},
           {"opening", kLoopTickOpening},
           {"prompt", "Current phase: execute\n"},
           {"files", {{"scripts/run.py", EntryPointWriting("outcome")}}},
           {"loop", true}}};
}

// One real-task round that passes: the execution writes out.json and reports
// success, the auditor passes it. Kinds "real-task-execute", "real-task-audit".
inline std::vector<base::json::ordered_json> RealTaskRoundPasses() {
  const std::string exec =
      "TARNWICK_REAL_TASK_EXECUTION_BEGIN\n"
      R"({"schema":"tarnwick.real-task-execution/v1","passed":true,"summary":"converted","result_paths":["out.json"]})"
      "\nTARNWICK_REAL_TASK_EXECUTION_END\n";
  const std::string audit =
      R"({"schema":"tarnwick.real-task-report/v1","passed":true,"score":0.92,"summary":"looks right"})";
  return {{{"name", "real-task-execute"},
           {"opening", kRealTaskExecutionOpening},
           {"stdout", exec},
           {"files", {{"out.json", "{}"}}}},
          {{"name", "real-task-audit"}, {"opening", kRealTaskAuditOpening}, {"stdout", audit}}};
}

}  // namespace tarnwick::testsupport
