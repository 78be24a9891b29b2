/*
 * Draws the progress of a generation and asks the user the questions that can steer it. Prompts
 * write to a given writer and read from a LineSource, so the same logic works on the terminal or
 * on supplied input; the short overloads bind it to standard error and standard input. Text that
 * comes from the model is masked before it is shortened and shown. The progress display is a
 * closure that remembers the last phase and number between calls, and so prints changes instead of
 * repeating itself.
 */
#include "cmd/generate_ui.h"

#include <errno.h>
#include <unistd.h>

#include <map>

#include "base/error.h"
#include "base/format.h"
#include "base/term.h"
#include "base/text.h"
#include "cmd/cmd.h"

namespace tarnwick::cmd {

namespace {

// Splits a descriptor's bytes into lines. Bytes read past a line feed stay in buf_ from pos_ on
// and serve the next ReadLine of the same object, so the two lines of an add-details answer may
// arrive in a single read.
class fdLines : public LineSource {
 public:
  explicit fdLines(int fd) : fd_(fd) {}
  Line ReadLine() override {
    Line line;
    char buf[4096];
    while (true) {
      if (pos_ < len_) {
        char c = buf_[pos_++];
        if (c == '\n') return line;
        line.text.push_back(c);
        continue;
      }
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // A read interrupted by a signal is no end of input, so it is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Text without a closing line feed is returned together with the error. The prompts accept
        // such a last line and fail only when it is blank.
        line.err = n == 0 ? base::Error("EOF") : base::Error(base::ErrnoText(errno));
        return line;
      }
      buf_.assign(buf, static_cast<size_t>(n));
      pos_ = 0;
      len_ = buf_.size();
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

void put(base::Writer& w, std::string_view text) { (void)w.Write(text); }

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

std::unique_ptr<LineSource> StdinLines() { return std::make_unique<fdLines>(0); }

// Only a terminal may be asked: /dev/null is a character device too, and
// cron or CI runs must never block on a question.
bool stdinIsInteractive() { return base::StdinInteractive(); }

// The limit includes the dots: with n at 140, a text of 141 characters becomes its first 137 and
// "...". Length is counted in characters, not bytes, so multi-byte text is not split. An n of zero
// or less turns the cut off.
std::string truncateReview(std::string_view text, int n) {
  if (n > 0 && base::CharCount(text) > static_cast<size_t>(n)) {
    return base::FirstChars(text, static_cast<size_t>(n - 3)) + "...";
  }
  return std::string(text);
}

// The probe's texts are claude's: masked before they are cut, so no cut
// leaves the start of a secret.
void printReviewLine(base::Writer& err, const std::string& label, std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return;
  put(err, "  " + label + ": " + truncateReview(masked(t), 140) + "\n");
}

void printReviewList(base::Writer& err, const std::string& label, const std::vector<std::string>& items,
                     int maximum) {
  if (items.empty()) return;
  std::string out = "  " + label + ":\n";
  for (size_t i = 0; i < items.size(); ++i) {
    // The limit goes by position, so blank items use up a place although they are not printed.
    // Seven items with a maximum of 4 give at most four entries and "... 3 more". A maximum of
    // zero or less lists them all.
    if (maximum > 0 && i >= static_cast<size_t>(maximum)) {
      out += base::Sprintf("    - ... %d more\n", static_cast<int64_t>(items.size()) - maximum);
      break;
    }
    std::string_view t = base::TrimSpace(items[i]);
    if (t.empty()) continue;
    out += "    - " + truncateReview(masked(t), 140) + "\n";
  }
  put(err, out);
}

void printBrainstormProbeReview(base::Writer& err, const generate::BrainstormProbeReport& r) {
  put(err, base::Sprintf("\n%s\n", tr("generate.review.title")));
  put(err, "  " +
               tr("generate.review.duration", static_cast<double>(r.DurationMillis) / 1000.0,
                  static_cast<int64_t>(r.Workers.size())) +
               "\n");
  printReviewLine(err, tr("generate.review.understanding"), r.Summary.ValidatedUnderstanding);
  printReviewLine(err, tr("generate.review.approach"), r.Summary.RecommendedApproach);
  printReviewList(err, tr("generate.review.requirements"), r.Summary.KeyRequirements, 4);
  printReviewList(err, tr("generate.review.checks"), r.Summary.AcceptanceChecks, 4);
  printReviewList(err, tr("generate.review.questions"), r.Summary.OpenQuestions, 4);
}

base::Result<BrainstormReviewDecision> promptBrainstormReview(const generate::BrainstormProbeReport& report,
                                                              base::Writer& err, LineSource& in) {
  printBrainstormProbeReview(err, report);
  // An unknown answer asks again. This still ends when the input does, since the next read then
  // brings an error with no text.
  while (true) {
    put(err, base::Sprintf("\n%s", tr("generate.prompt.continue")));
    auto line = in.ReadLine();
    // A bare Enter means yes, but the end of input must not, so an error beside a blank line is
    // reported before the empty answer is considered.
    if (line.err && blank(line.text)) {
      return base::Fail(base::Errorf("read brainstorm confirmation: %w", *line.err));
    }
    std::string answer = base::ToLowerASCII(base::TrimSpace(line.text));
    if (answer.empty() || answer == "y" || answer == "yes") return BrainstormReviewDecision{true, ""};
    if (answer == "n" || answer == "no" || answer == "stop" || answer == "cancel") {
      return BrainstormReviewDecision{false, ""};
    }
    if (answer == "a" || answer == "d" || answer == "add" || answer == "details") {
      put(err, tr("generate.prompt.add_details"));
      auto details = in.ReadLine();
      if (details.err && blank(details.text)) {
        return base::Fail(base::Errorf("read brainstorm clarification: %w", *details.err));
      }
      // Blank details are accepted and continue just like a plain yes.
      return BrainstormReviewDecision{true, std::string(base::TrimSpace(details.text))};
    }
    put(err, tr("generate.prompt.invalid_choice", answer));
  }
}

base::Result<BrainstormReviewDecision> promptBrainstormReview(generate::BrainstormProbeReport report) {
  auto in = StdinLines();
  return promptBrainstormReview(report, *base::Stderr(), *in);
}

base::Result<std::string> promptRealTaskWorkdir(const realtask::DetectionResult& detection, base::Writer& err,
                                                LineSource& in) {
  std::string out = "\n未能自动确认真实任务目录。\n";
  std::string_view reason = base::TrimSpace(detection.Reason);
  if (!reason.empty()) out += "原因：" + std::string(reason) + "\n";
  if (!detection.Candidates.empty()) {
    out += "候选目录：\n";
    int64_t number = 0;
    for (const auto& c : detection.Candidates) {
      // A missing directory is reported as such before its safety is looked at; the risk is shown
      // only for one that exists.
      std::string state = !c.Exists ? "不存在" : c.Safe ? "可用" : "不安全: " + c.Risk;
      out += base::Sprintf("  [%d] %s  (%s, %s)\n", ++number, c.Path, c.Source, state);
    }
  }
  out += "请输入真实任务目录路径，输入候选编号，或直接回车跳过真实任务验证：";
  // Paths and the reason go into one text that is masked as a whole just before it is written.
  put(err, masked(out));
  auto line = in.ReadLine();
  if (line.err && blank(line.text)) return base::Fail(base::Errorf("read real task workdir: %w", *line.err));
  std::string answer(base::TrimSpace(line.text));
  // The empty string is the result that means skip, distinct from the failure returned when input
  // ends without an answer.
  if (answer.empty()) return std::string();
  // Only the plain decimal form names a candidate: "02" or "+2" is a path.
  for (size_t i = 0; i < detection.Candidates.size(); ++i) {
    // The list is numbered from 1, hence i + 1. With three candidates, "3" gives the path of the
    // third, while "4" matches none and is returned as a path itself.
    if (answer == std::to_string(i + 1)) return detection.Candidates[i].Path;
  }
  return answer;
}

base::Result<std::string> promptRealTaskWorkdir(const realtask::DetectionResult& detection) {
  auto in = StdinLines();
  return promptRealTaskWorkdir(detection, *base::Stderr(), *in);
}

// Unknown phases are shown under their own name, padded to ten characters; a longer name is not
// cut.
std::string phaseLabel(const std::string& phase) {
  static const std::map<std::string, std::string> labels = {
      {"brainstorm-probe", "[ 需求探测 ]"}, {"test-skill", "[ 测试 skill ]"},
      {"main-skill", "[ 主 skill   ]"},     {"qa-cycle", "[ QA 循环    ]"},
      {"final-verify", "[ 最终验证   ]"},   {"real-task", "[ 真实任务   ]"},
      {"real-task-repair", "[ 真实修复   ]"}, {"intake", "[ 需求理解   ]"},
      {"plan", "[ 规划       ]"},           {"execute", "[ 执行       ]"},
      {"verify", "[ 验证       ]"},         {"review", "[ 复审       ]"},
      {"completed", "[ 完成       ]"},
  };
  auto it = labels.find(phase);
  if (it != labels.end()) return it->second;
  return base::Sprintf("[ %-10s ]", phase);
}

// These phases show their details even when verbose is off; the prefix covers both "real-task" and
// "real-task-repair".
bool isVisibleProgressPhase(const std::string& phase) { return base::HasPrefix(phase, "real-task"); }

ProgressFunc newGenerateProgress(base::WriterPtr err, std::function<bool()> verbose) {
  if (!err) err = base::Stderr();
  if (!verbose) verbose = [] { return Verbose(); };
  struct state {
    std::string lastPhase;
    int64_t lastNumber = 0;
  };
  // Held by shared pointer so that copies of the returned function go on from the same phase and
  // number. A new call of newGenerateProgress starts with empty state.
  auto st = std::make_shared<state>();
  return [st, err, verbose](const std::string& phase, int64_t number, const std::string& detail,
                            const std::string& next) {
    std::string label = phaseLabel(phase);
    bool details = verbose() || isVisibleProgressPhase(phase);
    std::string out;
    // The done line of a phase is written when the next one starts, so the first phase has none
    // before it. In quiet mode, repeated calls for "plan" print its heading once and nothing more.
    if (phase != st->lastPhase) {
      if (!st->lastPhase.empty()) {
        out += "  \x1b[32m✓\x1b[0m " + tr("generate.phase.done", phaseLabel(st->lastPhase)) + "\n";
      }
      out += "\n  → " + label + "\n";
      st->lastPhase = phase;
      // Numbers may start over in a new phase; without the reset, a tick with the same number as
      // the last one shown would be dropped.
      st->lastNumber = 0;
    }
    if (details && number > 0 && number != st->lastNumber) {
      out += "     " + tr("generate.progress.tick", number) + "\n";
      st->lastNumber = number;
    }
    // The detail is the loop's last outcome, claude's own words: masked
    // before it is cut, so no cut leaves the start of a secret.
    if (details && !blank(detail)) {
      // Only the first line with text is shown, cut to 120 characters.
      for (const auto& line : base::Split(masked(detail), "\n")) {
        if (blank(line)) continue;
        out += "     " + truncateReview(base::TrimSpace(line), 120) + "\n";
        break;
      }
    }
    if (details && !next.empty()) out += "     " + tr("generate.next", masked(next)) + "\n";
    // The pieces are gathered into one write, and a call that changes nothing writes nothing.
    if (!out.empty()) (void)err->Write(out);
  };
}

}  // namespace tarnwick::cmd
