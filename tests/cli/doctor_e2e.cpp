// The doctor command end to end: the built tool against the stand-in claude
// in a temporary HOME and TMPDIR.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/redact.h"
#include "base/text.h"
#include "claudehome/claudehome.h"
#include "support/runner.h"

namespace tarnwick {
namespace {

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

// The reports are compared as whole strings, so the length of this line matters as much as its
// character.
const std::string kRule =
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";
// The macro is a string literal, joined to the text before it at compile time. Head puts the
// result after the translated word for the version, so that line of the report names the version
// twice over in its own way.
const std::string kVersion = "tarnwick version " TARNWICK_VERSION_TEXT;

// What a working claude answers to doctor's fixed prompts. The generate-loop
// probe fails for authentication until --settings names a file with a key.
const char* kHealthyRules = R"([
  {"name": "connectivity", "opening": "^Reply exactly: OK$", "stdout": "OK\n"},
  {"name": "generate", "opening": "^Doctor generate-loop probe\\.", "settings_key": true,
   "stdout": "TARNWICK_GENERATE_OK\n"},
  {"name": "generate-unauthenticated", "opening": "^Doctor generate-loop probe\\.",
   "stderr": "Invalid API key · Please run /login\n", "exit": 1},
  {"name": "generator", "opening": "^Adversarial generator smoke test\\.",
   "stdout": "proposal: keep it small\nacceptance: the skill validates\nsmoke: yes\n"},
  {"name": "contract", "opening": "^Adversarial evaluator contract smoke test\\.",
   "stdout": "accepted: true\ncontract:\n  - id: smoke\n    category: runtime\n    check: adversarial smoke works\n"},
  {"name": "evaluation", "opening": "^Adversarial evaluator diff-report smoke test\\.",
   "stdout": "```json\n{\"score\": 0.95, \"summary\": \"smoke ok\", \"diffs\": []}\n```\n"}
])";

