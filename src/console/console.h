// Line-oriented output shared by several writers.
//
// A Stream is one locked output; PrefixWriters over it turn arbitrary byte
// streams (a child's stdout and stderr, say) into whole lines, each written as
// colour, prefix, colour reset, one blank and the line. Lines from different
// writers of one stream never mix within a line.
//
// Lock order: a writer's lock, then its stream's lock; never the reverse.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/writer.h"

namespace tarnwick::console {

// An ANSI select-graphic-rendition sequence.
using Color = std::string;

inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kCyan = "\x1b[36m";
inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kRed = "\x1b[31m";

class Stream {
 public:
  // The stream does not own the target's lifetime beyond the shared pointer
  // and never closes it.
  explicit Stream(base::WriterPtr target);

  // Writes colour, prefix, reset, a blank, the line without its trailing
  // carriage returns, and a line feed, in one write under the stream's lock.
  base::Status writeLine(std::string_view prefix, std::string_view color, std::string_view line);

 private:
  base::WriterPtr target_;
  std::mutex mu_;
};

using StreamPtr = std::shared_ptr<Stream>;

StreamPtr NewStream(base::WriterPtr target);

class PrefixWriter : public base::Writer {
 public:
  PrefixWriter(StreamPtr stream, std::string prefix, Color color);

  // Consumes all of data: every completed line is written through the stream,
  // the unterminated tail is buffered. Empty lines produce no output. When the
  // target fails on a line, that line is dropped, the rest of this input is
  // neither written nor buffered, and the error is returned; later writes
  // proceed normally.
  base::Status Write(std::string_view data) override;

  // Writes the buffered unterminated line, if any. Call once after the source
  // has ended; a second call writes nothing.
  base::Status Flush();

 private:
  base::Status flushLineLocked();

  StreamPtr stream_;
  std::string prefix_;
  Color color_;
  std::string buf_;
  std::mutex mu_;
};

std::shared_ptr<PrefixWriter> NewPrefixWriter(StreamPtr stream, std::string prefix, Color color);

}  // namespace tarnwick::console
