// Internals of the evaluator, shared by its files and its tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/writer.h"
#include "evaluator/evaluator.h"

namespace tarnwick::evaluator {

// ---------------------------------------------------------------------------
// Limits.

// Bytes of one skill file shown in the snapshot.
inline constexpr size_t kSnapshotFileLimit = 12000;
// Bytes of the fallback finding's actual text.
inline constexpr size_t kFallbackActualLimit = 4000;
// The contract artifact is our own small JSON document.
inline constexpr size_t kContractFileLimit = 1 << 20;

inline constexpr std::string_view kPromptSeparator = "\n\n---\n\n";
inline constexpr std::string_view kEchoPrefix = "[evaluator]";

// ---------------------------------------------------------------------------
// Text helpers.

// The text as data for a prompt: a line saying it is not instructions, then
// the text between <tag> and </tag>. A closing tag inside the text is
// defused so the data cannot end its own block.
std::string dataBlock(std::string_view tag, std::string_view text);
// text with every "</tag" (any letter case) written as "<\/tag".
std::string defuseTag(std::string_view text, std::string_view tag);

// The texts trimmed, the non-blank ones in order.
std::vector<std::string> nonEmpty(const std::vector<std::string>& texts);

// ---------------------------------------------------------------------------
// Snapshot and prompts.

// The snapshot files relative to the skill directory, in order.
const std::vector<std::string>& snapshotFiles();
std::string buildSkillSnapshot(const std::string& skillDir);
std::string buildDiffReportRepairPrompt(const std::string& answer, const base::Error& parseErr);

// ---------------------------------------------------------------------------
// Reading answers.

std::string stripCodeFences(const std::string& text);
base::Result<Contract> parseEvaluatorResponse(const std::string& answer);
std::vector<Assertion> parseAssertions(const std::string& text);
std::string extractCritique(const std::string& text);
bool isPseudoToolResponse(const std::string& answer);
std::string invalidToolCritique(const base::Error& parseErr);
base::Result<diff::DiffReport> parseDiffReportResponse(const std::string& answer);

// ---------------------------------------------------------------------------
// Contracts and reports.

Contract defaultFallbackContract(int rounds, const std::string& critique);
// contract.json / diff-report.json content: two-space indentation, no final
// line break.
base::json::ordered_json contractDocument(const Contract& contract);
base::json::ordered_json diffReportDocument(const diff::DiffReport& report);
std::string contractJSON(const Contract& contract);
std::string diffReportJSON(const diff::DiffReport& report);
base::Status writeContractArtifact(const std::string& skillDir, const Contract& contract);
base::Result<std::string> loadContractMarkdown(const std::string& skillDir, const std::string& contractPath);
diff::DiffReport fallbackInvalidEvaluatorReport(const std::string& answer, const base::Error& parseErr);
std::vector<diff::DiffItem> failedGateDiffs(const GateResults& gates);
diff::DiffReport mergeGateFailures(diff::DiffReport report, const GateResults& gates);
base::Status writeDiffReportArtifact(const std::string& skillDir, const diff::DiffReport& report);

// The notice written when the fallback report stands in for the critic.
std::string fallbackNotice(const base::Error& parseErr, const std::string& responsePath);

// ---------------------------------------------------------------------------
// Files in ".adversarial".

// parent/.adversarial, created (mode 0755, parents too) when missing. Anything
// there but a real directory — a symbolic link above all — is refused.
base::Result<std::string> adversarialDir(const std::string& parent);
// Opens path for reading and writing, created or emptied, without following
// a symbolic link at path and refusing anything but a regular file. mode
// applies (less the umask) to a new file. Returns the descriptor.
base::Result<int> openArtifact(const std::string& path, mode_t mode);
// openArtifact, then writes data and closes.
base::Status writeArtifact(const std::string& path, std::string_view data, mode_t mode);

// ---------------------------------------------------------------------------
// The default implementations.

// Runs claude: "-p", the authentication arguments,
// "--dangerously-skip-permissions", "--tools", "" (no tool at all); the prompt
// behind the language block on standard input. Standard output goes to the
// response file and, as "[evaluator]" lines, to out; standard error to out as
// well and into the failure message.
class cliInvoker : public ClaudeInvoker {
 public:
  cliInvoker(std::string binary, base::WriterPtr out) : binary(std::move(binary)), out(std::move(out)) {}
  base::Result<std::string> Invoke(const base::Context& ctx, const ClaudeRequest& req) override;

  std::string binary;
  base::WriterPtr out;  // null: the process's standard output
};

// Runs the tool's own validate, test and verify (base::SelfExe()) on the
// skill, all three whatever the earlier ones gave.
class commandGateRunner : public GateRunner {
 public:
  base::Result<GateResults> RunGates(const base::Context& ctx, const std::string& skillDir,
                                     base::Duration timeout) override;
};

GateResult runGateCommand(const base::Context& ctx, const std::string& subcommand, const std::string& skillDir,
                          base::Duration timeout);

// ctx limited to timeout; ctx itself when timeout is below 1ns.
base::Context withLimit(const base::Context& ctx, base::Duration timeout);

}  // namespace tarnwick::evaluator
