/*
 * Checks how suite text becomes a Suite, which problems the rules report and in what order, how a
 * JSONPath turns into a pointer, and how suites are found and checked on disk. The rule tests
 * mostly start from one valid suite and change a single thing, so an expected list holds only the
 * effect of that change. Parsing tests use inline YAML, and the tests on SuiteDir build a skill
 * directory in a temporary root. Decoding errors and rule problems are kept apart: the former make
 * Parse fail, the latter come back as a list.
 */
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/paths.h"
#include "base/text.h"
#include "eval/eval.h"
#include "support/skill_fixture.h"

namespace tarnwick::eval {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using json = nlohmann::ordered_json;

// A suite that passes Validate; tests break one thing at a time.
Suite validSuite() {
  Suite s;
  s.Schema = "tarnwick.eval/v1";
  s.Name = "smoke";
  s.ExpectedExitCodes = {0};
  // Validate looks only at the text. Tests that call ValidateInDir must create this directory or
  // set another path, or they get an extra problem.
  s.Dataset.Path = "fixtures";
  Check c;
  // The duplicate-id test reuses this id, so changing it changes the messages expected there.
  c.ID = "out";
  c.Type = "file_exists";
  c.Path = "${output_dir}/out.json";
  s.Checks = {c};
  return s;
}

// Fills in only what the types have in common. That is enough for file_exists, while the other
// types still lack their own fields and report them until a test sets them.
Check checkOf(const std::string& type) {
  Check c;
  c.ID = "c";
  c.Type = type;
  c.Path = "${output_dir}/x";
  return c;
}

TEST(SuiteValidate, ValidSuiteHasNoProblems) { EXPECT_THAT(validSuite().Validate(), IsEmpty()); }

TEST(SuiteValidate, EmptySuiteListsTopLevelProblemsInOrder) {
  // A suite with no checks gets one message about that and nothing per check. The order is the
  // order of the tests in Validate.
  EXPECT_THAT(Suite{}.Validate(),
              ElementsAre("schema must be \"tarnwick.eval/v1\"", "name is required",
                          "expected_exit_codes must include at least one exit code", "dataset.path is required",
                          "at least one check is required"));
}

TEST(SuiteValidate, MissingAndEmptyExitCodeListsAreTheSame) {
  // The key is left out, written as an empty list and written without a value. All three parse,
  // and the rule then reports them alike.
  for (const char* doc : {"", "expected_exit_codes: []\n", "expected_exit_codes:\n"}) {
    auto s = Parse(std::string("schema: tarnwick.eval/v1\nname: smoke\ndataset: {path: f}\n") + doc +
                   "checks:\n  - {id: a, type: file_exists, path: x}\n");
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_THAT(s->Validate(), ElementsAre("expected_exit_codes must include at least one exit code")) << doc;
  }
}

TEST(SuiteValidate, CheckRules) {
  struct Case {
    const char* name;
    Check check;
    std::vector<std::string> want;
  };
  // The check is taken by value, so the edit changes a copy and a table row can build its variant
  // in place.
  auto with = [](Check c, auto edit) {
    edit(c);
    return c;
  };
  // An empty list means that the check is valid. Several rows mark a border: contains needs an
  // entry but the entry may be an empty text, min_items may be 0 but not -1, and a threshold of
  // exactly 1 passes. The File_Exists row also clears the path to show that an unknown type stops
  // the later rules.
  const std::vector<Case> cases = {
      {"file_exists needs only a path", checkOf("file_exists"), {}},
      {"missing id, path", with(checkOf("file_exists"), [](Check& c) { c.ID = ""; c.Path = ""; }),
       {"checks[0]: id is required", "checks[0]: path is required"}},
      {"type letter case counts; no further rule",
       with(checkOf("File_Exists"), [](Check& c) { c.Path = ""; }), {"checks[0]: unsupported type"}},
      {"file_contains without contains", checkOf("file_contains"),
       {"checks[0]: contains is required for file_contains"}},
      {"file_contains with contains", with(checkOf("file_contains"), [](Check& c) { c.Contains = {""}; }), {}},
      {"min_items 0 is valid", with(checkOf("json_array_min_items"), [](Check& c) { c.JSONPath = "$.items"; c.MinItems = 0; }), {}},
      {"min_items absent", with(checkOf("json_array_min_items"), [](Check& c) { c.JSONPath = "$.items"; }),
       {"checks[0]: min_items is required for json_array_min_items"}},
      {"min_items -1", with(checkOf("json_array_min_items"), [](Check& c) { c.Pointer = "/items"; c.MinItems = -1; }),
       {"checks[0]: min_items must be >= 0"}},
      {"min_items check without pointer", checkOf("json_array_min_items"),
       {"checks[0]: pointer is required for json_array_min_items",
        "checks[0]: min_items is required for json_array_min_items"}},
      {"blank pointer and no jsonpath",
       with(checkOf("json_equals"), [](Check& c) { c.Pointer = "   "; c.Equals = 1; c.EqualsPresence = Presence::Value; }),
       {"checks[0]: pointer is required for json_equals"}},
      {"unsupported jsonpath counts as no pointer",
       with(checkOf("json_equals"), [](Check& c) { c.JSONPath = "$['a']"; c.Equals = 1; c.EqualsPresence = Presence::Value; }),
       {"checks[0]: pointer is required for json_equals"}},
      {"equals null", with(checkOf("json_equals"), [](Check& c) { c.Pointer = "/a"; c.EqualsPresence = Presence::Null; }),
       {"checks[0]: equals is required for json_equals"}},
      {"equals absent", with(checkOf("json_equals"), [](Check& c) { c.Pointer = "/a"; }),
       {"checks[0]: equals is required for json_equals"}},
      {"skill_eval needs skill", checkOf("skill_eval"), {"checks[0]: skill is required for skill_eval"}},
      {"skill_eval threshold and timeout",
       with(checkOf("skill_eval"), [](Check& c) { c.Skill = "judge"; c.Config.Threshold = 1.5; c.Config.Timeout = "ten seconds"; }),
       {"checks[0]: config.threshold must be between 0 and 1",
        "checks[0]: config.timeout must be a valid duration: invalid duration \"ten seconds\""}},
      {"skill_eval bounds are inclusive",
       with(checkOf("skill_eval"), [](Check& c) { c.Skill = "judge"; c.Config.Threshold = 1; c.Config.Timeout = "2m"; }), {}},
      {"skill_eval negative threshold", with(checkOf("skill_eval"), [](Check& c) { c.Skill = "j"; c.Config.Threshold = -0.1; }),
       {"checks[0]: config.threshold must be between 0 and 1"}},
  };
  for (const Case& c : cases) {
    Suite s = validSuite();
    // Replaces the suite's only check, which is why the expected messages all say checks[0].
    s.Checks = {c.check};
    EXPECT_EQ(s.Validate(), c.want) << c.name;
  }
}

TEST(SuiteValidate, DuplicateIdCarriesNoIndexAndFollowsTheCheckOrder) {
  Suite s = validSuite();
  // This check breaks two rules, a repeated id and an unknown type, and the id message has to come
  // first.
  Check second = checkOf("bogus");
  second.ID = "out";
  Check third = checkOf("file_exists");
  third.ID = "";
  s.Checks.push_back(second);
  s.Checks.push_back(third);
  // Copies the first check to index 3. The standard requires push_back to work with an element of
  // the same vector, even when it has to grow.
  s.Checks.push_back(s.Checks[0]);
  // The id occurs three times and gives two messages, as its first use is fine. The empty id at
  // index 2 is reported as missing and does not count as a repeat.
  EXPECT_THAT(s.Validate(), ElementsAre("checks: duplicate id \"out\"", "checks[1]: unsupported type",
                                        "checks[2]: id is required", "checks: duplicate id \"out\""));
}

TEST(SuiteParse, DecodesEveryField) {
  // The document also holds a key the decoder does not know, extra, which must not cause an error.
  // Placeholders such as ${input_dir} are left as written, because parsing does not expand them.
  auto s = Parse(R"(schema: tarnwick.eval/v1
name: smoke
description: Smoke test
goal: works
timeout: 1m30s
expected_exit_codes: [0, 2]
dataset:
  path: fixtures/basic
  include: [a.txt]
command:
  args: ["--input", "${input_dir}"]
  env: {MODE: fast, LEVEL: 3}
metadata:
  harness_config: '{"k": 1}'
extra: ignored
checks:
  - id: report
    type: json_array_min_items
    path: ${output_dir}/report.json
    jsonpath: $.items
    min_items: 2
  - id: judge
    type: skill_eval
    path: ${output_dir}
    skill: judge
    config: {threshold: 0.9, output_format: json, timeout: 30s}
  - id: text
    type: file_contains
    path: ${output_dir}/out.txt
    contains: [hello, 42]
)");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Timeout, "1m30s");
  EXPECT_THAT(s->ExpectedExitCodes, ElementsAre(0, 2));
  EXPECT_EQ(s->Dataset.Path, "fixtures/basic");
  EXPECT_THAT(s->Dataset.Include, ElementsAre("a.txt"));
  EXPECT_THAT(s->Command.Args, ElementsAre("--input", "${input_dir}"));
  // The YAML has the number 3, but the environment is a map of texts, so the scalar arrives as
  // "3". The same goes for 42 in contains below.
  EXPECT_EQ(s->Command.Env.at("LEVEL"), "3");
  // The value is quoted in the YAML and stays one text; the JSON inside it is not decoded.
  EXPECT_EQ(s->Metadata.at("harness_config"), "{\"k\": 1}");
  // Stops the test before the lines below index into the checks.
  ASSERT_EQ(s->Checks.size(), 3u);
  EXPECT_EQ(s->Checks[0].MinItems, std::optional<int64_t>(2));
  EXPECT_EQ(s->Checks[1].Config.Threshold, 0.9);
  EXPECT_EQ(s->Checks[1].Config.OutputFormat, "json");
  EXPECT_EQ(s->Checks[1].Config.Timeout, "30s");
  EXPECT_THAT(s->Checks[2].Contains, ElementsAre("hello", "42"));
  // Besides decoding, the document satisfies the rules, so it can serve as a full example of a
  // valid suite.
  EXPECT_THAT(s->Validate(), IsEmpty());
}

TEST(SuiteParse, ArgsAbsentNullAndEmptyAreToldApart) {
  struct Case {
    const char* doc;
    Presence want;
    size_t count;
  };
  // The count is 0 in all rows but the last, so the size of Args could not tell these cases apart.
  // Only the presence does.
  const std::vector<Case> cases = {
      {"name: x\n", Presence::Absent, 0},
      {"command: {}\n", Presence::Absent, 0},
      {"command:\n  args:\n", Presence::Null, 0},
      {"command:\n  args: ~\n", Presence::Null, 0},
      {"command:\n  args: []\n", Presence::Value, 0},
      {"command:\n  args: [a, b]\n", Presence::Value, 2},
  };
  for (const Case& c : cases) {
    auto s = Parse(c.doc);
    ASSERT_TRUE(s) << c.doc;
    EXPECT_EQ(s->Command.ArgsPresence, c.want) << c.doc;
    // HasArgs is true for a written empty list, and false when the key is missing or null.
    EXPECT_EQ(s->Command.HasArgs(), c.want == Presence::Value) << c.doc;
    EXPECT_EQ(s->Command.Args.size(), c.count) << c.doc;
  }
}

TEST(SuiteParse, EqualsKeepsItsYamlType) {
  struct Case {
    const char* value;  // as written after "equals:"
    Presence presence;
    json want;
  };
  // Quotes decide the kind: 0 is a number and "0" a text. The last three rows are the ways to
  // write null, which also gives a JSON null as the value.
  const std::vector<Case> cases = {
      {" false", Presence::Value, json(false)},
      {" 0", Presence::Value, json(0)},
      {" \"0\"", Presence::Value, json("0")},
      {" 2.0", Presence::Value, json(2.0)},
      {" -7", Presence::Value, json(-7)},
      {" yes", Presence::Value, json("yes")},  // YAML 1.2: a text, not a bool
      {" 'true'", Presence::Value, json("true")},
      {" hello world", Presence::Value, json("hello world")},
      {" [1, a, null]", Presence::Value, json::array({1, "a", nullptr})},
      {" {b: 1, a: [x]}", Presence::Value, json::parse(R"({"b": 1, "a": ["x"]})")},
      {"", Presence::Null, json(nullptr)},
      {" ~", Presence::Null, json(nullptr)},
      {" null", Presence::Null, json(nullptr)},
  };
  for (const Case& c : cases) {
    // The row's text follows the colon directly, so each value brings its own leading space, and
    // the empty row leaves the key without a value.
    auto s = Parse(std::string("checks:\n  - id: a\n    equals:") + c.value + "\n");
    ASSERT_TRUE(s) << c.value;
    const Check& check = s->Checks.at(0);
    EXPECT_EQ(check.EqualsPresence, c.presence) << c.value;
    // nlohmann's equality compares numbers by value, so an integer 2 equals a float 2.0 and this
    // line alone would not notice a changed type.
    EXPECT_EQ(check.Equals, c.want) << c.value;
    // Integer and float stay apart: a float 2.0 must not read as integer 2.
    EXPECT_EQ(check.Equals.type(), c.want.type()) << c.value;
  }
  // Here the key itself is missing, which has to differ from the null rows above.
  auto s = Parse("checks:\n  - id: a\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Checks.at(0).EqualsPresence, Presence::Absent);
}

TEST(SuiteParse, EqualsFalseAndZeroAreValid) {
  // These values are false-like in many languages. A rule that tested the value instead of its
  // presence would wrongly ask for equals.
  for (const char* value : {"false", "0", "''"}) {
    auto s = Parse(std::string("schema: tarnwick.eval/v1\nname: n\nexpected_exit_codes: [0]\ndataset: {path: f}\n"
                               "checks:\n  - {id: a, type: json_equals, path: p, pointer: /x, equals: ") +
                   value + "}\n");
    ASSERT_TRUE(s) << value;
    EXPECT_THAT(s->Validate(), IsEmpty()) << value;
  }
}

TEST(SuiteParse, MinItemsPresence) {
  struct Case {
    const char* doc;
    std::optional<int64_t> want;
  };
  // A key without a value counts as not given, while 0 is kept as a number. The -1 decodes as
  // well, since the range is a matter for Validate.
  const std::vector<Case> cases = {
      {"checks:\n  - id: a\n", std::nullopt},
      {"checks:\n  - min_items:\n", std::nullopt},
      {"checks:\n  - min_items: 0\n", 0},
      {"checks:\n  - min_items: -1\n", -1},
  };
  for (const Case& c : cases) {
    auto s = Parse(c.doc);
    ASSERT_TRUE(s) << c.doc;
    EXPECT_EQ(s->Checks.at(0).MinItems, c.want) << c.doc;
  }
}

TEST(SuiteParse, DecodingFailures) {
  struct Case {
    const char* doc;
    const char* detail;
  };
  // The detail is the place of the fault, with the index for list entries, as in
  // checks[0].min_items. A bare scalar is not accepted where a list is due, so contains: hello
  // fails. The last row is broken YAML and fails before decoding starts, with a line position
  // instead of a key.
  const std::vector<Case> cases = {
      {"expected_exit_codes: 0\n", "expected_exit_codes"},
      {"expected_exit_codes: [zero]\n", "expected_exit_codes[0]"},
      {"checks:\n  id: a\n", "checks"},
      {"checks:\n  - min_items: many\n", "checks[0].min_items"},
      {"checks:\n  - contains: hello\n", "checks[0].contains"},
      {"checks:\n  - config: {threshold: high}\n", "checks[0].config.threshold"},
      {"command:\n  args: --verbose\n", "command.args"},
      {"metadata:\n  nested: {a: b}\n", "metadata.nested"},
      {"dataset: fixtures\n", "dataset"},
      {"[a, b]\n", "document"},
      {"checks: [\n", "yaml: line"},
  };
  for (const Case& c : cases) {
    auto s = Parse(c.doc);
    ASSERT_FALSE(s) << c.doc;
    // The prefix is the same for both kinds of failure, so callers cannot tell them apart by it.
    EXPECT_THAT(s.error().Message(), StartsWith("parse eval YAML: ")) << c.doc;
    EXPECT_THAT(s.error().Message(), HasSubstr(c.detail)) << c.doc;
  }
}

TEST(JSONPath, ToPointer) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: unsupported
  };
  // In "$.a~b/c" the tilde and slash belong to the key and are escaped, giving /a~0b~1c.
  // "$.m[0][12]" shows brackets following each other, and "$.a[0]b" a key straight after a
  // bracket. The unsupported rows include empty segments, an unclosed bracket and indexes that are
  // not plain digits.
  const std::vector<Case> cases = {
      {"$", ""},
      {"$.a.b", "/a/b"},
      {"$.items[0].name", "/items/0/name"},
      {"$.m[0][12]", "/m/0/12"},
      {"$.a~b/c", "/a~0b~1c"},
      {"$.[3]", "/3"},
      {"$.a[0]b", "/a/0/b"},
      {"  $.a  ", "/a"},
      {"a.b", nullptr},
      {"$..a", nullptr},
      {"$.", nullptr},
      {"$.a[]", nullptr},
      {"$.a[x]", nullptr},
      {"$.a[-1]", nullptr},
      {"$.a[0", nullptr},
      {"$['a']", nullptr},
      {"$.a[0].", nullptr},
  };
  for (const Case& c : cases) {
    auto p = jsonPathToPointer(c.in);
    // The "$" row expects an empty text, which is a valid result, so null and not emptiness marks
    // the unsupported rows.
    if (c.want) {
      ASSERT_TRUE(p) << c.in << ": " << p.error().Message();
      EXPECT_EQ(*p, c.want) << c.in;
    } else {
      ASSERT_FALSE(p) << c.in << " gave " << *p;
      // The message quotes the path after trimming, not as it was passed in.
      EXPECT_EQ(p.error().Message(), "unsupported jsonpath \"" + std::string(base::TrimSpace(c.in)) + "\"");
    }
  }
  // Blank input has a message of its own, which separates a missing path from one in a form that
  // is not handled.
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto p = jsonPathToPointer(blank);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "empty jsonpath");
  }
}

