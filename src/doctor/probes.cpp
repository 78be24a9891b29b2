// The checks that start claude: version, connectivity, the generate-loop
// probe with the provider repair, and the adversarial smoke test.
//
// The prompts are fixed English texts without the language block; every
// prompt-carrying run passes the authentication arguments for the settings
// file of the Claude directory under examination, directly behind "-p".

#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "base/tempname.h"
#include "base/text.h"
#include "claudecli/claudecli.h"
#include "diff/diff.h"
#include "doctor/internal.h"

namespace tarnwick::doctor {

namespace {

// Sent on standard input, like the other prompts here. The connectivity check looks for the
// capitals "OK" in the answer, so prompt and check have to change together.
constexpr const char* kConnectivityPrompt = "Reply exactly: OK";
constexpr const char* kGenerateLoopPrompt = "Doctor generate-loop probe. Reply exactly: TARNWICK_GENERATE_OK";
// The labels named here are the markers validateGeneratorSmokeOutput searches for; a label added
// to one and not the other makes the smoke test fail or check less.
constexpr const char* kGeneratorPrompt =
    "Adversarial generator smoke test. Inspect nothing. Reply with a short proposal containing exactly these "
    "labels: proposal:, acceptance:, smoke.";
// Each key of this shape, and the values true, smoke and runtime, is a marker in
// validateContractSmokeOutput. The wording after "check:" is free.
constexpr const char* kContractPrompt =
    "Adversarial evaluator contract smoke test. Reply exactly in this shape:\n"
    "accepted: true\n"
    "contract:\n"
    "  - id: smoke\n"
    "    category: runtime\n"
    "    check: adversarial smoke works";
// validateDiffReportSmokeOutput compares the score exactly and wants a non-blank summary, so the
// number in this text and the one in the validator must stay equal.
constexpr const char* kEvaluationPrompt =
    "Adversarial evaluator diff-report smoke test. Return compact JSON only with keys score, summary, diffs. "
    "score must be 0.95 and diffs empty.";

constexpr const char* kPreflightSuggestion = "检查 skills 目录权限，或修复 ~/.claude/skills 的访问权限。";
// Every result of runAdversarialSmoke carries this ID and name, whichever of its steps failed; the
// step is told apart by the detail text.
constexpr const char* kAdversarialID = "adversarial-smoke";
constexpr const char* kAdversarialName = "adversarial evaluator smoke test";

// Both the authentication arguments and the repair use this path, so what the repair writes is
// what the next probe reads.
std::string settingsPath(const DoctorOptions& o) { return base::Join(o.ClaudeDir, "settings.json"); }

// "-p", the authentication arguments (read afresh: a repair may just have
// changed the file), then the caller's options.
std::vector<std::string> printArgs(const DoctorOptions& o, const std::vector<std::string>& options) {
  std::vector<std::string> args = {"-p"};
  for (auto& a : claudecli::NonInteractiveAuthArgsForSettings(settingsPath(o))) args.push_back(std::move(a));
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

// An empty stdinText gives the child a null input, and a zero o.Timeout means no deadline of its
// own, only the one ctx may have. o.Runner must be set before any probe is called.
CommandResult run(const base::Context& ctx, const std::string& claude, const DoctorOptions& o,
                  std::vector<std::string> args, std::string stdinText, std::string dir) {
  return o.Runner->Run(ctx, CommandRequest{claude, std::move(args), std::move(stdinText), std::move(dir), o.Timeout});
}

// Joins both streams and the run error into one text. It is shown to the user and is also what a
// failed run is classified by.
std::string details(const CommandResult& r) { return commandDetails(r.Stdout, r.Stderr, r.Err); }

}  // namespace

// Judged by the run's error alone; the version text is shown but not parsed. No prompt is sent, so
// no authentication arguments are needed.
Check runClaudeVersion(const base::Context& ctx, const std::string& claude, const DoctorOptions& o) {
  CommandResult r = run(ctx, claude, o, {"--version"}, "", "");
  if (r.Err) return failed("claude-version", "claude --version", details(r));
  return passed("claude-version", "claude --version", details(r));
}

Check runClaudeConnectivity(const base::Context& ctx, const std::string& claude, const DoctorOptions& o) {
  const char* id = "claude-connectivity";
  const char* name = "claude -p connectivity";
  // The empty string after "--tools" is that option's value and has to stay a separate argument;
  // dropping it would leave the option without one.
  CommandResult r =
      run(ctx, claude, o, printArgs(o, {"--dangerously-skip-permissions", "--tools", ""}), kConnectivityPrompt, "");
  if (r.Err) return failed(id, name, details(r));
  std::string out(base::TrimSpace(r.Stdout));
  // Containment rather than equality: "OK." passes, while "ok" fails because case counts.
  if (base::Contains(out, "OK")) return passed(id, name, out);
  return failed(id, name, "unexpected output: " + out,
                {"runtime", "Claude CLI 可运行但非交互输出异常；用 -v 查看完整输出。"});
}

// Runs claude in a directory below the Claude directory, which is created when missing and stays
// there afterwards. The Kind of the returned check decides whether the repair wrapper goes
// further.
Check runClaudeGenerateLoopProbe(const base::Context& ctx, const std::string& claude, const DoctorOptions& o) {
  const char* id = "claude-generate-loop-probe";
  const char* name = "claude generate loop invocation";
  const std::string dir = preflightDir(o.ClaudeDir);
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    // "config" is one of the two kinds that shouldRepairClaudeGenerateProbe accepts, so with
    // FixClaude on this failure also leads to a repair attempt.
    return failed(id, name, st.error().Message(), {"config", kPreflightSuggestion});
  }
  // The flags of the managed loop's claude run.
  CommandResult r = run(ctx, claude, o,
                        printArgs(o, {"--dangerously-skip-permissions", "--setting-sources", "project",
                                      "--disable-slash-commands", "--no-session-persistence", "--tools",
                                      "Read,Write,Edit,Glob,Grep,LS"}),
                        kGenerateLoopPrompt, dir);
  // No classification is passed here, so it is derived from the text: "Invalid API key" becomes
  // "auth", which can start a repair.
  if (r.Err) return failed(id, name, details(r));
  std::string out(base::TrimSpace(r.Stdout));
  if (base::Contains(out, "TARNWICK_GENERATE_OK")) return passed(id, name, out);
  // The run itself worked, so the kind is set to "runtime" by hand. That keeps a merely odd answer
  // from triggering a change to settings.json.
  return failed(id, name, "unexpected output: " + out,
                {"runtime", "Claude CLI 可运行但 generate/loop 非交互调用输出异常；检查 API base URL、model 和 settings.json。"});
}

// The repair may write to the user's settings, so it needs both the explicit FixClaude option and
// a failure that settings can cause. Timeouts ("transient") and plain "runtime" failures are left
// alone.
bool shouldRepairClaudeGenerateProbe(const DoctorOptions& o, const Check& probe) {
  if (!o.FixClaude || probe.Passed) return false;
  return probe.Classification.Kind == "auth" || probe.Classification.Kind == "config";
}

// Returns one check when no repair was tried, else two with the repair first. The second is the
// old probe result if the repair failed, or that of a fresh probe if it succeeded; a probe failure
// that was repaired is not reported.
std::vector<Check> runClaudeGenerateLoopProbeWithRepair(const base::Context& ctx, const std::string& claude,
                                                        const DoctorOptions& o) {
  Check first = runClaudeGenerateLoopProbe(ctx, claude, o);
  if (first.Passed || !shouldRepairClaudeGenerateProbe(o, first)) return {first};
  Check repair = runClaudeNonInteractiveConfigRepair(o);
  // Without a successful repair a second run would meet the same settings, so claude is not
  // started again and the first failure is kept.
  if (!repair.Passed) return {repair, first};
  // The probe builds its arguments anew, which is how a key just written to settings.json reaches
  // this run.
  Check second = runClaudeGenerateLoopProbe(ctx, claude, o);
  // Only a pass gets the prefix; a second failure keeps its own detail and classification.
  if (second.Passed) second.Detail = "passed after auto-repair: " + second.Detail;
  return {repair, second};
}

// Starts no claude process: it changes the settings file and reports what was done. The result
// record is read only after the call has succeeded.
Check runClaudeNonInteractiveConfigRepair(const DoctorOptions& o) {
  const char* id = "claude-noninteractive-config-repair";
  const char* name = "Claude non-interactive provider config repair";
  claudecli::ProviderRepairResult r;
  if (auto st = claudecli::RepairNonInteractiveProviderSettings(settingsPath(o), &r); !st) {
    return failed(id, name, st.error().Message(),
                  {"config",
                   "未发现可自动迁移的 DeepSeek/GLM 配置；请在 ~/.claude/settings.json 的 env 中配置 "
                   "ANTHROPIC_BASE_URL 和 ANTHROPIC_API_KEY 后重试。"});
  }
  // Parts are separated by "; " and the changes within their part by ", ", as in
  // "provider=deepseek; source=process environment; <path>; set env.ANTHROPIC_BASE_URL, set
  // model". Optional parts are left out rather than shown empty.
  std::vector<std::string> parts = {base::Sprintf("provider=%s", r.Provider), base::Sprintf("source=%s", r.Source),
                                    r.SettingsPath};
  if (!r.BackupPath.empty()) parts.push_back("backup=" + r.BackupPath);
  if (!r.Changes.empty()) parts.push_back(base::Join(r.Changes, std::string_view(", ")));
  if (!r.Changed) parts.push_back("no file changes needed");
  return passed(id, name, base::Join(parts, std::string_view("; ")));
}

Check runAdversarialSmoke(const base::Context& ctx, const std::string& claude, const DoctorOptions& o) {
  // Removed with everything in it on every way out; what a probe killed
  // outright left behind goes with the next probe.
  constexpr std::string_view kPrefix = "tarnwick-doctor-adversarial-";
  // Done before the new directory is created. The type limits removal to real directories, so a
  // symbolic link whose name fits the pattern stays.
  base::RemoveStalePidTemps(kPrefix, "", base::FileType::Directory);
  // The name carries this process's id, by which a later probe can tell a leftover from the
  // directory of a probe still running.
  auto tmp = base::TempDir::Create(base::PidTempPrefix(kPrefix));
  if (!tmp) return failed(kAdversarialID, kAdversarialName, tmp.error().Message());
  const std::string T = tmp->Path();
  // The skill must be complete before the first step, since every step runs with this directory as
  // its working directory.
  if (auto st = writeSmokeSkill(T); !st) return failed(kAdversarialID, kAdversarialName, st.error().Message());

  // One claude run and how to judge it. The role goes into the failure text; the suggestion is
  // used only when the run succeeded but validate rejected its output.
  struct Step {
    const char* role;
    std::vector<std::string> options;
    const char* prompt;
    base::Status (*validate)(const std::string&);
    const char* suggestion;
  };
  // Run in this order, stopping at the first failure, so a broken generator costs one claude run
  // instead of three.
  const Step steps[] = {
      {"generator", {"--dangerously-skip-permissions", "--allowedTools", "Read(*)"}, kGeneratorPrompt,
       validateGeneratorSmokeOutput, "生成侧 Claude 调用成功但输出不符合对抗提案 smoke 约定；建议查看 debug bundle。"},
      {"contract", {"--dangerously-skip-permissions", "--tools", ""}, kContractPrompt,
       validateContractSmokeOutput, "对抗评估器能启动但 contract 结构化输出异常；建议查看 debug bundle。"},
      {"evaluation", {"--dangerously-skip-permissions", "--tools", ""}, kEvaluationPrompt,
       validateDiffReportSmokeOutput, "对抗评估器能启动但 diff-report 输出异常；建议查看 debug bundle。"},
  };
  for (const Step& s : steps) {
    CommandResult r = run(ctx, claude, o, printArgs(o, s.options), s.prompt, T);
    // Classified by the command's own text, without the "generator probe failed: " put in front
    // for the reader.
    if (r.Err) {
      std::string d = details(r);
      return failed(kAdversarialID, kAdversarialName, base::Sprintf("%s probe failed: %s", s.role, d),
                    ClassifyClaudeError(d));
    }
    if (auto st = s.validate(r.Stdout); !st) {
      return failed(kAdversarialID, kAdversarialName,
                    base::Sprintf("%s probe returned invalid output: %s", s.role, st.error().Message()),
                    {"runtime", s.suggestion});
    }
  }
  return passed(kAdversarialID, kAdversarialName, "generator, contract, and diff-report probes completed");
}

// The directory must already exist. Writing stops at the first error, and evals has to be made
// before the file inside it. The tests pin both texts byte for byte.
base::Status writeSmokeSkill(const std::string& dir) {
  TW_TRY(base::WriteFile(base::Join(dir, "SKILL.md"),
                         "---\n"
                         "name: doctor-adversarial-smoke\n"
                         "description: Minimal doctor smoke skill.\n"
                         "---\n"
                         "\n"
                         "# Doctor smoke\n",
                         0644));
  TW_TRY(base::MkdirAll(base::Join(dir, "evals"), 0755));
  TW_TRY(base::WriteFile(base::Join(dir, "evals", "smoke.yaml"),
                         "name: smoke\n"
                         "checks:\n"
                         "  - type: file_exists\n"
                         "    path: SKILL.md\n",
                         0644));
  return {};
}

// Case is ignored, so "Proposal: x" counts. Markers are tried in list order and the first one
// missing is named: "proposal: x smoke" gives "missing generator marker acceptance:".
base::Status validateGeneratorSmokeOutput(const std::string& out) {
  const std::string t = base::ToLowerASCII(base::TrimSpace(out));
  // Gives blank output its own message; otherwise it would be reported as a missing "proposal:".
  if (t.empty()) return base::Fail("empty output");
  for (const char* marker : {"proposal:", "acceptance:", "smoke"}) {
    if (!base::Contains(t, marker)) return base::Fail(base::Sprintf("missing generator marker %s", marker));
  }
  return {};
}

// Looks for each marker anywhere in the lowered text, without parsing the layout. Empty output
// needs no case of its own: it fails on the first marker, "accepted: true".
base::Status validateContractSmokeOutput(const std::string& out) {
  const std::string t = base::ToLowerASCII(out);
  for (const char* marker : {"accepted: true", "contract:", "id:", "smoke", "category:", "runtime", "check:"}) {
    if (!base::Contains(t, marker)) return base::Fail(base::Sprintf("missing contract marker %s", marker));
  }
  return {};
}

base::Status validateDiffReportSmokeOutput(const std::string& out) {
  const std::string payload = extractJSONPayload(out);
  auto report = diff::Parse(payload);
  if (!report) return base::Fail(report.error());
  // An exact comparison, with no tolerance: a score of 1 gives "score = 1.00, want 0.95".
  if (report->Score != 0.95) return base::Fail(base::Sprintf("score = %.2f, want 0.95", report->Score));
  if (base::TrimSpace(report->Summary).empty()) return base::Fail("summary is required");
  // The decoded record cannot tell a missing list from an empty one.
  auto doc = base::json::Parse(payload);
  const auto* diffs = doc ? base::json::Field(*doc, "diffs") : nullptr;
  // Covers an absent key and a value of another type, null included.
  if (diffs == nullptr || !diffs->is_array()) return base::Fail("diffs array is required");
  if (!diffs->empty()) return base::Fail("diffs must be empty for smoke test");
  return {};
}

// Strips a surrounding code fence, then cuts from the first "{" to the last "}". Nothing is
// validated: text without such a pair comes back trimmed, and the caller's parser reports it.
std::string extractJSONPayload(const std::string& text) {
  std::string t(base::TrimSpace(text));
  if (base::HasPrefix(t, "```")) {
    std::vector<std::string> lines = base::Split(t, "\n");
    // Three lines are the least that hold an opening fence, content and a closing fence. Lines are
    // trimmed first, so an indented closing fence counts; "```only two\n```" has two lines and
    // stays as it is.
    if (lines.size() >= 3 && base::HasPrefix(base::TrimSpace(lines.front()), "```") &&
        base::HasPrefix(base::TrimSpace(lines.back()), "```")) {
      std::vector<std::string> inner(lines.begin() + 1, lines.end() - 1);
      t = std::string(base::TrimSpace(base::Join(inner, std::string_view("\n"))));
    }
  }
  size_t open = t.find('{');
  size_t close = t.rfind('}');
  // The braces are not matched, so "text {\"a\":1} more } tail" yields "{\"a\":1} more }". In "}
  // backwards {" the last "}" comes before the first "{", and the text is kept whole.
  if (open != std::string::npos && close != std::string::npos && open < close) {
    // Both braces are included: with "{" at 1 and "}" at 7 the length is 7 - 1 + 1 = 7.
    return std::string(base::TrimSpace(std::string_view(t).substr(open, close - open + 1)));
  }
  return t;
}

}  // namespace tarnwick::doctor
