/*
 * Exercises a candidate store on a real temporary directory tree, along with the line diff behind
 * its comparison text. A test describes candidates as specs, lets the builder write them below
 * candidates/, opens the store over the same root and compares listings, frontiers, messages or
 * file contents. The specs must be written before the store reads them, but an open store sees
 * later changes on disk, as the marking test relies on. Creation minutes matter throughout,
 * because both the listing and the frontier are expected in creation order.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "eval/eval.h"
#include "eval/internal.h"
#include "support/runner.h"
#include "support/store_fixture.h"

namespace tarnwick::eval {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::CandidateSpec;
using testsupport::StoreBuilder;

// Gives a test its own temporary root with the store in a subdirectory. The level above the store
// leaves room for files that must stay outside it, such as a skill to snapshot or the target of a
// link.
class StoreTest : public ::testing::Test {
 protected:
  // The ASSERT macros work here because SetUp returns void. If the temporary directory cannot be
  // made, the test body does not run, so the bodies may dereference both optionals without a
  // check.
  void SetUp() override {
    auto d = base::TempDir::Create("tw-store-");
    ASSERT_TRUE(d);
    root_.emplace(std::move(*d));
    // The builder takes its path from the temporary directory, so root_ has to be filled first.
    builder_.emplace(root_->Path() + "/store");
  }

  // Uses EXPECT rather than ASSERT, since ASSERT returns without a value and cannot stand in a
  // function that returns a Store. After a failure the caller gets an empty Store and the test is
  // already marked as failed.
  Store store() const {
    auto s = NewStore(builder_->Root());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : Store{};
  }

  // Reduces a listing to the ids from the metadata and keeps its order, so one ElementsAre checks
  // both content and order. These are not directory names; the two differ when a spec sets its own
  // id.
  static std::vector<std::string> ids(const base::Result<std::vector<CandidateRecord>>& list) {
    std::vector<std::string> out;
    if (!list) {
      // A failed listing is recorded here with its message. Without this, a test expecting no ids
      // would pass on an error.
      ADD_FAILURE() << list.error().Message();
      return out;
    }
    for (const auto& c : *list) out.push_back(c.Meta.ID);
    return out;
  }

  // A valid scored candidate created at minute m of one day.
  static CandidateSpec scored(const std::string& name, double acc, double ctx, int minute) {
    // The minute is padded to two digits because the timestamp needs them: 5 gives 10:05:00Z and
    // 30 gives 10:30:00Z. Pass 0 to 59 only.
    return CandidateSpec(name).Scores(acc, ctx).CreatedAt("2026-03-01T10:" + std::string(minute < 10 ? "0" : "") +
                                                          std::to_string(minute) + ":00Z");
  }

  // Both are optional because their values exist only once SetUp has run. Members are destroyed in
  // reverse order, so the builder goes before the directory it points into.
  std::optional<base::TempDir> root_;
  std::optional<StoreBuilder> builder_;
};

// Two missing levels, new and deeper, show that parent directories are created as well. A new
// store lists as empty rather than as an error.
TEST_F(StoreTest, NewStoreCreatesTheCandidatesDirectory) {
  const std::string fresh = root_->Path() + "/new/deeper";
  auto s = NewStore(fresh);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Root, fresh);
  EXPECT_TRUE(base::IsDir(fresh + "/candidates"));
  auto list = s->Candidates();
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, IsEmpty());

  // A regular file already sits where the store root should be, so candidates/ cannot be made
  // below it.
  testsupport::WriteTree(root_->Path(), {{"file", "x"}});
  auto blocked = NewStore(root_->Path() + "/file");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Message(), StartsWith("create store: "));
}

TEST_F(StoreTest, CandidatesInCreationOrderSkippingWhatDoesNotLoad) {
  // The specs are added out of time order, so the expected order can only come from sorting. The
  // entry without a creation time comes first, and being marked not valid does not remove it from
  // the listing. The other four fail to load for different reasons: a time without a zone, no
  // metadata, broken JSON and a text where a bool belongs.
  builder_->Add(scored("late", 0.5, 10, 30))
      .Add(CandidateSpec("undated").Valid(false))
      .Add(scored("early", 0.5, 10, 5))
      .Add(CandidateSpec("zoneless").CreatedAt("2026-03-01 10:00:00"))
      .Add(CandidateSpec("no-metadata").NoMetadata())
      .Add(CandidateSpec("broken").Metadata("{not json"))
      .Add(CandidateSpec("wrong-type").Metadata(R"({"id": "w", "valid": "yes"})"));
  // A plain file directly below candidates/ must be passed over without failing the listing.
  testsupport::WriteTree(builder_->Root() + "/candidates", {{"stray-file", "x"}});
  Store s = store();
  EXPECT_THAT(ids(s.Candidates()), ElementsAre("undated", "early", "late"));

  // The listing drops such entries silently, so the loader is called directly to see the reason.
  // The message prefix tells a file that could not be parsed from one that could not be opened.
  auto zoneless = loadCandidate(builder_->CandidateDir("zoneless"));
  ASSERT_FALSE(zoneless);
  EXPECT_THAT(zoneless.error().Message(), StartsWith("parse metadata.json: "));
  auto missing = loadCandidate(builder_->CandidateDir("no-metadata"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("read metadata.json: open "));
}

TEST_F(StoreTest, EqualCreationTimesKeepNameOrder) {
  // Three equal times added as c, a, b must come out as a, b, c: the name decides a tie, not the
  // order of writing.
  for (const char* name : {"c", "a", "b"}) builder_->Add(scored(name, 0.5, 1, 1));
  EXPECT_THAT(ids(store().Candidates()), ElementsAre("a", "b", "c"));
}

TEST_F(StoreTest, MissingOrBrokenScoresLeaveACandidateUnscored) {
  // The specs are created at minutes 0 to 6 in the order they are added, so a minute is also the
  // index into the sorted listing checked below.
  builder_->Add(CandidateSpec("none").CreatedAt("2026-03-01T10:00:00Z"))
      .Add(CandidateSpec("broken").CreatedAt("2026-03-01T10:01:00Z").ScoresText("{"))
      .Add(CandidateSpec("wrong").CreatedAt("2026-03-01T10:02:00Z").ScoresText(R"({"acc": "high"})"))
      .Add(scored("ok", 0.25, 7, 3))
      // The task list is checked although it is not kept.
      .Add(CandidateSpec("bad-task").CreatedAt("2026-03-01T10:04:00Z")
               .ScoresText(R"({"acc": 0.5, "task_scores": [{"task_id": "t1"}, {"task_id": 5}]})"))
      .Add(CandidateSpec("bad-list").CreatedAt("2026-03-01T10:05:00Z")
               .ScoresText(R"({"acc": 0.5, "task_scores": {"task_id": "t1"}})"))
      .Add(CandidateSpec("tasks").CreatedAt("2026-03-01T10:06:00Z")
               .ScoresText(R"({"acc": 0.5, "ctx_tokens_mean": 12.5, "samples_error": 1, "task_scores": [)"
                           R"({"task_id": "t1", "correct": true, "output": "x", "metrics": {"n": 1}},)"
                           R"({"task_id": "t2", "correct": false, "output": null, "error": "boom"}]})"));
  auto list = store().Candidates();
  ASSERT_TRUE(list);
  // The indexing below relies on this size. It also shows that unreadable scores do not cost a
  // candidate its place in the listing.
  ASSERT_EQ(list->size(), 7u);
  EXPECT_FALSE((*list)[0].Scores);
  EXPECT_FALSE((*list)[1].Scores);
  EXPECT_FALSE((*list)[2].Scores);
  ASSERT_TRUE((*list)[3].Scores);
  // Comparing doubles exactly is sound here because 0.25, 0.5 and 12.5 have exact binary forms.
  EXPECT_EQ((*list)[3].Scores->Accuracy, 0.25);
  EXPECT_EQ((*list)[3].Dir, builder_->Root() + "/candidates/ok");
  EXPECT_FALSE((*list)[4].Scores);
  EXPECT_FALSE((*list)[5].Scores);
  ASSERT_TRUE((*list)[6].Scores);
  EXPECT_EQ((*list)[6].Scores->Accuracy, 0.5);
  EXPECT_EQ((*list)[6].Scores->ContextTokens, 12.5);
  EXPECT_EQ((*list)[6].Scores->SamplesError, 1);
  // Only the summary is held: memory grows with candidates, not their tasks.
  EXPECT_THAT((*list)[6].Scores->TaskScores, IsEmpty());
}

TEST_F(StoreTest, ParetoFrontier) {
  // B beats A with the same accuracy for 900 instead of 1000 tokens. E equals B in both values, so
  // neither is strictly better and both stay. C has the highest accuracy and D the lowest token
  // count, so nothing beats them. The result keeps creation order.
  builder_->Add(scored("A", 0.80, 1000, 1))
      .Add(scored("B", 0.80, 900, 2))
      .Add(scored("C", 0.90, 1200, 3))
      .Add(scored("D", 0.70, 800, 4))
      .Add(scored("E", 0.80, 900, 5));
  EXPECT_THAT(ids(store().ParetoFrontier()), ElementsAre("B", "C", "D", "E"));
}

TEST_F(StoreTest, InvalidAndUnscoredCandidatesNeitherShowNorDominate) {
  // Two separate flags are tried: invalid set to true and valid set to false. With 0.99 at 1
  // token, either candidate would push out plain at 0.5 and 100 tokens if it still took part in
  // the comparison.
  CandidateSpec marked = scored("marked", 0.99, 1, 1);
  marked.invalid = true;
  CandidateSpec failed = scored("failed", 0.99, 1, 2);
  failed.valid = false;
  builder_->Add(marked).Add(failed).Add(CandidateSpec("unscored").CreatedAt("2026-03-01T10:03:00Z"))
      .Add(scored("plain", 0.5, 100, 4));
  Store s = store();
  EXPECT_THAT(ids(s.ParetoFrontier()), ElementsAre("plain"));
  // The full listing still holds all four; only the frontier filters.
  EXPECT_THAT(ids(s.Candidates()), ElementsAre("marked", "failed", "unscored", "plain"));
  auto list = s.Candidates();
  // The size is tested together with success because the lines below index up to 3.
  ASSERT_TRUE(list && list->size() == 4u);
  EXPECT_FALSE((*list)[0].IsValid());
  EXPECT_FALSE((*list)[1].IsValid());
  EXPECT_TRUE((*list)[3].IsValid());
}

TEST_F(StoreTest, CandidatesSharingAnIdNeverDominateEachOther) {
  // By its numbers copy-1 (0.9 at 100 tokens) beats copy-2 (0.5 at 500), yet the shared id keeps
  // both. The third candidate has an id of its own and is beaten by copy-1 as usual, which shows
  // that the exemption covers only equal ids.
  CandidateSpec better = scored("copy-1", 0.9, 100, 1);
  better.id = "same";
  CandidateSpec worse = scored("copy-2", 0.5, 500, 2);
  worse.id = "same";
  builder_->Add(better).Add(worse).Add(scored("other", 0.6, 600, 3));
  auto frontier = store().ParetoFrontier();
  ASSERT_TRUE(frontier);
  std::vector<std::string> dirs;
  // The ids are equal, so the directory names have to tell the two copies apart.
  for (const auto& c : *frontier) dirs.push_back(base::Base(c.Dir));
  EXPECT_THAT(dirs, ElementsAre("copy-1", "copy-2"));
}

TEST(UnifiedDiff, PositionalComparison) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;  // after the two label lines
  };
  // Lines are compared by position and never realigned, so the inserted first line in the fourth
  // row makes each later line differ. The text after the final newline counts as an empty line: in
  // the third row it is the "- " paired with y, while z has no partner and yields only a plus
  // line. A carriage return belongs to its line and makes it differ.
  const std::vector<Case> cases = {
      {"x\ny\n", "x\nz\n", "- y\n+ z\n"},
      {"x\ny\n", "x\ny\n", ""},
      {"x\n", "x\ny\nz\n", "- \n+ y\n+ z\n"},
      {"a\nb\n", "new\na\nb\n", "- a\n+ new\n- b\n+ a\n- \n+ b\n"},
      {"x\r\n", "x\n", "- x\r\n+ x\n"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // The two label lines are expected even when the texts are equal or both empty.
    EXPECT_EQ(unifiedDiff(c.a, c.b, "a/harness.py", "b/harness.py"),
              std::string("--- a/harness.py\n+++ b/harness.py\n") + c.want)
        << c.a << " vs " << c.b;
  }
}

TEST_F(StoreTest, DiffText) {
  // Only the third harness line differs. The deltas are second minus first: 0.75 - 0.5 gives
  // +0.2500 and 1100.5 - 1200 gives -99.5, with four decimals for accuracy and one for tokens.
  CandidateSpec a = scored("cand-a", 0.5, 1200, 1);
  a.harness = "import os\nclass Harness:\n    pass\n";
  CandidateSpec b = scored("cand-b", 0.75, 1100.5, 2);
  b.harness = "import os\nclass Harness:\n    x = 1\n";
  builder_->Add(a).Add(b);
  auto text = store().Diff("cand-a", "cand-b");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "=== code diff: cand-a → cand-b ===\n"
            "--- cand-a/harness.py\n"
            "+++ cand-b/harness.py\n"
            "-     pass\n"
            "+     x = 1\n"
            "\n"
            "=== score delta ===\n"
            "  acc:       +0.2500  (cand-a: 0.5000 → cand-b: 0.7500)\n"
            "  ctx_tokens: -99.5  (cand-a: 1200.0 → cand-b: 1100.5)\n");

  // Comparing a candidate with itself is allowed. A zero delta carries a plus sign, and the score
  // section follows the labels although no code line differs.
  auto self = store().Diff("cand-a", "cand-a");
  ASSERT_TRUE(self);
  EXPECT_EQ(*self,
            "=== code diff: cand-a → cand-a ===\n"
            "--- cand-a/harness.py\n"
            "+++ cand-a/harness.py\n"
            "\n"
            "=== score delta ===\n"
            "  acc:       +0.0000  (cand-a: 0.5000 → cand-a: 0.5000)\n"
            "  ctx_tokens: +0.0  (cand-a: 1200.0 → cand-a: 1200.0)\n");
}

TEST_F(StoreTest, DiffWithoutScoresHasNoDelta) {
  // Only b has scores. One scored side is not enough for a delta, so the heading and the blank
  // line before it disappear too.
  builder_->Add(CandidateSpec("a").Harness("x\n")).Add(scored("b", 1, 1, 1));
  // Gives b the same harness text as a, so that the expected output is the labels alone.
  testsupport::WriteTree(builder_->CandidateDir("b"), {{"harness.py", "x\n"}});
  auto text = store().Diff("a", "b");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "=== code diff: a → b ===\n--- a/harness.py\n+++ b/harness.py\n");
}

TEST_F(StoreTest, DiffFailures) {
  builder_->Add(CandidateSpec("a").Harness("x\n"))
      .Add(CandidateSpec("no-meta").Harness("x\n").NoMetadata())
      .Add(CandidateSpec("no-harness"))
      .Add(CandidateSpec("zoneless").CreatedAt("2026-03-01 10:00:00").Harness("x\n"));
  Store s = store();
  const std::string dir = builder_->Root() + "/candidates";
  // Calling error() directly relies on the diff failing. The message names the candidate at fault,
  // whichever argument it was, and a directory that does not exist shows up as unreadable
  // metadata.
  EXPECT_EQ(s.Diff("a", "no-meta").error().Message(),
            "load candidate no-meta: read metadata.json: open " + dir +
                "/no-meta/metadata.json: no such file or directory");
  EXPECT_THAT(s.Diff("zoneless", "a").error().Message(), StartsWith("load candidate zoneless: parse metadata.json: "));
  EXPECT_EQ(s.Diff("a", "no-harness").error().Message(),
            "read harness.py for no-harness: open " + dir + "/no-harness/harness.py: no such file or directory");
  EXPECT_THAT(s.Diff("a", "missing").error().Message(), StartsWith("load candidate missing: read metadata.json: "));
}

TEST_F(StoreTest, DiffRefusesNamesThatLeaveTheCandidatesDirectory) {
  // A candidate-shaped directory outside candidates/ must stay out of reach.
  testsupport::WriteTree(builder_->Root(), {{"metadata.json", R"({"id": "outside"})"}, {"harness.py", "secret\n"}});
  builder_->Add(CandidateSpec("a").Harness("x\n"));
  Store s = store();
  // The form of the name decides, not where it leads: "../candidates/a" and "a/../a" both end at
  // an existing candidate and are still refused.
  for (const std::string name : {"..", ".", "", "../candidates/a", "/etc", "a/../a"}) {
    auto r = s.Diff("a", name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), "invalid candidate name \"" + name + "\"");
    // The second call puts the name first, so both arguments are covered.
    EXPECT_FALSE(s.Diff(name, "a")) << name;
  }
}


TEST_F(StoreTest, MarkValidAndInvalidMoveACandidateOnAndOffTheFrontierKeepingOtherKeys) {
  // The metadata of b is written as raw text so that it carries a key, note, which the marking
  // code has to preserve.
  builder_->Add(scored("a", 0.9, 10, 1))
      .Add(CandidateSpec("b").Metadata(
          R"({"id": "b", "note": {"by": "optimizer"}, "valid": false, "created_at": "2026-03-01T10:02:00Z"})"));
  // Accuracy 0.95 at 5 tokens beats a at 0.9 and 10, so b takes over the frontier as soon as it
  // counts as valid.
  testsupport::WriteTree(builder_->CandidateDir("b"), {{"scores.json", StoreBuilder::ScoresJSON(
                                                            CandidateSpec("b").Scores(0.95, 5))}});
  Store s = store();
  EXPECT_THAT(ids(s.ParetoFrontier()), ElementsAre("a"));

  ASSERT_TRUE(s.MarkValid("b"));
  EXPECT_THAT(ids(s.ParetoFrontier()), ElementsAre("b"));  // b dominates a
  auto text = testsupport::ReadFile(builder_->CandidateDir("b") + "/metadata.json");
  ASSERT_TRUE(text);
  // The whole file is compared: key order and the nested note survive, valid changes in its old
  // position, and the text is indented by two spaces with a final newline.
  EXPECT_EQ(*text,
            "{\n  \"id\": \"b\",\n  \"note\": {\n    \"by\": \"optimizer\"\n  },\n  \"valid\": true,\n"
            "  \"created_at\": \"2026-03-01T10:02:00Z\"\n}\n");

  // With b out of the comparison, a is no longer beaten and returns.
  ASSERT_TRUE(s.MarkInvalid("b"));
  EXPECT_THAT(ids(s.ParetoFrontier()), ElementsAre("a"));
  ASSERT_TRUE(s.MarkValid("b"));  // clears the invalid mark again
  EXPECT_THAT(ids(s.ParetoFrontier()), ElementsAre("b"));
}

TEST_F(StoreTest, MarkRefusesUnsafeNamesLinksAndBrokenMetadataWithoutWriting) {
  builder_->Add(CandidateSpec("broken").Metadata("{not json"));
  testsupport::WriteTree(root_->Path(), {{"outside/metadata.json", R"({"id": "x"})"}});
  ASSERT_TRUE(base::MkdirAll(builder_->CandidateDir("linked"), 0755));
  // The link leads to well-formed metadata outside the store, so marking would succeed if it were
  // followed.
  ASSERT_EQ(::symlink((root_->Path() + "/outside/metadata.json").c_str(),
                      (builder_->CandidateDir("linked") + "/metadata.json").c_str()),
            0);
  Store s = store();
  struct Row {
    std::string name;
    std::string error;
  };
  // The texts are prefixes, which leaves out the system's own wording. The empty name leaves two
  // spaces in "mark  valid".
  for (const Row& row : std::vector<Row>{
           {"../outside", "mark ../outside valid: invalid candidate name \"../outside\""},
           {"", "mark  valid: invalid candidate name \"\""},
           {"missing", "mark missing valid: read metadata.json: "},
           {"linked", "mark linked valid: read metadata.json: "},
           {"broken", "mark broken valid: parse metadata.json: "},
       }) {
    auto st = s.MarkValid(row.name);
    ASSERT_FALSE(st) << row.name;
    EXPECT_THAT(st.error().Message(), StartsWith(row.error)) << row.name;
  }
  // Both files must still hold their old text. The fallback text makes an unreadable file fail the
  // comparison instead of being dereferenced.
  EXPECT_EQ(testsupport::ReadFile(root_->Path() + "/outside/metadata.json").value_or("<unreadable>"), R"({"id": "x"})");
  EXPECT_EQ(testsupport::ReadFile(builder_->CandidateDir("broken") + "/metadata.json").value_or("<unreadable>"), "{not json");
}

TEST_F(StoreTest, SnapshotSkillCopiesFilesAndDirectoriesOnly) {
  const std::string skill = root_->Path() + "/skills/demo";
  testsupport::WriteTree(skill, {{"SKILL.md", "---\nname: demo\n---\n"}, {"scripts/run.sh", "echo hi\n"}});
  // Sets an execute permission that the copy has to carry over.
  ASSERT_EQ(::chmod((skill + "/scripts/run.sh").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (skill + "/passwd").c_str()), 0);
  Store s = store();
  ASSERT_TRUE(s.SnapshotSkill(skill));

  // Only the "demo-" prefix of the snapshot name is fixed, so the test finds the directory by
  // listing its parent.
  auto names = base::ReadDirNames(builder_->Root() + "/snapshots");
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_THAT((*names)[0], StartsWith("demo-"));
  const std::string copy = builder_->Root() + "/snapshots/" + (*names)[0];
  EXPECT_EQ(testsupport::ReadFile(copy + "/SKILL.md").value_or("<unreadable>"), "---\nname: demo\n---\n");
  EXPECT_EQ(testsupport::ReadFile(copy + "/scripts/run.sh").value_or("<unreadable>"), "echo hi\n");
  auto mode = base::Lstat(copy + "/scripts/run.sh");
  ASSERT_TRUE(mode);
  // The mask keeps the nine permission bits and drops the rest of the mode.
  EXPECT_EQ(mode->perm & 0777, 0755u);
  // Lstat looks at the entry itself, so its failure shows that no link was created, not merely
  // that a link leads nowhere.
  EXPECT_FALSE(base::Lstat(copy + "/passwd"));  // links are left out

  testsupport::WriteTree(root_->Path(), {{"not-a-skill/README.md", "x"}});
  auto refused = s.SnapshotSkill(root_->Path() + "/not-a-skill");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("holds no SKILL.md"));
}

TEST_F(StoreTest, RefreshParetoWritesTheFrontier) {
  // B beats A on tokens, which leaves B and C in creation order.
  builder_->Add(scored("A", 0.80, 1000, 1)).Add(scored("B", 0.80, 900, 2)).Add(scored("C", 0.90, 1200, 3));
  Store s = store();
  ASSERT_TRUE(s.refreshPareto());
  // The exact text pins the format: 0.80 is written as 0.8 and whole token counts have no decimal
  // point.
  EXPECT_EQ(testsupport::ReadFile(builder_->Root() + "/pareto.json").value_or("<unreadable>"),
            "[\n  {\n    \"name\": \"B\",\n    \"id\": \"B\",\n    \"acc\": 0.8,\n    \"ctx_tokens\": 900\n  },\n"
            "  {\n    \"name\": \"C\",\n    \"id\": \"C\",\n    \"acc\": 0.9,\n    \"ctx_tokens\": 1200\n  }\n]\n");
}

}  // namespace
}  // namespace tarnwick::eval