TEST(JSONPath, ResolvePointerPrefersTheTrimmedPointer) {
  Check c;
  c.Pointer = "  /a/b ";
  c.JSONPath = "$.x";
  // The jsonpath is set as well and would give /x, so this result shows which of the two wins. The
  // free function and the member are both used in this test and must agree.
  EXPECT_EQ(ResolvePointer(c).value(), "/a/b");
  c.Pointer = "not-a-pointer";  // its form is not examined
  EXPECT_EQ(c.ResolvePointer().value(), "not-a-pointer");
  // A pointer of spaces only counts as not given, and the jsonpath takes over.
  c.Pointer = " ";
  EXPECT_EQ(c.ResolvePointer().value(), "/x");
  c.JSONPath = "";
  EXPECT_FALSE(c.ResolvePointer());
  // Traced through the two steps: the tildes become "~0/~0", then the slash becomes "~1", giving
  // "~0~1~0".
  EXPECT_EQ(pointerEscape("~/~"), "~0~1~0");
}

// A skill directory inside a temporary root, with room beside it for things
// that lie outside the skill.
class SuiteDir : public ::testing::Test, protected testsupport::TempSkillDir {};

TEST_F(SuiteDir, DiscoverListsSuiteFilesInByteOrder) {
  // No evals directory exists yet, and that has to read as an empty list.
  auto none = Discover(skill);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());

  file("evals/b.YML");
  file("evals/a.yaml");
  file("evals/notes.txt");
  file("evals/C.Yaml");
  // The directory's name ends in .yaml, so only its type can keep it out of the result.
  dir("evals/old.yaml");
  file("SKILL.md");
  auto found = Discover(skill);
  ASSERT_TRUE(found);
  // Capital C sorts before small a by byte value, and the mixed-case suffixes are kept as they are
  // on disk.
  EXPECT_THAT(*found, ElementsAre(in("evals/C.Yaml"), in("evals/a.yaml"), in("evals/b.YML")));
  // A file inside the skill stands for its directory.
  EXPECT_EQ(Discover(in("SKILL.md")).value(), *found);
}

