// The test-driven pipeline: a companion "<name>-test" skill, the main skill in
// QA cycles, then the final deterministic gates.
#include "generate/pipelines/test_driven.h"

#include <unistd.h>

#include <cerrno>

#include "base/file_info.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/writer.h"
#include "generate/generate.h"
#include "generate/pipelines/common.h"
#include "generate/pipelines/qa.h"
#include "generate/records/events.h"
#include "generate/stages/final_gates.h"
#include "generate/stages/iteration_kit.h"
#include "generate/stages/process.h"
#include "generate/stages/real_task_stage.h"
#include "generate/stages/step_runs.h"

namespace tarnwick::generate {

namespace {

// Builds two skills in one run: a companion that compares expected with actual output, then the
// main skill through the QA cycles, followed by the final gates on the main skill. An existing
// companion that validates is reused, otherwise a new one must pass its own gates before the main
// skill starts. Both builds take their settings from a testDrivenConfig, and their steps are
// copied into the shared run result before errors are looked at. Each directory is claimed before
// it is scaffolded, so concurrent runs of one name do not write into the same place.
constexpr std::string_view kTestSkillPromptTemplate = R"(
你现在在 skill 目录 %s 里。这是一个刚用 tarnwick create 生成的脚手架。
任务：创建一个 **测试 skill**，用于验证另一个 skill 的输出质量。

skill 名称：%s
描述：%s

这是一个测试 skill，它的核心职责是：
- 接收 --input-dir（源输入和期望输出）和 --output-dir（待测的实际输出）
- 逐项比较期望输出与实际输出
- 把结构化 diff 报告写到 output_dir/diff-report.json

严格按以下顺序执行：

1. %s/SKILL.md
   - 说明这是一个检查输出质量的测试 skill
   - 定义输入格式（输入目录的布局）和输出格式（diff-report.json）
   - 描述 diff-report.json 的 schema

2. %s/skill.contract.yaml
   - task_type: classify
   - entrypoint.script: scripts/run.py
   - 必需输入 input_dir 和 output_dir
   - 必需输出 diff_report，type: file，path: diff-report.json
   - 每个 inputs[] 和 outputs[] 条目都必须有 name 和 type（文件输出用 type: file，目录用 type: directory）
   - 至少 2 条 invariants（例如：diff 报告必须包含 score 字段；每个 diff 必须有 location）

3. %s/scripts/run.py
   - 接收 --input-dir 和 --output-dir
   - 必须是可编译的 Python 3（不要在变量第一次读取之后再声明 global；运行参数以局部变量传给函数）
   - 遍历输入目录的每个文件，与输出目录中对应的文件比较
   - 检测内容丢失、格式漂移、编码问题等
   - 计算 0.0 到 1.0 的整体质量分数
   - 按以下格式把 diff-report.json 写入输出目录：
     {
       "score": 0.85,
       "summary": "...",
       "diffs": [
         {"location": "...", "type": "content_loss", "severity": "critical", "expected": "...", "actual": ""}
       ]
     }
     （内容缺失时 actual 为空）
   - 退出码 0 表示报告已生成，不表示测试通过

4. %s/fixtures/
   - fixtures/input/ 放源测试文件，fixtures/output/ 放与之有差异的对应输出文件
   - 至少包含一个内容丢失的案例和一个格式漂移的案例

5. %s/evals/smoke.yaml
   - 检查 diff-report.json 存在
   - 检查它包含 score 字段
   - 检查至少发现 1 个 diff

边界：
- 只修改 %s 里的文件
- 不要创建 venv
- 不要运行 pip install
- scripts/run.py 必须包含真实的比较逻辑
- fixtures/ 必须包含真实、可比较的测试文件
)";

// Handed to forceRemoveSkillPath as its notice callback. The write result is dropped, since a lost
// notice should not stop the run.
void noticeRemoval(const std::string& dir) {
  base::WriterPtr w = spinnerOutput();
  (void)w->Write(base::Sprintf(uiText("Removing %s (--force)\n", "正在删除 %s（--force）\n"), dir));
}

}  // namespace