// Whether pid names a process that has not ended (a zombie has ended).
bool running(int64_t pid) {
  // A missing file means the process is gone and already reaped, so it counts as ended.
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The second field is the program's name in parentheses and may itself hold spaces or a ")", so
  // the last ")" is the one that ends it. In "123 (sh) Z 1" it is at index 7 and the state letter
  // at index 9, hence the + 2.
  size_t close = stat->rfind(')');
  // A text too short or without a ")" counts as running: the callers expect false, so an
  // unreadable state fails the test and does not pass for an ended process.
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

// The parts of a full report that change with the display language. FullRun compares all the other
// lines with the same English text in both languages.
struct Lang {
  const char* lang;
  const char* title;
  const char* version;
  const char* summary;
};
// The one issue is the missing manifest, which Head expects in the report. A probe that failed as
// well would raise the number, so this summary also says that the probes passed.
const Lang kEnglish = {"en", "HRD Installation Health Check", "Version",
                       "1 issue(s) found. Run 'tarnwick install' to fix."};
const Lang kChinese = {"zh-CN", "HRD 安装健康检查", "当前版本", "发现 1 个问题。运行 'tarnwick install' 修复。"};

class DoctorCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    claudeDir = base::Join(box.Root(), "claude dir");
    records = base::Join(box.Root(), "records");
    scenario = base::Join(box.Root(), "scenario.json");
    // The stand-in through the real interpreter: the python3 on PATH may be a slow shim.
    standin = base::Join(box.Root(), "bin", "claude");
    const std::string python = testsupport::RealPython();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a wrapper
    // that names no interpreter.
    ASSERT_FALSE(python.empty());
    testsupport::WriteTree(box.Root(), {{"bin/claude", "#!/bin/sh\nexec '" + python + "' '" +
                                                           std::string(testsupport::kSourceDir) +
                                                           "/tests/standin/claude' \"$@\"\n"}});
    // The tool starts the wrapper by its path, which needs the execute bit; WriteTree is given
    // only names and texts.
    ASSERT_EQ(::chmod(standin.c_str(), 0755), 0);
    SetRules(kHealthyRules);
  }

  // Replaces the whole scenario, so earlier rules do not remain. extra is pasted in before "rules"
  // and must bring its own trailing comma: with rules "[]" and extra "\"default\": {...}, " the
  // file reads {"default": {...}, "rules": []}.
  void SetRules(const std::string& rules, const std::string& extra = "") {
    testsupport::WriteTree(box.Root(), {{"scenario.json", "{" + extra + "\"rules\": " + rules + "}"}});
  }

  // Starts from an environment without provider settings. A test that needs such a variable must
  // add it with SetVar, since the name may be in unset.
  RunOptions Options(const std::string& lang = "en") const {
    RunOptions o;
    o.lang = lang;
    o.env = {{"STANDIN_CLAUDE_SCENARIO", scenario}, {"STANDIN_CLAUDE_RECORD_DIR", records}};
    // The machine's own provider settings must not reach the tool.
    o.unset = claudehome::ProviderEnvNames();
    // The list above holds fixed names; this takes in whatever else the machine sets under the
    // same prefix. Entries have the form NAME=value, so "ANTHROPIC_X=1" adds "ANTHROPIC_X". A name
    // may then be in unset twice.
    for (const std::string& e : base::Environ()) {
      if (base::HasPrefix(e, "ANTHROPIC_")) o.unset.push_back(e.substr(0, e.find('=')));
    }
    return o;
  }

  // A variable for the tool (the runner would remove it when in unset).
  static void SetVar(RunOptions& o, const std::string& name, const std::string& value) {
    o.env[name] = value;
    // Removes every equal entry, which matters because Options can list a name twice.
    std::erase(o.unset, name);
  }

  // Always passes both --claude-dir and --claude-bin. Tests that need another binary or no
  // directory flag call box.Run themselves.
  RunResult Doctor(std::vector<std::string> args, const RunOptions& o) const {
    std::vector<std::string> all = {"doctor", "--claude-dir", claudeDir, "--claude-bin", standin};
    all.insert(all.end(), args.begin(), args.end());
    return box.Run(all, o);
  }

  // The call records of the stand-in, in call order.
  std::vector<base::json::ordered_json> Calls() const {
    std::vector<base::json::ordered_json> out;
    for (const auto& n : base::ReadDirNames(records).value_or(std::vector<std::string>{})) {
      if (!base::HasPrefix(n, "call-") || !base::HasSuffix(n, ".json")) continue;
      // A record that cannot be read or parsed becomes a null entry, so it still counts as a call
      // and the indexes of the others do not shift.
      out.push_back(base::json::Parse(base::ReadFile(base::Join(records, n)).value_or("")).value_or(nullptr));
    }
    return out;
  }

  // How a report begins when the Claude directory holds no manifest, which is so in all these
  // tests. It ends without a blank line; the callers add the "\n" before the next section.
  std::string Head(const std::string& title, const std::string& version) const {
    return title + "\n" + version + ": " + kVersion + "\n" + kRule + "\n" +
           "  ✗ No manifest found — run 'tarnwick install' first\n";
  }

  void FullRun(const Lang& l);

  Sandbox box;
  // Set in SetUp. The first two are not created there; scenario and standin name files that exist
  // once it is done.
  std::string claudeDir, records, scenario, standin;
};

