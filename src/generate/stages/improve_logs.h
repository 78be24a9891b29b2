// The log evidence of an improvement run: the named log files and
// directories turned into one bounded Markdown document with per-file hashes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_read.h"
#include "base/timefmt.h"

namespace tarnwick::generate {

struct ImproveLogEntry {
  std::string Path;
  int64_t Bytes = 0;  // bytes taken, not the file's size
  std::string Hash;
  bool Truncated = false;
};

struct ImproveLogContext {
  std::vector<ImproveLogEntry> Entries;
  std::string Hash;  // over every path and the bytes taken
  std::string Document;
};

// cap below 1 means 262144 bytes. The document holds the logs with secret
// values masked (claudehome::StandardRedactor; also a value cut short at the cap);
// the entries and the hash are those of the bytes read.
base::Result<ImproveLogContext> collectImproveLogContext(const std::vector<std::string>& paths, int64_t cap);

// The supported log files of the named paths, sorted by bytes; duplicates
// stay. Only regular files are taken from directories (a FIFO or socket
// named x.log is skipped); directory links are not followed. When the
// context is collected, a file is read through a final symbolic link only
// when that link is itself one of the named paths.
base::Result<std::vector<std::string>> expandImproveLogFiles(const std::vector<std::string>& paths);

bool isSupportedImproveLog(const std::string& path);

struct LogPrefix {
  std::string Data;
  bool Truncated = false;
};
// At most limit bytes of a regular file (base::ReadFilePrefix); nothing is
// opened for a limit below 1.
base::Result<LogPrefix> readImproveLogPrefix(const std::string& path, int64_t limit,
                                             base::FinalLink link = base::FinalLink::Follow);

// The longest prefix of at most limit bytes that is valid UTF-8 as a whole;
// limit below 1 or a text within it: unchanged. byteLimitCut gives that
// prefix's length, for cutting a large text in place.
std::string trimToByteLimit(const std::string& text, int64_t limit);
size_t byteLimitCut(const std::string& text, int64_t limit);

std::string escapeMarkdownFence(const std::string& text);

// Writes <skill>/.tarnwick/improve/<compact stamp>/context.md; gives its path.
base::Result<std::string> writeImproveContext(const std::string& skillDir, base::Time start,
                                              const std::string& document);

}  // namespace tarnwick::generate
