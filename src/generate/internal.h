// The map of the engine's internals. generate.h is the engine's public
// surface: the pipelines a command runs (Run, RunWithTestSkill,
// RunWithSuperpowers, RunWithOMCPipeline, RunWithAdversarial,
// RunImproveExistingSkill, RunSkillSelfLoop) and the records they return.
// Every other header in this directory tree is internal and declares the
// files of its own name:
//
//   pipelines/  what a command runs:
//                 common.h        what every pipeline shares (common.cpp)
//                 legacy.h        legacy.cpp
//                 superpowers.h   superpowers.cpp (the Superpowers and OMC pipelines)
//                 test_driven.h   test_driven.cpp, and qa.h its QA cycles (qa.cpp)
//                 adversarial.h   adversarial.cpp, adversarial_text.cpp
//                 improve.h       improve.cpp (the improve command and its one improvement run)
//                 iteration_cycles.h  iteration_cycles.cpp (the skill self-iteration loop)
//   stages/     what they run:    process.h, skill_claim.h, step_runs.h, probe.h, goal.h,
//                                 managed_loop.h (managed_loop.cpp, managed_loop_ticks.cpp),
//                                 final_gates.h, gate_repair.h, real_task_stage.h,
//                                 improve_logs.h, iteration_kit.h
//   records/    what they leave:  events.h, manifest.h, probe_report.h, iteration_state.h,
//                                 kit_texts.h; steps.cpp and modes.cpp are declared in
//                                 generate.h
//
// A group includes its own headers and those of the groups below it, never
// one above: pipelines → stages → records (tests/check_deps.py). This header
// counts as a pipeline header; generate.h, which includes no group, may be
// included from any.
//
// Every pipeline checks the skill name once, before any file is touched
// (checkRequestAndSkillsDir), and, once claude has been found, writes the
// generation manifest and then logs the end event on every way out; an
// exception inside a pipeline becomes its error.
//
// Including this header gives the generation pipelines' internals at once.
#pragma once

#include "generate/generate.h"
#include "generate/pipelines/common.h"
#include "generate/pipelines/legacy.h"
#include "generate/pipelines/qa.h"
#include "generate/pipelines/superpowers.h"
#include "generate/pipelines/test_driven.h"