// Every check passes; the generate-loop probe after the provider repair.
void DoctorCLI::FullRun(const Lang& l) {
  RunOptions o = Options(l.lang);
  // The key is offered in the environment only, so the repair has to carry it into settings.json
  // before the generate-loop probe can pass.
  SetVar(o, "DEEPSEEK_API_KEY", "sk-e2e-deepseek-secret");
  RunResult r = Doctor({"--check-claude"}, o);
  // The missing manifest is reported as an issue, yet the exit status stays 0: findings do not
  // make the command fail.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string loops = claudeDir + "/skills/.doctor-preflight/.claude/loops";
  // The exact comparison also fixes the order of the checks. The first two lines still say that
  // settings.json is not found, because they come before the repair that writes it.
  EXPECT_EQ(r.out,
            Head(l.title, l.version) +
                "\n"
                "Generation preflight\n" +
                kRule +
                "\n"
                "  ✓ settings.json valid: settings.json not found; OAuth-only Claude setups may still work\n"
                "  ✓ OMC hook placeholders resolved: settings.json not found\n"
                "  ✓ skills directory writable: " +
                claudeDir + "/skills\n" + "  ✓ loop state directory writable: " + loops + "\n" +
                "  ✓ loop state smoke test: " + loops + "\n" + "  ✓ claude CLI found: " + standin + "\n" +
                "  ✓ claude --version: 2.1.0 (Claude Code)\n"
                "  ✓ claude -p connectivity: OK\n"
                "  ✓ Claude non-interactive provider config repair: provider=deepseek; source=process "
                "environment; " +
                claudeDir +
                "/settings.json; set env.ANTHROPIC_BASE_URL, set env.ANTHROPIC_API_KEY, set model\n"
                "  ✓ claude generate loop invocation: passed after auto-repair: TARNWICK_GENERATE_OK\n"
                "  ✓ adversarial evaluator smoke test: generator, contract, and diff-report probes completed\n"
                "\n" +
                l.summary + "\n");
  // The repaired settings hold the provider's key, readable by the user only.
  const std::string settings = claudeDir + "/settings.json";
  // The next line dereferences the result, so a missing file must stop the test here.
  ASSERT_TRUE(base::Stat(settings));
  EXPECT_EQ(base::Stat(settings)->perm, 0600u);
  EXPECT_TRUE(base::Contains(base::ReadFile(settings).value_or(""), "\"ANTHROPIC_API_KEY\": \"sk-e2e-deepseek-secret\""));
  // Six prompt-carrying runs (the version query is not recorded), the
  // second generate-loop run with the repaired settings.
  auto calls = Calls();
  // One connectivity run, two generate-loop runs and three adversarial ones make 1 + 2 + 3 = 6.
  // The assertion also guards the indexes used below.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[1]["kind"], "generate-unauthenticated");
  // The first generate-loop run carried no settings file with a key, so the rule that asks for one
  // was passed over and the failing rule answered; the second run shows the repaired file was
  // really used.
  EXPECT_EQ(calls[2]["kind"], "generate");
  // Compared as a whole array, so a missing, added or moved argument fails. The prompt is not
  // among the arguments; it arrives on standard input, which the record keeps as "stdin".
  EXPECT_EQ(calls[2]["argv"], base::json::Parse(R"(["-p", "--bare", "--settings", ")" + settings +
                                                R"(", "--dangerously-skip-permissions", "--setting-sources",
    "project", "--disable-slash-commands", "--no-session-persistence", "--tools", "Read,Write,Edit,Glob,Grep,LS"])")
                                  .value());
  EXPECT_EQ(calls[2]["cwd"], claudeDir + "/skills/.doctor-preflight");
  // Holds for the Chinese run too: the display language must not change what the probes ask.
  for (const auto& c : calls) EXPECT_FALSE(base::Contains(c["stdin"].get<std::string>(), "LANGUAGE_INSTRUCTION"));
  // The tool must leave its TMPDIR empty. The "?" stands in when the directory cannot be read, so
  // that case differs from the expected empty list and fails.
  EXPECT_EQ(base::ReadDirNames(box.Tmp()).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
}

TEST_F(DoctorCLI, FullRunWithRepairInEnglish) { FullRun(kEnglish); }
TEST_F(DoctorCLI, FullRunWithRepairInChinese) { FullRun(kChinese); }

TEST_F(DoctorCLI, FailedCheckShowsClassificationAndSuggestion) {
  // The answer differs from the expected "OK" only in case, and that is enough to fail the probe.
  // One rule will do, since the other probes are switched off below.
  SetRules(R"([{"opening": "^Reply exactly: OK$", "stdout": "ok\n"}])");
  for (const char* lang : {"en", "zh-CN"}) {
    RunResult r = Doctor({"--check-claude", "--preflight-generate=false", "--check-adversarial=false"}, Options(lang));
    EXPECT_EQ(r.status, 0);
    const bool en = std::string(lang) == "en";
    // The missing manifest and the failed probe make 2 issues. The suggestion is the same Chinese
    // text in both languages, and the classification stays English; only the head and the summary
    // follow the display language.
    EXPECT_EQ(r.out, Head(en ? "HRD Installation Health Check" : "HRD 安装健康检查", en ? "Version" : "当前版本") +
                         "\nGeneration preflight\n" + kRule + "\n" + "  ✓ claude CLI found: " + standin + "\n" +
                         "  ✓ claude --version: 2.1.0 (Claude Code)\n"
                         "  ✗ claude -p connectivity: unexpected output: ok\n"
                         "    classification: runtime\n"
                         "    suggestion: Claude CLI 可运行但非交互输出异常；用 -v 查看完整输出。\n"
                         "\n" +
                         (en ? "2 issue(s) found. Run 'tarnwick install' to fix.\n"
                             : "发现 2 个问题。运行 'tarnwick install' 修复。\n"));
  }
}

