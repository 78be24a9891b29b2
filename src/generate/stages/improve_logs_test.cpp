#include "generate/stages/improve_logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/tempdir.h"
#include "base/text.h"
#include "support/env.h"
#include "support/runner.h"

namespace tarnwick::generate {
namespace {

using testsupport::WriteTree;

struct Logs {
  base::TempDir root = *base::TempDir::Create("improve-logs-");
  std::string at(const std::string& rel) const { return root.Path() + "/" + rel; }
};

const std::string kNoLogs =
    "# Skill Improvement Log Context\n\nNo external logs were provided. Use the existing skill files as the "
    "primary evidence.\n";

TEST(ImproveLogs, NoLogsGivesTheFixedDocument) {
  Logs l;
  WriteTree(l.root.Path(), {{"d/notes.pdf", "x"}});
  for (const std::vector<std::string>& paths : {std::vector<std::string>{}, {"  ", ""}, {l.at("d")}}) {
    auto ctx = collectImproveLogContext(paths, 40);
    ASSERT_TRUE(ctx) << ctx.error().Message();
    EXPECT_EQ(ctx->Document, kNoLogs);
    EXPECT_TRUE(ctx->Entries.empty());
    EXPECT_EQ(ctx->Hash, base::Sha256Hex(kNoLogs));
  }
}

TEST(ImproveLogs, ExpandSortsFiltersAndKeepsDuplicates) {
  Logs l;
  WriteTree(l.root.Path(), {{"d/b.log", "b"}, {"d/a.txt", "a"}, {"d/notes.pdf", "p"}, {"d/sub/c.jsonl", "c"},
                            {"RUN.LOG", "r"}, {"run", "x"}, {"run.log.gz", "x"}});
  ASSERT_EQ(::mkfifo(l.at("d/pipe.log").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(l.at("d/sub").c_str(), l.at("d/linked").c_str()), 0);
  auto files = expandImproveLogFiles({l.at("d"), l.at("RUN.LOG"), l.at("run"), l.at("run.log.gz"), l.at("d/b.log")});
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(*files, (std::vector<std::string>{l.at("RUN.LOG"), l.at("d/a.txt"), l.at("d/b.log"), l.at("d/b.log"),
                                              l.at("d/sub/c.jsonl")}));
  auto missing = expandImproveLogFiles({l.at("nope.log")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::HasPrefix(missing.error().Message(), "stat log path " + l.at("nope.log") + ": "));
}

TEST(ImproveLogs, CapTruncatesAndStopsReading) {
  Logs l;
  WriteTree(l.root.Path(), {{"a.log", std::string(60, 'a')}, {"b.log", std::string(80, 'b')}});
  ASSERT_EQ(::mkfifo(l.at("c.log").c_str(), 0600), 0);  // never opened: the cap is spent
  auto ctx = collectImproveLogContext({l.at("a.log"), l.at("b.log"), l.at("c.log")}, 100);
  ASSERT_TRUE(ctx) << ctx.error().Message();
  ASSERT_EQ(ctx->Entries.size(), 2u);
  EXPECT_EQ(ctx->Entries[0].Bytes, 60);
  EXPECT_FALSE(ctx->Entries[0].Truncated);
  EXPECT_EQ(ctx->Entries[1].Bytes, 40);
  EXPECT_TRUE(ctx->Entries[1].Truncated);
  EXPECT_EQ(ctx->Entries[1].Hash, base::Sha256Hex(std::string(40, 'b')));
  EXPECT_EQ(ctx->Document.size(), 100u);  // the headings push it past the cap

  base::Sha256 h;
  for (const auto& [p, d] : {std::pair{l.at("a.log"), std::string(60, 'a')}, {l.at("b.log"), std::string(40, 'b')}}) {
    h.Update(p);
    h.Update(std::string_view("\0", 1));
    h.Update(d);
    h.Update(std::string_view("\0", 1));
  }
  EXPECT_EQ(ctx->Hash, h.Final());
}

TEST(ImproveLogs, DocumentBlocks) {
  Logs l;
  WriteTree(l.root.Path(), {{"a.log", "x````y"}, {"empty.log", ""}});
  auto ctx = collectImproveLogContext({l.at("a.log"), l.at("empty.log")}, 0);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->Document, "# Skill Improvement Log Context\n\n## " + l.at("a.log") +
                               "\n\n```text\nx` ` ``y\n```\n\n## " + l.at("empty.log") + "\n\n```text\n```\n\n");
  EXPECT_EQ(ctx->Entries[1].Hash, base::Sha256Hex(""));
}

TEST(ImproveLogs, ADirectlyNamedFifoIsAnError) {
  Logs l;
  ASSERT_EQ(::mkfifo(l.at("x.log").c_str(), 0600), 0);
  auto ctx = collectImproveLogContext({l.at("x.log")}, 100);
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().Message(), "read log " + l.at("x.log") + ": read " + l.at("x.log") + ": not a regular file");
}

TEST(ImproveLogs, HugeLimitReadsOnlyWhatIsThere) {
  Logs l;
  WriteTree(l.root.Path(), {{"a.log", "abc"}});
  auto p = readImproveLogPrefix(l.at("a.log"), std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Data, "abc");
  EXPECT_FALSE(p->Truncated);
  auto one = readImproveLogPrefix(l.at("a.log"), 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Data, "a");
  EXPECT_TRUE(one->Truncated);
  auto none = readImproveLogPrefix("/nonexistent", 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Data, "");
}

TEST(TrimToByteLimit, NeverSplitsACharacter) {
  EXPECT_EQ(trimToByteLimit("aé", 2), "a");
  EXPECT_EQ(trimToByteLimit("aé", 3), "aé");
  EXPECT_EQ(trimToByteLimit("a\xff" "bc", 3), "a");
  EXPECT_EQ(trimToByteLimit("a\xff", 5), "a\xff");
  EXPECT_EQ(trimToByteLimit("abc", 0), "abc");
  EXPECT_EQ(trimToByteLimit("\xef\xbf\xbdxy", 4), "\xef\xbf\xbdx");
}

TEST(ImproveLogs, ContextFileUnderTheStamp) {
  Logs l;
  auto path = writeImproveContext(l.at("skill"), base::FromUnix(1765915200), "doc");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, l.at("skill/.tarnwick/improve/20251216T200000Z/context.md"));
  EXPECT_EQ(testsupport::ReadFile(*path).value_or(""), "doc");
}


// The document goes into context.md and the goal: a key value in a log is
// masked there, also where the cap cuts the log inside it; the entries and
// hashes still describe the bytes read.
TEST(ImproveLogs, KeyValuesAreMaskedInTheDocument) {
  testsupport::ScopedTestHome home;
  const std::string key = "sk-ant-api03-abcdefghijklmnop";
  testsupport::ScopedEnv env("ANTHROPIC_API_KEY", key);
  Logs l;
  // Every masked occurrence leaves the document shorter than the bytes read,
  // so the end of the cut b.log stays within the cap.
  std::string first;
  for (int i = 0; i < 20; ++i) first += "call failed with x-api-key: " + key + "\n";
  const std::string second = "retry " + key + " again\n";
  WriteTree(l.root.Path(), {{"a.log", first}, {"b.log", second}});
  // The cap ends b.log twelve bytes into the key.
  const int64_t cap = static_cast<int64_t>(first.size() + 6 + 12);
  auto ctx = collectImproveLogContext({l.at("a.log"), l.at("b.log")}, cap * 4);
  ASSERT_TRUE(ctx) << ctx.error().Message();
  EXPECT_EQ(ctx->Document.find("sk-ant"), std::string::npos) << ctx->Document;
  EXPECT_NE(ctx->Document.find("x-api-key: [redacted]\n"), std::string::npos) << ctx->Document;
  EXPECT_EQ(ctx->Entries.at(0).Hash, base::Sha256Hex(first));

  auto cut = collectImproveLogContext({l.at("a.log"), l.at("b.log")}, cap);
  ASSERT_TRUE(cut) << cut.error().Message();
  ASSERT_EQ(cut->Entries.size(), 2u);
  EXPECT_TRUE(cut->Entries[1].Truncated);
  EXPECT_EQ(cut->Entries[1].Bytes, 18);
  EXPECT_EQ(cut->Entries[1].Hash, base::Sha256Hex(second.substr(0, 18)));
  EXPECT_TRUE(cut->Document.ends_with("retry [redacted]\n```\n\n")) << cut->Document;
  auto whole = collectImproveLogContext({l.at("a.log"), l.at("b.log")}, 0);
  ASSERT_TRUE(whole);
  EXPECT_NE(whole->Document.find("retry [redacted] again\n"), std::string::npos) << whole->Document;
}

}  // namespace
}  // namespace tarnwick::generate
