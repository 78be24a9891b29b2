// The legacy pipeline: scaffold, one direct claude implementation run, then
// the deterministic gates, without a loop or repairs.
#include "generate/pipelines/legacy.h"

#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "generate/generate.h"
#include "generate/pipelines/common.h"
#include "generate/records/events.h"
#include "generate/stages/iteration_kit.h"
#include "generate/stages/process.h"
#include "generate/stages/real_task_stage.h"
#include "generate/stages/step_runs.h"

namespace tarnwick::generate {

namespace {

// Nine placeholders: the skill directory, the name, the description, then the
// skill directory six times more.
constexpr std::string_view kLegacyPromptTemplate = R"(
你现在在 skill 目录 %s 里。这是一个刚用 tarnwick create 生成的脚手架。
任务：根据以下描述，完成这个 skill 的全部实现。

skill 名称：%s
描述：%s

严格按以下顺序执行：

1. %s/SKILL.md
   - 说明何时使用这个 skill
   - 用表格写清输入/输出契约
   - 给出用 Claude CLI 运行它的默认方式（可直接复制的 bash 命令）
   - 写明质量门槛：什么情况下不算完成

2. %s/skill.contract.yaml
   - task_type 从 transform、extract、classify、generate 中选一个
   - entrypoint.script 为 scripts/run.py
   - 至少一个 input 和至少一个 output 标记 required: true
   - 每个 inputs[] 和 outputs[] 条目都必须有 name 和 type（输出文件用 type: file，输出目录用 type: directory，字符串参数用 type: string；outputs[].type 不能省略）
   - 文件输出要写 path，例如 path: ${output_dir}/result.txt
   - 至少 2 条 invariants

3. %s/scripts/run.py
   - 接收命令行参数（至少 --output-dir）
   - 实现核心逻辑
   - 必须是可编译的 Python 3（不要在变量第一次读取之后再声明 global；运行参数以局部变量传给函数）
   - 需要外部库时添加 requirements.txt
   - 退出码 0 表示成功

4. %s/fixtures/
   - 最小测试数据，至少一个能让 run.py 跑通的输入文件

5. %s/evals/smoke.yaml
   - dataset.path 指向 fixtures
   - command.args 包含 "${input_dir}" 和 "--output-dir ${output_dir}"
   - 至少 3 个检查，类型从 file_exists、file_contains、json_equals、json_array_min_items 中选
   - expected_exit_codes 是顶层字段，不是检查类型
   - file_contains 的 contains 必须是 YAML 字符串列表，不能是标量（正确写法：contains: ["Interface Name"]）
   - json_equals 和 json_array_min_items 使用 JSON Pointer 字段 pointer（例如 pointer: /items）
   - json_equals 使用 equals，不要用 expected、value 或 actual 代替
   - json_equals 示例：id: module-name，path: "${output_dir}/interfaces.json"，pointer: /module，equals: "example-module"
   - json_array_min_items 示例：id: interfaces-count，path: "${output_dir}/interfaces.json"，pointer: /interfaces，min_items: 1
   - 不要使用不支持的检查类型：exit_code、json_field_exists、json_assert、json_contains、json_not_contains

边界：
- 只修改 %s 里的文件
- 不要在里面创建 venv 或 .venv
- 不要运行 pip install（需要时只写 requirements.txt）
- 不要安装任何全局包
- 不要修改其他 skill
- scripts/run.py 必须包含真实的业务逻辑，不能是占位输出
- fixtures/ 必须包含真实、非空的测试文件
- 完成后列出你创建/修改的所有文件
)";

}  // namespace

// The raw template begins and ends with a line break, which the trim removes. The template is a
// format string: a literal percent sign added to it must be doubled, and a new placeholder needs
// its argument at the same position here.
std::string buildPrompt(const std::string& name, const std::string& description, const std::string& skillDir) {
  return std::string(base::TrimSpace(base::Sprintf(kLegacyPromptTemplate, skillDir, name, description, skillDir,
                                                   skillDir, skillDir, skillDir, skillDir, skillDir)));
}