TEST_F(DoctorCLI, FixClaudeOffLeavesTheSettingsAlone) {
  RunOptions o = Options();
  // A usable key is at hand, so it is the flag and not the lack of a provider that keeps the
  // repair from happening.
  SetVar(o, "DEEPSEEK_API_KEY", "sk-e2e-deepseek-secret");
  RunResult r = Doctor({"--fix-claude=false", "--check-adversarial=false"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(base::Contains(r.out,
                             "  ✗ claude generate loop invocation: Invalid API key · Please run /login\nexit status 1\n"
                             "    classification: auth\n"))
      << r.out;
  EXPECT_FALSE(base::Contains(r.out, "provider config repair")) << r.out;
  // The connectivity probe runs only with --check-claude, which is not given here.
  EXPECT_FALSE(base::Contains(r.out, "claude -p connectivity")) << r.out;
  EXPECT_FALSE(base::Exists(claudeDir + "/settings.json"));
}

TEST_F(DoctorCLI, HelpKeepsTheFlagUsagesEnglishButOne) {
  RunResult r = box.Run({"doctor", "--help"}, Options("zh-CN"));
  EXPECT_EQ(r.status, 0);
  // The description and the usage of --claude-dir are translated, while the other two usages
  // checked here stay English.
  EXPECT_TRUE(base::HasPrefix(r.out, "诊断 ~/.claude/ 中 HRD 安装状态。\n")) << r.out;
  EXPECT_TRUE(base::Contains(r.out, "      --claude-dir string    覆盖 ~/.claude 目录路径\n")) << r.out;
  EXPECT_TRUE(base::Contains(r.out, "      --check-adversarial    run a short adversarial evaluator smoke test (default true)\n"))
      << r.out;
  EXPECT_TRUE(base::Contains(r.out, "      --timeout int          timeout in seconds for each doctor runtime probe (default 20)\n"))
      << r.out;
  EXPECT_TRUE(base::Contains(r.out, "Examples:\n  tarnwick doctor\n")) << r.out;
}

TEST_F(DoctorCLI, SwitchedOffStartsNothing) {
  // This claude does nothing but create the marker, so its absence proves that no check started
  // it, not even to ask for the version.
  const std::string marker = base::Join(box.Root(), "started");
  testsupport::WriteTree(box.Root(), {{"bin/touch-claude", "#!/bin/sh\ntouch '" + marker + "'\n"}});
  ASSERT_EQ(::chmod(base::Join(box.Root(), "bin/touch-claude").c_str(), 0755), 0);
  // The two stray words are accepted and change nothing: the status is 0 and the report is the
  // usual one.
  RunResult r = box.Run({"doctor", "--claude-dir", claudeDir, "--claude-bin", base::Join(box.Root(), "bin/touch-claude"),
                         "--preflight-generate=false", "--check-adversarial=false", "extra", "words"},
                        Options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Head("HRD Installation Health Check", "Version") +
                       "\n1 issue(s) found. Run 'tarnwick install' to fix.\n");
  EXPECT_FALSE(base::Exists(marker));
  // With every check off the tool must not create the Claude directory either; the next run does
  // create it, so this has to be checked first.
  EXPECT_FALSE(base::Exists(claudeDir));

  // The bundle alone: one check naming the bundle, written 0600.
  RunResult b = Doctor({"--preflight-generate=false", "--check-adversarial=false", "--debug-bundle"}, Options());
  EXPECT_EQ(b.status, 0);
  // The file's name is not fixed by the test, so it is taken from the directory, which must hold
  // exactly one entry.
  auto names = base::ReadDirNames(claudeDir + "/tarnwick/doctor-bundles").value_or(std::vector<std::string>{});
  ASSERT_EQ(names.size(), 1u);
  const std::string bundle = claudeDir + "/tarnwick/doctor-bundles/" + names[0];
  EXPECT_EQ(b.out, Head("HRD Installation Health Check", "Version") + "\nGeneration preflight\n" + kRule + "\n" +
                       "  ✓ debug bundle written: " + bundle + "\n\n1 issue(s) found. Run 'tarnwick install' to fix.\n");
  ASSERT_TRUE(base::Stat(bundle));
  EXPECT_EQ(base::Stat(bundle)->perm, 0600u);
  // With no checks run the list is null. The bundle does not mention itself: its path and the
  // check that reports it appear on screen only.
  EXPECT_EQ(base::ReadFile(bundle).value_or(""), "{\n  \"Checks\": null,\n  \"DebugBundlePath\": \"\"\n}");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(DoctorCLI, TimeoutBelowOneIsRefusedBeforeAnyOutput) {
  for (const char* t : {"0", "-3"}) {
    // Joined with "=", so "-3" stays part of the flag's own argument.
    RunResult r = Doctor({"--timeout=" + std::string(t)}, Options());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The error comes first, then the usage, and the bare message again as the last line.
    EXPECT_TRUE(base::HasPrefix(r.err, "Error: doctor --timeout must be positive\nUsage:\n  tarnwick doctor [flags]\n"))
        << r.err;
    EXPECT_TRUE(base::HasSuffix(r.err, "\ndoctor --timeout must be positive\n")) << r.err;
  }
  // The refusal comes before anything is written, not just before anything is printed.
  EXPECT_FALSE(base::Exists(claudeDir));
}

TEST_F(DoctorCLI, TimeoutEndsTheProbeAndEverythingItStarted) {
  SetRules(R"([{"opening": "^Reply exactly: OK$", "stdout": "partial answer", "grandchild": true, "hang": true}])");
  // The limit bounds each probe, `claude --version` as well: it must outlast
  // the stand-in's start (an interpreter, well under a second even on a
  // busy machine) ten times over before it cuts the hanging connectivity
  // probe, which holds its output open through the grandchild for 600 s.
  const auto limit = std::chrono::seconds(10);
  // Taken before the tool starts, so the measured time includes the whole probe and the lower
  // bound below cannot fail through a late start. The steady clock is not moved by changes to the
  // system time.
  auto start = std::chrono::steady_clock::now();
  RunResult r = Doctor({"--timeout", std::to_string(limit.count()), "--check-claude", "--preflight-generate=false",
                        "--check-adversarial=false"},
                       Options());
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(base::Contains(r.out, "  ✓ claude --version: 2.1.0 (Claude Code)\n")) << r.out;
  EXPECT_GE(elapsed, limit);                     // ended by the limit
  EXPECT_LT(elapsed, std::chrono::seconds(60));  // not by the stand-in's 600 s
  // What the probe printed before it was cut off is kept in the report, ahead of the reason it
  // ended.
  EXPECT_TRUE(base::Contains(r.out, "  ✗ claude -p connectivity: partial answer\ncontext deadline exceeded"))
      << r.out;
  EXPECT_TRUE(base::Contains(r.out, "    classification: transient\n")) << r.out;
  auto calls = Calls();
  // Only the connectivity prompt is recorded: the version query leaves no record and the other
  // probes are off.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].contains("grandchild_pid"));
  // Checked as soon as the tool has returned. A killed process that nobody has reaped yet is a
  // zombie, which running counts as ended.
  EXPECT_FALSE(running(calls[0]["pid"].get<int64_t>()));
  EXPECT_FALSE(running(calls[0]["grandchild_pid"].get<int64_t>()));
}

TEST_F(DoctorCLI, NoProviderValueIsEverShown) {
  RunOptions o = Options();
  // Secrets only: the keys and tokens of the provider variables and of the
  // settings of the Claude directory named by --claude-dir.
  std::vector<std::string> markers;
  for (const auto& name : claudehome::ProviderEnvNames()) {
    // Each value contains the name of its variable, so a failure message tells which one was
    // shown. Variables whose names do not count as secret are set too but not added to markers, so
    // their values may appear.
    SetVar(o, name, "mk-" + name + "-e2e");
    if (base::IsSecretName(name)) markers.push_back("mk-" + name + "-e2e");
  }
  testsupport::WriteTree(claudeDir, {{"settings.json", R"({"env": {"MY_PRIVATE_TOKEN": "mk-settings-token-e2e"}})"}});
  markers.push_back("mk-settings-token-e2e");

  // A claude that echoes every value it could have seen, on both streams, and fails.
  std::string all;
  for (const auto& m : markers) all += m + " ";
  // With no rules the default answers. The markers are pasted into the JSON unescaped, so they
  // must not contain quotes or backslashes.
  SetRules("[]", "\"default\": {\"stdout\": \"" + all + "\", \"stderr\": \"Invalid API key: " + all +
                     "\", \"exit\": 1}, ");
  RunResult r = Doctor({"--debug-bundle", "--check-claude"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  // Shows that the echoed text did reach the report and was masked; without this the checks below
  // would also pass on a report that had dropped the text.
  EXPECT_TRUE(base::Contains(r.out, "[redacted]")) << r.out;
  auto names = base::ReadDirNames(claudeDir + "/tarnwick/doctor-bundles").value_or(std::vector<std::string>{});
  ASSERT_EQ(names.size(), 1u);
  const std::string bundle = base::ReadFile(claudeDir + "/tarnwick/doctor-bundles/" + names[0]).value_or("");
  EXPECT_TRUE(base::Contains(bundle, "[redacted]"));
  for (const auto& m : markers) {
    EXPECT_FALSE(base::Contains(r.out, m)) << m;
    EXPECT_FALSE(base::Contains(r.err, m)) << m;
    EXPECT_FALSE(base::Contains(bundle, m)) << m;
  }
}

// claude reads the settings of the directory it is handed and those of its
// own directory (CLAUDE_CONFIG_DIR, else ~/.claude): a token from either that
// it echoes is masked on screen and in the bundle.
TEST_F(DoctorCLI, SecretsOfEverySettingsFileClaudeReadsAreMasked) {
  const std::string configured = base::Join(box.Root(), "config dir");
  const std::string home = base::Join(box.Home(), ".claude");
  struct Case {
    const char* name;
    bool configDir;     // CLAUDE_CONFIG_DIR names configured
    bool flag;          // --claude-dir names claudeDir
    std::string tokenIn;  // whose settings hold the token
    std::string bundles;  // where the bundle goes
  } cases[] = {
      {"its own ~/.claude beside --claude-dir", false, true, home, claudeDir},
      {"CLAUDE_CONFIG_DIR beside --claude-dir", true, true, configured, claudeDir},
      {"CLAUDE_CONFIG_DIR alone", true, false, configured, configured},
  };
  const std::string token = "tok-own-settings-e2e";
  SetRules("[]", "\"default\": {\"stdout\": \"seen " + token + "\", \"stderr\": \"Invalid API key: " + token +
                     "\", \"exit\": 1}, ");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one sandbox. A bundle left from the case before would break the count of one
    // below, and old settings would leave the token in a second place.
    for (const auto& dir : {home, configured, claudeDir}) ASSERT_TRUE(base::RemoveAll(dir));
    testsupport::WriteTree(c.tokenIn, {{"settings.json", R"({"env": {"PROXY_AUTH_TOKEN": ")" + token + R"("}})"}});
    RunOptions o = Options();
    if (c.configDir) SetVar(o, "CLAUDE_CONFIG_DIR", configured);
    // Built by hand because Doctor always adds --claude-dir, which the last case must leave out.
    std::vector<std::string> args = {"doctor", "--claude-bin", standin, "--debug-bundle", "--check-claude"};
    if (c.flag) args.insert(args.end(), {"--claude-dir", claudeDir});
    RunResult r = box.Run(args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    // The word before the token survives, so just the secret is replaced and not the whole line.
    EXPECT_TRUE(base::Contains(r.out, "seen [redacted]")) << r.out;
    EXPECT_FALSE(base::Contains(r.out + r.err, token)) << r.out << r.err;
    auto names = base::ReadDirNames(c.bundles + "/tarnwick/doctor-bundles").value_or(std::vector<std::string>{});
    ASSERT_EQ(names.size(), 1u);
    const std::string bundle = base::ReadFile(c.bundles + "/tarnwick/doctor-bundles/" + names[0]).value_or("");
    EXPECT_TRUE(base::Contains(bundle, "seen [redacted]")) << bundle;
    EXPECT_FALSE(base::Contains(bundle, token));
    // The preflight works in the Claude directory in use, never in ~/.claude
    // when another is.
    if (c.tokenIn != home) {
      EXPECT_FALSE(base::Exists(home));
    }
  }
}

}  // namespace
}  // namespace tarnwick
