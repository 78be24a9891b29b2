// `eval validate|run|ls|diff`: the command-line contract with the outside
// harness optimizer. It checks and scores Python harness candidates and reads
// the optimizer's experience store.
//
// `eval validate` judges by exit status: 0 with the ok line, 2 with the
// failure line on standard error for every failure of the check (never an
// "Error:" line), 1 only when the command line was refused.
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/writer.h"
#include "claudehome/claudehome.h"
#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "eval/eval.h"

namespace tarnwick::cmd {

namespace {

// The whole check (start, import and the synthetic task) gets this much
// beyond the task's own limit.
constexpr auto kValidateSlack = std::chrono::seconds(5);

eval::SandboxOptions sandboxOptions(const cli::Command& cmd) {
  eval::SandboxOptions o;
  o.Python3 = cmd.GetString("python");
  o.TaskTimeout = cmd.GetDuration("timeout");
  o.Unsafe = cmd.GetBool("unsafe");
  return o;
}

base::Result<int> runEvalValidate(cli::Command& cmd, const cli::Args& args) {
  eval::SandboxOptions options = sandboxOptions(cmd);
  base::Context ctx = base::WithTimeout(base::Context::Background(), options.TaskTimeout + kValidateSlack);
  // ValidateHarness has closed its sandbox when it returns, so nothing of the
  // check outlives the status returned here.
  base::Status st = eval::ValidateHarness(ctx, args[0], options);
  if (!st) {
    // The reason may quote what the harness answered or raised.
    (void)cmd.Err()->Write(tr("eval.validate.failed", claudehome::StandardRedactor().RedactError(st.error())) + "\n");
    return 2;
  }
  TW_TRY(cmd.Out()->Write(tr("eval.validate.ok") + "\n"));
  return 0;
}

base::Status runEvalRun(cli::Command& cmd, const cli::Args& args) {
  const std::string suitePath = cmd.GetString("suite");
  auto suite = eval::ParseFile(suitePath);
  if (!suite) return base::Fail(base::Errorf("%s: %w", tr("eval.run.parse_suite"), suite.error()));
  std::vector<std::string> problems = suite->Validate();
  if (!problems.empty()) {
    const std::string list = base::Join(problems, std::string_view("\n  "));
    return base::Fail(base::Error(base::Sprintf("%s:\n  %s", tr("eval.run.suite_errors"), list)));
  }
  if (!base::IsAbs(suite->Dataset.Path)) {
    suite->Dataset.Path = base::Join(base::Dir(suitePath), suite->Dataset.Path);
  }
  const std::string& harnessDir = args[0];
  eval::RunOptions options;
  options.Sandbox = sandboxOptions(cmd);
  options.Samples = cmd.GetInt("samples");
  options.Seed = cmd.GetInt("seed");
  options.OutDir = cmd.GetString("out");
  if (options.OutDir.empty()) options.OutDir = base::Join(harnessDir, "eval_out");
  options.Warnings = cmd.Err();

  auto scores = eval::Run(base::Context::Background(), harnessDir, options, *suite);
  if (!scores) return base::Fail(base::Errorf("%s: %w", tr("eval.run.failed"), scores.error()));
  std::string text = tr("eval.run.scores", scores->Accuracy, scores->ContextTokens, scores->SamplesRun,
                        scores->SamplesTotal, scores->SamplesError) +
                     "\n";
  text += tr("eval.run.scores_path", base::Join(options.OutDir, "scores.json")) + "\n";
  return cmd.Out()->Write(text);
}

double accuracyOf(const eval::CandidateRecord& c) { return c.Scores ? c.Scores->Accuracy : 0; }

// Exchanges i and every later j whose accuracy is higher. Not stable; the
// order it leaves among equal accuracies is part of the listing.
void sortCandidatesByAcc(std::vector<eval::CandidateRecord>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    for (size_t j = i + 1; j < list.size(); ++j) {
      if (accuracyOf(list[i]) < accuracyOf(list[j])) std::swap(list[i], list[j]);
    }
  }
}

// Tab-separated rows as aligned columns: every cell but the last of its row
// padded with blanks to the widest cell of its column plus two (widths in
// characters); the last cell as it is.
std::string alignColumns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    for (size_t c = 0; c + 1 < row.size(); ++c) {
      if (widths.size() <= c) widths.resize(c + 1, 0);
      widths[c] = std::max(widths[c], base::CharCount(row[c]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      out += c + 1 < row.size() ? base::PadRight(row[c], widths[c] + 2) : row[c];
    }
    out += '\n';
  }
  return out;
}

std::vector<std::string> cellsOf(const eval::CandidateRecord& c) {
  std::string valid = c.Meta.Invalid ? "invalid" : (c.Meta.Valid ? "✓" : "✗");
  if (!c.Scores) return {c.Meta.ID, valid, "-", "-", "-", c.Meta.Parent};
  return {c.Meta.ID,
          valid,
          base::Sprintf("%.4f", c.Scores->Accuracy),
          base::Sprintf("%.1f", c.Scores->ContextTokens),
          base::Sprintf("%d", c.Scores->SamplesError),
          c.Meta.Parent};
}

base::Status runEvalLs(cli::Command& cmd, const cli::Args&) {
  auto store = eval::NewStore(cmd.GetString("store"));
  if (!store) return base::Fail(base::Errorf("%s: %w", tr("eval.store.open"), store.error()));
  base::Result<std::vector<eval::CandidateRecord>> list;
  if (cmd.GetBool("pareto")) {
    list = store->ParetoFrontier();
    if (!list) return base::Fail(base::Errorf("%s: %w", tr("eval.ls.pareto_failed"), list.error()));
  } else {
    list = store->Candidates();
    if (!list) return base::Fail(base::Errorf("%s: %w", tr("eval.ls.failed"), list.error()));
  }
  sortCandidatesByAcc(*list);
  const int64_t top = cmd.GetInt("top");
  if (top > 0 && static_cast<uint64_t>(top) < list->size()) list->resize(static_cast<size_t>(top));
  if (list->empty()) return cmd.Out()->Write(tr("eval.ls.no_candidates") + "\n");

  std::vector<std::vector<std::string>> rows;
  rows.push_back(base::Split(tr("eval.ls.header"), "\t"));
  for (const auto& c : *list) rows.push_back(cellsOf(c));
  return cmd.Out()->Write(alignColumns(rows));
}

base::Status runEvalDiff(cli::Command& cmd, const cli::Args& args) {
  auto store = eval::NewStore(cmd.GetString("store"));
  if (!store) return base::Fail(base::Errorf("%s: %w", tr("eval.store.open"), store.error()));
  TW_ASSIGN(std::string text, store->Diff(args[0], args[1]));
  return cmd.Out()->Write(text);
}

}  // namespace

