// The main skill's QA cycles of the test-driven pipeline (qa.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "generate/generate.h"
#include "generate/pipelines/test_driven.h"

namespace tarnwick::generate {

// Declares the QA loop of the test-driven mode, with its prompt builder, signature extraction and
// repeat check.
RunResult generateMainSkillWithQA(const testDrivenConfig& cfg);
std::string buildMainSkillPrompt(const std::string& name, const std::string& description, const std::string& skillDir,
                                 const std::string& testSkillName, int64_t index,
                                 const std::vector<std::string>& previousErrors);
std::string extractErrorSignature(const std::string& output);
// previous holds the earlier signatures without the one being judged; a threshold of 1 or less
// never exits early.
bool checkEarlyExit(const std::vector<std::string>& previous, const std::string& signature, int64_t threshold);

}  // namespace tarnwick::generate
