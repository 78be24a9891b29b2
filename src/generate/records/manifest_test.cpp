/*
 * Checks the generation manifest at two levels. The first tests build a record in memory from
 * hand-made options and results and compare its JSON, either as exact text or key by key. The
 * later ones write into a ProcessSandbox directory and look at the file, its mode, its neighbours
 * and the error messages. Times are fixed Unix seconds, so the text of dates and file names can be
 * written out in full.
 */
#include "generate/records/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/json.h"
#include "base/paths.h"
#include "support/process_env.h"
#include "support/runner.h"

namespace tarnwick::generate {
namespace {

using testsupport::ProcessSandbox;

base::Time at(int64_t sec, int32_t nanos = 0) { return base::FromUnix(sec, nanos); }

// Uses the same marshal settings as writeGenerationManifest, so the golden text below also stands
// for the layout of the real file.
std::string encode(const GenerationManifest& m) {
  base::json::MarshalOptions mo;
  mo.indent = true;
  mo.finalNewline = true;
  return *base::json::Marshal(toJSON(m), mo);
}

// Fills each optional block, so the comparison fixes the order of the keys as well as their
// values. A changed, moved or new key has to be changed here too.
TEST(GenerationManifest, GoldenRecordWithEveryBlock) {
  Options o;
  o.Name = "pdf-tool";
  o.Description = "Split <pdf> & merge";
  o.ClaudeBin = "/usr/bin/claude";
  o.OMCEnabled = true;
  o.RealTaskEnabled = true;
  o.InvocationWorkdir = "/work/proj";
  o.RealTaskWorkdir = "/work/requested";
  // Differs from the requested directory, so the expected text shows which of the two wins.
  o.realTaskSelectedWorkdir = "/work/chosen";
  o.RealTaskMaxRounds = 2;
  // Half a second is added on purpose: 90.5 seconds must be written as 90.
  o.RealTaskTimeout = base::Milliseconds(90500);
  o.TestSkillEnabled = true;
  auto report = std::make_shared<BrainstormProbeReport>();
  report->DurationMillis = 1234;
  // This name and the raw output below have no place in the manifest; if either were copied, the
  // exact comparison would fail.
  report->SkillName = "not copied";
  report->RawOutputs["implementer"] = "not copied";
  BrainstormProbeWorker w;
  w.Role = "implementer";
  w.Passed = true;
  w.DurationMillis = 1000;
  w.Findings = {"works"};
  report->Workers = {w};
  report->Summary.KeyRequirements = {"split"};
  o.BrainstormProbeReport = report;

  Result r;
  r.SkillDir = "/s/pdf-tool";
  // One step of each kind: "made" gives an "output_bytes" of 4, while the failed step with empty
  // output has no such key and turns "passed" to false.
  r.Steps = {{"scaffold", true, "made"}, {"loop-run", false, ""}};
  // No time limit or iteration count was set above, so the expected 900 and 25 come from the
  // "omc-pipeline" row. Its other two defaults are 0, which is why "qa_cycles" and "early_exit"
  // are absent.
  const Options eff = effectiveManifestOptions("omc-pipeline", o);
  GenerationManifest m =
      buildGenerationManifest("/s/pdf-tool", r, "omc-pipeline", eff, "abc", at(1735689600, 120000000),
                              at(1735689660));
  const char* want = R"({
  "schema": "tarnwick.generation/v1",
  "skill_name": "pdf-tool",
  "description": "Split \u003cpdf\u003e \u0026 merge",
  "mode": "omc-pipeline",
  "skill_dir": "/s/pdf-tool",
  "created_at": "2025-01-01T00:00:00.12Z",
  "completed_at": "2025-01-01T00:01:00Z",
  "passed": false,
  "prompt_hash": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
  "claude_bin": "/usr/bin/claude",
  "timeout_seconds": 900,
  "loop_max_iters": 25,
  "omc_enabled": true,
  "real_task": {
    "enabled": true,
    "invocation_workdir": "/work/proj",
    "workdir": "/work/chosen",
    "max_rounds": 2,
    "timeout_seconds": 90,
    "allow_bash": false,
    "allow_edits": false
  },
  "brainstorm_probe": {
    "schema": "tarnwick.brainstorm-probe/v1",
    "duration_millis": 1234,
    "workers": 1,
    "summary": {
      "key_requirements": [
        "split"
      ]
    },
    "worker_results": [
      {
        "role": "implementer",
        "passed": true,
        "duration_millis": 1000,
        "findings": [
          "works"
        ]
      }
    ]
  },
  "test_skill": "pdf-tool-test",
  "steps": [
    {
      "step": "scaffold",
      "passed": true,
      "output_bytes": 4
    },
    {
      "step": "loop-run",
      "passed": false
    }
  ],
  "failed_steps": [
    "loop-run"
  ]
}
)";
  EXPECT_EQ(encode(m), want);
}

