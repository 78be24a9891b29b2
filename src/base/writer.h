// Injectable, thread-safe output sinks. Components never print directly; they
// write through the Writer they were handed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::base {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or returns the error.
  virtual Status Write(std::string_view data) = 0;
};

using WriterPtr = std::shared_ptr<Writer>;

// Process-wide stdout/stderr writers. Writing to stderr first flushes stdout,
// so a combined capture keeps the order in which lines were produced.
WriterPtr Stdout();
WriterPtr Stderr();
// A writer that drops everything.
WriterPtr Discard();

// Collects everything written; thread-safe.
class BufferWriter : public Writer {
 public:
  Status Write(std::string_view data) override;
  std::string str() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// Flushes the tool's stdout buffer (used before writing to stderr directly).
void FlushStdout();

// The first failure of a write to the process's standard output, through
// Stdout() or the C stdio buffer flushed by FlushStdout; none while every
// write succeeded. Sticky: a later successful write does not clear it. The
// entry point checks it once at the end, so any command whose output was lost
// fails, however its handler treated the write's own result.
std::optional<Error> StdoutError();

}  // namespace tarnwick::base
