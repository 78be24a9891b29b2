/*
 * Turns text arriving in arbitrary pieces into whole prefixed lines on a shared output. A writer
 * collects bytes in its own buffer until a line feed, then hands the line to the stream, which
 * passes it to the target as a single write.
 */
#include "console/console.h"

#include <utility>

namespace tarnwick::console {

Stream::Stream(base::WriterPtr target) : target_(std::move(target)) {}

base::Status Stream::writeLine(std::string_view prefix, std::string_view color, std::string_view line) {
  std::lock_guard lock(mu_);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string out;
  // The 2 stands for the blank and the line feed.
  out.reserve(color.size() + prefix.size() + kReset.size() + line.size() + 2);
  out.append(color).append(prefix).append(kReset).append(" ").append(line).append("\n");
  return target_->Write(out);
}

StreamPtr NewStream(base::WriterPtr target) { return std::make_shared<Stream>(std::move(target)); }

PrefixWriter::PrefixWriter(StreamPtr stream, std::string prefix, Color color)
    : stream_(std::move(stream)), prefix_(std::move(prefix)), color_(std::move(color)) {}

// With "ab" and then "c\n", the first call only buffers and the second completes and writes "abc".
base::Status PrefixWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  while (!data.empty()) {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      buf_.append(data);
      break;
    }
    buf_.append(data.substr(0, nl));
    if (auto st = flushLineLocked(); !st) return st;
    data.remove_prefix(nl + 1);
  }
  return {};
}

base::Status PrefixWriter::Flush() {
  std::lock_guard lock(mu_);
  return flushLineLocked();
}

// The caller must hold mu_, which cannot be locked twice.
base::Status PrefixWriter::flushLineLocked() {
  // Drops blank lines; a lone carriage return still passes.
  if (buf_.empty()) return {};
  // Empty the buffer before writing so a failed line is not written again.
  std::string line = std::move(buf_);
  // A moved-from string has no guaranteed content, so it is cleared explicitly.
  buf_.clear();
  return stream_->writeLine(prefix_, color_, line);
}

std::shared_ptr<PrefixWriter> NewPrefixWriter(StreamPtr stream, std::string prefix, Color color) {
  return std::make_shared<PrefixWriter>(std::move(stream), std::move(prefix), std::move(color));
}

}  // namespace tarnwick::console
