// Test-only: a record rewritten as the release before landing places wrote
// it, for tests that start from a Claude directory that release installed
// into.
#pragma once

#include <string>

#include "base/file_read.h"
#include "base/file_write.h"
#include "base/json.h"
#include "base/paths.h"
#include "installer/internal.h"

namespace tarnwick::installer {

// Rewrites the record of the Claude directory at claudeDir as the release
// before landing places wrote it: absolute paths below the directory's real
// path, a file written through the user's link recorded by its path below
// the directory, its copy too; no directories, landing places or hook
// groups. Returns what went wrong, or "" when done.
inline std::string RecordAsPreviousRelease(const std::string& claudeDir) {
  using base::json::ordered_json;
  auto real = base::ResolvedPath(claudeDir);
  if (!real) return "cannot resolve " + claudeDir + ": " + real.error().Message();
  const std::string& dir = *real;
  const std::string path = base::Join(dir, kManifestName);
  auto data = base::ReadFile(path);
  if (!data) return "cannot read " + path + ": " + data.error().Message();
  auto doc = base::json::ParseObject(*data);
  if (!doc) return "cannot parse " + path + ": " + doc.error().Message();
  ordered_json hashes = ordered_json::object();
  if (doc->contains("sha256")) {
    for (auto it = (*doc)["sha256"].begin(); it != (*doc)["sha256"].end(); ++it) {
      hashes[base::Join(dir, it.key())] = it.value();
    }
  }
  if (doc->contains("landed")) {
    for (const auto& [at, e] : (*doc)["landed"].items()) {
      hashes[base::Join(dir, e["path"].get<std::string>())] = e["sha256"];
    }
  }
  (*doc)["sha256"] = hashes;
  if (doc->contains("backups")) {
    for (auto& b : (*doc)["backups"]) {
      b["path"] = base::Join(dir, b["path"].get<std::string>());
      b["backup"] = base::Join(dir, b["backup"].get<std::string>());
      b.erase("landed");
    }
  }
  for (const char* member : {"recordFormat", "landed", "dirs", "landedDirs", "hookGroups", "settingsLanded"}) {
    doc->erase(member);
  }
  auto text = base::json::Marshal(*doc, {});
  if (!text) return "cannot write " + path + ": " + text.error().Message();
  auto wrote = base::WriteFile(path, *text, 0644);
  if (!wrote) return "cannot write " + path + ": " + wrote.error().Message();
  return "";
}

}  // namespace tarnwick::installer