void RegisterEval(cli::Command& root) {
  cli::Command& e = root.AddCommand({
      .Use = "eval",
      .Short = "Evaluate harness candidates (Loftmere backend)",
      .Long = "Evaluate Python harness candidates for the Loftmere outer-loop optimizer.",
  });

  cli::Command& validate = e.AddCommand({
      .Use = "validate <harness-dir>",
      .Short = "Quick structural check of harness.py",
      .Long = "Imports harness.py, instantiates Harness(), calls run() with a synthetic task.",
      .Args = cli::ExactArgs(1),
      .Run = runEvalValidate,
  });
  validate.Flags().Bool("unsafe", false, "allow harness unrestricted env/network access");
  validate.Flags().String("python", "", "python3 binary to use (default: auto-detect python3/python/py)");
  validate.Flags().Duration("timeout", std::chrono::seconds(30), "timeout for the smoke-test task");

  cli::Command& run = e.AddCommand({
      .Use = "run <harness-dir>",
      .Short = "Full evaluation of a harness against a suite dataset",
      .Long = "Runs harness.py against every item in the suite dataset.",
      .Args = cli::ExactArgs(1),
      .RunE = runEvalRun,
  });
  run.Flags().String("suite", "", "path to suite YAML file (required)").Required();
  run.Flags().String("out", "", "output directory for scores.json + traces/ (default: <harness-dir>/eval_out)");
  run.Flags().Int("samples", 0, "cap dataset at N samples (0 = all)");
  run.Flags().Int64("seed", 42, "RNG seed for sample shuffling");
  run.Flags().Duration("timeout", std::chrono::minutes(2), "per-task timeout");
  run.Flags().Bool("unsafe", false, "allow harness unrestricted env/network access");
  run.Flags().String("python", "", "python3 binary to use (default: auto-detect python3/python/py)");

  cli::Command& ls = e.AddCommand({
      .Use = "ls",
      .Short = "List candidates in an experience store",
      .Long = "Lists all evaluated harness candidates in the experience store.",
      .RunE = runEvalLs,
  });
  ls.Flags().String("store", "", "path to experience store root (required)").Required();
  ls.Flags().Bool("pareto", false, "show only Pareto-optimal candidates");
  ls.Flags().Int("top", 0, "show top N candidates by accuracy (0 = all)");

  cli::Command& diff = e.AddCommand({
      .Use = "diff <candidate-a> <candidate-b>",
      .Short = "Code and score diff between two candidates",
      .Long = "Prints a unified diff of harness.py between two candidates, plus the score delta.",
      .Args = cli::ExactArgs(2),
      .RunE = runEvalDiff,
  });
  diff.Flags().String("store", "", "path to experience store root (required)").Required();
}

}  // namespace tarnwick::cmd
