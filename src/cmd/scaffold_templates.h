// The files `create` writes into a new skill directory, and the rules for the
// name it is given.
//
// A fresh scaffold must pass `validate`, `test` (all 13 checks) and the smoke
// run of `verify` without edits: the SKILL.md holds the trigger and workflow
// headings `test` looks for and none of its placeholder phrases, and the
// entry point really writes the file the smoke suite checks.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::cmd {

// The unfilled templates. kSkillTemplate takes, in order, the name, the name,
// the title and the name; kContractTemplate takes the name. The smoke suite
// and the entry point are written as they are.
extern const std::string_view kSkillTemplate;
extern const std::string_view kContractTemplate;
extern const std::string_view kSmokeSuite;
extern const std::string_view kRunScript;

// The filled SKILL.md and skill.contract.yaml for a skill name.
std::string SkillDocument(std::string_view name);
std::string ContractDocument(std::string_view name);

// "data-cleaner" -> "Data Cleaner": "-" becomes a blank, the text is split at
// runs of white space, each word gets an upper-case first letter (ASCII
// letters only; other first characters stay as they are), and the words are
// joined by single blanks.
std::string toTitleCase(std::string_view text);

// Refuses a skill name before anything is written: it becomes one path
// element below --path (so not empty, ".", "..", and no "/", "\" or NUL), and
// it is written unquoted into YAML, so it may hold only letters of any script,
// digits, "-", "_" and ".", and must read back as the same text (not a null,
// bool or number such as "true", "~" or "123").
base::Status CheckSkillName(std::string_view name);

}  // namespace tarnwick::cmd
