// The main-skill QA cycles of the test-driven mode: a direct claude run per
// cycle judged by the tool's own smoke verification, with the failure
// signatures of earlier cycles fed back into the next prompt.
#include "generate/pipelines/qa.h"

#include <re2/re2.h>

#include "base/format.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "base/text.h"
#include "generate/pipelines/common.h"
#include "generate/pipelines/legacy.h"
#include "generate/records/events.h"
#include "generate/stages/process.h"
#include "generate/stages/step_runs.h"

namespace tarnwick::generate {

namespace {

// Scaffolds the main skill once, then repeats a claude run followed by the tool's own smoke
// verification until a cycle passes, the same failure recurs often enough, or the cycles run out.
// Each failed verification is reduced to a signature and appended to one list. That list feeds the
// next prompt and the repeat check, so a signature must read the same across cycles whenever the
// failure is the same. A failed scaffold or claude run comes back as an error, while failed QA
// comes back as a step marked not passed.
runlog::Fields stringList(const std::vector<std::string>& items) {
  runlog::Fields list = runlog::Fields::array();
  for (const auto& s : items) list.push_back(s);
  return list;
}

// verify works in a fresh mkdtemp directory, "<temp dir>/tarnwick-verify-"
// and six random letters or digits, which its check details name; the same
// failure would never repeat byte for byte. Each such path becomes
// "<workspace>": spelled from the temporary directory as given or resolved
// (either may hold blanks), or else any run of path elements before it.
std::string maskVerifyWorkspaces(const std::string& text) {
  // Output that names no workspace skips the temp directory lookup and the pattern build.
  if (text.find("tarnwick-verify-") == std::string::npos) return text;
  const std::string tmp = base::SystemTempDir();
  // QuoteMeta keeps dots and other special characters of the path literal, and a temp directory of
  // "/" is not doubled to "//".
  std::string roots = RE2::QuoteMeta(tmp == "/" ? "/" : tmp + "/") + "|";
  if (auto real = base::CanonicalPath(tmp); real && *real != tmp) {
    roots += RE2::QuoteMeta(*real == "/" ? "/" : *real + "/") + "|";
  }
  RE2::Options o;
  // Latin-1 treats each byte as one character, so tool output that is not valid UTF-8 can still be
  // matched.
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  // The literal roots may contain blanks; the generic run of elements stops at blanks and quotes.
  // "open /tmp/tarnwick-verify-a1B2c3/out.json" becomes "open <workspace>/out.json", so the part
  // after the workspace still tells failures apart.
  const RE2 workspace("(?:" + roots + "(?:/[^/\\s\"'`]+)*/)tarnwick-verify-[A-Za-z0-9]{6}", o);
  std::string out = text;
  // If the pattern does not compile, the text goes back unmasked.
  if (workspace.ok()) RE2::GlobalReplace(&out, workspace, "<workspace>");
  return out;
}

}  // namespace

// Joins the trimmed lines that report a problem with "; ". For example "ok a", "  FAIL b" and
// "missing c" on three lines give "FAIL b; missing c".
std::string extractErrorSignature(const std::string& verifyOutput) {
  // Masked first, so neither a line's qualification nor its 200-byte cut
  // depends on where the workspace was.
  const std::string output = maskVerifyWorkspaces(verifyOutput);
  std::string sig;
  for (const auto& raw : base::Split(output, "\n")) {
    const std::string line(base::TrimSpace(raw));
    bool qualifies = false;
    // The search is case-sensitive and matches anywhere in the line: "ERROR" qualifies a line,
    // "error" alone does not.
    for (const char* word : {"FAIL", "ERROR", "missing", "failed"}) {
      if (line.find(word) != std::string::npos) qualifies = true;
    }
    if (!qualifies) continue;
    if (!sig.empty()) sig += "; ";
    sig += line.substr(0, 200);
  }
  // With no qualifying line the whole masked output is the signature, so such failures can still
  // be compared; empty output gives an empty signature, which matches another empty one.
  return sig.empty() ? output : sig;
}

// previous must not yet hold signature, because the current failure is added as the + 1. With
// threshold 2 and previous {"A"}, a new "A" gives 1 + 1 >= 2 and stops.
bool checkEarlyExit(const std::vector<std::string>& previous, const std::string& signature, int64_t threshold) {
  // A threshold of 1 would stop at the very first failure, so 1 and below switch the check off.
  if (threshold <= 1) return false;
  int64_t count = 0;
  for (const auto& s : previous) {
    if (s == signature) ++count;
  }
  return count + 1 >= threshold;
}

// index is zero-based and shown plus one. RunWithTestSkill also calls this with index 0 and no
// errors, which gives the same text as the first cycle's prompt.
std::string buildMainSkillPrompt(const std::string& name, const std::string& description, const std::string& skillDir,
                                 const std::string& testSkillName, int64_t index,
                                 const std::vector<std::string>& previousErrors) {
  std::string out = buildPrompt(name, description, skillDir);
  out += "\n\n";
  out += "\n=== 测试驱动开发模式 ===\n";
  out += base::Sprintf("这是 QA 循环第 %d 轮。你的 skill 将被 test skill \"%s\" 自动验证。\n", index + 1, testSkillName);
  out += "\n";
  out += "test skill 会比较你的输出与期望结果，生成结构化 diff 报告。\n";
  // No step adds a skill_eval check to the main skill's suite, so the prompt
  // names the judge that really runs: the smoke suite the skill maintains.
  out += "每轮结束后会运行你的 evals/smoke.yaml 做 smoke 验证，请让它的检查覆盖核心输出。\n";
  if (!previousErrors.empty()) {
    out += "\n=== 前几轮的错误反馈 ===\n";
    out += "请根据以下反馈修复问题：\n\n";
    for (size_t i = 0; i < previousErrors.size(); ++i) {
      // One signature is added per failed cycle, so i + 1 is also the number of the cycle that
      // produced it.
      out += base::Sprintf("轮次 %d 错误：%s\n\n", i + 1, previousErrors[i]);
    }
  }
  return out;
}

RunResult generateMainSkillWithQA(const testDrivenConfig& cfg) {
  const runlog::Logger& log = cfg.Logger;
  const std::string skillDir = base::Join(cfg.SkillsDir, cfg.Name);
  Result result;
  result.SkillDir = skillDir;
  runOutput created = runScaffoldStep(log, "main-skill-create", "creating main skill scaffold", cfg.Name,
                                      cfg.SkillsDir, result.Steps);
  // An empty Result is returned here, while a failed claude run below returns the steps collected
  // so far.
  if (!created.ok()) return {Result{}, base::Errorf("create main skill scaffold: %w", *created.Err)};

  const int64_t timeoutSeconds = base::WholeSeconds(cfg.Timeout);
  // Signatures of the failed cycles, oldest first.
  std::vector<std::string> previous;
  // With a maximum below 1 the body is skipped and the run ends as exhausted; RunWithTestSkill
  // replaces such values with the mode's default.
  for (int64_t k = 1; k <= cfg.MaxQACycles; ++k) {
    if (cfg.Progress) {
      cfg.Progress("qa-cycle", k, base::Sprintf(uiText("QA cycle %d/%d", "QA 循环 %d/%d"), k, cfg.MaxQACycles), "");
    }
    const std::string prompt = buildMainSkillPrompt(cfg.Name, cfg.Description, skillDir, cfg.TestSkillName, k - 1,
                                                    previous);
    const std::string implStep = base::Sprintf("qa-cycle-%d-implement", k);
    const recordedStep implement{implStep,
                                 "running Claude QA implementation cycle",
                                 {{"skill_dir", skillDir},
                                  {"cycle", k},
                                  {"max_cycles", cfg.MaxQACycles},
                                  {"claude_bin", cfg.ClaudeBin},
                                  {"timeout_seconds", timeoutSeconds}},
                                 {{"prompt_bytes", prompt.size()}, {"previous_errors", stringList(previous)}},
                                 true};
    runOutput impl = runRecordedStep(log, implement, result.Steps, [&] {
      return runClaudeWithSpinner(
          cfg.ClaudeBin, prompt, skillDir, cfg.Timeout,
          base::Sprintf(uiText("Claude is improving the main skill (QA %d/%d)...", "Claude 正在改进主 skill（QA %d/%d）..."),
                        k, cfg.MaxQACycles));
    });
    // Only a failed verification leads to another cycle; a failed claude run ends the loop at
    // once.
    if (!impl.ok()) return {result, base::Errorf("main skill implementation (cycle %d): %w", k, *impl.Err)};

    const std::string verifyStep = base::Sprintf("qa-cycle-%d-verify", k);
    // The same list is logged and run, so the record shows the real arguments.
    const std::vector<std::string> args = {"verify", skillDir, "--suite", "smoke"};
    const recordedStep verify{verifyStep,
                              "running QA smoke verification",
                              {{"skill_dir", skillDir}, {"cycle", k}, {"max_cycles", cfg.MaxQACycles}},
                              {{"args", args}},
                              true};
    runOutput verified = runRecordedStep(log, verify, result.Steps, [&] {
      return runTarnwickWithSpinner(
          args, base::Sprintf(uiText("Running smoke verification (QA %d/%d)...", "正在运行 smoke 验证（QA %d/%d）..."),
                              k, cfg.MaxQACycles));
    });
    if (verified.ok()) {
      result.Steps.push_back(
          {"qa-passed", true, base::Sprintf(uiText("All checks passed after %d QA cycle(s)", "经过 %d 轮 QA 后所有检查通过"), k)});
      return {result, std::nullopt};
    }
    const std::string sig = extractErrorSignature(verified.Output);
    // Must come before the push below, or this failure would count twice. Repeats need not be
    // adjacent: with threshold 3, the failures A, B, A, A stop at the fourth, where previous holds
    // two A's.
    if (checkEarlyExit(previous, sig, cfg.EarlyExitThreshold)) {
      logFailure(log, "qa.early_exit", "same QA error repeated; stopping", std::nullopt,
                 {{"skill_dir", skillDir},
                  {"cycle", k},
                  {"threshold", cfg.EarlyExitThreshold},
                  {"error_sig", sig},
                  {"last_errors", stringList(previous)}});
      result.Steps.push_back(
          {"qa-early-exit", false,
           base::Sprintf(uiText("Same error repeated %d times, stopping: %s", "同一错误重复 %d 次，停止：%s"),
                         cfg.EarlyExitThreshold, sig)});
      // No error is set, so the caller still goes on to its final gates.
      return {result, std::nullopt};
    }
    previous.push_back(sig);
  }
  result.Steps.push_back({"qa-exhausted", false,
                          base::Sprintf(uiText("Max QA cycles (%d) exhausted without passing",
                                               "已用尽最大 QA 轮数（%d），仍未通过"),
                                        cfg.MaxQACycles)});
  logFailure(log, "qa.exhausted", "QA cycles exhausted without passing", std::nullopt,
             {{"skill_dir", skillDir}, {"max_cycles", cfg.MaxQACycles}, {"last_errors", stringList(previous)}});
  return {result, std::nullopt};
}

}  // namespace tarnwick::generate
