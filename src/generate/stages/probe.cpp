/*
 * Runs a few claude workers side by side on a small trial of the user's task and merges their
 * answers into one report with its JSON text. runBrainstormProbeWith checks the options, creates
 * the scratch directory and starts a thread per role; each thread goes through guardedWorker to
 * the worker function, which by default builds a prompt, runs claude and parses the marked result
 * block. The threads share the report under a mutex, and it is summarised and serialised only
 * after all of them are joined. The prompt and the parser depend on each other: markers, schema
 * and role name must agree in both.
 */
#include "generate/stages/probe.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "base/dirs.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/tempdir.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "claudehome/claudehome.h"
#include "generate/stages/process.h"

namespace tarnwick::generate {

namespace {

// Handed to normalizeList for each list of an answer. The prompt asks for at most 5 items, so an
// answer that keeps to it stays below this cap.
constexpr int kProbeListCap = 8;

// Counts matches that do not overlap. The needle must not be empty, since the search would then
// never move forward.
size_t countOccurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// Fractions are cut off, not rounded: 1999 microseconds give 1.
int64_t millisBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The error text is what makes allBrainstormProbeWorkersErrored count this worker, so it must not
// be empty.
BrainstormProbeWorker failedWorker(const brainstormProbeRole& role, const std::string& error) {
  BrainstormProbeWorker w;
  w.Role = role.Name;
  w.Passed = false;
  w.Error = error;
  return w;
}

// An exception escaping a worker thread would end the whole process; it
// becomes that worker's error instead.
brainstormProbeWorkerRun guardedWorker(const brainstormProbeWorkerFunc& worker, const std::string& probeDir,
                                       const brainstormProbeRole& role, base::Duration timeout,
                                       const BrainstormProbeOptions& opts) {
  // Taken outside the try block so that a worker that throws still gets a duration.
  const auto started = std::chrono::steady_clock::now();
  std::string what;
  try {
    return worker(probeDir, role, timeout, opts);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  brainstormProbeWorkerRun out;
  out.Worker = failedWorker(role, "brainstorm probe worker failed unexpectedly: " + what);
  out.Worker.DurationMillis = millisBetween(started, std::chrono::steady_clock::now());
  return out;
}

}  // namespace

// Built once on first use and then unchanged, so the returned reference stays valid. Each name
// also serves as the worker's directory name, as its key in RawOutputs and as the role its answer
// must state, so names have to be unique and usable in a path.
const std::vector<brainstormProbeRole>& brainstormProbeRoles() {
  static const std::vector<brainstormProbeRole> roles = {
      {"implementer", "创建能覆盖用户目标的最小可运行 spike。优先只编辑临时 spike 目录，然后运行一两个低成本检查。"},
      {"tester", "像 QA/测试设计者一样工作。创建最小代表性输入，运行或检查 spike，识别验收检查和歧义。"},
      {"requirements", "验证需求拆解。寻找缺失的输入、输出、约束，以及生成后的 skill 可能误解用户的地方。"},
  };
  return roles;
}

// The upper bound must not exceed the number of roles, because the result is used to index that
// list. For example, 0 gives 2 and 7 gives 3.
int64_t effectiveBrainstormProbeWorkers(int64_t workers) {
  if (workers < 1) return 2;
  if (workers > 3) return 3;
  return workers;
}

base::Duration probeWorkerTimeout(base::Duration timeout) {
  return timeout.count() > 0 ? timeout : base::Seconds(120);
}

// An empty list does not count as failure. A worker that ran properly but reported passed=false
// also has its Error set, so it counts as errored here.
bool allBrainstormProbeWorkersErrored(const std::vector<BrainstormProbeWorker>& workers) {
  if (workers.empty()) return false;
  for (const auto& w : workers) {
    if (w.Error.empty()) return false;
  }
  return true;
}

// Expects a timeout already settled by probeWorkerTimeout. Adding half a second before the integer
// division rounds to the nearest second: 1.4 s becomes 1 s and 1.5 s becomes 2 s.
std::string buildBrainstormProbePrompt(const std::string& roleName, const std::string& roleFocus,
                                       const std::string& roleDir, base::Duration timeout,
                                       const BrainstormProbeOptions& opts) {
  // Whole seconds, written as 2m0s or 45s.
  const base::Duration rounded =
      base::Seconds((timeout.count() + base::kSecond.count() / 2) / base::kSecond.count());
  // The placeholders are filled strictly by position from the Sprintf call below, so a change to
  // one needs the same change in the other. The role name goes in twice, once in the heading and
  // once in the sample JSON, because the parser rejects an answer with another role.
  static constexpr const char* kTemplate =
      "你正在为 skill 生成流程运行一个快速 brainstorm 阶段的需求探测。\n"
      "\n"
      "Skill 名称：%s\n"
      "用户描述：\n"
      "%s\n"
      "\n"
      "后续生成器的正式 skill 目标目录：%s\n"
      "你的临时 probe 目录：%s\n"
      "Probe 角色：%s\n"
      "角色重点：%s\n"
      "时间预算：%s\n"
      "\n"
      "目标：\n"
      "- 亲手演练用户任务的一个迷你版本；如果无法完整演练，就模拟它最小的真实切片。\n"
      "- 如有帮助，在 probe 目录中创建很小的输入和输出文件。\n"
      "- 只运行低成本检查：一次脚本冒烟运行、一次文件检查、一次 JSON 解析或一条命令。\n"
      "- 用亲手得到的证据判断需求拆解是否正确。\n"
      "- 快速完成，控制在一两分钟内；不要构建最终的 skill。\n"
      "\n"
      "硬边界：\n"
      "- 不要编辑 skill 目标目录。\n"
      "- 除读取项目上下文外，不要修改全局 Claude Code 配置、其他 skill 或 probe 目录之外的任何文件。\n"
      "- 不要安装全局包，也不要创建虚拟环境。\n"
      "- 产物必须小且可随时丢弃。\n"
      "\n"
      "输出语言：\n"
      "- 遵循本次调用开头的 LANGUAGE_INSTRUCTION。\n"
      "- 它适用于 findings、assumptions、open_questions、recommendations 以及 commands 中的简短结论。\n"
      "- shell 命令、文件路径、代码符号、JSON 键名和专有名词可以保持原样。\n"
      "\n"
      "完成后，把下面这一个结果块作为最终输出打印出来：\n"
      "\n"
      "%s\n"
      "{\"schema\":\"%s\",\"role\":\"%s\",\"passed\":true,\"artifacts\":[\"relative/path\"],"
      "\"commands\":[\"命令和简短结果\"],\"findings\":[\"有证据支持的发现\"],"
      "\"assumptions\":[\"已验证或采用的假设\"],\"open_questions\":[\"需要后续确认的问题\"],"
      "\"recommendations\":[\"需求或计划调整建议\"]}\n"
      "%s\n"
      "\n"
      "规则：\n"
      "- 标记之间的结果块必须是合法 JSON。\n"
      "- 使用简短字符串，每个列表最多 5 项。\n"
      "- 如果任务切片无法执行，把 passed 设为 false，并在 findings 或 open_questions 中说明阻碍。\n"
      "- 不要直接向用户提问，把问题记录在 open_questions 中。\n";
  std::string text = base::Sprintf(kTemplate, opts.SkillName, opts.Description, opts.SkillDir, roleDir, roleName,
                                   roleFocus, base::FormatDuration(rounded), kBrainstormProbeBegin,
                                   kBrainstormProbeSchema, roleName, kBrainstormProbeEnd);
  return std::string(base::TrimSpace(text));
}

// Checks from the outside in: markers, block, JSON fields, then schema and role. The first failure
// is returned, so an envelope that comes back has passed all of them.
base::Result<brainstormProbeEnvelope> parseBrainstormProbeResult(const std::string& output,
                                                                 const std::string& roleName) {
  const std::string begin = kBrainstormProbeBegin;
  const std::string end = kBrainstormProbeEnd;
  // The prompt itself contains both markers, so output that repeats the prompt and then answers
  // has two of each and is refused, rather than the sample being taken for the answer.
  if (countOccurrences(output, begin) != 1 || countOccurrences(output, end) != 1) {
    return base::Fail("expected exactly one brainstorm probe result block");
  }
  const size_t b = output.find(begin);
  const size_t e = output.find(end);
  if (b > e) return base::Fail("brainstorm probe result markers are malformed");
  const size_t from = b + begin.size();
  // The end marker may overlap the begin marker's text only if it starts
  // inside it, which the ordering check above already refused.
  const std::string block = e >= from ? std::string(base::TrimSpace(output.substr(from, e - from))) : "";
  if (block.empty()) return base::Fail("brainstorm probe result block is empty");

  // The lambda gives the field reads a scope of their own to leave on the first error, so that the
  // "parse brainstorm probe result" prefix is added in one place below.
  auto decode = [&]() -> base::Result<brainstormProbeEnvelope> {
    TW_ASSIGN(auto value, base::json::ParseObject(block));
    brainstormProbeEnvelope env;
    TW_ASSIGN(env.Schema, base::json::GetString(value, "schema"));
    TW_ASSIGN(env.Role, base::json::GetString(value, "role"));
    TW_ASSIGN(env.Passed, base::json::GetBool(value, "passed"));
    TW_ASSIGN(env.Artifacts, base::json::GetStringList(value, "artifacts"));
    TW_ASSIGN(env.Commands, base::json::GetStringList(value, "commands"));
    TW_ASSIGN(env.Findings, base::json::GetStringList(value, "findings"));
    TW_ASSIGN(env.Assumptions, base::json::GetStringList(value, "assumptions"));
    TW_ASSIGN(env.OpenQuestions, base::json::GetStringList(value, "open_questions"));
    TW_ASSIGN(env.Recommendations, base::json::GetStringList(value, "recommendations"));
    return env;
  };
  auto env = decode();
  if (!env) return base::Fail(base::Errorf("parse brainstorm probe result: %w", env.error()));
  if (env->Schema != kBrainstormProbeSchema) {
    return base::Fail(base::Errorf("unexpected brainstorm probe schema %q", env->Schema));
  }
  // Stops an answer from being filed under the wrong worker, for instance when the tester copies
  // "implementer" into its block.
  if (env->Role != roleName) {
    return base::Fail(base::Errorf("result role %q does not match %q", env->Role, roleName));
  }
  return env;
}

// Does one role's work from directory to masked record. Failures of the claude run and of parsing
// are put into the record's Error, so the caller has one kind of result to handle.
brainstormProbeWorkerRun runBrainstormProbeWorker(const std::string& probeDir, const brainstormProbeRole& role,
                                                  base::Duration timeout, const BrainstormProbeOptions& opts) {
  const auto started = std::chrono::steady_clock::now();
  // A directory per role keeps parallel workers from overwriting each other's files; the same path
  // is named in the prompt and passed to the claude run.
  const std::string roleDir = base::Join(probeDir, role.Name);
  // A directory that cannot be made shows up as the claude run's failure.
  (void)base::MkdirAll(roleDir, 0755);
  const std::string prompt = buildBrainstormProbePrompt(role.Name, role.Focus, roleDir, timeout, opts);
  runOutput run = runClaude(opts.ClaudeBin, prompt, roleDir, timeout);

  // The answer is parsed as claude wrote it. What is kept of it goes into
  // probe.json, probe.md, the review on the terminal and the generation goal:
  // secret values are masked before any of them.
  const base::Redactor secrets = claudehome::StandardRedactor();
  brainstormProbeWorkerRun out;
  // Stored before the error check, so a failed run keeps its output for inspection.
  out.RawOutput = run.Output;
  BrainstormProbeWorker& w = out.Worker;
  w.Role = role.Name;
  w.DurationMillis = millisBetween(started, std::chrono::steady_clock::now());
  if (run.Err) {
    w.Passed = false;
    w.Error = secrets.Redact(run.Err->Message());
    return out;
  }
  // Parsing uses Raw, while the record above keeps Output.
  auto env = parseBrainstormProbeResult(run.Raw, role.Name);
  if (!env) {
    w.Passed = false;
    // Parse errors can quote text from the answer, such as an unexpected schema or role, so they
    // are masked as well.
    w.Error = secrets.Redact(env.error().Message());
    return out;
  }
  // Normalising and capping come first, so masking is done only on the items that are kept.
  auto kept = [&](const std::vector<std::string>& list) {
    std::vector<std::string> masked = normalizeList(list, kProbeListCap);
    for (std::string& item : masked) item = secrets.Redact(item);
    return masked;
  };
  w.Passed = env->Passed;
  w.Artifacts = kept(env->Artifacts);
  w.Commands = kept(env->Commands);
  w.Findings = kept(env->Findings);
  w.Assumptions = kept(env->Assumptions);
  w.OpenQuestions = kept(env->OpenQuestions);
  w.Recommendations = kept(env->Recommendations);
  // The lists stay filled in this case: what the worker found out is still reported next to the
  // error.
  if (!w.Passed && w.Error.empty()) w.Error = "probe reported passed=false";
  return out;
}

BrainstormProbeRun runBrainstormProbe(const BrainstormProbeOptions& opts) {
  return runBrainstormProbeWith(opts, runBrainstormProbeWorker);
}

BrainstormProbeRun runBrainstormProbeWith(const BrainstormProbeOptions& opts, const brainstormProbeWorkerFunc& worker) {
  BrainstormProbeRun run;
  // The required options are checked before the directory is created, so a refused call leaves
  // nothing on disk. Text of blanks alone counts as missing.
  if (base::TrimSpace(opts.SkillName).empty()) {
    run.Err = base::Error("brainstorm probe requires skill name");
    return run;
  }
  if (base::TrimSpace(opts.Description).empty()) {
    run.Err = base::Error("brainstorm probe requires description");
    return run;
  }
  if (base::TrimSpace(opts.ClaudeBin).empty()) {
    run.Err = base::Error("brainstorm probe requires claude binary");
    return run;
  }
  const base::Duration timeout = probeWorkerTimeout(opts.Timeout);
  const int64_t n = effectiveBrainstormProbeWorkers(opts.Workers);

  auto dir = base::TempDir::Create("tarnwick-brainstorm-probe-");
  if (!dir) {
    run.Err = base::Errorf("create brainstorm probe dir: %w", dir.error());
    return run;
  }
  // The directory stays behind for inspection of what the workers left there,
  // unless the run is interrupted.
  const std::string probeDir = dir->Keep();

  BrainstormProbeReport report;
  report.Schema = kBrainstormProbeSchema;
  report.SkillName = opts.SkillName;
  // probe.json keeps the description as the prompts sent it: masked.
  report.Description = claudehome::StandardRedactor().Redact(opts.Description);
  report.ProbeDir = probeDir;
  report.StartedAt = base::Now();
  // Gives each worker a fixed slot by index, so the report lists them in role order however they
  // finish. The vector must not change size while the threads run.
  report.Workers.resize(static_cast<size_t>(n));
  // The steady clock measures the duration, so a change of the system time during the run affects
  // only the two timestamps.
  const auto started = std::chrono::steady_clock::now();

  // Every worker's output slot exists before any thread starts, so a thread
  // only moves into it and cannot throw there.
  for (int64_t i = 0; i < n; ++i) report.RawOutputs[brainstormProbeRoles()[static_cast<size_t>(i)].Name];

  // Guards the writes to the report while threads are running. The reads after the joins need no
  // lock.
  std::mutex mu;
  std::vector<std::thread> threads;
  // With the room reserved, emplace_back does not have to move the threads already stored.
  threads.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const brainstormProbeRole role = brainstormProbeRoles()[static_cast<size_t>(i)];
    // If this exception left the function, the vector would be destroyed with joinable threads in
    // it, and that ends the process.
    try {
      // The index and role are copied because they change with each turn of the loop. Everything
      // else is taken by reference, which holds because the threads are joined before this
      // function returns.
      threads.emplace_back([&, i, role] {
        // Runs outside the lock; holding it here would make the workers run one after another.
        brainstormProbeWorkerRun w = guardedWorker(worker, probeDir, role, timeout, opts);
        std::lock_guard<std::mutex> lock(mu);
        report.Workers[static_cast<size_t>(i)] = std::move(w.Worker);
        report.RawOutputs.find(role.Name)->second = std::move(w.RawOutput);
      });
    } catch (const std::exception& e) {
      // No thread for this worker (the system's thread limit): the workers
      // already running are still joined below.
      std::lock_guard<std::mutex> lock(mu);
      report.Workers[static_cast<size_t>(i)] =
          failedWorker(role, std::string("start brainstorm probe worker: ") + e.what());
    }
  }
  // Must come before anything below reads the report: until then a worker may still be writing its
  // slot.
  for (auto& t : threads) t.join();

  report.CompletedAt = base::Now();
  report.DurationMillis = millisBetween(started, std::chrono::steady_clock::now());
  report.Summary = summarizeBrainstormProbe(report.Workers);

  base::json::MarshalOptions mo;
  mo.indent = true;
  // Serialised before the report is moved into the result; from then on only run.Report may be
  // read.
  auto text = base::json::Marshal(toJSON(report), mo);
  run.Report = std::move(report);
  if (!text) {
    run.Err = base::Errorf("marshal brainstorm probe report: %w", text.error());
    return run;
  }
  run.JSON = std::move(*text);
  // Checked last, so the report and its JSON are already in place when this error is set. One
  // worker without an error is enough to avoid it.
  if (allBrainstormProbeWorkersErrored(run.Report.Workers)) {
    run.Err = base::Error("all brainstorm probe workers errored");
  }
  return run;
}

}  // namespace tarnwick::generate
