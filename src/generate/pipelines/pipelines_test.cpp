// The pure pieces of the pipelines: prompts, QA signatures, early exit, the
// error wording, time limits and the --force removal rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/paths.h"
#include "generate/internal.h"
#include "support/env.h"
#include "support/scoped_env.h"

namespace tarnwick::generate {
namespace {

// The exact start and end show that the template's surrounding line breaks are trimmed. The parts
// in between catch arguments passed in the wrong order, because the name, the description and the
// directory each have to land in their own place.
TEST(LegacyPrompt, NamesTheDirectoryEverywhereAndIsTrimmed) {
  const std::string p = buildPrompt("x", "does x", "/s/x");
  EXPECT_TRUE(p.starts_with("你现在在 skill 目录 /s/x 里。这是一个刚用 tarnwick create 生成的脚手架。\n")) << p;
  EXPECT_TRUE(p.ends_with("完成后列出你创建/修改的所有文件")) << p;
  for (const char* part : {"/s/x/SKILL.md", "/s/x/skill.contract.yaml", "/s/x/scripts/run.py", "/s/x/fixtures/",
                           "/s/x/evals/smoke.yaml", "只修改 /s/x 里的文件", "skill 名称：x\n", "描述：does x\n"}) {
    EXPECT_NE(p.find(part), std::string::npos) << part;
  }
}

// The cycle argument counts from zero while the text counts from one: 0 gives round 1 and 2 gives
// round 3. The prompt must open with the whole legacy prompt, so a change to buildPrompt carries
// over to this mode.
TEST(MainSkillPrompt, FeedbackSectionOnlyWithEarlierSignatures) {
  const std::string first = buildMainSkillPrompt("x", "d", "/s/x", "x-test", 0, {});
  EXPECT_TRUE(first.starts_with(buildPrompt("x", "d", "/s/x") + "\n\n\n=== 测试驱动开发模式 ===\n")) << first;
  EXPECT_NE(first.find("这是 QA 循环第 1 轮。你的 skill 将被 test skill \"x-test\" 自动验证。\n"), std::string::npos);
  EXPECT_EQ(first.find("前几轮的错误反馈"), std::string::npos);
  // The prompt never claims a skill_eval check that no step writes.
  EXPECT_EQ(first.find("skill_eval"), std::string::npos);

  // Signatures are numbered by their position in the list, so "A" is round 1 and "B" round 2. The
  // feedback section closes the prompt, and its trailing blank line is kept.
  const std::string third = buildMainSkillPrompt("x", "d", "/s/x", "x-test", 2, {"A", "B"});
  EXPECT_NE(third.find("第 3 轮"), std::string::npos);
  EXPECT_TRUE(third.ends_with("\n=== 前几轮的错误反馈 ===\n请根据以下反馈修复问题：\n\n轮次 1 错误：A\n\n轮次 2 错误：B\n\n"))
      << third;
}

// Lines that hold a failure marker are trimmed and joined with "; ". In the last case neither
// "Error" nor "Failed" counts as a marker in that spelling, so the output comes back whole, line
// break included.
TEST(ErrorSignature, QualifyingLinesJoinedAndCut) {
  // 5 + 295 = 300 bytes, which is past the 200 bytes that the expected signature keeps.
  const std::string longLine = "FAIL " + std::string(295, 'z');
  struct Case {
    std::string output, want;
  } cases[] = {
      {"  ✗ a — missing snippet  \nok line\nERROR b\n  failed c\n", "✗ a — missing snippet; ERROR b; failed c"},
      {longLine + "\n", longLine.substr(0, 200)},
      {"nothing\nto see \n", "nothing\nto see \n"},  // whole output, untrimmed
      {"Error: verification Failed\n", "Error: verification Failed\n"},  // case matters
  };
  for (const auto& c : cases) EXPECT_EQ(extractErrorSignature(c.output), c.want) << c.output;
}

// verify names its random workspace in check details; each such path is
// masked before the lines are picked and cut, so the same failure in another
// workspace gives the same signature.
TEST(ErrorSignature, VerifyWorkspacePathsAreMasked) {
  testsupport::ScopedEnv env;
  const std::string tmp = "/tmp/my tmp";  // blanks in the temporary directory, too
  env.Set("TMPDIR", tmp);
  // Builds output with two qualifying lines that both name the workspace. The pad lengthens the
  // first line, to push the signature over its limit.
  auto detail = [&](const std::string& ws, const std::string& pad) {
    return "  ✗ out — missing snippet \"ok\" in " + ws + "/output/result.txt; file preview: " + pad + "\n" +
           "Error: verification failed in " + ws + "\n";
  };
  // Each pair differs only in the six characters after the last hyphen. The first pair lies under
  // TMPDIR, with a blank in its path, and the second under an unrelated directory.
  struct Case {
    std::string a, b;
  } cases[] = {
      {tmp + "/tarnwick-verify-AbC123", tmp + "/tarnwick-verify-x9Y8z7"},
      {"/var/other/tarnwick-verify-AAAAAA", "/var/other/tarnwick-verify-zzzzzz"},
  };
  for (const auto& c : cases) {
    const std::string sig = extractErrorSignature(detail(c.a, ""));
    EXPECT_EQ(sig, extractErrorSignature(detail(c.b, ""))) << c.a;
    // With an empty pad the first line ends in a blank, which is trimmed before joining; hence
    // "preview:;" with nothing between.
    EXPECT_EQ(sig, "✗ out — missing snippet \"ok\" in <workspace>/output/result.txt; file preview:; "
                   "Error: verification failed in <workspace>")
        << c.a;
    // A line cut at 200 bytes inside the path's random part: masked first.
    const std::string longA = detail(c.a, std::string(200, 'p')), longB = detail(c.b, std::string(200, 'p'));
    EXPECT_EQ(extractErrorSignature(longA), extractErrorSignature(longB)) << c.a;
    // The whole output as signature, when no line qualifies.
    EXPECT_EQ(extractErrorSignature("ran in " + c.a + "\n"), "ran in <workspace>\n");
  }
  // Anything else that looks alike is left as it is.
  EXPECT_EQ(extractErrorSignature("FAIL tarnwick-verify-abc\n"), "FAIL tarnwick-verify-abc");
}

// The loop modes take names a "gen-" loop id can hold; the legacy and
// test-driven modes, which start no loop, refuse only what cannot be one path
// element and leave the rest of `create`'s rule to `create`.
TEST(SkillNameRules, LoopModesAndDirectModes) {
  // The column loop is the expected outcome when the second argument is true, direct when it is
  // false. "转换器", "my.skill" and "has space" are the names that tell the two apart; no name passes
  // for loop modes and fails for direct ones.
  struct Case {
    std::string name;
    bool loop, direct;
  } cases[] = {
      {"demo", true, true},  {"pdf-tool_2", true, true}, {"转换器", false, true},  {"my.skill", false, true},
      {"true", true, true},  {"has space", false, true}, {"", false, false},      {"..", false, false},
      {"a/b", false, false}, {"a\\b", false, false},     {"/abs", false, false},    {".", false, false},
      {"A1", true, true},
  };
  for (const auto& c : cases) {
    Options o;
    o.Name = c.name;
    // Description and skills directory are filled in so that the name alone decides the outcome.
    o.Description = "d";
    o.SkillsDir = "/s";
    EXPECT_EQ(checkRequestAndSkillsDir(o, true).has_value(), c.loop) << c.name;
    EXPECT_EQ(checkRequestAndSkillsDir(o, false).has_value(), c.direct) << c.name;
  }
  Options o;
  o.Name = "转换器";
  o.Description = "d";
  o.SkillsDir = "/s";
  // On success the value is the skills directory, here unchanged from the options.
  EXPECT_EQ(*checkRequestAndSkillsDir(o, false), "/s");
  EXPECT_EQ(checkRequestAndSkillsDir(o, true).error().Message(),
            "invalid skill name \"转换器\": its generation loop id \"gen-转换器\" may hold only letters, numbers, "
            "hyphens and underscores");
  // "a/b" breaks both rules in a loop mode. The message must be about the directory name, so that
  // check has to report ahead of the loop id check.
  o.Name = "a/b";
  EXPECT_TRUE(checkRequestAndSkillsDir(o, true).error().Message().starts_with(
      "invalid skill name \"a/b\": it must be one directory name"));
}

// Matches are counted over the whole list, so the "B" between two "A"s does not reset the count.
// The cases fit matches plus one reaching the limit: two matches are enough for 3, one for 2.
// Limits of 1 and 0 never exit, even with three matches, and the comparison is case-sensitive.
TEST(EarlyExit, CountsEqualSignaturesOverAllCycles) {
  EXPECT_FALSE(checkEarlyExit({"A", "A", "A"}, "A", 1));
  EXPECT_FALSE(checkEarlyExit({"A", "A", "A"}, "A", 0));
  EXPECT_FALSE(checkEarlyExit({"A", "B"}, "A", 3));
  EXPECT_TRUE(checkEarlyExit({"A", "B", "A"}, "A", 3));
  EXPECT_TRUE(checkEarlyExit({"A"}, "A", 2));
  EXPECT_FALSE(checkEarlyExit({"a"}, "A", 2));
}

// A cause that contains "signal: killed" is replaced by the timeout text, wherever it stands in
// the message; other causes are appended after the context.
TEST(WrapClaudeError, KilledRunsGetTheTimeoutText) {
  // The %d takes the limit in whole minutes, rounded down: 900 seconds gives 15, 90 gives 1 and
  // 1799 gives 29.
  const std::string killedTail =
      ": Claude process was killed (likely exceeded the %d-minute timeout). Try increasing --timeout or simplifying "
      "the task description";
  struct Case {
    std::string context, cause;
    base::Duration limit;
    std::string want;
  } cases[] = {
      {"main skill generation failed", "main skill implementation (cycle 1): signal: killed", base::Seconds(900),
       "main skill generation failed" + base::Sprintf(killedTail, 15)},
      {"main skill generation failed", "signal: killed", base::Seconds(90),
       "main skill generation failed" + base::Sprintf(killedTail, 1)},
      {"main skill generation failed", "exit status 2", base::Seconds(900),
       "main skill generation failed: exit status 2"},
      // What a run ended at its limit reports: the time-out wrapping the kill.
      {"test skill generation failed", "test skill implementation: context deadline exceeded: signal: killed",
       base::Seconds(1799), "test skill generation failed" + base::Sprintf(killedTail, 29)},
      // A non-zero exit: the stderr went into the step's output, the error
      // is the status alone.
      {"test skill generation failed", "test skill implementation: exit status 1", base::Seconds(900),
       "test skill generation failed: test skill implementation: exit status 1"},
      // claude could not be started.
      {"main skill generation failed",
       "main skill implementation (cycle 2): fork/exec /opt/claude: no such file or directory", base::Seconds(900),
       "main skill generation failed: main skill implementation (cycle 2): fork/exec /opt/claude: no such file or "
       "directory"},
      // The match is case-sensitive.
      {"main skill generation failed", "Signal: Killed", base::Seconds(900), "main skill generation failed: Signal: Killed"},
  };
  for (const auto& c : cases) {
    base::Error err = wrapClaudeError(base::Error(c.cause), c.context, c.limit);
    EXPECT_EQ(err.Message(), c.want) << c.cause;
  }
}

TEST(WrapClaudeError, OtherErrorsKeepTheirCause) {
  // A limit that expired before the child started has no kill in its text.
  const base::Error cause = base::Errorf("main skill implementation (cycle 1): %w", base::ErrDeadlineExceeded());
  const base::Error err = wrapClaudeError(cause, "main skill generation failed", base::Seconds(900));
  EXPECT_EQ(err.Message(), "main skill generation failed: main skill implementation (cycle 1): context deadline exceeded");
  // The message alone would match even if the cause had been flattened to text. This shows that
  // the error chain survives both wrappings, so callers can still recognise an expired deadline.
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded()));
}

