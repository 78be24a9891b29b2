// `validate <path>`: checks the format of a skill (SKILL.md, contract, eval
// suites) or of an agent file and prints one line per check. Missing optional
// parts are warnings; any issue makes the command fail after the report.
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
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

// Descriptions are shown cut to this many characters.
constexpr size_t kDescriptionLimit = 60;

// Writes every line as soon as it is known and counts the issues on the way. Passes and warnings
// leave the count alone, so the callers can decide the outcome at the end from Issues() alone.
class Report {
 public:
  explicit Report(cli::Command& cmd) : out_(cmd.Out()) {}

  void Line(std::string_view text) { (void)out_->Write(std::string(text) + "\n"); }
  void Pass(std::string_view text) { Line("  ✓ " + std::string(text)); }
  void Warn(std::string_view text) { Line("  ~ " + std::string(text)); }
  // One issue.
  void Fail(std::string_view text) {
    Line("  ✗ " + std::string(text));
    ++issues_;
  }
  // One issue for a whole list of problems.
  void FailWith(std::string_view text, const std::vector<std::string>& problems) {
    Fail(text);
    // Printed through Line and not through Fail: a contract with three problems raises the count
    // by one, not by three.
    for (const std::string& p : problems) Line("    - " + p);
  }
  int Issues() const { return issues_; }

 private:
  base::WriterPtr out_;
  int issues_ = 0;
};

// Shared by skills and agents; an empty body is an issue in both.
void checkBody(Report& r, const std::string& body) {
  if (body.empty()) {
    r.Fail(tr("validate.body_empty"));
  } else {
    r.Pass(tr("validate.body_chars", base::CharCount(body)));
  }
}

// Stops at the first stage that does not succeed, so a contract adds at most one issue. Having no
// contract at all is a warning.
void checkContract(Report& r, const std::string& skillDir) {
  std::optional<std::string> path = contract::Discover(skillDir);
  if (!path) {
    r.Warn(tr("validate.no_contract"));
    return;
  }
  base::Result<contract::Spec> spec = contract::ParseFile(*path);
  if (!spec) {
    r.Fail(tr("validate.contract_parse", spec.error()));
    return;
  }
  // This call includes the plain field checks of Validate, so no separate call is needed.
  std::vector<std::string> problems = spec->ValidateInDir(skillDir);
  if (!problems.empty()) {
    r.FailWith(tr("validate.contract_failed"), problems);
    return;
  }
  r.Pass(tr("validate.contract_ok", base::Base(*path), spec->TaskType));
}

// A bad suite does not stop the loop, so one run reports them all. With three files, one
// unparsable and one failing its checks, the count rises by two and the last line reports 1 valid
// suite.
void checkSuites(Report& r, const std::string& skillDir) {
  base::Result<std::vector<std::string>> files = eval::Discover(skillDir);
  if (!files) {
    r.Fail(tr("validate.eval_discovery", files.error()));
    return;
  }
  // A search that worked but found nothing is a warning, while a search that failed is an issue.
  if (files->empty()) {
    r.Warn(tr("validate.no_evals"));
    return;
  }
  int valid = 0;
  for (const std::string& file : *files) {
    const std::string name = base::Base(file);
    base::Result<eval::Suite> suite = eval::ParseFile(file);
    if (!suite) {
      r.Fail(tr("validate.eval_parse", name, suite.error()));
      continue;
    }
    std::vector<std::string> problems = suite->ValidateInDir(skillDir);
    if (!problems.empty()) {
      r.FailWith(tr("validate.eval_failed", name), problems);
      continue;
    }
    ++valid;
  }
  // With no valid suite the line is left out; the failures printed above already tell the result.
  if (valid > 0) r.Pass(tr("validate.eval_valid", valid));
}

