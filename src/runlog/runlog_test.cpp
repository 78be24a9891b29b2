/*
 * Checks the helper functions directly with small tables and sizes at the limits, then checks the
 * Logger by writing real files and reading them back. Each log lives under a TempRoot, so the
 * tests stay clear of the user's own home. Tests that compare whole lines go through linesWritten,
 * which pins the clock to make the time predictable; the others open their own log because they
 * need its path, its copies or a special environment.
 */
#include "runlog/runlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file_write.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/text.h"
#include "support/env.h"
#include "support/file_size_limit.h"
#include "support/runner.h"

namespace tarnwick::runlog {
namespace {

using testsupport::Lines;
using testsupport::ReadFile;

// A fresh HOME and TMPDIR; logs go into the test root beside them.
struct TempRoot {
  std::string path(const std::string& rel) const { return base::Join(home.Root(), rel); }
  std::string dir() const { return home.Root(); }
  testsupport::ScopedTestHome home;
};

// A line that does not parse is reported with its text, and the caller gets a default value, so
// the test goes on without reading an absent result.
base::json::ordered_json parseLine(const std::string& line) {
  auto v = base::json::Parse(line);
  EXPECT_TRUE(v.has_value()) << line;
  return v ? *v : base::json::ordered_json();
}

// Opens a log in a fresh directory, lets fn write to it, and returns its lines.
template <typename Fn>
std::vector<std::string> linesWritten(Fn fn) {
  TempRoot root;
  auto log = New(root.path("run.jsonl"));
  // EXPECT and an early return stand in for ASSERT, which can only be used in functions returning
  // void. Callers therefore check the number of lines before indexing.
  EXPECT_TRUE(log.has_value());
  if (!log) return {};
  // 1738316701 seconds plus 250000000 nanoseconds is 2025-01-31T09:45:01.25Z, the time found in
  // the expected lines.
  log->SetClockForTesting([] { return base::FromUnix(1738316701, 250000000); });
  fn(*log);
  EXPECT_TRUE(log->Close().has_value());
  // The path remains available after Close, and the file has to be read before root goes out of
  // scope.
  return Lines(ReadFile(log->Path()).value_or(""));
}

TEST(SanitizeName, CleansToAFileNamePart) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  My Skill!  ", "my-skill"},
      {"数据分析", "skill"},
      {"..", "skill"},
      {"", "skill"},
      {"a__b..c", "a__b..c"},
      {"_-.x.-_", "x"},
      {"pdf/tool", "pdf-tool"},
      {"aÄb", "a-b"},  // a multi-byte letter is one character, one "-"
  };
  // "  My Skill!  " is trimmed and lowered to "my skill!", turns into "my-skill-" and loses its
  // last dash. The four Chinese characters become "----", which trims to nothing and so yields
  // "skill".
  for (const auto& c : cases) EXPECT_EQ(sanitizeName(c.in), c.want) << c.in;
}