TEST_F(SuiteDir, DiscoverFailsWhenEvalsCannotBeRead) {
  // Only a missing evals directory counts as empty; this entry exists but cannot be listed, so the
  // error must reach the caller.
  file("evals");  // a file, not a directory
  auto r = Discover(skill);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("read evals directory: "));
}

TEST_F(SuiteDir, ParseFileErrors) {
  auto r = ParseFile(in("evals/none.yaml"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("read eval file: "));
  // Depends on the cause being wrapped into the new error and not merely copied as text.
  EXPECT_TRUE(base::IsNotExist(r.error()));
  file("evals/bad.yaml", "checks: {\n");
  r = ParseFile(in("evals/bad.yaml"));
  ASSERT_FALSE(r);
  // The file can be read, so the failure carries the parse prefix and not the read prefix.
  EXPECT_THAT(r.error().Message(), StartsWith("parse eval YAML: "));
}

TEST_F(SuiteDir, TimeoutDurationTexts) {
  // The valid suite names this dataset path. It has to exist, or each row would also report a
  // missing dataset.
  dir("fixtures");
  struct Case {
    const char* timeout;
    const char* problem;  // nullptr: valid
  };
  // A zero needs no unit, while 90 does, and a day is not a known unit. A negative duration has a
  // valid form and passes. The bytes C2 B5 are the micro sign in UTF-8, so that row means three
  // microseconds. The leading space in the last row is not trimmed away.
  const std::vector<Case> cases = {
      {"30s", nullptr},
      {"1m30s", nullptr},
      {"1.5h", nullptr},
      {"500ms", nullptr},
      {"0", nullptr},
      {"-2s", nullptr},
      {"3\xC2\xB5s", nullptr},
      {"90", "timeout must be a valid duration: missing unit in duration \"90\""},
      {"3d", "timeout must be a valid duration: unknown unit \"d\" in duration \"3d\""},
      {"ten seconds", "timeout must be a valid duration: invalid duration \"ten seconds\""},
      {" 30s", "timeout must be a valid duration: invalid duration \" 30s\""},
  };
  for (const Case& c : cases) {
    Suite s = validSuite();
    s.Timeout = c.timeout;
    // The suite timeout is a file-system-free rule applied only in a directory.
    EXPECT_THAT(s.Validate(), IsEmpty()) << c.timeout;
    // The same suite passed Validate just above, so whatever is reported here comes from the rules
    // for a directory.
    auto problems = s.ValidateInDir(skill);
    if (c.problem) {
      EXPECT_THAT(problems, ElementsAre(c.problem)) << c.timeout;
    } else {
      EXPECT_THAT(problems, IsEmpty()) << c.timeout;
    }
  }
}

TEST_F(SuiteDir, DatasetContainment) {
  dir("fixtures/basic");
  // The name starts with two dots but is an ordinary entry of the skill, so a plain test for a
  // leading ".." would refuse it wrongly.
  dir("..data");
  file("notes.txt");
  // The link lies inside the skill and leads outside, which only shows once links are resolved.
  ASSERT_EQ(::symlink(outside.c_str(), in("fixtures/out").c_str()), 0);
  // Exists beside the skill, so the refusal of ../shared cannot be due to a missing directory.
  ASSERT_TRUE(base::MkdirAll(base::Join(root, "shared"), 0755));
  struct Case {
    std::string path;
    std::vector<std::string> want;
  };
  // The row fixtures/out/missing shows that containment is judged before existence: the target is
  // absent, yet the message is about leaving the skill. An absolute path is looked up below the
  // skill directory and so reported as not existing, in the form in which it was written.
  const std::vector<Case> cases = {
      {"fixtures/basic", {}},
      {".", {}},
      {"..data", {}},
      {"../shared", {"dataset.path must stay within the skill directory"}},
      {"fixtures/out", {"dataset.path must stay within the skill directory"}},
      {"fixtures/out/missing", {"dataset.path must stay within the skill directory"}},
      // an absolute path is still joined below the skill directory
      {outside, {"dataset.path does not exist: " + outside}},
      {"fixtures/gone", {"dataset.path does not exist: fixtures/gone"}},
      {"notes.txt", {"dataset.path must be a directory: notes.txt"}},
  };
  for (const Case& c : cases) {
    Suite s = validSuite();
    s.Dataset.Path = c.path;
    EXPECT_EQ(s.ValidateInDir(skill), c.want) << c.path;
  }
  // A dataset path that cannot be resolved ends the dataset rules.
  Suite s = validSuite();
  // The path goes on below a regular file, so resolving it fails for a reason other than absence.
  // That one message ends the checks.
  s.Dataset.Path = "notes.txt/x";
  auto problems = ValidateInDir(s, skill);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_THAT(problems[0], StartsWith("resolve dataset.path symlink: "));
  // Validate problems come first.
  s.Name = "";
  s.Dataset.Path = "../shared";
  // Two faults from different stages show the order: the missing name from Validate, then the
  // dataset problem.
  EXPECT_THAT(ValidateInDir(s, skill),
              ElementsAre("name is required", "dataset.path must stay within the skill directory"));
}

}  // namespace
}  // namespace tarnwick::eval