// Becomes the Description of the phase 1 config and so ends up in the companion's prompt.
std::string buildTestSkillDescription(const std::string& name, const std::string& description) {
  return base::Sprintf(
      "Test skill for '%s'. Validates the output of: %s. Compares expected vs actual output, locates specific "
      "differences, and produces a structured diff report (diff-report.json) with location, type, severity, "
      "expected, and actual fields.",
      name, description);
}

// The template's nine placeholders are filled by position: directory, name, description, then the
// directory six more times. Adding or moving a %s means changing this argument list too.
std::string buildTestSkillPrompt(const std::string& name, const std::string& description, const std::string& skillDir) {
  return std::string(base::TrimSpace(base::Sprintf(kTestSkillPromptTemplate, skillDir, name, description, skillDir,
                                                   skillDir, skillDir, skillDir, skillDir, skillDir)));
}

// Reusable means that the directory exists and passes "validate"; the skill's own tests are not
// run here.
bool isTestSkillValid(const std::string& testSkillDir) {
  auto info = base::Stat(testSkillDir);
  // Tested first so that a missing directory does not start a child process.
  if (!info || !info->IsDir()) return false;
  runOutput out = runTarnwickWithSpinner({"validate", testSkillDir},
                                         uiText("Checking existing test skill...", "正在检查已有测试 skill..."));
  return out.ok();
}

// Errors cover only the scaffold and the claude run. Failed gates show up in the steps alone, so
// the caller has to check Passed() as well.
RunResult generateTestSkill(const testDrivenConfig& cfg) {
  const runlog::Logger& log = cfg.Logger;
  const std::string dir = base::Join(cfg.SkillsDir, cfg.Name);
  Result result;
  result.SkillDir = dir;
  runOutput created = runScaffoldStep(log, "test-skill-create", "creating test skill scaffold", cfg.Name,
                                      cfg.SkillsDir, result.Steps);
  // Returns an empty Result, unlike a failed claude run, which keeps its steps.
  if (!created.ok()) return {Result{}, base::Errorf("create test skill scaffold: %w", *created.Err)};

  const std::string prompt = buildTestSkillPrompt(cfg.Name, cfg.Description, dir);
  const int64_t timeoutSeconds = base::WholeSeconds(cfg.Timeout);
  const recordedStep implement{"test-skill-implement",
                               "running Claude test skill implementation",
                               {{"skill_dir", dir}, {"claude_bin", cfg.ClaudeBin}, {"timeout_seconds", timeoutSeconds}},
                               {{"prompt_bytes", prompt.size()}},
                               true};
  runOutput impl = runRecordedStep(log, implement, result.Steps, [&] {
    return runClaudeWithSpinner(cfg.ClaudeBin, prompt, dir, cfg.Timeout,
                                uiText("Claude is building the test skill...", "Claude 正在构建测试 skill..."));
  });
  if (!impl.ok()) return {result, base::Errorf("test skill implementation: %w", *impl.Err)};

  // The outcome of runGates is dropped because it also records into result.Steps, which the caller
  // judges.
  const std::vector<gateStep> gates = {
      {"test-skill-validate", {"validate", dir}, "running test skill gate", ""},
      {"test-skill-test", {"test", dir}, "running test skill gate", ""},
  };
  (void)runGates(log, dir, gates, result.Steps);
  return {result, std::nullopt};
}

