// `uninstall` as users run it: what install wrote goes, what the user owns
// stays, and a manifest cannot point it outside the Claude directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file_info.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "support/runner.h"

namespace tarnwick {
namespace {

using base::json::ordered_json;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

// Runs install and uninstall in a Sandbox home and checks the output, the exit status and the
// files left behind. The manifest is the link between the two commands: tests read its file list
// after an install and compare it with what uninstall removes, keeps or announces, and one test
// writes the manifest by hand to name paths outside the Claude directory. readJSON reads a missing
// file as JSON null; text that does not parse records a failure and yields a null value, so the
// calling test carries on.
ordered_json readJSON(const std::string& path) {
  auto v = base::json::Parse(testsupport::ReadFile(path).value_or("null"));
  EXPECT_TRUE(v.has_value()) << path;
  return v ? *v : ordered_json();
}

// Carries plain keys as well as hook groups with a matcher and a timeout, so the whole-document
// comparison after uninstall notices any field lost or altered on the way.
const char* kUserSettings = R"({"model": "opus", "env": {"X": "1"},
  "hooks": {"SessionEnd": [{"matcher": "*", "hooks": [{"type": "command", "command": "my-end-hook"}]}],
            "Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "my-stop-hook", "timeout": 3}]}]}})";
const char* kUserConfig = R"({"numStartups": 7, "mcpServers": {"mine": {"command": "my-server"}}})";

TEST(Uninstall, RemovesWhatInstallWroteAndKeepsTheUsersOwn) {
  Sandbox sb;
  const std::string claude = sb.Home() + "/.claude";
  testsupport::WriteTree(claude, {{"settings.json", kUserSettings}, {"agents/mine.md", "my agent\n"},
                                  {"CLAUDE.md", "my notes\n"}});
  testsupport::WriteTree(sb.Home(), {{".claude.json", kUserConfig}});
  ASSERT_EQ(sb.Run({"install", "--skill-logs"}).status, 0);
  auto manifest = readJSON(claude + "/.tarnwick-manifest.json");
  // Copied out now because uninstall deletes the manifest, and the list is needed afterwards to
  // check each path.
  auto files = manifest["files"].get<std::vector<std::string>>();
  ASSERT_FALSE(files.empty());
  // Taken after install, not from kUserConfig, because servers merged by install are expected to
  // survive uninstall along with the user's own.
  auto serversAfterInstall = readJSON(sb.Home() + "/.claude.json")["mcpServers"];

  RunResult r = sb.Run({"uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected output is built in manifest order and compared whole, so the order of the removal
  // lines and the count are both fixed. With a manifest of two files it is two "removed" lines, a
  // blank line and "✓ Uninstalled 2 files".
  std::string want;
  for (const auto& f : files) {
    EXPECT_FALSE(base::Exists(f)) << f;
    want += "  removed: " + f + "\n";
  }
  want += "\n✓ Uninstalled " + std::to_string(files.size()) + " files\n";
  EXPECT_EQ(r.out, want);
  EXPECT_FALSE(base::Exists(claude + "/.tarnwick-manifest.json"));

  EXPECT_EQ(testsupport::ReadFile(claude + "/agents/mine.md"), "my agent\n");
  EXPECT_EQ(testsupport::ReadFile(claude + "/CLAUDE.md"), "my notes\n");
  // The user's keys and groups, compared in sorted form (the files are written sorted).
  auto settings = readJSON(claude + "/settings.json");
  auto user = testsupport::ParseJSON(kUserSettings);
  // ordered_json keeps keys in insertion order, so both sides are dumped and parsed again as
  // sorted_json; a different key order then does not count as a difference, while the order within
  // arrays still does.
  EXPECT_EQ(base::json::sorted_json::parse(settings.dump()), base::json::sorted_json::parse(user.dump()));
  EXPECT_FALSE(base::Contains(settings.dump(), "session-log.mjs"));
  EXPECT_FALSE(base::Contains(settings.dump(), "/omc"));
  // Servers stay, merged ones included.
  auto config = readJSON(sb.Home() + "/.claude.json");
  EXPECT_EQ(config["numStartups"], 7);
  EXPECT_EQ(config["mcpServers"], serversAfterInstall);
}

TEST(Uninstall, ManifestPathsOutsideTheClaudeDirectoryAreReportedNotRemoved) {
  Sandbox sb;
  const std::string claude = sb.Home() + "/.claude";
  const std::string victim = sb.Home() + "/important.txt";
  const std::string inside = claude + "/agents/a.md";
  testsupport::WriteTree(sb.Home(), {{"important.txt", "keep me\n"}, {".claude/agents/a.md", "a\n"}});
  // Three entries: a plain outside path, one that begins with the Claude directory but climbs out
  // through "..", and a proper one. A bare prefix comparison would let the second through. The
  // recorded hashes match the contents of the victim and the inside file, so a changed file cannot
  // be the reason the victim is refused.
  ordered_json m = {{"installedAt", "2026-12-15T19:30:00Z"}, {"version", "hrd-embedded"},
                    {"files", {victim, claude + "/../important.txt", inside}}, {"mergedHooks", false},
                    {"mergedMCP", false},
                    {"sha256", {{victim, base::Sha256Hex("keep me\n")}, {inside, base::Sha256Hex("a\n")}}}};
  testsupport::WriteTree(claude, {{".tarnwick-manifest.json", m.dump()}});

  // Something was wrong, so the run is no success: no ✓ line, status 1, and
  // the refused entries stay on record.
  RunResult r = sb.Run({"uninstall"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(base::Contains(r.err, "uninstall left 2 problem(s) to mend")) << r.err;
  EXPECT_EQ(testsupport::ReadFile(victim), "keep me\n");
  EXPECT_FALSE(base::Exists(inside));
  // The inside file is removed although it comes last, so a refused entry does not stop the run.
  // The ".." path is reported as the manifest spells it, not in resolved form.
  EXPECT_EQ(r.out, "  removed: " + inside + "\n\nErrors (2):\n  ! remove " + victim +
                       ": outside the Claude directory " + claude + ", not removed\n  ! remove " + claude +
                       "/../important.txt: outside the Claude directory " + claude + ", not removed\n");
}

TEST(Uninstall, BrokenSettingsKeepsTheManifestUntilTheHookGroupsCanGo) {
  Sandbox sb;
  const std::string claude = sb.Home() + "/.claude";
  ASSERT_EQ(sb.Run({"install", "--skill-logs"}).status, 0);
  const std::string settings = claude + "/settings.json";
  // Kept so that the file can be put back later; the check below makes sure the hook is really
  // there to be removed.
  const std::string merged = testsupport::ReadFile(settings).value_or("");
  ASSERT_TRUE(base::Contains(merged, "session-log.mjs"));
  testsupport::WriteTree(claude, {{"settings.json", "{broken"}});

  RunResult r = sb.Run({"uninstall"});
  // The hooks left in the file still run the scripts: they stay, and the
  // run fails with the reason.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(base::Contains(r.out, "  ! settings.json: parse existing settings.json: ")) << r.out;
  EXPECT_FALSE(base::Contains(r.out, "✓ Uninstalled")) << r.out;
  EXPECT_TRUE(base::HasPrefix(r.err, "Error: settings.json cannot be rewritten, so the scripts its hooks run were "
                                     "kept: parse existing settings.json: "))
      << r.err;
  EXPECT_EQ(testsupport::ReadFile(settings), "{broken");
  EXPECT_TRUE(base::IsRegular(claude + "/tarnwick/scripts/session-log.mjs"));
  auto kept = readJSON(claude + "/.tarnwick-manifest.json")["files"];
  ASSERT_TRUE(kept.is_array()) << kept.dump();
  EXPECT_TRUE(base::Contains(kept.dump(), claude + "/tarnwick/scripts/session-log.mjs")) << kept.dump();
  // Each path still listed must exist, so entries for files already removed have to be gone from
  // the kept manifest.
  for (const auto& f : kept) EXPECT_TRUE(base::Exists(f.get<std::string>())) << f;

  // Mended by hand, the next run finishes the job.
  testsupport::WriteTree(claude, {{"settings.json", merged}});
  RunResult again = sb.Run({"uninstall"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(base::Contains(testsupport::ReadFile(settings).value_or(""), "session-log.mjs"));
  EXPECT_FALSE(base::Exists(claude + "/tarnwick/scripts/session-log.mjs"));
  EXPECT_FALSE(base::Exists(claude + "/.tarnwick-manifest.json"));
}

TEST(Uninstall, DryRunAndNoManifest) {
  Sandbox sb;
  const std::string claude = sb.Home() + "/.claude";
  RunResult none = sb.Run({"uninstall"});
  EXPECT_EQ(none.status, 1);
  // Only the beginning of the message is fixed; further text may follow on stderr.
  EXPECT_TRUE(none.err.starts_with("Error: no manifest found — nothing to uninstall (run 'install' first): open " +
                                   claude + "/.tarnwick-manifest.json: no such file or directory\n"))
      << none.err;

  ASSERT_EQ(sb.Run({"install", "-c", "contexts", "-c", "hooks"}).status, 0);
  auto files = readJSON(claude + "/.tarnwick-manifest.json")["files"];
  RunResult r = sb.Run({"uninstall", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Dry run — no files will be deleted\n\n")) << r.out;
  EXPECT_FALSE(base::Contains(r.out, "Uninstalled"));
  // Each file in the manifest must be both announced and still on disk, which ties the dry run's
  // list to what install recorded.
  for (const auto& f : files) {
    EXPECT_TRUE(base::Exists(f.get<std::string>()));
    EXPECT_TRUE(base::Contains(r.out, "  would remove: " + f.get<std::string>() + "\n"));
  }
}

TEST(Uninstall, ChineseTexts) {
  Sandbox sb;
  ASSERT_EQ(sb.Run({"install", "-c", "hooks"}).status, 0);
  RunOptions o;
  o.lang = "zh-CN";
  RunResult r = sb.Run({"uninstall", "--claude-dir", sb.Home() + "/.claude"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  // The missing English word stands for the translated summary; the status check before it rules
  // out that the summary is absent because the run failed.
  EXPECT_FALSE(base::Contains(r.out, "Uninstalled")) << r.out;
  EXPECT_TRUE(base::Contains(r.out, "0")) << r.out;
}

}  // namespace
}  // namespace tarnwick