// The lambda does the pipeline's work inside runPipeline and reports back through r and its return
// value. An error is returned when setup, the claude run or the feedback stage fails; skipped
// verification and failed gates both return nullopt and leave their account in r.result.
RunResult Run(Options opts) {
  const ModeDefaults& mode = defaultsOf(Mode::Legacy);
  pipelineRun run{std::string(mode.Name), base::Now(), opts, {}, false, ""};
  return runPipeline(run, [&mode](pipelineRun& r) -> std::optional<base::Error> {
    // A reference, not a copy, so later code sees option changes made by the calls that take r.
    // The last assignment to r.opts replaces what o and log refer to, so code added after it must
    // not expect the old values.
    Options& o = r.opts;
    const runlog::Logger& log = o.Logger;
    auto started = startPipeline(r, /*startsLoop=*/false);
    if (!started) return started.error();
    const std::string& skillDir = started->SkillDir;
    const std::string& claudeBin = started->ClaudeBin;
    // Has to come before the claude run, which is given skillDir and a prompt that describes an
    // existing scaffold.
    if (auto err = claimAndCreateSkill(r, *started)) return err;

    r.prompt = buildPrompt(o.Name, o.Description, skillDir);
    // A zero or negative Timeout means the mode's default. The whole seconds below are for the
    // record; the run itself gets the full duration.
    const base::Duration timeout = o.Timeout > base::Duration(0) ? o.Timeout : mode.Timeout;
    const int64_t timeoutSeconds = base::WholeSeconds(timeout);
    // The prompt is recorded by its size, not its text. The size is in bytes, so the mostly
    // Chinese prompt counts well above its number of characters.
    const recordedStep claude{"claude",
                              "running Claude implementation step",
                              {{"skill_dir", skillDir}, {"claude_bin", claudeBin}, {"timeout_seconds", timeoutSeconds}},
                              {{"prompt_bytes", r.prompt.size()}},
                              true};
    runOutput implemented = runRecordedStep(log, claude, r.result.Steps, [&] {
      return runClaudeWithSpinner(claudeBin, r.prompt, skillDir, timeout,
                                  uiText("Claude is implementing the skill...", "Claude 正在实现 skill..."));
    });
    // Without a successful implementation the gates have nothing to judge, so the pipeline ends
    // here. The %w keeps the cause in the chain for callers that test for it.
    if (!implemented.ok()) return base::Errorf("claude implementation: %w", *implemented.Err);

    // Real task feedback builds on a verified skill, so skipping verification skips it too, with
    // the reason noted in the result. The loop kit step further down is not reached either.
    if (o.SkipVerify) {
      r.result = skipRealTaskFeedbackForMode(
          std::move(r.result), r.mode,
          "legacy mode skipped verification; real task feedback requires verified base generation", o);
      return std::nullopt;
    }

    // The smoke suite named for verify is the evals/smoke.yaml that the prompt asks claude to
    // write.
    const std::vector<gateStep> gates = {
        {"validate", {"validate", skillDir}, "running deterministic gate", ""},
        {"test", {"test", skillDir}, "running deterministic gate", ""},
        {"verify", {"verify", skillDir, "--suite", "smoke"}, "running deterministic gate", ""},
    };
    // Failed gates do not produce an error here; nullopt is returned and the result carries the
    // skip reason. There is no repair attempt in this mode.
    if (!runGates(log, skillDir, gates, r.result.Steps)) {
      r.result = skipRealTaskFeedbackForMode(
          std::move(r.result), r.mode, "legacy deterministic gates did not pass; skipping real task feedback loop",
          o);
      return std::nullopt;
    }

    // The kit is added only once the gates have passed, and before the feedback loop, which
    // receives the result with this step in it.
    r.result = appendSkillLoopInitializationStep(std::move(r.result), skillDir, o);
    RealTaskStageResult stage = maybeRunRealTaskFeedbackLoop(o, std::move(r.result));
    // Result and options are both taken back before the error is returned, so runPipeline sees
    // what the stage did even when it failed.
    r.result = std::move(stage.result);
    r.opts = std::move(stage.options);
    return stage.error;
  });
}

}  // namespace tarnwick::generate