TEST(NormalizeLevel, KnownLevelsStayOthersBecomeInfo) {
  struct Case {
    std::string in, want;
  } cases[] = {{" WARN ", "warn"}, {"debug", "debug"}, {"Error", "error"}, {"fatal", "info"}, {"", "info"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeLevel(c.in), c.want) << c.in;
}

TEST(TruncateMiddle, KeepsHeadAndTailAroundTheMarker) {
  // The two halves use different letters, so the checks can tell that the head came from the start
  // of the text and the tail from its end.
  std::string text(100, 'a');
  text += std::string(100, 'z');
  std::string out = truncateMiddle(text, 120);
  ASSERT_EQ(out.size(), 120u);
  const size_t m = kTruncationMarker.size();
  // (120 - 48) / 2 = 36 bytes of "a", which leaves 120 - 48 - 36 = 36 bytes of "z".
  const size_t head = (120 - m) / 2;
  EXPECT_EQ(out.substr(0, head), std::string(head, 'a'));
  EXPECT_EQ(out.substr(head, m), kTruncationMarker);
  EXPECT_EQ(out.substr(head + m), std::string(120 - m - head, 'z'));
  EXPECT_EQ(truncateMiddle("short", 120), "short");
}

TEST(BoundedFields, LimitsApplyToTopLevelStringsAndStringLists) {
  // Each limit is tried at its exact size, which must pass unchanged, and at one byte more, which
  // must be cut.
  const std::string exact(kMaxStringFieldBytes, 'x');
  const std::string over(kMaxStringFieldBytes + 1, 'y');
  const std::string itemExact(kMaxListItemBytes, 'i');
  const std::string itemOver(kMaxListItemBytes + 1, 'j');
  // The braces decide the kind of value: {itemExact, "short"} is a list of two strings, while
  // {{"inner", over}} is an object with one key.
  Fields f = {{"exact", exact},
              {"over", over},
              {"list_ok", {itemExact, "short"}},
              {"list_cut", {itemOver, "short"}},
              {"nested", {{"inner", over}}},
              {"count", 3},
              {"flag", true}};
  auto [out, cut] = boundedFields(f);
  EXPECT_EQ(out["exact"].get<std::string>(), exact);
  std::string o = out["over"].get<std::string>();
  EXPECT_EQ(o.size(), kMaxStringFieldBytes);
  EXPECT_NE(o.find(kTruncationMarker), std::string::npos);
  EXPECT_EQ(out["list_ok"][0].get<std::string>(), itemExact);
  EXPECT_EQ(out["list_cut"][0].get<std::string>().size(), kMaxListItemBytes);
  EXPECT_EQ(out["list_cut"][1].get<std::string>(), "short");
  EXPECT_EQ(out["nested"]["inner"].get<std::string>(), over);  // nested values stay whole
  EXPECT_EQ(out["count"].get<int>(), 3);
  // One long item is enough to name the whole list field. "over" was added first, but the names
  // follow key order.
  EXPECT_EQ(cut, (std::vector<std::string>{"list_cut", "over"}));  // sorted names
}

TEST(Logger, WritesOneGoldenLine) {
  auto lines = linesWritten([](const Logger& log) {
    log.Write(" INFO ", "step.finish", "  step completed \n",
              {{"step", "final-validate"}, {"passed", true}, {"output_bytes", 12}, {"args", {"validate", "<dir>&"}}});
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "{\"time\":\"2025-01-31T09:45:01.25Z\",\"level\":\"info\",\"event\":\"step.finish\","
            "\"message\":\"step completed\",\"fields\":{\"args\":[\"validate\",\"\\u003cdir\\u003e\\u0026\"],"
            "\"output_bytes\":12,\"passed\":true,\"step\":\"final-validate\"}}");
}

TEST(Logger, LeavesOutEmptyMessageFieldsAndTruncated) {
  auto lines = linesWritten([](const Logger& log) {
    // A message of spaces is trimmed to nothing before encoding, so its key is left out.
    log.Write("warn", "a", "   ");
    log.Error("b", "m", Fields::object());
    // Only an empty set of fields is left out. Here the set has one key, so the empty list under
    // it is written.
    log.Info("c", "m", {{"empty", Fields::array()}});
  });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"time\":\"2025-01-31T09:45:01.25Z\",\"level\":\"warn\",\"event\":\"a\"}");
  EXPECT_EQ(lines[1], "{\"time\":\"2025-01-31T09:45:01.25Z\",\"level\":\"error\",\"event\":\"b\",\"message\":\"m\"}");
  EXPECT_EQ(lines[2],
            "{\"time\":\"2025-01-31T09:45:01.25Z\",\"level\":\"info\",\"event\":\"c\",\"message\":\"m\","
            "\"fields\":{\"empty\":[]}}");
}

TEST(Logger, CutsLongFieldsAndNamesThem) {
  // Three-byte characters: both cuts land inside one (131048 % 3 == 2).
  std::string big;
  while (big.size() <= kMaxStringFieldBytes) big += "中";
  // The loop stops at 262146 bytes, the first multiple of 3 above the limit. The tail then starts
  // at byte 262146 - 131048 = 131098, and 131098 % 3 == 1, so it opens with the last two bytes of
  // a character.
  ASSERT_FALSE(base::ValidUTF8(truncateMiddle(big, kMaxStringFieldBytes)));
  auto lines = linesWritten([&](const Logger& log) { log.Info("e", "m", {{"output", big}, {"small", "s"}}); });
  ASSERT_EQ(lines.size(), 1u);
  auto v = parseLine(lines[0]);
  EXPECT_EQ(v["truncated"], base::json::ordered_json({"output"}));
  EXPECT_EQ(v["fields"]["small"], "s");
  // The writer shows the stray bytes at the cuts as U+FFFD.
  std::string out = v["fields"]["output"].get<std::string>();
  size_t at = out.find(kTruncationMarker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(out.substr(0, at).ends_with("\xef\xbf\xbd"));
  EXPECT_TRUE(out.substr(at + kTruncationMarker.size()).starts_with("\xef\xbf\xbd"));
}

// A full disk (stood in for by a file size limit) while an error is logged:
// the event that does not fit is dropped whole, the log ends at its last
// whole line, and later events still land as whole lines.
TEST(Logger, AnEventThatDoesNotFitLeavesTheLogAtItsLastWholeLine) {
  TempRoot root;
  auto log = New(root.path("run.jsonl"));
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  log->Info("run.start", "started");
  const std::string before = ReadFile(log->Path()).value_or("");
  ASSERT_TRUE(before.ends_with("\n")) << before;
  {
    // Forty bytes of room let the line begin but not end, as its time and level alone take more.
    // Whatever part was written must be removed again for the file to equal before.
    testsupport::FileSizeLimit limit(before.size() + 40);
    log->Error("run.failed", "write state: no space left on device", {{"failed_step", "final-validate"}});
  }
  EXPECT_EQ(ReadFile(log->Path()).value_or(""), before);
  // The limit ended with the block above, so this goes through the same open descriptor and shows
  // that the failed write did not disable the log.
  log->Info("run.finish", "done");
  ASSERT_TRUE(log->Close().has_value());
  auto lines = Lines(ReadFile(log->Path()).value_or(""));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_TRUE(parseLine(line).is_object()) << line;
  EXPECT_EQ(parseLine(lines[1])["event"], "run.finish");
}

TEST(Logger, FileIsPrivateAndNeverReplacesAnExistingPath) {
  TempRoot root;
  auto log = New(root.path("logs/deep/run.jsonl"));
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  struct stat st;
  ASSERT_EQ(::stat(log->Path().c_str(), &st), 0);
  // The mask drops the file type bits. Mode 0600 grants nothing to group or others, so a usual
  // umask such as 022 does not change it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(base::IsAbs(log->Path()));

  // An existing file and a planted symbolic link are both refused.
  auto again = New(root.path("logs/deep/run.jsonl"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Message().starts_with("open log file: ")) << again.error().Message();
  ASSERT_TRUE(base::WriteFile(root.path("victim"), "keep", 0644).has_value());
  ASSERT_EQ(::symlink(root.path("victim").c_str(), root.path("link.jsonl").c_str()), 0);
  // The link points to an existing file, so an open that followed it would append to victim; the
  // next check shows its content is intact.
  EXPECT_FALSE(New(root.path("link.jsonl")).has_value());
  EXPECT_EQ(ReadFile(root.path("victim")), "keep");

  // A blank path is refused before any directory is made, so the message has no prefix from a
  // later step.
  EXPECT_EQ(New("  ").error().Message(), "log path is required");
}

TEST(Logger, GenerationLogNamesAndSameSecondCollision) {
  TempRoot root;
  const base::Time start = base::FromUnix(1738316701);
  // " My Skill " and "my-skill" both clean to "my-skill", so with the same start second the two
  // calls compete for one file name.
  auto first = NewGeneration(" My Skill ", root.dir(), start);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Path(), root.path(".tarnwick/logs/generate/my-skill-20250131T094501Z.jsonl"));
  first->Info("generate.start", "generation started");

  auto second = NewGeneration("my-skill", root.dir(), start);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->Path(), root.path(".tarnwick/logs/generate/my-skill-20250131T094501Z-2.jsonl"));
  // The earlier log keeps its line.
  EXPECT_EQ(Lines(ReadFile(first->Path()).value_or("")).size(), 1u);
}

TEST(Logger, DefaultsToTheHomeSkillsDirectory) {
  TempRoot root;
  // Second 0 of Unix time is not the zero time that stands for now, as the 1970 stamp in the
  // expected name shows.
  auto log = NewGeneration("x", "", base::FromUnix(0));
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->Path(),
            base::Join(root.home.Home(), ".claude/skills/.tarnwick/logs/generate/x-19700101T000000Z.jsonl"));

  // The skills of the Claude directory CLAUDE_CONFIG_DIR names, when it is set.
  testsupport::ScopedEnv configured("CLAUDE_CONFIG_DIR", root.path("config"));
  // Same name and same second as before, yet no "-2" is added: the directory is another one, so
  // nothing there has the name.
  auto moved = NewGeneration("x", "", base::FromUnix(0));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->Path(), root.path("config/skills/.tarnwick/logs/generate/x-19700101T000000Z.jsonl"));
}

