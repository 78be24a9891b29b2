// The step list the generation and improvement commands print after a run.
#pragma once

#include <string>

#include "base/format.h"
#include "base/text.h"
#include "base/writer.h"
#include "cmd/cmd.h"
#include "generate/generate.h"

namespace tarnwick::cmd {

// With --verbose every step with its own mark and its output lines; without,
// only the failed steps (failed-step rule), and nothing when none failed.
// Secret values are masked.
inline void printStepResults(base::Writer& out, const generate::Result& result) {
  std::string text;
  if (Verbose()) {
    text += base::Sprintf("\n%s\n", tr("generate.steps.summary"));
    for (const auto& s : result.Steps) {
      text += std::string("  ") + (s.Passed ? "✓" : "✗") + " " + s.Step + "\n";
      size_t start = 0;
      while (start <= s.Output.size()) {
        size_t end = s.Output.find('\n', start);
        if (end == std::string::npos) end = s.Output.size();
        if (end > start) text += "    " + s.Output.substr(start, end - start) + "\n";
        start = end + 1;
      }
    }
  } else {
    auto failed = generate::failedStepNames(result.Steps);
    if (!failed.empty()) {
      text += base::Sprintf("\n%s\n", tr("generate.steps.failed"));
      for (const auto& name : failed) text += "  ✗ " + name + "\n";
    }
  }
  // Step outputs are claude's and the gates' own texts.
  if (!text.empty()) (void)out.Write(masked(text));
}

}  // namespace tarnwick::cmd