// An explicit probe timeout wins. Otherwise the smaller of 120 seconds and the general timeout
// applies: 15 minutes gives 120 and 90 seconds gives 90. A general timeout of zero counts as unset
// and also gives 120, not zero.
TEST(ProbeTimeout, Defaults) {
  struct Case {
    base::Duration probe, timeout, want;
  } cases[] = {
      {base::Duration(0), 15 * base::kMinute, base::Seconds(120)},
      {base::Duration(0), base::Seconds(90), base::Seconds(90)},
      {base::Duration(0), base::Seconds(120), base::Seconds(120)},
      {base::Duration(0), base::Duration(0), base::Seconds(120)},
      {base::Seconds(7), base::Seconds(90), base::Seconds(7)},
  };
  for (const auto& c : cases) {
    Options o;
    o.BrainstormProbeTimeout = c.probe;
    o.Timeout = c.timeout;
    EXPECT_EQ(effectiveBrainstormProbeTimeout(o), c.want);
  }
}

TEST(RequireCompletedLoop, OnlyCompletedPasses) {
  loop::State s;
  s.Status = "completed";
  EXPECT_TRUE(requireCompletedLoopBeforeFinalGates(s).has_value());
  s.Status = "running";
  auto r = requireCompletedLoopBeforeFinalGates(s);
  // Stops the test before error() is read from a result that holds a value.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "base generation loop did not complete; skipping final gates");
}

