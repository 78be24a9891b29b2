// What the generation commands show and ask on the terminal: the progress
// display and the questions put to the user (only when standard input is a
// character device).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/writer.h"
#include "generate/generate.h"
#include "realtask/realtask.h"

namespace tarnwick::cmd {

// Where a question reads its answer: one line at a time. ReadLine gives the
// line without its line feed; at the end of input or on a read error it
// gives what was read before, with the error beside it.
class LineSource {
 public:
  virtual ~LineSource() = default;
  struct Line {
    std::string text;
    std::optional<base::Error> err;
  };
  virtual Line ReadLine() = 0;
};

// Standard input through a 4096-byte buffer made for one question: input
// typed ahead beyond the answered line is not carried to the next question.
std::unique_ptr<LineSource> StdinLines();

using generate::BrainstormReviewDecision;

// Whether questions may be asked: standard input is a terminal (base::StdinInteractive).
bool stdinIsInteractive();

// First n-3 characters and "..." when the text is longer than n characters.
std::string truncateReview(std::string_view text, int n);

void printBrainstormProbeReview(base::Writer& err, const generate::BrainstormProbeReport& report);
void printReviewLine(base::Writer& err, const std::string& label, std::string_view text);
void printReviewList(base::Writer& err, const std::string& label, const std::vector<std::string>& items,
                     int maximum);

// Shows the probe's result and asks whether to continue, stop or add details.
base::Result<BrainstormReviewDecision> promptBrainstormReview(const generate::BrainstormProbeReport& report,
                                                              base::Writer& err, LineSource& in);
base::Result<BrainstormReviewDecision> promptBrainstormReview(generate::BrainstormProbeReport report);

// Asks for the real-task project directory when detection left the choice
// open: lists the candidates and takes a path, a candidate number ("1" to
// the count, compared as text) or an empty line, which skips the stage.
// The text is fixed Chinese in both display languages.
base::Result<std::string> promptRealTaskWorkdir(const realtask::DetectionResult& detection, base::Writer& err,
                                                LineSource& in);
base::Result<std::string> promptRealTaskWorkdir(const realtask::DetectionResult& detection);

using generate::ProgressFunc;

// A fresh display writing to err (standard error when null); verbose is read
// at every call.
ProgressFunc newGenerateProgress(base::WriterPtr err = nullptr, std::function<bool()> verbose = nullptr);
std::string phaseLabel(const std::string& phase);
bool isVisibleProgressPhase(const std::string& phase);

}  // namespace tarnwick::cmd
