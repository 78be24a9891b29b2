#include "generate/stages/improve_logs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/sha256.h"
#include "base/text.h"
#include "claudehome/claudehome.h"

namespace tarnwick::generate {

namespace {

constexpr int64_t kDefaultCap = 262144;

// A log file to read, and whether a symbolic link at its name is followed:
// only when the caller named the link itself. A file found as a regular file
// (named, or met in a named directory) is read as it was found, so a link
// planted at its name afterwards is refused, never read through.
struct logFile {
  std::string path;
  base::FinalLink link = base::FinalLink::Refuse;
};

base::Result<std::vector<logFile>> expandLogFiles(const std::vector<std::string>& paths) {
  std::vector<logFile> files;
  for (const auto& p : paths) {
    if (base::TrimSpace(p).empty()) continue;
    auto info = base::Stat(p);
    if (!info) return base::Fail(base::Errorf("stat log path %s: %w", p, info.error()));
    if (info->IsDir()) {
      auto st = base::Walk(p, [&](const std::string& path, base::FileType type) -> base::Result<base::WalkAction> {
        // Only regular files: a FIFO or socket could block or never end, and
        // a link may lead anywhere.
        if (type == base::FileType::Regular && isSupportedImproveLog(path)) files.push_back({path});
        return base::WalkAction::Continue;
      });
      if (!st) return base::Fail(base::Errorf("walk log directory %s: %w", p, st.error()));
      continue;
    }
    if (!isSupportedImproveLog(p)) continue;
    files.push_back({p, base::IsSymlink(p) ? base::FinalLink::Follow : base::FinalLink::Refuse});
  }
  std::stable_sort(files.begin(), files.end(), [](const logFile& a, const logFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace

bool isSupportedImproveLog(const std::string& path) {
  std::string ext = base::ToLowerASCII(base::Ext(path));
  return ext == ".md" || ext == ".markdown" || ext == ".txt" || ext == ".log" || ext == ".json" ||
         ext == ".jsonl";
}

base::Result<std::vector<std::string>> expandImproveLogFiles(const std::vector<std::string>& paths) {
  TW_ASSIGN(std::vector<logFile> found, expandLogFiles(paths));
  std::vector<std::string> files;
  files.reserve(found.size());
  for (auto& f : found) files.push_back(std::move(f.path));
  return files;
}

base::Result<LogPrefix> readImproveLogPrefix(const std::string& path, int64_t limit, base::FinalLink link) {
  if (limit <= 0) return LogPrefix{};
  TW_ASSIGN(base::FilePrefix prefix, base::ReadFilePrefix(path, static_cast<size_t>(limit), link));
  return LogPrefix{std::move(prefix.Data), prefix.Truncated};
}

std::string trimToByteLimit(const std::string& text, int64_t limit) { return text.substr(0, byteLimitCut(text, limit)); }

size_t byteLimitCut(const std::string& text, int64_t limit) {
  if (limit < 1 || text.size() <= static_cast<uint64_t>(limit)) return text.size();
  size_t end = 0;
  const size_t max = static_cast<size_t>(limit);
  while (end < max) {
    size_t len = 0;
    char32_t r = base::DecodeRune(text, end, &len);
    bool invalid = r == 0xFFFD && !(len == 3 && text.compare(end, 3, "\xEF\xBF\xBD") == 0);
    if (invalid || end + len > max) break;
    end += len;
  }
  return end;
}

std::string escapeMarkdownFence(const std::string& text) { return base::ReplaceAll(text, "```", "` ` `"); }

base::Result<ImproveLogContext> collectImproveLogContext(const std::vector<std::string>& paths, int64_t cap) {
  TW_ASSIGN(std::vector<logFile> files, expandLogFiles(paths));
  ImproveLogContext ctx;
  ctx.Document = "# Skill Improvement Log Context\n\n";
  if (files.empty()) {
    ctx.Document += "No external logs were provided. Use the existing skill files as the primary evidence.\n";
    ctx.Hash = base::Sha256Hex(ctx.Document);
    return ctx;
  }
  if (cap < 1) cap = kDefaultCap;
  int64_t total = 0;
  base::Sha256 all;
  // The document is written into the skill and handed to claude, so secret
  // values are masked in it; the entries and hashes describe the bytes read.
  const base::Redactor secrets = claudehome::StandardRedactor();
  for (const auto& [f, link] : files) {
    if (total >= cap) break;
    auto prefix = readImproveLogPrefix(f, cap - total, link);
    if (!prefix) return base::Fail(base::Errorf("read log %s: %w", f, prefix.error()));
    ImproveLogEntry e;
    e.Path = f;
    e.Bytes = static_cast<int64_t>(prefix->Data.size());
    e.Hash = base::Sha256Hex(prefix->Data);
    e.Truncated = prefix->Truncated;
    all.Update(f);
    all.Update(std::string_view("\0", 1));
    all.Update(prefix->Data);
    all.Update(std::string_view("\0", 1));
    ctx.Document += base::Sprintf("## %s\n\n", f);
    if (e.Truncated) ctx.Document += base::Sprintf("> Truncated to %d bytes.\n\n", e.Bytes);
    ctx.Document += "```text\n";
    {
      std::string body =
          escapeMarkdownFence(e.Truncated ? secrets.RedactCut(prefix->Data) : secrets.Redact(prefix->Data));
      std::string().swap(prefix->Data);  // hashed above; only the escaped copy is needed
      ctx.Document += body;
      if (!body.empty() && body.back() != '\n') ctx.Document += "\n";
    }
    ctx.Document += "```\n\n";
    total += e.Bytes;
    ctx.Entries.push_back(std::move(e));
  }
  ctx.Hash = all.Final();
  ctx.Document.resize(byteLimitCut(ctx.Document, cap));
  return ctx;
}

base::Result<std::string> writeImproveContext(const std::string& skillDir, base::Time start,
                                              const std::string& document) {
  const std::string parent = base::Join(skillDir, ".tarnwick", "improve");
  // Earlier runs let claude work in the skill: a link in place of either
  // directory is refused, never followed.
  if (auto st = base::MkdirAllNoFollow(skillDir, base::Join(".tarnwick", "improve"), 0755); !st) {
    return base::Fail(base::Errorf("create improve context directory: %w", st.error()));
  }
  // The stamp has a resolution of one second: a second run of the same
  // second would share the directory, loop id and manifest name, so the
  // directory is claimed exclusively and the later run refused here, before
  // it writes anything.
  const std::string stamp = base::CompactStamp(start);
  std::string dir = base::Join(parent, stamp);
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    if (err == EEXIST) {
      return base::Fail(base::Sprintf("improvement run %s already exists in %s: start again in a moment", stamp,
                                      skillDir));
    }
    return base::Fail(base::Errorf("create improve context directory: %w", base::PathError("mkdir", dir, err)));
  }
  std::string path = base::Join(dir, "context.md");
  if (auto st = base::WriteFileAtomicNoFollow(path, document, 0644); !st) {
    return base::Fail(base::Errorf("write improve context: %w", st.error()));
  }
  return path;
}

}  // namespace tarnwick::generate
