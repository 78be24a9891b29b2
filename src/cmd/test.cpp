// `test <path>`: judges whether a skill is likely to work when Claude Code
// activates it, by a fixed series of structural and content checks on the
// skill document, its contract and its eval suites.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/dirs.h"
#include "base/error.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "cmd/skill_commands.h"
#include "contract/contract.h"
#include "eval/eval.h"
#include "skill/skill.h"

namespace tarnwick::cmd {

namespace {

// Wording that tells Claude Code when to use the skill (letter case counts).
constexpr std::array<std::string_view, 9> kTriggerPhrases = {
    "When to", "when to", "Activate", "Use when", "Trigger", "何时使用", "何时激活", "适用场景", "触发",
};

// Signs of examples or a procedure: a code fence, an indented block, or one of
// the scaffold's procedure sections.
constexpr std::array<std::string_view, 6> kPatternMarkers = {
    "```", "    ", "## Workflow", "## Quality Gates", "## Core Patterns", "## Failure Modes",
};

// Leftovers of unfinished templates, in the order they are reported.
constexpr std::array<std::string_view, 5> kPlaceholderPhrases = {
    "[Describe", "[Name]", "[Description of", "Example code", "Describe what this skill does",
};

// A body must be longer than this many bytes to count as content.
constexpr size_t kMinBodyBytes = 50;
// The verbose summary cuts the description to this many characters.
constexpr size_t kSummaryDescriptionLimit = 80;

// Plain substring search: a needle matches anywhere in the text, even inside a longer word.
bool containsAny(std::string_view text, std::span<const std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Prints each check as it is made and keeps the two totals that runTest uses for its closing lines
// and its final status. Line prints without counting, so headings and blank lines leave the totals
// alone.
class Checks {
 public:
  explicit Checks(cli::Command& cmd) : out_(cmd.Out()) {}

  // The write result is dropped here; Execute asks for lost standard output once the command has
  // ended.
  void Line(std::string_view text) { (void)out_->Write(std::string(text) + "\n"); }

  // detail is shown only when the check failed.
  void Check(std::string_view name, bool passed, std::string_view detail = {}) {
    if (passed) {
      Line("  ✓ " + std::string(name));
      ++passed_;
    } else {
      Line("  ✗ " + std::string(name) + " — " + std::string(detail));
      ++failed_;
    }
  }
  int Passed() const { return passed_; }
  int Failed() const { return failed_; }

 private:
  base::WriterPtr out_;
  int passed_ = 0;
  int failed_ = 0;
};

// Adds one check when there is no contract or it does not parse, and four when it does. The later
// three need a parsed spec, so they are left out rather than counted as failures.
void contractChecks(Checks& c, const std::string& skillDir) {
  std::optional<std::string> path = contract::Discover(skillDir);
  if (!path) {
    // A documentation-only skill needs no contract; one with scripts does.
    bool scripts = hasScriptArtifacts(skillDir);
    c.Check(tr("test.has_contract"), !scripts, tr("test.contract_missing_detail"));
    return;
  }
  base::Result<contract::Spec> spec = contract::ParseFile(*path);
  // Uses the same label as the branch without a contract, so the report has exactly one such line
  // on either path.
  c.Check(tr("test.has_contract"), spec.has_value(), tr("test.contract_parse_detail"));
  if (!spec) return;
  // ValidateInDir returns a list of problems; an empty list passes, and otherwise the fixed detail
  // text is shown, not the problems themselves.
  c.Check(tr("test.contract_validate"), spec->ValidateInDir(skillDir).empty(), tr("test.contract_validate_detail"));
  c.Check(tr("test.contract_invariants"), !spec->Invariants.empty(), tr("test.contract_invariants_detail"));
  c.Check(tr("test.contract_datasets"), !spec->Datasets.empty(), tr("test.contract_datasets_detail"));
}

// Adds one check when no suite is found and two otherwise.
void suiteChecks(Checks& c, const std::string& skillDir) {
  base::Result<std::vector<std::string>> files = eval::Discover(skillDir);
  const bool found = files && !files->empty();
  // An empty list passes for a skill without scripts, but a failed discovery does not, whether
  // there are scripts or not.
  c.Check(tr("test.has_evals"), found || (files && !hasScriptArtifacts(skillDir)), tr("test.has_evals_detail"));
  if (!found) return;
  bool allValid = true;
  for (const std::string& file : *files) {
    base::Result<eval::Suite> suite = eval::ParseFile(file);
    if (!suite || !suite->ValidateInDir(skillDir).empty()) {
      allValid = false;
      // The suites share one check, so the first bad one settles the result.
      break;
    }
  }
  c.Check(tr("test.evals_validate"), allValid, tr("test.evals_validate_detail"));
}

// Works in two stages. A path that cannot be found or read, or a document that does not parse,
// returns an error before any check is printed. After that all checks run to the end, and failures
// are only counted, so one run shows them together.
base::Status runTest(cli::Command& cmd, const cli::Args& args) {
  const std::string& arg = args[0];
  base::Result<base::FileInfo> info = base::Stat(arg);
  if (!info) return base::Fail(tr("test.path_not_found", arg));
  std::string path = arg;
  if (info->IsDir()) {
    path = arg + "/SKILL.md";
    // Looked up separately so that a directory without SKILL.md gets its own message instead of a
    // read error.
    if (!base::Stat(path)) return base::Fail(tr("test.no_skill", arg));
  }

  base::Result<std::string> data = base::ReadRegularFile(path, skill::kMaxDocumentBytes);
  if (!data) return base::Fail(base::Errorf("%s: %w", tr("test.read_skill"), data.error()));
  base::Result<skill::Document> doc = skill::Parse(*data);
  if (!doc) return base::Fail(base::Errorf("%s: %w", tr("test.parse_error"), doc.error()));
  const skill::Meta& meta = doc->meta;
  const std::string& body = doc->body;

  Checks c(cmd);
  c.Line(tr("test.skill", path));
  c.Line("");

  // Reaching this line means the parse succeeded; the check is there so the report and the passed
  // total include it.
  c.Check(tr("test.parse_ok"), true);
  c.Check(tr("test.has_name"), !meta.Name.empty(), tr("test.has_name_detail"));
  // Measured in bytes after trimming, and strictly greater: 50 bytes fail and 51 pass. Chinese
  // characters mostly take three bytes in UTF-8, so 17 of them are enough.
  c.Check(tr("test.has_body"), base::TrimSpace(body).size() > kMinBodyBytes, tr("test.has_body_detail"));
  c.Check(tr("test.has_triggers"), containsAny(body, kTriggerPhrases), tr("test.has_triggers_detail"));
  c.Check(tr("test.has_patterns"), containsAny(body, kPatternMarkers), tr("test.has_patterns_detail"));
  c.Check(tr("test.has_description"), !meta.Description.empty(), tr("test.has_description_detail"));
  // Searches the raw file, so leftovers in the front matter are found too, while the trigger and
  // pattern checks see the body alone.
  std::vector<std::string> placeholders = findTemplatePlaceholders(*data);
  c.Check(tr("test.no_placeholders"), placeholders.empty(),
          tr("test.no_placeholders_detail", base::Join(placeholders, std::string_view(", "))));

  // Taken from the document's path, so naming the directory or the SKILL.md inside it leads to the
  // same contract and suites.
  const std::string skillDir = base::Dir(path);
  contractChecks(c, skillDir);
  suiteChecks(c, skillDir);

  c.Line("");
  // The total varies with what was found: seven document checks plus one or four for the contract
  // and one or two for the suites. A skill with no scripts, contract or suites gets 9, a full
  // scaffold 13.
  c.Line(tr("test.results", c.Passed(), c.Failed()));
  c.Line(c.Failed() > 0 ? tr("test.failed_checks", c.Failed()) : tr("test.looks_good"));

  if (Verbose() && !meta.Name.empty()) {
    c.Line("");
    c.Line(tr("test.summary"));
    c.Line(base::Sprintf("  %s:        %s", tr("test.summary.name"), meta.Name));
    c.Line(base::Sprintf("  %s: %s", tr("test.summary.description"),
                         base::CutChars(meta.Description, kSummaryDescriptionLimit)));
    // Counts characters of the untrimmed body, so the figure can differ from the trimmed byte size
    // used by the body check.
    c.Line(base::Sprintf("  %s:   %s", tr("test.summary.body_size"),
                         tr("test.summary.body_chars", base::CharCount(body))));
    c.Line(base::Sprintf("  %s:      %s", tr("test.summary.origin"), meta.Origin));
  }

  // Returned last, after the report and summary are written, so a failing skill still shows its
  // full output.
  if (c.Failed() > 0) return base::Fail(tr("test.failed_error", c.Failed()));
  return {};
}

}  // namespace

// Both sides are lowered, ASCII letters only, before comparing. Looping over the phrases rather
// than the text is what gives the fixed order and reports a repeated phrase once.
std::vector<std::string> findTemplatePlaceholders(std::string_view text) {
  const std::string lower = base::ToLowerASCII(text);
  std::vector<std::string> found;
  for (std::string_view phrase : kPlaceholderPhrases) {
    if (lower.find(base::ToLowerASCII(phrase)) != std::string::npos) found.emplace_back(phrase);
  }
  return found;
}

// A scripts directory that is absent or unreadable counts as having no scripts, which lets the
// contract check pass without a contract. Names alone decide: a sub-directory or another dot file
// counts as a script.
bool hasScriptArtifacts(const std::string& skillDir) {
  base::Result<std::vector<std::string>> names = base::ReadDirNames(base::Join(skillDir, "scripts"));
  if (!names) return false;
  for (const std::string& n : *names) {
    if (n != ".gitkeep") return true;
  }
  return false;
}

// ExactArgs(1) is what allows runTest to use args[0] without checking the count.
void RegisterTest(cli::Command& root) {
  root.AddCommand({
      .Use = "test <path>",
      .Short = "Test a skill by simulating trigger conditions",
      .Long = "Simulate skill activation and validate the skill's structure and content.",
      .Example = "  tarnwick test ./my-skill/\n  tarnwick test ./my-skill/SKILL.md",
      .Args = cli::ExactArgs(1),
      .RunE = runTest,
  });
}

}  // namespace tarnwick::cmd
