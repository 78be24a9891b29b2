/*
 * Exercises doctor::Run against a scripted claude and a temporary Claude directory, and the
 * settings and directory checks by direct call. Tests of Run take DoctorOptions from the fixture,
 * flip switches and compare the returned report with the requests collected in runner->calls;
 * runner->respond replaces the scripted answers where claude has to fail. The direct tests arrange
 * files, links or directories first and then read the resulting Check. One test changes the
 * working directory, which belongs to the whole process, and has to put it back before it can
 * return early.
 */
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/text.h"
#include "claudehome/claudehome.h"
#include "doctor/internal.h"
#include "doctor/test_support.h"

namespace tarnwick::doctor {
namespace {

using Ids = std::vector<std::string>;

// Reduces a report to its IDs in the order they ran, so that one comparison covers both which
// checks ran and their sequence.
Ids ids(const Report& r) {
  Ids out;
  for (const auto& c : r.Checks) out.push_back(c.ID);
  return out;
}

// The order matters: tests compare it with the report as it stands, and the list's size, 5, is
// also the index of the claude-binary check that follows a preflight.
const Ids kPreflightLocal = {"settings-json", "omc-hook-placeholders", "skills-dir-writable",
                             "loop-state-dir-writable", "loop-state-smoke"};

Ids concat(std::initializer_list<Ids> parts) {
  Ids out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class RunTest : public DoctorFixture {};

// Adversarial alone brings in claude-connectivity, preflight alone does not. With all switches on,
// the shared lookup, version and connectivity checks still appear once each: 5 local IDs plus 6
// others make 11.
TEST_F(RunTest, SwitchesSelectTheChecks) {
  struct Case {
    const char* name;
    bool claude, preflight, adversarial, bundle;
    Ids want;
  } cases[] = {
      {"nothing", false, false, false, false, {}},
      {"check claude", true, false, false, false, {"claude-binary", "claude-version", "claude-connectivity"}},
      {"preflight", false, true, false, false,
       concat({kPreflightLocal, {"claude-binary", "claude-version", "claude-generate-loop-probe"}})},
      {"adversarial", false, false, true, false,
       {"claude-binary", "claude-version", "claude-connectivity", "adversarial-smoke"}},
      {"bundle", false, false, false, true, {"debug-bundle"}},
      {"all", true, true, true, true,
       concat({kPreflightLocal,
               {"claude-binary", "claude-version", "claude-connectivity", "claude-generate-loop-probe",
                "adversarial-smoke", "debug-bundle"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorOptions o = Options();
    o.CheckClaude = c.claude;
    o.PreflightGenerate = c.preflight;
    o.CheckAdversarial = c.adversarial;
    o.DebugBundle = c.bundle;
    Report r = doctor::Run({}, o);
    EXPECT_EQ(ids(r), c.want);
    for (const auto& k : r.Checks) {
      EXPECT_TRUE(k.Passed) << k.ID << ": " << k.Detail;
      EXPECT_EQ(k.Classification.Kind, "none") << k.ID;
    }
    // The path is set exactly when a bundle was asked for; both sides are true in the cases
    // without one.
    EXPECT_EQ(r.DebugBundlePath.empty(), !c.bundle);
  }
}

// Without a binary, the version, connectivity and generate-loop checks leave no entry at all,
// while the adversarial check is still reported, as a failure that says it was skipped.
TEST_F(RunTest, MissingClaudeSkipsItsChecks) {
  DoctorOptions o = Options();
  o.ClaudeBin = "no-such-claude";
  o.PreflightGenerate = true;
  o.CheckAdversarial = true;
  Report r = doctor::Run({}, o);
  EXPECT_EQ(ids(r), concat({kPreflightLocal, {"claude-binary", "adversarial-smoke"}}));
  // Index 5, the first entry after the local checks.
  const Check& bin = r.Checks[kPreflightLocal.size()];
  EXPECT_FALSE(bin.Passed);
  EXPECT_EQ(bin.Detail, "find claude binary \"no-such-claude\": executable file not found in $PATH");
  EXPECT_EQ(bin.Classification.Kind, "runtime");
  const Check& adv = r.Checks.back();
  EXPECT_FALSE(adv.Passed);
  EXPECT_EQ(adv.Detail, "skipped because claude binary is unavailable");
  EXPECT_EQ(adv.Classification.Kind, "runtime");
  EXPECT_EQ(adv.Classification.Suggestion, "Fix the claude CLI path first, then rerun doctor --check-adversarial.");
  // No child process was requested: the local checks, the loop state smoke test among them, run
  // without the runner.
  EXPECT_TRUE(runner->calls.empty());
}

TEST_F(RunTest, DefaultsApplied) {
  DoctorOptions o = Options();
  o.Timeout = base::Duration::zero();
  o.CheckClaude = true;
  Report r = doctor::Run({}, o);
  // The version and connectivity runs; finding the binary does not go through the runner. The
  // assertion also guards the index below.
  ASSERT_EQ(runner->calls.size(), 2u);
  EXPECT_EQ(runner->calls[0].Timeout, std::chrono::seconds(20));

  // No lookup given: the search path, and a name with "/" is a path.
  o.LookupBinary = nullptr;
  o.ClaudeBin = base::Join(root, "missing", "claude");
  Report missing = doctor::Run({}, o);
  ASSERT_EQ(ids(missing), Ids{"claude-binary"});
  // Only the prefix is compared, because the text after the colon is the lookup's own error
  // message.
  EXPECT_TRUE(base::HasPrefix(missing.Checks[0].Detail, "find claude binary \"" + o.ClaudeBin + "\": "));
}

// The probes run claude in other directories: a relative --claude-dir
// reaches them, and the bundle, as the absolute directory.
TEST_F(RunTest, RelativeClaudeDirIsMadeAbsolute) {
  WriteSettings(R"({"env":{"ANTHROPIC_API_KEY":"sk-file-key"}})");
  auto before = base::Getwd();
  ASSERT_TRUE(before.has_value());
  // From here to the second chdir the whole process sits in the temporary root, so nothing in
  // between may use an ASSERT, which would return from the test and leave later tests there.
  ASSERT_EQ(::chdir(root.c_str()), 0);
  // Read back from the system instead of reusing root, since the two spellings can differ, for
  // instance when the temporary directory is reached through a symbolic link.
  auto here = base::Getwd();
  DoctorOptions o = Options();
  o.ClaudeDir = "claude";
  o.PreflightGenerate = true;
  o.CheckAdversarial = true;
  o.DebugBundle = true;
  Report r = doctor::Run({}, o);
  ASSERT_EQ(::chdir(before->c_str()), 0);
  ASSERT_TRUE(here.has_value());
  const std::string abs = base::Join(*here, "claude");

  size_t withSettings = 0;
  for (const auto& call : runner->calls) {
    auto at = std::find(call.Args.begin(), call.Args.end(), "--settings");
    if (at == call.Args.end()) continue;
    // Counts the runs that name a settings file; the path is the argument right after the flag, so
    // its presence is asserted before it is read.
    ++withSettings;
    ASSERT_NE(at + 1, call.Args.end());
    EXPECT_EQ(*(at + 1), base::Join(abs, "settings.json")) << call.Stdin;
  }
  EXPECT_EQ(withSettings, runner->calls.size() - 1);  // all but --version
  // Keeps the equality above from holding emptily: a lone --version call would give 0 == 1 - 1.
  EXPECT_GE(withSettings, 4u);
  // The requests carry no check ID, so the probe is recognised by the start of the prompt on its
  // standard input.
  auto probe = std::find_if(runner->calls.begin(), runner->calls.end(), [](const CommandRequest& c) {
    return base::HasPrefix(c.Stdin, "Doctor generate-loop probe.");
  });
  ASSERT_NE(probe, runner->calls.end());
  // The child starts in this directory, where a relative settings path would resolve to a
  // different place.
  EXPECT_EQ(probe->WorkDir, base::Join(abs, "skills", ".doctor-preflight"));
  EXPECT_EQ(base::Dir(r.DebugBundlePath), base::Join(abs, "tarnwick", "doctor-bundles"));
}

TEST_F(RunTest, BundleHoldsTheChecksBeforeItAt0600) {
  DoctorOptions o = Options();
  o.DebugBundle = true;
  Report only = doctor::Run({}, o);
  ASSERT_EQ(ids(only), Ids{"debug-bundle"});
  const std::string path = only.DebugBundlePath;
  EXPECT_EQ(only.Checks[0].Detail, path);
  EXPECT_EQ(base::Dir(path), base::Join(claudeDir, "tarnwick", "doctor-bundles"));
  EXPECT_TRUE(base::HasPrefix(base::Base(path), "doctor-report-")) << path;
  // The time stamp varies, so only the length is compared: 14 characters of prefix, 15 of date and
  // time, 5 of extension, 34 in all. A "-2" suffix would make it 36, which cannot happen for the
  // first bundle in a new directory.
  EXPECT_EQ(base::Base(path).size(), std::string("doctor-report-20260101-000000.json").size());
  // The report is written before the bundle's own check and path are added to it, so here the list
  // is empty, which is encoded as null, and the path is blank.
  EXPECT_EQ(base::ReadFile(path).value_or(""), "{\n  \"Checks\": null,\n  \"DebugBundlePath\": \"\"\n}");
  ASSERT_TRUE(base::Stat(path));
  EXPECT_EQ(base::Stat(path)->perm, 0600u);

  // A second bundle in the same second gets its own name; the first stays.
  o.CheckClaude = true;
  runner->respond = [](const CommandRequest& r) {
    FakeAnswer a = HealthyAnswer(r);
    // Only the connectivity prompt fails. Its empty stdout is dropped and the other two parts are
    // joined by a newline, giving the Detail looked for below.
    if (r.Stdin == "Reply exactly: OK") a = {"", "a<b & \"c\" 服务", "exit status 1"};
    return a;
  };
  Report second = doctor::Run({}, o);
  ASSERT_EQ(ids(second), (Ids{"claude-binary", "claude-version", "claude-connectivity", "debug-bundle"}));
  // Holds in either case: within the same second through the "-2" suffix, and across a tick of the
  // clock through the time stamp.
  EXPECT_NE(second.DebugBundlePath, path);
  EXPECT_TRUE(base::Exists(path));
  std::string text = base::ReadFile(second.DebugBundlePath).value_or("");
  EXPECT_TRUE(base::Contains(text, "    {\n      \"ID\": \"claude-binary\",\n      \"Name\": \"claude CLI found\",\n"
                                   "      \"Passed\": true,\n      \"Detail\": \"/opt/claude/bin/claude\",\n"
                                   "      \"Classification\": {\n        \"Kind\": \"none\",\n"
                                   "        \"Suggestion\": \"\"\n      }\n    },"))
      << text;
  EXPECT_TRUE(base::Contains(text, "\"Detail\": \"a\\u003cb \\u0026 \\\"c\\\" 服务\\nexit status 1\"")) << text;
  EXPECT_TRUE(base::Contains(text, "\"Suggestion\": \"使用 tarnwick doctor --debug-bundle")) << text;
  // The closing quote and comma restrict the match to an ID field; the suggestion above also
  // contains the words debug-bundle.
  EXPECT_FALSE(base::Contains(text, "debug-bundle\","));  // never its own check
  EXPECT_TRUE(base::HasSuffix(text, "\"DebugBundlePath\": \"\"\n}"));
}

TEST_F(RunTest, BundleFailureIsACheck) {
  ASSERT_TRUE(base::MkdirAll(claudeDir, 0755));
  // A regular file where a directory is needed makes the creation fail even for root, which a
  // permission bit would not.
  ASSERT_TRUE(base::WriteFile(base::Join(claudeDir, "tarnwick"), "a file in the way", 0644));
  DoctorOptions o = Options();
  o.DebugBundle = true;
  Report r = doctor::Run({}, o);
  ASSERT_EQ(ids(r), Ids{"debug-bundle"});
  EXPECT_FALSE(r.Checks[0].Passed);
  EXPECT_TRUE(base::HasPrefix(r.Checks[0].Detail, "create debug bundle directory: ")) << r.Checks[0].Detail;
  EXPECT_EQ(r.Checks[0].Classification.Kind, "config");
  EXPECT_EQ(r.Checks[0].Classification.Suggestion, "检查 Claude 目录权限，或使用 --claude-dir 指向可写目录后重试。");
  EXPECT_EQ(r.DebugBundlePath, "");
}

TEST_F(RunTest, NoSecretInAnyDetailOrTheBundle) {
  // The provider variables' keys and tokens are secrets; their models and
  // URLs are not, and stay readable.
  std::vector<std::string> markers, plain;
  // Each variable gets a value derived from its own name, so a failed expectation below tells
  // which one leaked or was masked.
  for (const auto& name : claudehome::ProviderEnvNames()) {
    (base::IsSecretName(name) ? markers : plain).push_back("mk-" + name);
    saveAndSet(name, "mk-" + name);
  }
  // Guards the split above: if no name counted as secret, the search for leaks would have little
  // left to find.
  ASSERT_EQ(markers.size(), 9u);  // nine of them hold keys or tokens
  // Secrets from the settings file must be masked too, and these two values differ from those set
  // in the environment, so masking the environment alone would not pass.
  WriteSettings(R"({"env":{"MY_PRIVATE_TOKEN":"mk-settings-token","ANTHROPIC_API_KEY":"mk-settings-key"}})");
  markers.push_back("mk-settings-token");
  markers.push_back("mk-settings-key");

  // claude echoes every value it was given, on both streams, and fails.
  std::string all;
  for (const auto& m : markers) all += m + " ";
  for (const auto& m : plain) all += m + " ";
  runner->respond = [&](const CommandRequest&) { return FakeAnswer{all, all, "exit status 1"}; };
  DoctorOptions o = Options();
  o.CheckClaude = o.PreflightGenerate = o.CheckAdversarial = o.DebugBundle = o.FixClaude = true;
  Report r = doctor::Run({}, o);
  ASSERT_FALSE(r.DebugBundlePath.empty());
  // The bundle and the returned details are searched as one text, so a secret in either place
  // fails the test.
  std::string seen = base::ReadFile(r.DebugBundlePath).value_or("");
  for (const auto& c : r.Checks) seen += c.Detail + "\n";
  for (const auto& m : markers) EXPECT_FALSE(base::Contains(seen, m)) << m;
  // The opposite bound: masking the whole output would hide the models and URLs that a reader
  // needs.
  for (const auto& m : plain) EXPECT_TRUE(base::Contains(seen, m)) << m;
  EXPECT_TRUE(base::Contains(seen, "[redacted]"));
}

TEST_F(RunTest, LocalSettingsChecks) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;
    bool jsonPassed;
    std::string jsonDetail;  // "P" stands for the settings path
    bool hooksPassed;
    std::string hooksDetail;
  } cases[] = {
      {"missing", std::nullopt, true, "settings.json not found; OAuth-only Claude setups may still work", true,
       "settings.json not found"},
      {"valid", R"({"hooks":{}})", true, "P", true, "no unresolved CLAUDE_PLUGIN_ROOT placeholder"},
      {"not an object is still JSON", "[1, 2]", true, "P", true, "no unresolved CLAUDE_PLUGIN_ROOT placeholder"},
      {"braced placeholder", R"({"c":"node ${CLAUDE_PLUGIN_ROOT}/x.js"})", true, "P", false,
       "settings.json still contains ${CLAUDE_PLUGIN_ROOT}"},
      {"bare placeholder in broken JSON", R"({"c":"$CLAUDE_PLUGIN_ROOT/x.js")", false, "P: ", false,
       "settings.json still contains $CLAUDE_PLUGIN_ROOT"},
  };
  // Each case in a Claude directory of its own: calling SetUp again would make
  // the next temporary root inside this one and leave the first behind.
  int n = 0;
  // Both checks read the same file but differ on broken JSON: the hook check searches the raw text
  // without parsing it. The braced form does not contain the bare one, because "{" follows the
  // "$", so each detail names the form actually present.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    claudeDir = base::Join(root, "claude-" + std::to_string(++n));
    const std::string path = base::Join(claudeDir, "settings.json");
    if (c.settings) WriteSettings(*c.settings);
    Check j = checkSettingsJSON(claudeDir);
    Check h = checkHookPlaceholders(claudeDir);
    EXPECT_EQ(j.Passed, c.jsonPassed);
    // "P: " becomes the path followed by ": "; the details without a path contain no capital P and
    // stay unchanged.
    std::string want = base::ReplaceAll(c.jsonDetail, "P", path);
    if (c.jsonPassed) {
      EXPECT_EQ(j.Detail, want);
    } else {
      EXPECT_TRUE(base::HasPrefix(j.Detail, want)) << j.Detail;
      // The parser's message must follow the prefix, though its wording is left open.
      EXPECT_GT(j.Detail.size(), want.size());
      EXPECT_EQ(j.Classification.Kind, "config");
      EXPECT_EQ(j.Classification.Suggestion, "修复 settings.json 语法后再运行 generate。");
    }
    EXPECT_EQ(h.Passed, c.hooksPassed);
    EXPECT_EQ(h.Detail, c.hooksDetail);
    if (!c.hooksPassed) {
      EXPECT_EQ(h.Classification.Kind, "config");
      EXPECT_EQ(h.Classification.Suggestion, "重新运行 tarnwick install --component omc 修复 OMC hook 路径。");
    }
  }

  // A settings path that is not a regular file is a read failure, not a hang.
  claudeDir = base::Join(root, "claude-" + std::to_string(++n));
  ASSERT_TRUE(base::MkdirAll(base::Join(claudeDir, "settings.json"), 0755));
  Check j = checkSettingsJSON(claudeDir);
  EXPECT_FALSE(j.Passed);
  EXPECT_EQ(j.Detail, "read " + base::Join(claudeDir, "settings.json") + ": is a directory");
  // This failure is given no classification of its own, so the kind is derived from the detail
  // text, unlike the fixed one for a syntax error.
  EXPECT_EQ(j.Classification.Kind, "config");
  // Only a file that does not exist counts as passed here; other read errors fail.
  EXPECT_FALSE(checkHookPlaceholders(claudeDir).Passed);
}

TEST_F(RunTest, DirWritable) {
  // Neither level exists yet, so the check has to create both.
  const std::string dir = base::Join(root, "a", "b");
  Check ok = checkDirWritable("x-id", "x name", dir);
  EXPECT_TRUE(ok.Passed);
  EXPECT_EQ(ok.Detail, dir);
  EXPECT_TRUE(base::IsDir(dir));
  // An empty list shows the probe file was removed; the "?" fallback keeps an unreadable directory
  // from looking empty.
  EXPECT_EQ(base::ReadDirNames(dir).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});

  // A link planted at the probe's name is replaced, not written through.
  const std::string victim = base::Join(root, "victim");
  ASSERT_TRUE(base::WriteFile(victim, "keep me", 0644));
  // Removing the probe's name deletes the link itself, and the exclusive creation then makes a new
  // file, so the target keeps its content.
  ASSERT_EQ(::symlink(victim.c_str(), base::Join(dir, ".tarnwick-doctor-write-test").c_str()), 0);
  EXPECT_TRUE(checkDirWritable("x-id", "x name", dir).Passed);
  EXPECT_EQ(base::ReadFile(victim).value_or(""), "keep me");
  EXPECT_FALSE(base::Exists(base::Join(dir, ".tarnwick-doctor-write-test")));

  // The parent is a regular file, so creating the directory fails before any probe is written.
  const std::string blocked = base::Join(victim, "sub");
  Check bad = checkDirWritable("x-id", "x name", blocked);
  EXPECT_FALSE(bad.Passed);
  EXPECT_EQ(bad.ID, "x-id");
  EXPECT_EQ(bad.Classification.Kind, "config");
  EXPECT_EQ(bad.Classification.Suggestion, "检查目录权限或改用 --skills-dir 指定可写目录。");
}

}  // namespace
}  // namespace tarnwick::doctor