TEST(Logger, SecretValuesAreNeverWritten) {
  TempRoot root;
  // The variables and the settings file must be in place before New, because the values to mask
  // are collected when the log opens.
  testsupport::ScopedEnv key("ANTHROPIC_API_KEY", "sk-marker-process-key");
  testsupport::ScopedEnv provider("DEEPSEEK_API_KEY", "ds-marker-provider-key");
  testsupport::WriteTree(root.home.Home(),
                         {{".claude/settings.json", R"({"env": {"CUSTOM_TOKEN": "marker-settings-token"}})"}});
  auto log = New(root.path("run.jsonl"));
  ASSERT_TRUE(log.has_value());
  // Puts secrets in the message, a top-level string, a list item and a nested object. Masking
  // reaches nested values, although the size limits do not.
  log->Error("step.finish", "claude said sk-marker-process-key",
             {{"output", "auth header: marker-settings-token\n"},
              {"args", {"--key", "ds-marker-provider-key"}},
              {"nested", {{"deep", "x sk-marker-process-key y"}}}});
  ASSERT_TRUE(log->Close().has_value());
  std::string text = ReadFile(log->Path()).value_or("");
  // Searching the raw text covers every part of the line, and these values hold no characters that
  // JSON would escape and so hide from the search.
  for (const char* secret : {"sk-marker-process-key", "ds-marker-provider-key", "marker-settings-token"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  auto v = parseLine(Lines(text).at(0));
  EXPECT_EQ(v["message"], "claude said [redacted]");
  // The line feed at the end stays, since only the message is trimmed and field values are not.
  EXPECT_EQ(v["fields"]["output"], "auth header: [redacted]\n");
  EXPECT_EQ(v["fields"]["args"][1], "[redacted]");
  EXPECT_EQ(v["fields"]["nested"]["deep"], "x [redacted] y");
}

TEST(Logger, AbsentAndClosedLogsDoNothing) {
  Logger absent;
  absent.Info("e", "m");
  EXPECT_EQ(absent.Path(), "");
  EXPECT_TRUE(absent.Close().has_value());

  TempRoot root;
  auto log = New(root.path("run.jsonl"));
  ASSERT_TRUE(log.has_value());
  Logger copy = *log;  // copies share the file
  copy.Info("one", "m");
  // Closing through one handle closes the file for copy too, so "two" is dropped and the second
  // Close finds nothing left to do.
  ASSERT_TRUE(log->Close().has_value());
  copy.Info("two", "m");
  EXPECT_TRUE(copy.Close().has_value());
  EXPECT_EQ(Lines(ReadFile(log->Path()).value_or("")).size(), 1u);
}

}  // namespace
}  // namespace tarnwick::runlog
