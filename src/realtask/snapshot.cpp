// Workspace snapshots: size, modification time and content hash of every file
// of the work directory, before and after a round.

#include <algorithm>
#include <array>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/sha256.h"
#include "base/text.h"
#include "realtask/internal.h"

namespace tarnwick::realtask {

namespace {

constexpr std::array<std::string_view, 7> kSnapshotSkipDirs = {".git",  "dist",   "venv",        ".venv",
                                                               "build", "target", "node_modules"};

void walkSnapshot(const std::string& dir, const std::string& rel, fileSnapshot& snap) {
  auto names = base::ReadDirNames(dir);
  if (!names) return;
  for (const auto& name : *names) {
    const std::string full = dir == "/" ? "/" + name : dir + "/" + name;
    const std::string relPath = rel.empty() ? name : rel + "/" + name;
    auto info = base::Lstat(full);
    if (!info) continue;
    if (info->IsDir()) {
      if (!shouldSkipSnapshotDir(name)) walkSnapshot(full, relPath, snap);
      continue;
    }
    if (snap.files.size() >= kSnapshotMaxFiles) {
      // Later directories are still visited, each ending at its first file.
      snap.truncated = true;
      return;
    }
    fileState st;
    st.size = static_cast<int64_t>(info->size);
    st.modTime = info->MtimeNanos();
    // Only regular files are opened: a symbolic link is recorded as itself
    // (never followed), and a FIFO or device could block or never end.
    if (info->IsRegular() && info->size <= kHashMaxBytes) st.hash = hashFile(full);
    snap.files.emplace(relPath, std::move(st));
  }
}

}  // namespace

bool shouldSkipSnapshotDir(std::string_view name) {
  const std::string lower = base::ToLowerASCII(name);
  return std::find(kSnapshotSkipDirs.begin(), kSnapshotSkipDirs.end(), lower) != kSnapshotSkipDirs.end();
}

std::string hashFile(const std::string& path) {
  // A file grown past the hash limit since it was listed stays unhashed, as
  // if it had been that large then.
  auto data = base::ReadFilePrefix(path, kHashMaxBytes, base::FinalLink::Refuse);
  if (!data || data->Truncated) return "";
  return base::Sha256Hex(data->Data);
}

fileSnapshot captureSnapshot(const std::string& root) {
  fileSnapshot snap;
  walkSnapshot(root, "", snap);
  return snap;
}

std::string snapshotText(const fileSnapshot& snap) {
  // Written by hand: the document can hold thousands of entries, and the
  // record form of the generic writer looks keys up linearly. The layout is
  // the writer's own (two-space indentation, "{}" when empty).
  std::string out = "{\n  \"files\": ";
  if (snap.files.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    bool first = true;
    // std::map iterates in byte order, so the keys come out sorted.
    for (const auto& [rel, st] : snap.files) {
      if (!first) out += ",\n";
      first = false;
      out += "    ";
      out += json::QuoteString(rel);
      out += ": {\n      \"size\": ";
      out += std::to_string(st.size);
      out += ",\n      \"mod_time\": ";
      out += std::to_string(st.modTime);
      if (!st.hash.empty()) {
        out += ",\n      \"hash\": \"";
        out += st.hash;
        out += '"';
      }
      out += "\n    }";
    }
    out += "\n  }";
  }
  if (snap.truncated) out += ",\n  \"truncated\": true";
  out += "\n}\n";
  return out;
}

base::Status writeSnapshot(const std::string& path, const fileSnapshot& snap) {
  return writeRealTaskFile(path, snapshotText(snap));
}

snapshotDiff diffSnapshots(const fileSnapshot& before, const fileSnapshot& after) {
  snapshotDiff d;
  for (const auto& [path, st] : after.files) {
    auto it = before.files.find(path);
    if (it == before.files.end()) {
      d.created.push_back(path);
      continue;
    }
    const fileState& old = it->second;
    if (old.size != st.size || old.hash != st.hash || old.modTime != st.modTime) d.changed.push_back(path);
  }
  for (const auto& [path, st] : before.files) {
    if (after.files.find(path) == after.files.end()) d.deleted.push_back(path);
  }
  // std::map order is byte order already.
  return d;
}

}  // namespace tarnwick::realtask