// An unreadable or unparsable file ends the run at once, since the later checks need the document.
// Everything after that is collected, so that the user sees the issues of the fields, the body,
// the contract and the suites in one run.
base::Status validateSkill(cli::Command& cmd, const std::string& path) {
  Report r(cmd);
  r.Line(tr("validate.skill", path));

  base::Result<std::string> data = base::ReadRegularFile(path, skill::kMaxDocumentBytes);
  // A read failure is returned as an error and not printed as an issue, so no summary line follows
  // it.
  if (!data) return base::Fail(base::Errorf("%s: %w", tr("validate.read_file"), data.error()));
  base::Result<skill::Document> doc = skill::Parse(*data);
  if (!doc) {
    r.Fail(tr("validate.parse_error", doc.error()));
    // Returns the parse error itself, not the message with the number of issues used at the end.
    return base::Fail(doc.error());
  }

  const skill::Meta& meta = doc->meta;
  if (meta.Name.empty()) {
    r.Fail(tr("validate.missing_name"));
  } else {
    r.Pass(base::Sprintf("name: %s", meta.Name));
  }
  // Unlike the name, the description may be missing without making the skill invalid.
  if (meta.Description.empty()) {
    r.Warn(tr("validate.no_description"));
  } else {
    r.Pass(base::Sprintf("description: %s", base::CutChars(meta.Description, kDescriptionLimit)));
  }
  checkBody(r, doc->body);

  // The contract and the suites are looked up from the directory that holds the document, whether
  // the user named that directory or the file.
  const std::string skillDir = base::Dir(path);
  checkContract(r, skillDir);
  checkSuites(r, skillDir);

  r.Line("");
  if (r.Issues() > 0) {
    r.Line(tr("validate.issues_found", r.Issues()));
    return base::Fail(tr("validate.skill_failed", r.Issues()));
  }
  r.Line(tr("validate.valid_skill"));
  return {};
}

// A parse failure is counted here and runs on to the summary, where validateSkill returns at once.
// The body is checked only after a successful parse, so the count ends as 0 or 1.
base::Status validateAgent(cli::Command& cmd, const std::string& path) {
  Report r(cmd);
  r.Line(tr("validate.agent", path));

  base::Result<std::string> data = base::ReadRegularFile(path, skill::kMaxDocumentBytes);
  if (!data) return base::Fail(base::Errorf("%s: %w", tr("validate.read_file"), data.error()));
  base::Result<agent::Document> doc = agent::Parse(*data);
  if (!doc) {
    r.Fail(tr("validate.parse_error", doc.error()));
  } else {
    const agent::Meta& meta = doc->meta;
    r.Pass(base::Sprintf("name: %s", meta.Name));
    if (!meta.Description.empty()) {
      r.Pass(base::Sprintf("description: %s", base::CutChars(meta.Description, kDescriptionLimit)));
    }
    r.Pass(base::Sprintf("model: %s", meta.Model));
    r.Pass(base::Sprintf("tools: %s", base::Join(meta.Tools, std::string_view(", "))));
    checkBody(r, doc->body);
  }

  r.Line("");
  if (r.Issues() > 0) {
    r.Line(tr("validate.issues_found", r.Issues()));
    return base::Fail(tr("validate.agent_failed", r.Issues()));
  }
  r.Line(tr("validate.valid_agent"));
  return {};
}

// Chooses the kind of check from the path. A directory must hold a SKILL.md; a file called
// skill.md in whatever case, such as Skill.MD, is a skill; a file of another name, such as
// planner.md, is taken for an agent.
base::Status runValidate(cli::Command& cmd, const cli::Args& args) {
  const std::string& path = args[0];
  base::Result<base::FileInfo> info = base::Stat(path);
  if (!info) return base::Fail(tr("validate.path_not_found", path));
  if (!info->IsDir()) {
    if (base::ToLowerASCII(base::Base(path)) == "skill.md") return validateSkill(cmd, path);
    return validateAgent(cmd, path);
  }
  const std::string doc = base::Join(path, "SKILL.md");
  // Checked here so that a directory without the document gets its own message instead of a read
  // error.
  if (!base::Stat(doc)) return base::Fail(tr("validate.no_skill", path));
  return validateSkill(cmd, doc);
}

}  // namespace

// ExactArgs(1) is what lets runValidate use args[0] without a test.
void RegisterValidate(cli::Command& root) {
  root.AddCommand({
      .Use = "validate <path>",
      .Short = "Validate a SKILL.md or agent markdown file",
      .Long = "Validate the format and required fields of a SKILL.md or agent markdown file.",
      .Example = "  tarnwick validate ./my-skill/\n  tarnwick validate ./my-skill/SKILL.md\n"
                 "  tarnwick validate ./agents/planner.md",
      .Args = cli::ExactArgs(1),
      .RunE = runValidate,
  });
}

}  // namespace tarnwick::cmd
