/*
 * Runs the doctor's claude checks against scripted answers, so no real claude is needed. The
 * validators and the JSON extractor are called directly from tables; the probes go through a
 * fixture where runner->respond supplies each answer and runner->calls records each request. A
 * test sets the answer, calls a check, then compares the returned Check with the recorded
 * requests. The record grows through a whole test, so tests that count calls case by case clear it
 * first. Files live below the fixture's temporary root, which lets the cleanup tests list exactly
 * what a probe leaves behind.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/tempname.h"
#include "base/text.h"
#include "doctor/internal.h"
#include "doctor/test_support.h"
#include "support/runner.h"

namespace tarnwick::doctor {
namespace {

using Args = std::vector<std::string>;

// Turns a status into one string, empty for success, so a table needs a single expected column for
// passes and failures.
std::string message(const base::Status& st) { return st ? "" : st.error().Message(); }

TEST(SmokeValidators, GeneratorAndContractMarkers) {
  // The validators share one signature, which lets rows for both sit in one table. The rows cover
  // ignored case, blank input, and which marker is named when one is missing.
  struct Case {
    base::Status (*fn)(const std::string&);
    const char* out;
    const char* want;  // "" for a pass
  } cases[] = {
      {validateGeneratorSmokeOutput, "Proposal: x\nAcceptance: y\nSmoke test", ""},
      {validateGeneratorSmokeOutput, "  \n", "empty output"},
      {validateGeneratorSmokeOutput, "proposal: x smoke", "missing generator marker acceptance:"},
      {validateGeneratorSmokeOutput, "acceptance: smoke", "missing generator marker proposal:"},
      {validateContractSmokeOutput,
       "ACCEPTED: TRUE\nCONTRACT:\n  - ID: SMOKE\n    CATEGORY: RUNTIME\n    CHECK: IT WORKS", ""},
      {validateContractSmokeOutput, "", "missing contract marker accepted: true"},
      {validateContractSmokeOutput, "accepted: true\ncontract:\n- id: smoke\n  category: build\n  check: x",
       "missing contract marker runtime"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.fn(c.out)), c.want) << c.out;
}

// Rows check that fenced JSON, JSON inside prose and capitalised keys are accepted, and that an
// absent "diffs", a null one and a non-empty one are told apart from an empty list.
TEST(SmokeValidators, DiffReport) {
  struct Case {
    const char* out;
    const char* want;  // "" for a pass; a prefix otherwise
  } cases[] = {
      {R"({"score":0.95,"summary":"ok","diffs":[]})", ""},
      {"```json\n{\"score\": 0.95, \"summary\": \"ok\", \"diffs\": []}\n```", ""},
      {"Here it is: {\"Score\":0.95,\"Summary\":\"ok\",\"Diffs\":[]} done", ""},
      {R"({"score":0.95,"summary":"ok"})", "diffs array is required"},
      {R"({"score":0.95,"summary":"ok","diffs":null})", "diffs array is required"},
      {R"({"score":0.95,"summary":"ok","diffs":[{"location":"x"}]})", "diffs must be empty for smoke test"},
      {R"({"score":1,"summary":"ok","diffs":[]})", "score = 1.00, want 0.95"},
      {R"({"score":0.95,"summary":"  ","diffs":[]})", "summary is required"},
      {R"({"score":"high","summary":"ok","diffs":[]})", "parse diff report JSON: "},
      {"no json here", "parse diff report JSON: "},
  };
  for (const auto& c : cases) {
    std::string got = message(validateDiffReportSmokeOutput(c.out));
    // Passes need their own branch: every string starts with the empty prefix, so the prefix test
    // below would accept any error message.
    if (std::string(c.want).empty()) {
      EXPECT_EQ(got, "") << c.out;
    } else {
      // Only the start is compared, because what follows "parse diff report JSON: " is the
      // parser's own wording.
      EXPECT_TRUE(base::HasPrefix(got, c.want)) << c.out << " -> " << got;
    }
  }
}

// The expected values pin the widest-span rule too: a stray "}" later in the prose is kept in the
// result, and a nested object is not cut at its inner brace. Input that offers nothing to extract
// comes back unchanged apart from trimming.
TEST(ExtractJSONPayload, FencesAndBraces) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  {\"a\":1}  ", "{\"a\":1}"},
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```\n  {\"a\":{\"b\":2}}  \n  ```  ", "{\"a\":{\"b\":2}}"},
      {"text {\"a\":1} more } tail", "{\"a\":1} more }"},
      {"```\nplain\n```", "plain"},
      {"```only two\n```", "```only two\n```"},
      {"} backwards {", "} backwards {"},
      {"nothing", "nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractJSONPayload(c.in), c.want) << c.in;
}

class Probes : public DoctorFixture {
 protected:
  // The same path the probes derive from Options(), whose ClaudeDir is claudeDir; tests compare it
  // with the "--settings" argument.
  std::string settings() const { return base::Join(claudeDir, "settings.json"); }
};

// Makes six claude runs and then checks each request: index 0 is the version, 1 connectivity, 2
// the generate loop, and 3 to 5 the adversarial steps in order.
TEST_F(Probes, ArgumentFormsPromptsAndDirectories) {
  // With a key in the file, each prompt-carrying run is expected to name that file. Without it the
  // arguments would lack "--settings".
  WriteSettings(R"({"env":{"ANTHROPIC_API_KEY":"sk-file-key"}})");
  const Args auth = {"--bare", "--settings", settings()};
  DoctorOptions o = Options();
  base::Context ctx;
  EXPECT_TRUE(runClaudeVersion(ctx, "/c", o).Passed);
  EXPECT_TRUE(runClaudeConnectivity(ctx, "/c", o).Passed);
  EXPECT_TRUE(runClaudeGenerateLoopProbe(ctx, "/c", o).Passed);
  std::string smokeDir;
  // Replaced only now, after the first three probes, because the file checks inside hold just for
  // the adversarial directory. smokeDir ends up as the last directory seen.
  runner->respond = [&](const CommandRequest& r) {
    smokeDir = r.WorkDir;
    // The smoke skill is in place while the probes run.
    EXPECT_EQ(base::ReadFile(base::Join(r.WorkDir, "SKILL.md")).value_or("").size(), 96u);
    EXPECT_EQ(base::ReadFile(base::Join(r.WorkDir, "evals", "smoke.yaml")).value_or(""),
              "name: smoke\nchecks:\n  - type: file_exists\n    path: SKILL.md\n");
    return HealthyAnswer(r);
  };
  Check adv = runAdversarialSmoke(ctx, "/c", o);
  EXPECT_TRUE(adv.Passed) << adv.Detail;
  EXPECT_EQ(adv.Detail, "generator, contract, and diff-report probes completed");

  // Builds the expected order, "-p", authentication, options, independently of printArgs, so a
  // change of order there shows up as a failure.
  auto with = [&](Args head, Args tail) {
    Args a = {"-p"};
    a.insert(a.end(), head.begin(), head.end());
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  // Fatal, since the lines below index up to 5 and would read past the end of a shorter list.
  ASSERT_EQ(runner->calls.size(), 6u);
  const auto& c = runner->calls;
  // Compared as a whole, which also shows that the version run gets no authentication arguments
  // even though a key is configured.
  EXPECT_EQ(c[0].Args, Args{"--version"});
  EXPECT_EQ(c[0].Stdin, "");
  EXPECT_EQ(c[0].WorkDir, "");
  EXPECT_EQ(c[1].Args, with(auth, {"--dangerously-skip-permissions", "--tools", ""}));
  EXPECT_EQ(c[1].Stdin, "Reply exactly: OK");
  EXPECT_EQ(c[1].WorkDir, "");
  EXPECT_EQ(c[2].Args, with(auth, {"--dangerously-skip-permissions", "--setting-sources", "project",
                                   "--disable-slash-commands", "--no-session-persistence", "--tools",
                                   "Read,Write,Edit,Glob,Grep,LS"}));
  EXPECT_EQ(c[2].Stdin, "Doctor generate-loop probe. Reply exactly: TARNWICK_GENERATE_OK");
  EXPECT_EQ(c[2].WorkDir, base::Join(claudeDir, "skills", ".doctor-preflight"));
  // The preflight directory outlasts its probe, unlike the smoke directory checked at the end.
  EXPECT_TRUE(base::IsDir(c[2].WorkDir));
  EXPECT_EQ(c[3].Args, with(auth, {"--dangerously-skip-permissions", "--allowedTools", "Read(*)"}));
  EXPECT_EQ(c[3].Stdin,
            "Adversarial generator smoke test. Inspect nothing. Reply with a short proposal containing exactly "
            "these labels: proposal:, acceptance:, smoke.");
  EXPECT_EQ(c[4].Args, with(auth, {"--dangerously-skip-permissions", "--tools", ""}));
  EXPECT_EQ(c[4].Stdin,
            "Adversarial evaluator contract smoke test. Reply exactly in this shape:\naccepted: true\ncontract:\n"
            "  - id: smoke\n    category: runtime\n    check: adversarial smoke works");
  // The two evaluator steps differ in their prompt alone.
  EXPECT_EQ(c[5].Args, c[4].Args);
  EXPECT_EQ(c[5].Stdin,
            "Adversarial evaluator diff-report smoke test. Return compact JSON only with keys score, summary, "
            "diffs. score must be 0.95 and diffs empty.");
  for (const auto& call : c) EXPECT_EQ(call.Timeout, kDefaultTimeout);
  // smokeDir holds the directory of the last run, so this also proves that the three steps shared
  // one directory.
  for (int i = 3; i < 6; ++i) EXPECT_EQ(c[i].WorkDir, smokeDir);
  // The owner's process id must be readable from the name, as the removal of leftovers depends on
  // it.
  EXPECT_EQ(base::PidTempMaker(base::Base(smokeDir), "tarnwick-doctor-adversarial-", ""), ::getpid()) << smokeDir;
  EXPECT_EQ(base::Dir(smokeDir), tmpDir);
  // Gone as soon as the check has returned, on the successful path here; the failing paths have
  // their own test.
  EXPECT_FALSE(base::Exists(smokeDir));
}

// Each probe gets one answer that passes with extra text around the token and one that fails, by
// letter case or by a cut token. The detail is expected trimmed in both outcomes.
TEST_F(Probes, OutputJudgedByContainment) {
  struct Case {
    const char* answer;
    bool generate;  // the generate-loop probe, else connectivity
    bool pass;
    const char* detail;
  } cases[] = {
      {"OK.", false, true, "OK."},
      {"  ok\n", false, false, "unexpected output: ok"},
      {"Sure: TARNWICK_GENERATE_OK as asked", true, true, "Sure: TARNWICK_GENERATE_OK as asked"},
      {"TARNWICK_GENERATE", true, false, "unexpected output: TARNWICK_GENERATE"},
  };
  for (const auto& c : cases) {
    // Captures the row by reference, which holds because the answer function is replaced before
    // the next use outside this iteration.
    runner->respond = [&](const CommandRequest&) { return FakeAnswer{c.answer, "", std::nullopt}; };
    Check k = c.generate ? runClaudeGenerateLoopProbe({}, "/c", Options()) : runClaudeConnectivity({}, "/c", Options());
    EXPECT_EQ(k.Passed, c.pass) << c.answer;
    EXPECT_EQ(k.Detail, c.detail);
    EXPECT_EQ(k.Classification.Kind, c.pass ? "none" : "runtime");
  }
  // A failed run: its streams and error joined, classified by that text.
  runner->respond = [](const CommandRequest&) {
    // The blank standard output adds no empty line to the detail, and standard error is trimmed
    // before the exit status is put on the line after it.
    return FakeAnswer{"\n", " Invalid API key · Please run /login \n", "exit status 1"};
  };
  Check k = runClaudeConnectivity({}, "/c", Options());
  EXPECT_FALSE(k.Passed);
  EXPECT_EQ(k.Detail, "Invalid API key · Please run /login\nexit status 1");
  EXPECT_EQ(k.Classification.Kind, "auth");
  // The version check has to join its texts the same way, though its output is otherwise handled
  // separately.
  Check v = runClaudeVersion({}, "/c", Options());
  EXPECT_EQ(v.Detail, "Invalid API key · Please run /login\nexit status 1");
}

// The generate-loop probe fails for authentication until --settings names a
// file whose env holds a key.
FakeAnswer authUntilSettingsKey(const CommandRequest& r) {
  // Prompts other than the generate-loop one get the healthy answer, so just this probe depends on
  // the settings.
  if (!base::HasPrefix(r.Stdin, "Doctor generate-loop probe.")) return HealthyAnswer(r);
  // Stops one short of the end because the value is read from the next argument; a trailing
  // "--settings" without a value is ignored.
  for (size_t i = 0; i + 1 < r.Args.size(); ++i) {
    if (r.Args[i] != "--settings") continue;
    // An unreadable file becomes empty text, which does not parse, so it counts as having no key.
    auto doc = base::json::Parse(base::ReadFile(r.Args[i + 1]).value_or(""));
    if (doc && (*doc)["env"].contains("ANTHROPIC_API_KEY")) return HealthyAnswer(r);
  }
  return {"", "Invalid API key · Fix external API key", "exit status 1"};
}

// Follows a whole repair: the first run lacks a usable key and fails for authentication, the
// repair writes settings.json, and the second run names that file and passes.
TEST_F(Probes, RepairFlow) {
  runner->respond = authUntilSettingsKey;
  // The source the repair is expected to find. The fixture cleared the provider variables, so the
  // two keys set here are the only ones present.
  saveAndSet("DEEPSEEK_API_KEY", "sk-deepseek-secret");
  saveAndSet("ANTHROPIC_API_KEY", "sk-anthropic-secret");  // the process key alone gives --bare only
  DoctorOptions o = Options();
  o.FixClaude = true;

  auto checks = runClaudeGenerateLoopProbeWithRepair({}, "/c", o);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].ID, "claude-noninteractive-config-repair");
  EXPECT_TRUE(checks[0].Passed);
  // No "backup=" part is expected, as there was no settings.json before this repair.
  EXPECT_EQ(checks[0].Detail, "provider=deepseek; source=process environment; " + settings() +
                                  "; set env.ANTHROPIC_BASE_URL, set env.ANTHROPIC_API_KEY, set model");
  EXPECT_EQ(checks[1].ID, "claude-generate-loop-probe");
  EXPECT_TRUE(checks[1].Passed);
  EXPECT_EQ(checks[1].Detail, "passed after auto-repair: TARNWICK_GENERATE_OK");
  ASSERT_EQ(runner->calls.size(), 2u);
  // Index 0 is "-p". In the first run a probe option follows "--bare" directly, which shows that
  // no settings file was named; in the second "--settings" takes that place.
  EXPECT_EQ(runner->calls[0].Args[1], "--bare");
  EXPECT_EQ(runner->calls[0].Args[2], "--dangerously-skip-permissions");
  EXPECT_EQ(runner->calls[1].Args[2], "--settings");
  // The provider's own key went into the file, not the Anthropic one.
  auto doc = base::json::Parse(base::ReadFile(settings()).value_or("")).value();
  EXPECT_EQ(doc["env"]["ANTHROPIC_API_KEY"], "sk-deepseek-secret");

  // Run again: the file is in place, the probe passes first time.
  runner->calls.clear();
  auto again = runClaudeGenerateLoopProbeWithRepair({}, "/c", o);
  // A single check means the repair was not entered, although FixClaude is still on.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].Passed);
}

// Crosses the kind of failure with the fix option. With no provider configured, the repair itself
// fails whenever it is tried, so two IDs in a row mean it was tried and one means it was not.
TEST_F(Probes, RepairOnlyForAuthOrConfigWithFixOn) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool fix;
    std::vector<std::string> ids;
    // The kind of the first check returned. Where a repair was tried that is the repair's own
    // "config", even in the row whose probe failed for "auth".
    const char* firstKind;
  } cases[] = {
      {"auth, fix on, nothing to migrate", {"", "invalid API KEY", "exit status 1"}, true,
       {"claude-noninteractive-config-repair", "claude-generate-loop-probe"}, "config"},
      {"config, fix on", {"", "bad settings.json", "exit status 1"}, true,
       {"claude-noninteractive-config-repair", "claude-generate-loop-probe"}, "config"},
      {"auth, fix off", {"", "invalid api key", "exit status 1"}, false, {"claude-generate-loop-probe"}, "auth"},
      {"timeout, fix on", {"", "", "context deadline exceeded: signal: killed"}, true,
       {"claude-generate-loop-probe"}, "transient"},
      {"runtime, fix on", {"", "", "exit status 3"}, true, {"claude-generate-loop-probe"}, "runtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call count is tested per row, so requests of earlier rows must not be included.
    runner->calls.clear();
    runner->respond = [&](const CommandRequest&) { return c.answer; };
    DoctorOptions o = Options();
    o.FixClaude = c.fix;
    auto checks = runClaudeGenerateLoopProbeWithRepair({}, "/c", o);
    std::vector<std::string> ids;
    for (const auto& k : checks) ids.push_back(k.ID);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(checks[0].Classification.Kind, c.firstKind);
    // The number of checks is already settled by the ID comparison above; this branch adds what
    // holds only after an attempted repair.
    if (checks.size() == 2) {
      // A failed repair is followed by the first probe's own check; the probe ran once.
      EXPECT_EQ(checks[0].Detail, "no DeepSeek or GLM API configuration found in environment or settings.json");
      EXPECT_FALSE(checks[1].Passed);
      // One run proves that a failed repair does not start the probe a second time.
      EXPECT_EQ(runner->calls.size(), 1u);
    }
  }
}

// Breaks one step per row and expects the earlier steps to have run and the later ones not: a
// failure in the contract step gives two calls, one in the evaluation step three.
TEST_F(Probes, AdversarialStopsAtTheFirstFailureAndLeavesNothing) {
  struct Case {
    const char* name;
    // Matched as a prefix, so it has to be long enough to separate the two evaluator prompts,
    // which both begin with "Adversarial evaluator".
    const char* failPrompt;  // the prompt whose answer is replaced
    FakeAnswer answer;
    size_t calls;
    const char* detail;
    const char* kind;
  } cases[] = {
      {"generator run fails", "Adversarial generator", {"", "connection refused", "exit status 1"}, 1,
       "generator probe failed: connection refused\nexit status 1", "transient"},
      {"contract answer invalid", "Adversarial evaluator contract", {"I refuse", "", std::nullopt}, 2,
       "contract probe returned invalid output: missing contract marker accepted: true", "runtime"},
      {"evaluation score wrong", "Adversarial evaluator diff-report",
       {R"({"score":1,"summary":"s","diffs":[]})", "", std::nullopt}, 3,
       "evaluation probe returned invalid output: score = 1.00, want 0.95", "runtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner->calls.clear();
    runner->respond = [&](const CommandRequest& r) {
      // The other steps answer healthily, so the check reaches the step under test.
      return base::HasPrefix(r.Stdin, c.failPrompt) ? c.answer : HealthyAnswer(r);
    };
    Check k = runAdversarialSmoke({}, "/c", Options());
    EXPECT_FALSE(k.Passed);
    EXPECT_EQ(k.ID, "adversarial-smoke");
    EXPECT_EQ(k.Detail, c.detail);
    // Shows both sources of the kind: a failed run is classified by its text, "connection refused"
    // being "transient", while rejected output is "runtime".
    EXPECT_EQ(k.Classification.Kind, c.kind);
    EXPECT_EQ(runner->calls.size(), c.calls);
    // The "?" stands in when the directory cannot be listed, so that an error is not mistaken for
    // an empty directory.
    EXPECT_EQ(base::ReadDirNames(tmpDir).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
  }
}

// Sets up four names and expects one to go. Removal needs the doctor's prefix, a process id that
// is no longer running and a real directory; each of the three kept names misses one of these.
TEST_F(Probes, AdversarialRemovesTheDirectoriesOfKilledProbesOnly) {
  const std::string dead = std::to_string(testsupport::DeadPid()), self = std::to_string(::getpid());
  const std::string killed = "tarnwick-doctor-adversarial-" + dead + "-Ab3xY9";
  // Same pattern, but with the id of this running process, as a probe working at the same time
  // would have.
  const std::string live = "tarnwick-doctor-adversarial-" + self + "-Ab3xY9";
  // The dead id under another prefix: a leftover of something else is not the doctor's to remove.
  const std::string other = "tarnwick-output-" + dead + "-Ab3xY9";
  const std::string link = "tarnwick-doctor-adversarial-" + dead + "-Link12";
  // Filled with a file and a subdirectory, so the removal has to be recursive to succeed.
  for (const auto& n : {killed, live, other}) {
    ASSERT_TRUE(base::MkdirAll(base::Join(tmpDir, n, "evals"), 0755));
    ASSERT_TRUE(base::WriteFile(base::Join(tmpDir, n, "SKILL.md"), "x", 0644));
  }
  // A link of the pattern to a directory elsewhere: neither it nor what it
  // points at is touched.
  ASSERT_TRUE(base::MkdirAll(base::Join(root, "elsewhere"), 0755));
  ASSERT_TRUE(base::WriteFile(base::Join(root, "elsewhere", "SKILL.md"), "keep", 0644));
  ASSERT_EQ(::symlink(base::Join(root, "elsewhere").c_str(), base::Join(tmpDir, link).c_str()), 0);

  runner->respond = [](const CommandRequest& r) { return HealthyAnswer(r); };
  Check k = runAdversarialSmoke({}, "/c", Options());
  EXPECT_TRUE(k.Passed) << k.Detail;
  std::vector<std::string> kept = {link, live, other};
  // The place of each name depends on the digits of the process ids, so the expected list is
  // sorted rather than written in a fixed order.
  std::sort(kept.begin(), kept.end());
  // Also shows that the directory of the probe just run is gone. An unreadable directory would
  // give an empty list, which differs from the three names expected.
  EXPECT_EQ(base::ReadDirNames(tmpDir).value_or(std::vector<std::string>{}), kept);
  // Guards against following the link and emptying its target.
  EXPECT_EQ(base::ReadFile(base::Join(root, "elsewhere", "SKILL.md")).value_or(""), "keep");
}

// Calls the writer directly on an existing directory and fixes the exact bytes, sizes and modes. A
// change to either text has to be made here as well, including the lengths 96 and 61.
TEST_F(Probes, SmokeSkillFiles) {
  ASSERT_TRUE(writeSmokeSkill(root));
  auto skill = base::ReadFile(base::Join(root, "SKILL.md"));
  EXPECT_EQ(skill.value_or(""),
            "---\nname: doctor-adversarial-smoke\ndescription: Minimal doctor smoke skill.\n---\n\n# Doctor smoke\n");
  EXPECT_EQ(skill->size(), 96u);
  EXPECT_EQ(base::ReadFile(base::Join(root, "evals", "smoke.yaml"))->size(), 61u);
  // Fatal, because the next line dereferences the result of the same lookup.
  ASSERT_TRUE(base::Stat(base::Join(root, "SKILL.md")));
  // Exact modes can be expected because the fixture sets the umask to 022, which takes nothing
  // away from 0644 or 0755.
  EXPECT_EQ(base::Stat(base::Join(root, "SKILL.md"))->perm, 0644u);
  ASSERT_TRUE(base::Stat(base::Join(root, "evals")));
  EXPECT_EQ(base::Stat(base::Join(root, "evals"))->perm, 0755u);
}

}  // namespace
}  // namespace tarnwick::doctor