TEST(GenerationManifest, MinimalRecordLeavesOptionalKeysOut) {
  Options o;
  o.Name = "x";
  o.Description = "d";
  // A positive limit is kept, so the record shows 5 and not the 600 of "legacy".
  o.Timeout = base::Seconds(5);
  Result r;
  GenerationManifest m = buildGenerationManifest("/s/x", r, "legacy", effectiveManifestOptions("legacy", o), "",
                                                 at(0), at(1));
  auto j = toJSON(m);
  EXPECT_EQ(j["steps"], base::json::ordered_json::array());
  EXPECT_TRUE(j["passed"].get<bool>());
  // "legacy" has no loop, QA or early-exit default, so those three stay 0 and drop out like the
  // options that were never set.
  for (const char* key : {"prompt_hash", "claude_bin", "loop_max_iters", "qa_cycles", "early_exit", "omc_enabled",
                          "real_task", "brainstorm_probe", "test_skill", "failed_steps"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  EXPECT_EQ(j["timeout_seconds"], 5);
}

TEST(GenerationManifest, RealTaskBlockRules) {
  Options o;
  o.RealTaskEnabled = true;
  o.RealTaskWorkdir = "/req";
  o.realTaskSelectedWorkdir = "  \t";
  Result r;
  // The options go in without effectiveManifestOptions, and the rounds and time limit are unset,
  // so both keys are missing from the block.
  auto j = toJSON(buildGenerationManifest("/s/x", r, "legacy", o, "", at(0), at(0)));
  // A chosen directory of blanks falls back to the requested one; both
  // switches are written even when off.
  EXPECT_EQ(j["real_task"].dump(), R"({"enabled":true,"workdir":"/req","allow_bash":false,"allow_edits":false})");
}

TEST(GenerationManifest, ProbeWithoutWorkersKeepsTheCount) {
  Options o;
  // A report that exists but is empty still produces the block: the pointer decides, not the
  // content.
  o.BrainstormProbeReport = std::make_shared<BrainstormProbeReport>();
  Result r;
  auto j = toJSON(buildGenerationManifest("/s/x", r, "superpowers", o, "", at(0), at(0)));
  EXPECT_EQ(j["brainstorm_probe"]["workers"], 0);
  EXPECT_FALSE(j["brainstorm_probe"].contains("worker_results"));
}

TEST(GenerationManifest, EffectiveOptionsFollowTheModeTable) {
  // Fixes the number of modes, so adding one makes this test fail until it has been looked at.
  ASSERT_EQ(modeTable().size(), 5u);
  for (const ModeDefaults& d : modeTable()) {
    const std::string mode(d.Name);
    Options o;
    o.Timeout = base::Seconds(-3);
    // With -1 the test can tell a default that was applied from a value left alone; a starting 0
    // would look the same in modes whose default is 0.
    o.LoopMaxIters = -1;
    Options e = effectiveManifestOptions(mode, o);
    EXPECT_EQ(e.Timeout, d.Timeout) << mode;
    // "superpowers" and "omc-pipeline" turn -1 into 25; the other three have no iteration default
    // and keep -1.
    EXPECT_EQ(e.LoopMaxIters, d.LoopMaxIters == 0 ? -1 : d.LoopMaxIters) << mode;
    EXPECT_EQ(e.MaxQACycles, d.MaxQACycles) << mode;
    EXPECT_EQ(e.EarlyExitThreshold, d.EarlyExitThreshold) << mode;
  }
  // Set values are kept whatever the mode; the command's 25 shows in legacy too.
  Options set;
  // One millisecond short of two seconds, so rounding up would show as 2.
  set.Timeout = base::Milliseconds(1999);
  set.LoopMaxIters = 25;
  set.MaxQACycles = 2;
  Options e = effectiveManifestOptions("test-skill", set);
  // The row for "test-skill" says 5, which must not replace a value the caller set.
  EXPECT_EQ(e.MaxQACycles, 2);
  Result r;
  auto j = toJSON(buildGenerationManifest("/s/x", r, "legacy", effectiveManifestOptions("legacy", set), "",
                                          at(0), at(0)));
  EXPECT_EQ(j["timeout_seconds"], 1);  // the fraction is dropped
  EXPECT_EQ(j["loop_max_iters"], 25);
}

TEST(GenerationManifest, HashPrompt) {
  EXPECT_EQ(hashPrompt(""), "");
  // The expected digest is the well-known SHA-256 example for "abc", so it checks the function
  // against an outside value, including the lower-case digits.
  EXPECT_EQ(hashPrompt("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(GenerationManifest, WritesIntoTheSkillDirectory) {
  ProcessSandbox box;
  const std::string skill = base::Join(box.Root(), "skills", "demo");
  ASSERT_TRUE(base::MkdirAll(skill, 0755).has_value());
  Options o;
  o.Name = "demo";
  o.Description = "d";
  Result r;
  r.Steps = {{"create", true, "ok"}};
  ASSERT_TRUE(writeGenerationManifest(skill, r, "legacy", o, "prompt", at(1735689600)).has_value());
  const std::string path = base::Join(skill, ".tarnwick", "generation.json");
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->back(), '\n');
  auto j = testsupport::ParseJSON(*text);
  // No limit was set, so this is the default of "legacy", which shows that the writer applies the
  // defaults itself.
  EXPECT_EQ(j["timeout_seconds"], 600);
  EXPECT_EQ(j["prompt_hash"], hashPrompt("prompt"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The process umask can be read only by setting it, so it is set to 0 and put back at once. The
  // expected mode is 0644 without the masked bits: 0644 under a umask of 022, 0600 under 077.
  const mode_t um = ::umask(0);
  ::umask(um);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~um);
}

// Takes three layouts in turn: the manifest's name is a link, then the same link meets the
// adversarial rewrite, then the ".tarnwick" directory is a link. The contents of the outside
// directory must be the same after each.
TEST(GenerationManifest, APlantedLinkIsReplacedAndALinkedDirectoryRefused) {
  ProcessSandbox box;
  const std::string skill = base::Join(box.Root(), "skills", "demo");
  const std::string outside = base::Join(box.Root(), "outside");
  const std::string victim = base::Join(outside, "victim.json");
  ASSERT_TRUE(base::MkdirAll(base::Join(skill, ".tarnwick"), 0755).has_value());
  ASSERT_TRUE(base::MkdirAll(outside, 0755).has_value());
  ASSERT_TRUE(base::WriteFile(victim, "precious", 0644).has_value());
  const std::string path = base::Join(skill, ".tarnwick", "generation.json");
  // A temporary file a killed writer left behind goes too.
  const std::string left = path + ".tmp-" + std::to_string(testsupport::DeadPid()) + "-abcdefghij01";
  ASSERT_TRUE(base::WriteFile(left, "{", 0644).has_value());
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  Options o;
  o.Name = "demo";
  Result r;
  ASSERT_TRUE(writeGenerationManifest(skill, r, "legacy", o, "prompt", at(1735689600)).has_value());
  EXPECT_FALSE(base::IsSymlink(path));
  // The fallback text is not valid JSON, so a file that cannot be read fails this check instead of
  // passing unnoticed.
  EXPECT_TRUE(base::json::Parse(base::ReadFile(path).value_or("<unreadable>")).has_value());
  EXPECT_EQ(base::ReadFile(victim).value_or("<unreadable>"), "precious");
  EXPECT_FALSE(base::Exists(left));

  // The adversarial rewrite neither reads nor writes through a link.
  ASSERT_TRUE(base::Remove(path).has_value());
  // The first write turned the link into a regular file, so it has to be planted again for the
  // rewrite.
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  auto rewrite = updateAdversarialGenerationManifest(skill, r, o);
  ASSERT_FALSE(rewrite.has_value());
  EXPECT_EQ(rewrite.error().Message(), "read adversarial generation manifest: read " + path + ": is a symbolic link");
  EXPECT_EQ(base::ReadFile(victim).value_or("<unreadable>"), "precious");

  // ".tarnwick" itself a link: nothing is written through it.
  ASSERT_TRUE(base::RemoveAll(base::Join(skill, ".tarnwick")).has_value());
  // The target is a real, writable directory, so a writer that followed the link would succeed and
  // leave a file there.
  ASSERT_EQ(::symlink(outside.c_str(), base::Join(skill, ".tarnwick").c_str()), 0);
  auto st = writeGenerationManifest(skill, r, "legacy", o, "prompt", at(1735689600));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "create generation manifest directory: mkdir " + base::Join(skill, ".tarnwick") +
                                      ": is a symbolic link");
  ASSERT_TRUE(base::ReadDirNames(outside));
  // Comparing the whole listing also catches a stray temporary file, not just a finished manifest.
  EXPECT_EQ(*base::ReadDirNames(outside), std::vector<std::string>{"victim.json"});
}

TEST(GenerationManifest, FallsBackBesideAMissingSkillDirectory) {
  ProcessSandbox box;
  const std::string skills = base::Join(box.Root(), "skills");
  ASSERT_TRUE(base::MkdirAll(skills, 0755).has_value());
  const std::string skill = base::Join(skills, "gone");
  Options o;
  o.Name = "gone";
  Result r;  // a scaffold that failed records no step
  // 3723 seconds are 1 hour, 2 minutes and 3 seconds, which gives the 010203 in the expected file
  // name.
  const base::Time start = at(1735689600 + 3723);
  EXPECT_EQ(generationManifestPath(skill, start),
            base::Join(skills, ".tarnwick", "generations", "gone-20250101T010203Z.json"));
  ASSERT_TRUE(writeGenerationManifest(skill, r, "legacy", o, "", start).has_value());
  auto text = base::ReadFile(base::Join(skills, ".tarnwick", "generations", "gone-20250101T010203Z.json"));
  ASSERT_TRUE(text.has_value());
  auto j = testsupport::ParseJSON(*text);
  EXPECT_TRUE(j["passed"].get<bool>());
  EXPECT_EQ(j["steps"], base::json::ordered_json::array());
  EXPECT_FALSE(j.contains("prompt_hash"));
  // Writing the record must not bring the missing skill directory into being.
  EXPECT_FALSE(base::Exists(skill));
}

TEST(GenerationManifest, NothingWrittenWithoutSkillDirectoryOrParent) {
  ProcessSandbox box;
  // Two levels above the skill are missing as well, so the fallback beside it is not possible
  // either.
  const std::string skill = base::Join(box.Root(), "no", "such", "skill");
  Options o;
  Result r;
  EXPECT_EQ(generationManifestPath(skill, at(0)), "");
  auto st = writeGenerationManifest(skill, r, "legacy", o, "", at(0));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("write generation manifest: ")) << st.error().Message();
  // The failed call must not have created any part of the path on its way to the error.
  EXPECT_FALSE(base::Exists(base::Join(box.Root(), "no")));
  // An empty name means there is nothing to record, which is a success, unlike a directory that
  // cannot be found.
  EXPECT_TRUE(writeGenerationManifest("", r, "legacy", o, "", at(0)).has_value());
}

}  // namespace
}  // namespace tarnwick::generate
