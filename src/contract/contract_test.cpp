/*
 * Checks the contract's rules on three levels: validation of a Spec held in memory, decoding of
 * YAML text, and path rules that need real files and links. The validation tests mostly start from
 * validSpec, change a few fields and compare the whole problem list, so the wording, the order and
 * the absence of extra problems are all pinned. The path tests build a skill directory with a
 * sibling directory outside it, because containment shows its effect only once links are resolved.
 * Within a path test later steps build on files made by earlier ones, so statements there cannot
 * be reordered freely.
 */
#include "contract/contract.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/skill_fixture.h"

namespace tarnwick::contract {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A contract that passes Validate; tests break one thing at a time.
Spec validSpec() {
  Spec s;
  s.Schema = "tarnwick.contract/v1";
  s.Name = "demo";
  s.TaskType = "transform";
  // Kind with a non-empty Command satisfies the entry-point rules without a script, and the single
  // input below meets the minimum of one. Outputs, invariants and datasets stay empty because none
  // of them is required.
  s.Entrypoint.Kind = "command";
  s.Entrypoint.Command = {"python3", "run.py"};
  s.Inputs = {{"src", "file", true, ""}};
  return s;
}

// The other tests rely on this result: if the baseline had a problem of its own, it would appear
// in their expected lists too.
TEST(ContractValidate, MinimalCommandContractIsValid) { EXPECT_THAT(validSpec().Validate(), IsEmpty()); }

// A missing kind is reported only as required, not also as being outside the permitted list. Empty
// outputs, invariants and datasets add nothing, which leaves six problems.
TEST(ContractValidate, EmptySpecListsEveryTopLevelProblemInOrder) {
  EXPECT_THAT(Spec{}.Validate(),
              ElementsAre("schema must be \"tarnwick.contract/v1\"", "name is required", "task_type is required",
                          "entrypoint.kind is required", "entrypoint must define either command or script",
                          "at least one input is required"));
}

TEST(ContractValidate, EntrypointRules) {
  struct Case {
    const char* name;
    std::string kind;
    std::vector<std::string> command;
    std::string script;
    std::vector<std::string> want;
  };
  // The last row shows that kind is not trimmed: a single space passes the "is required" rule and
  // then fails the membership rule, whereas an empty kind stops at the first.
  const std::vector<Case> cases = {
      {"capital P is not a kind and gets no python-script problem", "Python", {"x"}, "", {"entrypoint.kind must be one of [command python]"}},
      {"python without script", "python", {"python3", "x.py"}, "", {"python entrypoint requires entrypoint.script"}},
      {"python without either", "python", {}, "", {"entrypoint must define either command or script", "python entrypoint requires entrypoint.script"}},
      {"python with script only", "python", {}, "run.py", {}},
      {"command with script only", "command", {}, "run.sh", {}},
      {"blank kind counts as present", " ", {"x"}, "", {"entrypoint.kind must be one of [command python]"}},
  };
  for (const Case& c : cases) {
    Spec s = validSpec();
    // All three fields are overwritten in every row, so the command from validSpec cannot satisfy
    // the command-or-script rule in a row that means to leave it out.
    s.Entrypoint.Kind = c.kind;
    s.Entrypoint.Command = c.command;
    s.Entrypoint.Script = c.script;
    EXPECT_EQ(s.Validate(), c.want) << c.name;
  }
}

TEST(ContractValidate, NamedItemProblemsAndDuplicates) {
  Spec s = validSpec();
  // Item 0 lacks both fields and gives two problems. Item 1 is complete and is the first "src", so
  // item 2 gives its missing type and then the duplicate. Items 3 and 4 share an empty name, which
  // is reported for each but never as a duplicate.
  s.Inputs = {{}, {"src", "file", false, ""}, {"src", "", false, ""}, {"", "t", false, ""}, {"", "t", false, ""}};
  s.Outputs = {{"out", "", "", false, ""}, {"out", "json", "", false, ""}};
  // The first invariant lacks id and description; its empty severity gives no problem, and neither
  // does that of the complete second one.
  s.Invariants = {{"", "", ""}, {"i1", "kept", ""}};
  // The first dataset lacks its path but still claims the id "d1", so the second, complete in
  // itself, is the one reported as the duplicate.
  s.Datasets = {{"d1", "", {}, ""}, {"d1", "fixtures", {}, ""}};
  EXPECT_THAT(s.Validate(),
              ElementsAre("inputs[0]: name is required", "inputs[0]: type is required",
                          // the duplicate follows the second item's own problems
                          "inputs[2]: type is required", "inputs: duplicate item \"src\"",
                          // items without a key are never duplicates
                          "inputs[3]: name is required", "inputs[4]: name is required",
                          "outputs[0]: type is required", "outputs: duplicate item \"out\"",
                          "invariants[0]: id is required", "invariants[0]: description is required",
                          "datasets[0]: path is required", "datasets: duplicate item \"d1\""));
}

TEST(ContractParse, DecodesEveryFieldAndIgnoresUnknownKeys) {
  auto spec = Parse(R"(schema: tarnwick.contract/v1
name: demo
description: Demo skill
task_type: transform
unknown_key: [1, 2]
entrypoint:
  kind: python
  script: scripts/run.py
  command: [python3, scripts/run.py, --flag]
  work_dir: .
inputs:
  - name: src
    type: file
    required: true
    description: the input
outputs:
  - {name: out, type: json, path: out.json, required: false}
invariants:
  - {id: inv1, description: keeps order, severity: error}
datasets:
  - id: basic
    path: fixtures/basic
    include: [a.txt, 12]
)");
  // ASSERT rather than EXPECT: the lines below dereference the result, which must not happen after
  // a failure. The size assertions further down guard the indexing in the same way.
  ASSERT_TRUE(spec) << spec.error().Message();
  EXPECT_EQ(spec->Name, "demo");
  EXPECT_EQ(spec->TaskType, "transform");
  EXPECT_EQ(spec->Entrypoint.Kind, "python");
  EXPECT_EQ(spec->Entrypoint.Script, "scripts/run.py");
  EXPECT_THAT(spec->Entrypoint.Command, ElementsAre("python3", "scripts/run.py", "--flag"));
  EXPECT_EQ(spec->Entrypoint.WorkDir, ".");
  ASSERT_EQ(spec->Inputs.size(), 1u);
  EXPECT_TRUE(spec->Inputs[0].Required);
  EXPECT_EQ(spec->Inputs[0].Description, "the input");
  ASSERT_EQ(spec->Outputs.size(), 1u);
  EXPECT_EQ(spec->Outputs[0].Path, "out.json");
  ASSERT_EQ(spec->Invariants.size(), 1u);
  EXPECT_EQ(spec->Invariants[0].Severity, "error");
  ASSERT_EQ(spec->Datasets.size(), 1u);
  // The unquoted 12 is an integer in YAML, yet it arrives as the text "12": scalars in a list of
  // strings are converted, not refused.
  EXPECT_THAT(spec->Datasets[0].Include, ElementsAre("a.txt", "12"));
  EXPECT_THAT(spec->Validate(), IsEmpty());
}

TEST(ContractParse, DecodingFailures) {
  struct Case {
    const char* doc;
    const char* detail;
  };
  // The detail is the path of the offending value, with an index for list items, as in
  // "inputs[0].name"; "document" stands for the root. The last row is a syntax error, which is
  // reported by line because no field exists yet.
  const std::vector<Case> cases = {
      {"entrypoint:\n  command: python3 run.py\n", "entrypoint.command"},
      {"inputs: src\n", "inputs"},
      {"inputs:\n  - name: [a]\n", "inputs[0].name"},
      {"inputs:\n  - required: yes\n", "inputs[0].required"},  // "yes" is a text in YAML 1.2
      {"entrypoint: run.py\n", "entrypoint"},
      {"just a text\n", "document"},
      {"name: [unclosed\n", "yaml: line"},
  };
  for (const Case& c : cases) {
    auto spec = Parse(c.doc);
    ASSERT_FALSE(spec) << c.doc;
    EXPECT_THAT(spec.error().Message(), StartsWith("parse contract YAML: ")) << c.doc;
    EXPECT_THAT(spec.error().Message(), HasSubstr(c.detail)) << c.doc;
  }
}

TEST(ContractParse, EmptyDocumentIsAnEmptySpec) {
  auto spec = Parse("");
  ASSERT_TRUE(spec);
  // Decoding does not demand required fields. The empty text gives a default Spec, and validation
  // then finds the same six problems that EmptySpecListsEveryTopLevelProblemInOrder spells out.
  EXPECT_EQ(spec->Validate().size(), 6u);
}

// A skill directory inside a temporary root, with room beside it for things
// that lie outside the skill.
class SkillFixture : public ::testing::Test, protected testsupport::TempSkillDir {};

using ContractDir = SkillFixture;

TEST_F(ContractDir, SkillDirAndDiscover) {
  EXPECT_EQ(Discover(skill), std::nullopt);
  // The fallback file has to be created first: once skill.contract.yaml exists it wins, and the
  // fallback could no longer be observed.
  file(in("contract.yaml"));
  EXPECT_EQ(Discover(skill), in("contract.yaml"));
  file(in("skill.contract.yaml"));
  EXPECT_EQ(Discover(skill), in("skill.contract.yaml"));  // preferred over contract.yaml
  file(in("SKILL.md"));
  EXPECT_EQ(SkillDir(in("SKILL.md")), skill);
  // Starting from a file, the search moves to the directory holding it, so naming SKILL.md finds
  // the same contract as naming the skill directory.
  EXPECT_EQ(Discover(in("SKILL.md")), in("skill.contract.yaml"));
  EXPECT_EQ(SkillDir(skill), skill);
  EXPECT_EQ(SkillDir(in("missing/thing")), in("missing/thing"));  // cannot be examined: itself
}

TEST_F(ContractDir, ParseFileReportsUnreadableFile) {
  auto spec = ParseFile(in("skill.contract.yaml"));
  ASSERT_FALSE(spec);
  EXPECT_THAT(spec.error().Message(), StartsWith("read contract: "));
  // The "read contract: " prefix wraps the cause instead of replacing it, so callers can still
  // tell a missing file from other read failures.
  EXPECT_TRUE(base::IsNotExist(spec.error()));
  // The same path now exists but holds an unclosed bracket, which moves the failure from the
  // reading step to the decoding step and changes the prefix.
  file(in("skill.contract.yaml"), "name: [x\n");
  spec = ParseFile(in("skill.contract.yaml"));
  ASSERT_FALSE(spec);
  EXPECT_THAT(spec.error().Message(), StartsWith("parse contract YAML: "));
}

TEST_F(ContractDir, ScriptContainment) {
  file(in("scripts/run.py"));
  file(base::Join(outside, "evil.py"));
  dir(base::Join(outside, "lib"));
  // By name linked.py lies in the skill's scripts directory, but it resolves to outside/evil.py. A
  // comparison of the unresolved paths would accept it.
  link(base::Join(outside, "evil.py"), in("scripts/linked.py"));
  link(base::Join(outside, "lib"), in("outlib"));
  // The counterpart to outlib: this link's target is inside the skill, so inlib/run.py resolves to
  // scripts/run.py and is accepted.
  link(in("scripts"), in("inlib"));
  // Guards against a containment test that merely looks for a leading ".." in the relative path;
  // only ".." as a whole path component leads upwards.
  dir(in("..data"));
  file(in("..data/run.py"));

  struct Case {
    std::string script;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"scripts/run.py", {}},
      {in("scripts/run.py"), {}},  // absolute inside
      {"../outside/evil.py", {"entrypoint.script must stay within the skill directory"}},
      {base::Join(outside, "evil.py"), {"entrypoint.script must stay within the skill directory"}},
      {"scripts/linked.py", {"entrypoint.script must stay within the skill directory"}},
      {"scripts/missing.py", {"entrypoint.script does not exist: scripts/missing.py"}},
      // a missing file is judged by the directory it would be in: through a
      // link out of the skill that is outside, through a link inside it is not
      {"outlib/missing.py", {"entrypoint.script must stay within the skill directory"}},
      {"inlib/missing.py", {"entrypoint.script does not exist: inlib/missing.py"}},
      {"inlib/run.py", {}},
      {"..data/run.py", {}},  // a name that merely begins with two dots is inside
  };
  for (const Case& c : cases) {
    Spec s = validSpec();
    // Command keeps its value from validSpec. It names run.py, which does not exist in this skill
    // directory, and still no problem arises: command arguments are not checked as paths.
    s.Entrypoint.Script = c.script;
    EXPECT_EQ(s.ValidateInDir(skill), c.want) << c.script;
  }
  // A file used as a directory cannot be resolved: reported, and the
  // containment rule then counts the unresolvable path as outside.
  Spec s = validSpec();
  s.Entrypoint.Script = "scripts/run.py/x";
  auto problems = s.ValidateInDir(skill);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_THAT(problems[0], StartsWith("resolve entrypoint.script symlink: "));
  EXPECT_THAT(problems[0], HasSubstr("not a directory"));
  EXPECT_EQ(problems[1], "entrypoint.script must stay within the skill directory");
}