TEST(ForceRemove, OnlyStrictlyInsideAndLinksNotFollowed) {
  testsupport::ScopedTestHome home;
  const std::string skills = base::Join(home.Root(), "skills");
  const std::string outside = base::Join(home.Root(), "outside");
  // The nested directory serves twice: it makes demo non-empty, so its removal must be recursive,
  // and it is itself a path that has to be refused.
  ASSERT_TRUE(base::MkdirAll(base::Join(skills, "demo", "sub"), 0755));
  ASSERT_TRUE(base::MkdirAll(outside, 0755));
  ASSERT_TRUE(base::WriteFile(base::Join(outside, "keep.txt"), "keep", 0644));
  // A link inside the skills directory that points out of it. Removing it must delete the link and
  // leave keep.txt alone.
  ASSERT_EQ(::symlink(outside.c_str(), base::Join(skills, "linked").c_str()), 0);

  // Collects the paths announced through the callback, to check later which removals were
  // announced and in what order.
  std::vector<std::string> named;
  auto notice = [&](const std::string& d) { named.push_back(d); };
  // The skills directory itself, its parent, a sibling and a path two levels down. The last one
  // shows that being somewhere below skills is not enough: the target must be a direct child.
  for (const std::string& bad : {skills, base::Join(skills, "."), base::Join(skills, ".."), outside,
                                 std::string(base::Join(skills, "demo", "sub"))}) {
    EXPECT_FALSE(forceRemoveSkillPath(skills, bad, notice).has_value()) << bad;
  }
  // A refused path must not be announced, and the refusals must leave the tree as it was.
  EXPECT_TRUE(named.empty());
  EXPECT_TRUE(base::IsDir(base::Join(skills, "demo", "sub")));

  EXPECT_TRUE(forceRemoveSkillPath(skills, base::Join(skills, "linked"), notice).has_value());
  // The link's target still exists, so a link left behind would be seen here whether or not Exists
  // follows links.
  EXPECT_FALSE(base::Exists(base::Join(skills, "linked")));
  EXPECT_TRUE(base::IsRegular(base::Join(outside, "keep.txt")));  // the link's target is kept
  EXPECT_TRUE(forceRemoveSkillPath(skills, base::Join(skills, "demo"), notice).has_value());
  EXPECT_FALSE(base::Exists(base::Join(skills, "demo")));
  // The link is announced by its own path, not by that of its target.
  EXPECT_EQ(named, (std::vector<std::string>{base::Join(skills, "linked"), base::Join(skills, "demo")}));
}

// The description is compared in full, so any change of wording has to be made here too. For the
// prompt, the start, two passages and the end are checked; the end also shows that no line break
// trails it.
TEST(TestSkillTexts, DescriptionAndPrompt) {
  EXPECT_EQ(buildTestSkillDescription("x", "does x"),
            "Test skill for 'x'. Validates the output of: does x. Compares expected vs actual output, locates "
            "specific differences, and produces a structured diff report (diff-report.json) with location, type, "
            "severity, expected, and actual fields.");
  const std::string p = buildTestSkillPrompt("x-test", "d", "/s/x-test");
  EXPECT_TRUE(p.starts_with("你现在在 skill 目录 /s/x-test 里。")) << p;
  EXPECT_NE(p.find("任务：创建一个 **测试 skill**，用于验证另一个 skill 的输出质量。"), std::string::npos);
  EXPECT_NE(p.find("/s/x-test/evals/smoke.yaml"), std::string::npos);
  EXPECT_TRUE(p.ends_with("fixtures/ 必须包含真实、可比较的测试文件")) << p;
}

}  // namespace
}  // namespace tarnwick::generate
