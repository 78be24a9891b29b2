/*
 * Pins down how the findings of several workers become one summary, and the exact bytes of the
 * JSON and Markdown documents written from it. A fixture report passes through the merge and then
 * the writer, and both files are read back from a temporary directory and compared whole. The
 * other tests call the merge, the list helpers and the Markdown formatter directly, to reach
 * limits, blanks, duplicates and empty reports that the fixture does not contain.
 */
#include "generate/records/probe_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tempdir.h"
#include "support/runner.h"

namespace tarnwick::generate {
namespace {

// Counts from 1, so a prefix of "i" and n of 8 give i1 to i8. The entries are distinct, so a merge
// can shorten such a list only through its limit, not by dropping repeats.
std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

BrainstormProbeWorker worker(const std::string& role, bool passed, int64_t millis) {
  BrainstormProbeWorker w;
  w.Role = role;
  w.Passed = passed;
  w.DurationMillis = millis;
  return w;
}

// The roles are deliberately not in alphabetical order: the documents must keep the workers in
// this order, while the raw outputs come out sorted by role.
BrainstormProbeReport threeWorkers() {
  BrainstormProbeReport r;
  r.SkillName = "csv-tool";
  r.Description = "convert <csv> & more";
  r.ProbeDir = "/tmp/probe-x";
  // Starts half a second into the second, so the golden text also fixes how fractions print. The
  // duration is set by hand and agrees with the two times: 3.0 s less 0.5 s is 2500 ms.
  r.StartedAt = base::FromUnix(1765915200, 500000000);
  r.CompletedAt = base::FromUnix(1765915203, 0);
  r.DurationMillis = 2500;
  BrainstormProbeWorker impl = worker("implementer", true, 1200);
  impl.Artifacts = {"run.py"};
  impl.Commands = {"python3 run.py  "};
  // The padding shows where trimming happens: the summary lists "writes JSON", while the worker's
  // own entry keeps its spaces in both documents.
  impl.Findings = {"reads CSV", " writes JSON "};
  impl.Assumptions = {"UTF-8 input"};
  impl.Recommendations = {"use csv module"};
  BrainstormProbeWorker tester = worker("tester", false, 900);
  tester.Error = "no result block";
  BrainstormProbeWorker req = worker("requirements", true, 800);
  // The first entry repeats one of the implementer's and is merged away; the second differs only
  // in case and survives, since the comparison is case-sensitive.
  req.Findings = {"reads CSV", "Reads CSV"};
  req.OpenQuestions = {"delimiter?"};
  r.Workers = {impl, tester, req};
  // Must follow the assignment of Workers, because the summary is computed from that list here and
  // the report just carries the result.
  r.Summary = summarizeBrainstormProbe(r.Workers);
  r.RawOutputs = {{"implementer", "out-i"}, {"tester", "out-t"}, {"requirements", "out-r"}};
  return r;
}

TEST(BrainstormProbeReport, GoldenDocuments) {
  auto dir = base::TempDir::Create("probe-report-");
  ASSERT_TRUE(dir);
  // The temporary directory starts empty, so this also checks that the writer makes the nested
  // .tarnwick/brainstorm directories itself.
  ASSERT_TRUE(writeBrainstormProbeArtifact(dir->Path(), threeWorkers()));
  // An unreadable file compares as empty text and fails with a full diff. The expected text shows
  // that empty lists and an empty error get no key, as for the tester, and that angle brackets and
  // ampersands are written as Unicode escapes.
  EXPECT_EQ(testsupport::ReadFile(dir->Path() + "/.tarnwick/brainstorm/probe.json").value_or(""),
            R"({
  "schema": "tarnwick.brainstorm-probe/v1",
  "skill_name": "csv-tool",
  "description": "convert \u003ccsv\u003e \u0026 more",
  "probe_dir": "/tmp/probe-x",
  "started_at": "2025-12-16T20:00:00.5Z",
  "completed_at": "2025-12-16T20:00:03Z",
  "duration_millis": 2500,
  "workers": [
    {
      "role": "implementer",
      "passed": true,
      "duration_millis": 1200,
      "artifacts": [
        "run.py"
      ],
      "commands": [
        "python3 run.py  "
      ],
      "findings": [
        "reads CSV",
        " writes JSON "
      ],
      "assumptions": [
        "UTF-8 input"
      ],
      "recommendations": [
        "use csv module"
      ]
    },
    {
      "role": "tester",
      "passed": false,
      "duration_millis": 900,
      "error": "no result block"
    },
    {
      "role": "requirements",
      "passed": true,
      "duration_millis": 800,
      "findings": [
        "reads CSV",
        "Reads CSV"
      ],
      "open_questions": [
        "delimiter?"
      ]
    }
  ],
  "summary": {
    "validated_understanding": "reads CSV",
    "recommended_approach": "use csv module",
    "key_requirements": [
      "reads CSV",
      "writes JSON",
      "Reads CSV"
    ],
    "risks": [
      "UTF-8 input"
    ],
    "open_questions": [
      "delimiter?"
    ],
    "acceptance_checks": [
      "python3 run.py"
    ]
  },
  "raw_outputs": {
    "implementer": "out-i",
    "requirements": "out-r",
    "tester": "out-t"
  }
}
)");
  // Each worker's section is narrower than its JSON: the implementer's artifacts and assumptions
  // do not appear there, though the assumption does reach the summary as a risk.
  EXPECT_EQ(testsupport::ReadFile(dir->Path() + "/.tarnwick/brainstorm/probe.md").value_or(""),
            "# 快速 Brainstorm Probe\n\n"
            "- Skill：csv-tool\n- 耗时：2500ms\n- Probe 目录：/tmp/probe-x\n\n"
            "## 摘要\n\n- 理解：reads CSV\n- 建议方案：use csv module\n"
            "\n需求:\n- reads CSV\n- writes JSON\n- Reads CSV\n"
            "\n风险 / 假设:\n- UTF-8 input\n"
            "\n待确认问题:\n- delimiter?\n"
            "\n验收检查:\n- python3 run.py\n"
            "\n## Worker 证据\n"
            "\n### implementer\n\n- 通过：true\n"
            "\n发现:\n- reads CSV\n-  writes JSON \n\n建议:\n- use csv module\n\n检查命令:\n- python3 run.py  \n"
            "\n### tester\n\n- 通过：false\n- 错误：no result block\n"
            "\n### requirements\n\n- 通过：true\n\n发现:\n- reads CSV\n- Reads CSV\n\n待确认问题:\n- delimiter?\n");
}

TEST(BrainstormProbeReport, MergeRules) {
  // Eight findings each: only the first worker's fill the list.
  std::vector<BrainstormProbeWorker> full = {worker("implementer", true, 0), worker("tester", true, 0)};
  full[0].Findings = numbered("i", 8);
  full[1].Findings = numbered("t", 8);
  auto s = summarizeBrainstormProbe(full);
  EXPECT_EQ(s.KeyRequirements, numbered("i", 8));
  EXPECT_EQ(s.ValidatedUnderstanding, "i1");

  // Every worker failed: the two fixed texts and no list keys.
  std::vector<BrainstormProbeWorker> failed = {worker("implementer", false, 0), worker("tester", false, 0)};
  failed[0].Error = "x";
  // A command from a failed worker still counts as an acceptance check, so failure alone does not
  // exclude a worker's lists from the merge.
  failed[1].Commands = {"c"};
  auto none = summarizeBrainstormProbe(failed);
  EXPECT_EQ(none.ValidatedUnderstanding, "快速需求探测已完成，但没有形成简短结论。");
  EXPECT_EQ(none.RecommendedApproach, "在 intake 和规划阶段结合原始描述与 probe 证据继续推进。");
  EXPECT_EQ(none.AcceptanceChecks, std::vector<std::string>{"c"});
  // Only the worker without any list entries is merged here, so the two keys left are the
  // understanding and the approach.
  auto failedOnly = toJSON(summarizeBrainstormProbe({failed[0]}));
  EXPECT_EQ(failedOnly.size(), 2u);

  // A list already at its limit comes back unchanged, even though both new items are distinct.
  EXPECT_EQ(appendUniqueLimited({"a", "b"}, {"c", "d"}, 2), (std::vector<std::string>{"a", "b"}));
  // The padded "a" is trimmed and found to be a repeat, the blank is dropped, and b and c then
  // bring the list to its limit of 3.
  EXPECT_EQ(appendUniqueLimited({"a"}, {" a ", "", "b", "c"}, 3), (std::vector<std::string>{"a", "b", "c"}));
  // Blanks do not count towards the cap: x, a skipped blank and the second x make two entries, so
  // y is not reached.
  EXPECT_EQ(normalizeList({" x ", "", "x", "y"}, 2), (std::vector<std::string>{"x", "x"}));
  EXPECT_EQ(normalizeList({" x ", "", "x", "y"}, 0), (std::vector<std::string>{"x", "x", "y"}));
}

TEST(BrainstormProbeReport, ProgressSummaryAndEmptyLists) {
  BrainstormProbeReport r;
  EXPECT_EQ(r.ProgressSummary(), "快速 brainstorm probe 已完成。");
  r.Summary.ValidatedUnderstanding = "u";
  EXPECT_EQ(r.ProgressSummary(), "u");
  r.Summary.OpenQuestions = {"q1", "q2"};
  EXPECT_EQ(r.ProgressSummary(), "u 待确认问题：q1");
  r.Summary.OpenQuestions.clear();
  // With everything but the understanding empty, no list title may be left behind: the worker
  // heading follows the blank approach line after a single empty line.
  std::string md = formatBrainstormProbeMarkdown(r);
  EXPECT_NE(md.find("- 建议方案：\n\n## Worker 证据\n"), std::string::npos) << md;
}

}  // namespace
}  // namespace tarnwick::generate