TEST_F(ContractDir, SkillDirectoryReachedThroughALink) {
  // The user names the skill through a symbolic link: missing files are
  // still inside it, and existing ones are found.
  const std::string via = base::Join(root, "via");
  link(skill, via);
  file(in("run.py"));
  Spec s = validSpec();
  // Containment has to compare resolved paths on both sides. If only one side were resolved,
  // root/via/missing.py would be held against the link's target and wrongly count as outside.
  s.Entrypoint.Script = "missing.py";
  EXPECT_THAT(s.ValidateInDir(via), ElementsAre("entrypoint.script does not exist: missing.py"));
  s.Entrypoint.Script = "run.py";
  // The script now exists and gives no problem, so the one remaining entry comes from the dataset,
  // whose missing path is likewise judged to be inside the skill.
  s.Datasets = {{"d", "fixtures/missing", {}, ""}};
  EXPECT_THAT(s.ValidateInDir(via), ElementsAre("dataset \"d\" path does not exist: fixtures/missing"));
}

TEST_F(ContractDir, CommandWorkDirAndDatasets) {
  dir(in("work"));
  dir(in("fixtures/basic"));
  file(in("notes.txt"));
  link(outside, in("fixtures/out"));
  Spec s = validSpec();
  // The list has two elements, so it counts as a defined command for Validate, but its first
  // element, the program, is empty.
  s.Entrypoint.Command = {"", "x"};
  // The file exists and lies inside the skill, so it passes containment and existence and fails
  // only the directory rule.
  s.Entrypoint.WorkDir = "notes.txt";
  s.Datasets = {
      {"basic", "fixtures/basic", {}, ""},
      {"none", "", {}, ""},  // resolves to the skill directory: its only problem is from Validate
      {"file", "notes.txt", {}, ""},
      {"gone", "fixtures/gone", {}, ""},
      {"up", "../shared", {}, ""},
      {"linked", "fixtures/out", {}, ""},
  };
  // Validate's problems come first, then the command, the working directory and the datasets in
  // list order. Dataset path problems quote the id, while a missing path is reported by index. The
  // valid "basic" adds nothing.
  EXPECT_THAT(s.ValidateInDir(skill),
              ElementsAre("datasets[1]: path is required", "entrypoint.command[0] must not be empty",
                          "entrypoint.work_dir must be a directory: notes.txt",
                          "dataset \"file\" path must be a directory: notes.txt",
                          "dataset \"gone\" path does not exist: fixtures/gone",
                          "dataset \"up\" path must stay within the skill directory",
                          "dataset \"linked\" path must stay within the skill directory"));

  // command[0] is a file-system rule only.
  EXPECT_THAT(s.Validate(), ElementsAre("datasets[1]: path is required"));

  struct Case {
    std::string workDir;
    std::vector<std::string> want;
  };
  // The last two rows leave the skill in different ways: ".." by its spelling, "fixtures/out" only
  // through the link made above.
  const std::vector<Case> cases = {
      {"work", {}},
      {in("work"), {}},
      {"missing", {"entrypoint.work_dir does not exist: missing"}},
      {"..", {"entrypoint.work_dir must stay within the skill directory"}},
      {"fixtures/out", {"entrypoint.work_dir must stay within the skill directory"}},
  };
  for (const Case& c : cases) {
    Spec w = validSpec();
    w.Entrypoint.WorkDir = c.workDir;
    EXPECT_EQ(w.ValidateInDir(skill), c.want) << c.workDir;
  }
}

}  // namespace
}  // namespace tarnwick::contract
