// claude reads the project settings of the directory it runs in
// (<dir>/.claude/settings.json and <dir>/.claude/settings.local.json): a
// token from the env of either that claude echoes shows neither on screen
// nor in anything the tool writes, whichever directory it runs claude in.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "support/generation_scenarios.h"
#include "support/runner.h"

namespace tarnwick {
namespace {

using json = base::json::ordered_json;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

const std::string kStandin = std::string(testsupport::kSourceDir) + "/tests/standin/claude";
const std::string kToken = "tok-project-settings-4e1f9a";
const std::string kEcho = "seen " + kToken + "\n";

// Every regular file below dir that holds text, but for skip.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& text,
                                      const std::vector<std::string>& skip = {}) {
  std::vector<std::string> found;
  (void)base::Walk(dir, [&](const std::string& path, base::FileType type) -> base::Result<base::WalkAction> {
    if (type != base::FileType::Regular) return base::WalkAction::Continue;
    for (const auto& s : skip) {
      if (path == s) return base::WalkAction::Continue;
    }
    if (base::Contains(base::ReadFile(path).value_or(""), text)) found.push_back(path);
    return base::WalkAction::Continue;
  });
  return found;
}

// Each rule of a scenario also echoes the token first.
json echoing(std::vector<json> rules) {
  for (auto& r : rules) r["stdout"] = kEcho + r.value("stdout", "");
  return {{"rules", rules}, {"default", {{"stdout", kEcho}, {"stderr", "Invalid API key: " + kToken + "\n"}, {"exit", 1}}}};
}

struct Row {
  const char* kind;
  const char* settings;  // the file below <dir>/.claude that holds the token
  // Makes what the row needs; returns the directory claude runs in.
  std::function<std::string(const Sandbox&, const RunOptions&)> prepare;
  json scenario;
  // The runs, each with its expected exit status.
  std::function<std::vector<std::pair<std::vector<std::string>, int>>(const Sandbox&, const std::string& dir)> runs;
};

TEST(ProjectSettings, ATokenOfTheDirectoryClaudeRunsInIsMaskedEverywhere) {
  const std::vector<Row> rows = {
      {"doctor's working directory", "settings.local.json",
       [](const Sandbox& sb, const RunOptions&) { return sb.Work() + "/project"; },
       echoing({}),
       [](const Sandbox&, const std::string&) {
         return std::vector<std::pair<std::vector<std::string>, int>>{
             {{"doctor", "--claude-bin", kStandin, "--debug-bundle", "--check-claude"}, 0}};
       }},
      {"the loop's work directory", "settings.json",
       [](const Sandbox& sb, const RunOptions&) { return sb.Work(); },
       echoing(testsupport::LoopTicks()),
       [](const Sandbox&, const std::string&) {
         return std::vector<std::pair<std::vector<std::string>, int>>{
             {{"loop", "start", "demo", "--goal", "tidy the notes", "--executor", "claude", "--claude-bin", kStandin},
              0},
             {{"loop", "tick", "demo", "--claude-bin", kStandin, "--verbose"}, 0}};
       }},
      {"the skill directory", "settings.local.json",
       [](const Sandbox& sb, const RunOptions& o) {
         EXPECT_TRUE(base::MkdirAll(sb.Work() + "/skills", 0755));
         RunResult made = sb.Run({"create", "my-skill", "--path", sb.Work() + "/skills"}, o);
         EXPECT_EQ(made.status, 0) << made.err;
         return sb.Work() + "/skills/my-skill";
       },
       echoing(testsupport::LoopTicks()),
       [](const Sandbox& sb, const std::string&) {
         return std::vector<std::pair<std::vector<std::string>, int>>{
             {{"--verbose", "improve", "my-skill", "--skills-dir", sb.Work() + "/skills", "--claude-bin", kStandin},
              0}};
       }},
      {"the real-task project", "settings.json",
       [](const Sandbox& sb, const RunOptions&) {
         EXPECT_TRUE(base::MkdirAll(sb.Work() + "/skills", 0755));
         return sb.Work() + "/project";
       },
       [] {
         // The loop before the round runs in the skill directory: only the
         // round's claude runs in the project and can echo its token.
         json scenario = echoing(testsupport::RealTaskRoundPasses());
         for (auto& r : testsupport::LoopTicks()) scenario["rules"].push_back(r);
         return scenario;
       }(),
       [](const Sandbox& sb, const std::string& dir) {
         return std::vector<std::pair<std::vector<std::string>, int>>{
             {{"--verbose", "generate", "demo", "--desc", "Convert CSV files to JSON", "--skills-dir",
               sb.Work() + "/skills", "--no-brainstorm-probe", "--real-task-workdir", dir, "--claude-bin", kStandin},
              0}};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    Sandbox sb;
    RunOptions o;
    o.env["STANDIN_CLAUDE_SCENARIO"] = sb.Root() + "/scenario.json";
    o.env["STANDIN_CLAUDE_RECORD_DIR"] = sb.Root() + "/calls";
    const std::string python = testsupport::RealPython();
    if (!python.empty()) o.env["TARNWICK_PYTHON"] = python;
    o.env["GIT_CONFIG_NOSYSTEM"] = "1";
    o.unset = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "IS_SANDBOX"};
    ASSERT_TRUE(base::WriteFile(sb.Root() + "/scenario.json", row.scenario.dump(), 0644));
    const std::string dir = row.prepare(sb, o);
    const std::string settings = dir + "/.claude/" + row.settings;
    testsupport::WriteTree(dir, {{std::string(".claude/") + row.settings,
                                  R"({"env": {"PROJECT_AUTH_TOKEN": ")" + kToken + R"("}})"}});
    o.dir = dir;
    std::string shown;
    for (const auto& [args, status] : row.runs(sb, dir)) {
      RunResult r = sb.Run(args, o);
      EXPECT_EQ(r.status, status) << args[0] << "\n" << r.out << r.err;
      shown += r.out + r.err;
    }
    EXPECT_FALSE(base::Contains(shown, kToken)) << shown;
    // claude did run in that directory and echo the token: the row tests something.
    bool ranThere = false;
    for (const auto& name : base::ReadDirNames(sb.Root() + "/calls").value_or(std::vector<std::string>{})) {
      if (!name.starts_with("call-")) continue;
      auto call = base::json::Parse(base::ReadFile(sb.Root() + "/calls/" + name).value_or(""));
      ASSERT_TRUE(call.has_value()) << name;
      const std::string cwd = call->value("cwd", "");
      if (cwd == dir || cwd == base::CanonicalPath(dir).value_or("")) ranThere = true;
    }
    EXPECT_TRUE(ranThere);
    // What the tool kept or showed of the echo, it kept masked.
    EXPECT_TRUE(base::Contains(shown, "seen [redacted]") || !filesHolding(sb.Root(), "seen [redacted]").empty())
        << shown;
    EXPECT_EQ(filesHolding(sb.Root(), kToken, {settings, sb.Root() + "/scenario.json"}), std::vector<std::string>{});
  }
}

// The project settings as a JSON writer leaves them on disk: a password
// with \ and " (escaped), a key with non-ASCII characters (as \u escapes,
// the default of Python's writer) and a plain token. A claude that prints
// the file shows each secret as the file spells it; each is masked so, on
// screen and in what the tool writes.
const std::string kOnDisk =
    R"({"env": {"DB_PASSWORD": "pa\\ss\"word99", "PLAIN_TOKEN": "plain-token-7c2d", )"
    R"("UNICODE_API_KEY": "cl\u00e9-secr\u00e8te-\ud83d\udd11"}})"
    "\n";
// Every way the three may show: as the file spells them, as they are, and
// spelled once more (a bundle quotes what claude printed inside JSON).
const std::vector<std::string> kSecretForms = {
    R"(pa\\ss\"word99)",
    "pa\\ss\"word99",
    R"(pa\\\\ss\\\"word99)",
    "plain-token-7c2d",
    R"(cl\u00e9-secr\u00e8te-\ud83d\udd11)",
    "cl\u00e9-secr\u00e8te-\U0001F511",
    R"(cl\\u00e9-secr\\u00e8te-\\ud83d\\udd11)",
};
const std::string kMasked =
    R"({"env": {"DB_PASSWORD": "[redacted]", "PLAIN_TOKEN": "[redacted]", "UNICODE_API_KEY": "[redacted]"}})";

// Every regular file below dir whose name is name.
std::vector<std::string> filesNamed(const std::string& dir, const std::string& name) {
  std::vector<std::string> found;
  (void)base::Walk(dir, [&](const std::string& path, base::FileType type) -> base::Result<base::WalkAction> {
    if (type == base::FileType::Regular && base::Base(path) == name) found.push_back(path);
    return base::WalkAction::Continue;
  });
  return found;
}

struct SpelledRow {
  const char* kind;
  std::function<json(const std::string& settings)> scenario;  // claude prints the file at settings
  std::vector<std::pair<std::vector<std::string>, int>> runs;
  // Checks the files the tool wrote of claude's output.
  std::function<void(const Sandbox&)> written;
};

TEST(ProjectSettings, ASecretIsMaskedAsTheSettingsFileSpellsIt) {
  const std::vector<SpelledRow> rows = {
      {"a loop tick: the screen and stdout.txt",
       [](const std::string& settings) {
         return json{{"rules", {{{"name", "tick"}, {"opening", testsupport::kLoopTickOpening}, {"loop", true},
                                 {"stdout_file", settings}}}}};
       },
       {{{"loop", "start", "demo", "--goal", "tidy the notes", "--executor", "claude", "--claude-bin", kStandin}, 0},
        {{"loop", "tick", "demo", "--claude-bin", kStandin, "--verbose"}, 0}},
       [](const Sandbox& sb) {
         const auto outs = filesNamed(sb.Root(), "stdout.txt");
         ASSERT_EQ(outs.size(), 1u);
         EXPECT_TRUE(base::Contains(base::ReadFile(outs[0]).value_or(""), kMasked)) << outs[0];
       }},
      {"doctor: the screen and the bundle",
       [](const std::string& settings) { return json{{"default", {{"stdout_file", settings}}}}; },
       {{{"doctor", "--claude-bin", kStandin, "--debug-bundle", "--check-claude"}, 0}},
       [](const Sandbox& sb) {
         const auto bundles = base::ReadDirNames(sb.Home() + "/.claude/tarnwick/doctor-bundles")
                                  .value_or(std::vector<std::string>{});
         ASSERT_EQ(bundles.size(), 1u);
         auto bundle =
             base::json::Parse(base::ReadFile(sb.Home() + "/.claude/tarnwick/doctor-bundles/" + bundles[0]).value_or(""));
         ASSERT_TRUE(bundle.has_value());
         bool quoted = false;
         for (const auto& check : (*bundle)["Checks"]) {
           quoted = quoted || base::Contains(check.value("Detail", ""), kMasked);
         }
         EXPECT_TRUE(quoted) << bundle->dump();
       }},
  };
  for (const SpelledRow& row : rows) {
    SCOPED_TRACE(row.kind);
    Sandbox sb;
    const std::string dir = sb.Work() + "/project";
    const std::string settings = dir + "/.claude/settings.json";
    testsupport::WriteTree(dir, {{".claude/settings.json", kOnDisk}});
    RunOptions o;
    o.env["STANDIN_CLAUDE_SCENARIO"] = sb.Root() + "/scenario.json";
    o.env["STANDIN_CLAUDE_RECORD_DIR"] = sb.Root() + "/calls";
    o.unset = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "IS_SANDBOX"};
    o.dir = dir;
    ASSERT_TRUE(base::WriteFile(sb.Root() + "/scenario.json", row.scenario(settings).dump(), 0644));
    std::string shown;
    for (const auto& [args, status] : row.runs) {
      RunResult r = sb.Run(args, o);
      EXPECT_EQ(r.status, status) << args[0] << "\n" << r.out << r.err;
      shown += r.out + r.err;
    }
    // claude printed the file, and what was shown of it was masked.
    EXPECT_TRUE(base::Contains(shown, kMasked)) << shown;
    for (const std::string& form : kSecretForms) {
      EXPECT_FALSE(base::Contains(shown, form)) << form << "\n" << shown;
      EXPECT_EQ(filesHolding(sb.Root(), form, {settings, sb.Root() + "/scenario.json"}), std::vector<std::string>{})
          << form;
    }
    row.written(sb);
  }
}

}  // namespace
}  // namespace tarnwick