// Runs the three phases on the run's own copy of the options. Errors end the run, but a main skill
// that merely fails its QA still goes through the final gates.
RunResult RunWithTestSkill(Options opts) {
  opts.TestSkillEnabled = true;
  const ModeDefaults& mode = defaultsOf(Mode::TestSkill);
  pipelineRun run{std::string(mode.Name), base::Now(), opts, {}, false, ""};
  return runPipeline(run, [&mode](pipelineRun& r) -> std::optional<base::Error> {
    Options& o = r.opts;
    const runlog::Logger& log = o.Logger;
    // The name and its "-test" twin are joined under the skills directory and
    // removed by --force: both must be single path elements.
    auto skillsDir = checkRequestAndSkillsDir(o, /*startsLoop=*/false);
    if (!skillsDir) return skillsDir.error();
    const std::string mainDir = base::Join(*skillsDir, o.Name);
    // A skill named "pdf" gets the companion "pdf-test" next to it.
    const std::string testName = o.Name + "-test";
    const std::string testDir = base::Join(*skillsDir, testName);
    logGenerationStart(r.mode, mainDir, r.start, o);
    r.result.SkillDir = mainDir;

    // --force removes both skills only once claude is known to be there: a
    // run that cannot start loses nothing.
    std::optional<std::string> claudeBin;
    // Fills claudeBin, so the lookup is done once: before the removal with --force, otherwise
    // after the check for an existing skill.
    auto findClaude = [&]() -> std::optional<base::Error> {
      auto found = resolveClaudeLogged(log, o.ClaudeBin);
      if (!found) return found.error();
      claudeBin = *found;
      return std::nullopt;
    };
    if (o.Force) {
      if (auto err = findClaude()) return err;
      // The same fields go to the start and finish events, so both name the two directories.
      const runlog::Fields fields = {{"main_skill_dir", mainDir}, {"test_skill_dir", testDir}};
      logStepStart(log, "force-clean", "removing existing skill directories", fields);
      (void)forceRemoveSkillPath(*skillsDir, mainDir, noticeRemoval);
      (void)forceRemoveSkillPath(*skillsDir, testDir, noticeRemoval);
      logStepResult(log, "force-clean", true, "", std::nullopt, fields);
    }
    // The removal results above are ignored, and this check catches a main directory that is still
    // there. Lstat also sees a dangling symbolic link, which Stat would report as absent.
    if (base::Lstat(mainDir)) return skillDirExistsError(mainDir);
    // Without --force an existing skill is reported before a missing claude.
    if (!claudeBin) {
      if (auto err = findClaude()) return err;
    }

    // The first cycle's prompt stands for the whole run; the later prompts differ by cycle number
    // and error feedback.
    r.prompt = buildMainSkillPrompt(o.Name, o.Description, mainDir, testName, 0, {});
    // Armed only after the checks that can refuse the request, and disarmed again below when
    // another run already holds a directory.
    r.manifestArmed = true;

    const base::Duration timeout = o.Timeout > base::Duration(0) ? o.Timeout : mode.Timeout;
    // Values below 1 count as unset, so 0 takes the mode's default while 1 is kept as a single
    // cycle.
    const int64_t cycles = o.MaxQACycles < 1 ? mode.MaxQACycles : o.MaxQACycles;
    // 0 takes the mode's default, but 1 is kept, and checkEarlyExit treats it as never stopping
    // early. That is how a caller turns the early exit off.
    const int64_t threshold = o.EarlyExitThreshold < 1 ? mode.EarlyExitThreshold : o.EarlyExitThreshold;
    auto progress = [&](const std::string& phase, const std::string& text) {
      if (o.Progress) o.Progress(phase, 0, text, "");
    };

    // Phase 1: the test skill.
    if (isTestSkillValid(testDir)) {
      // A reused companion is neither claimed nor changed, so several runs can share it.
      logStepResult(log, "test-skill-skip", true, base::Sprintf("Reusing existing test skill at %s", testDir),
                    std::nullopt, {{"test_skill_dir", testDir}});
      progress("test-skill", uiText("Test skill already exists and is valid, skipping Phase 1",
                                    "测试 skill 已存在且有效，跳过阶段 1"));
      r.result.Steps.push_back(
          {"test-skill-skip", true, base::Sprintf(uiText("Reusing existing test skill at %s", "复用已有测试 skill：%s"), testDir)});
    } else {
      // Something is there but does not validate; it is left untouched and the run stops.
      if (base::Lstat(testDir)) return skillDirExistsError(testDir);
      progress("test-skill", uiText("Starting test skill generation (Phase 1)", "开始生成测试 skill（阶段 1）"));
      // Only one of several runs of one name gets each directory; the others
      // stop and leave it, and the manifest, alone.
      auto testClaim = skillDirClaim::take(testDir);
      if (!testClaim) {
        // EEXIST means that another run created the directory first. Any other error is a real
        // scaffold failure and is recorded as a failed create step.
        if (!base::HasErrno(testClaim.error(), EEXIST)) {
          const base::Error err = failScaffoldStep(log, "test-skill-create", "creating test skill scaffold", testName,
                                                   *skillsDir, r.result.Steps, testClaim.error());
          return wrapClaudeError(base::Errorf("create test skill scaffold: %w", err), "test skill generation failed",
                                 timeout);
        }
        // Must happen before the return, so that the losing run leaves the winner's manifest
        // alone.
        r.manifestArmed = false;
        return testClaim.error();
      }
      // Initialised by position, so the order must follow the fields of testDrivenConfig. The last
      // three are blank because generateTestSkill does not read them.
      testDrivenConfig phase1{testName, buildTestSkillDescription(o.Name, o.Description), *skillsDir, *claudeBin,
                              timeout, o.Progress, o.Logger, "", 0, 0};
      RunResult built = generateTestSkill(phase1);
      // Copied before either check below, so a failed phase 1 still shows its steps.
      for (auto& s : built.result.Steps) r.result.Steps.push_back(s);
      if (built.error) return wrapClaudeError(*built.error, "test skill generation failed", timeout);
      // Failed gates arrive without an error, so this check is what keeps phase 2 from starting
      // with a broken companion.
      if (!built.result.Passed()) return base::Error("test skill generation did not pass all gates");
      r.result.Steps.push_back(
          {"test-skill-complete", true, base::Sprintf(uiText("Test skill generated at %s", "测试 skill 已生成：%s"), testDir)});
    }

    // Phase 2: the main skill in QA cycles.
    progress("main-skill", uiText("Starting main skill generation (Phase 2)", "开始生成主 skill（阶段 2）"));
    // Unlike phase 1, this config carries the companion's name and the resolved cycle limit and
    // threshold.
    testDrivenConfig phase2{o.Name, o.Description, *skillsDir, *claudeBin, timeout, o.Progress, o.Logger,
                            testName, cycles, threshold};
    // Claimed although the directory was absent earlier, because phase 1 takes time and another
    // run may have created it since.
    auto mainClaim = skillDirClaim::take(mainDir);
    if (!mainClaim) {
      if (!base::HasErrno(mainClaim.error(), EEXIST)) {
        const base::Error err = failScaffoldStep(log, "main-skill-create", "creating main skill scaffold", o.Name,
                                                 *skillsDir, r.result.Steps, mainClaim.error());
        return wrapClaudeError(base::Errorf("create main skill scaffold: %w", err), "main skill generation failed",
                               timeout);
      }
      // As in phase 1, the run that lost the directory must not touch the manifest.
      r.manifestArmed = false;
      return mainClaim.error();
    }
    RunResult qa = generateMainSkillWithQA(phase2);
    for (auto& s : qa.result.Steps) r.result.Steps.push_back(s);
    // Exhausted cycles and an early exit carry no error, so they pass this line.
    if (qa.error) return wrapClaudeError(*qa.error, "main skill generation failed", timeout);
    // Records whether QA passed; with false the run still continues to phase 3.
    r.result.Steps.push_back({"main-skill-complete", qa.result.Passed(),
                              base::Sprintf(uiText("Main skill generated at %s", "主 skill 已生成：%s"), mainDir)});

    // Phase 3: the final gates.
    progress("final-verify", uiText("Running final verification (Phase 3)", "正在运行最终验证（阶段 3）"));
    // The final gates of runFinalSkillGateReport, announced as this mode always
    // has: every gate with the same start message and a "Running <step>..."
    // spinner in the response language.
    const std::vector<gateStep> gates = {
        {"final-validate", {"validate", mainDir}, "running final deterministic gate", ""},
        {"final-test", {"test", mainDir}, "running final deterministic gate", ""},
        {"final-verify", finalVerifyArgs(mainDir), "running final deterministic gate", ""},
    };
    // The initialization step is added only when the gates pass, while the real-task stage below
    // is called in either case.
    if (runGates(log, mainDir, gates, r.result.Steps)) r.result = appendSkillLoopInitializationStep(std::move(r.result), mainDir, o);
    RealTaskStageResult stage = maybeRunRealTaskFeedbackLoop(o, std::move(r.result));
    r.result = std::move(stage.result);
    // Options and result are both stored before the error is returned, so the run keeps what the
    // stage changed even when it fails.
    r.opts = std::move(stage.options);
    return stage.error;
  });
}

}  // namespace tarnwick::generate
