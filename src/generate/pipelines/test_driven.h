// The test-driven pipeline (test_driven.cpp): a test skill first, then the
// main skill through its QA cycles (qa.h); the pipeline itself is
// RunWithTestSkill.
#pragma once

#include <cstdint>
#include <string>

#include "base/duration.h"
#include "generate/generate.h"
#include "runlog/runlog.h"

namespace tarnwick::generate {

// What the test-driven pipeline hands to its test-skill build and its QA
// cycles; ClaudeBin resolved and the defaults already applied.
struct testDrivenConfig {
  std::string Name;
  std::string Description;
  std::string SkillsDir;
  std::string ClaudeBin;  // resolved
  base::Duration Timeout{0};
  ProgressFunc Progress;
  runlog::Logger Logger;
  std::string TestSkillName;
  int64_t MaxQACycles = 0;
  int64_t EarlyExitThreshold = 0;
};

RunResult generateTestSkill(const testDrivenConfig& cfg);
bool isTestSkillValid(const std::string& testSkillDir);
std::string buildTestSkillDescription(const std::string& name, const std::string& description);
std::string buildTestSkillPrompt(const std::string& name, const std::string& description, const std::string& skillDir);

}  // namespace tarnwick::generate
