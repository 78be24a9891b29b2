// Test-only: Claude directories as the previous release's own install left
// them, read from tests/fixtures/earlier-release/ (made by
// scripts/make-earlier-release-fixtures; the README there gives the format)
// and laid out in a fresh home.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_read.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/text.h"
#include "embed/embed.h"

namespace tarnwick::installer::testing {

// The fixtures there are, each a home the previous release ran over.
inline const std::vector<std::string>& EarlierFixtureNames() {
  static const std::vector<std::string> names = {"lived-in", "component-after-full"};
  return names;
}

// One line of a listing, the home put in for its placeholder.
struct FixtureEntry {
  // 'd' directory, 'l' link, 'f' file, 'c' file holding bytes of one of the
  // earlier collection's files, 't' file whose text named the home.
  char Kind = 'f';
  mode_t Mode = 0;
  std::string Path;  // relative to the home
  std::string Data;  // a file's bytes, a link's target
};

struct EarlierFixture {
  std::string Name;
  // Everything below the home as the earlier release left it, each entry
  // after the directory that holds it.
  std::vector<FixtureEntry> Disk;
  // The user's: directories, files and links ('d', 'f', 'l'), each at the
  // place where it must be found after an uninstall.
  std::vector<FixtureEntry> User;
  std::string Settings;  // the user's settings.json before any run
  std::string Config;    // the user's .claude.json before any run
  std::vector<std::string> Named;  // copies (relative to the home) the earlier screen named
};

namespace earlierfixture {

inline constexpr std::string_view kPlaceholder = "@HOME@";

inline std::string directory() {
  const char* src = std::getenv("TARNWICK_SOURCE_DIR");
  return base::Join(src != nullptr && *src != '\0' ? std::string(src) : std::string(TARNWICK_SOURCE_DIR),
                    "tests/fixtures/earlier-release");
}

// The bytes whose SHA-256 is digest: today's collection's, else the
// fixtures' blob of that name (checked against its name).
class Bytes {
 public:
  explicit Bytes(const embed::Tree& today) {
    (void)today.Walk("", [&](const embed::Entry& e) -> base::Result<embed::WalkAction> {
      if (!e.IsDir) today_.emplace(e.Sha256, e.Data);
      return embed::WalkAction::Continue;
    });
  }
  base::Result<std::string> Of(const std::string& digest) {
    if (auto it = today_.find(digest); it != today_.end()) return std::string(it->second);
    if (auto it = byDigest_.find(digest); it != byDigest_.end()) return it->second;
    const std::string path = base::Join(directory(), "blobs", digest);
    auto data = base::ReadFile(path);
    if (!data) {
      return base::Fail(base::Errorf("bytes of SHA-256 %s are neither in today's collection nor in %s (the collection "
                                     "changed since the fixtures were made: run scripts/make-earlier-release-fixtures "
                                     "--blobs-only)", digest, path));
    }
    if (base::Sha256Hex(*data) != digest) return base::Fail(base::Errorf("%s does not hold what its name says", path));
    byDigest_.emplace(digest, *data);
    return *data;
  }

 private:
  std::map<std::string_view, std::string_view> today_;  // the tree's own bytes, which outlive the reader
  std::map<std::string, std::string> byDigest_;         // blobs read so far
};

// Reads a listing: "<kind> <mode> <path> [<sha256 or link target>]" a line.
inline base::Status readListing(const std::string& path, const std::string& home, Bytes& bytes,
                                const std::function<base::Status(const std::string& kind, FixtureEntry)>& each) {
  TW_ASSIGN(std::string text, base::ReadFile(path));
  size_t lineNo = 0;
  for (const auto& line : base::Split(text, "\n")) {
    ++lineNo;
    if (line.empty()) continue;
    auto bad = [&](std::string_view why) { return base::Fail(base::Errorf("%s:%d: %s: %q", path, lineNo, why, line)); };
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) return bad("not <kind> <mode> <path> ...");
    const size_t c = line.find(' ', b + 1);
    const std::string kind = line.substr(0, a);
    const std::string mode = line.substr(a + 1, b - a - 1);
    FixtureEntry e;
    e.Path = line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
    const std::string ref = c == std::string::npos ? "" : line.substr(c + 1);
    if (base::IsAbs(e.Path) || base::Clean(e.Path) != e.Path || e.Path == ".." || base::HasPrefix(e.Path, "../")) {
      return bad("a path that is not below the home");
    }
    if (mode != "-") {
      char* end = nullptr;
      e.Mode = static_cast<mode_t>(std::strtoul(mode.c_str(), &end, 8));
      if (end == mode.c_str() || *end != '\0') return bad("a mode that is not octal");
    }
    e.Kind = kind.size() == 1 ? kind[0] : '?';
    if (kind == "l") {
      e.Data = base::ReplaceAll(ref, kPlaceholder, home);
    } else if (kind == "named") {
      e.Data = ref;
    } else if (kind != "d") {
      TW_ASSIGN(e.Data, bytes.Of(ref));
      if (kind == "t") e.Data = base::ReplaceAll(e.Data, kPlaceholder, home);
    }
    TW_TRY(each(kind, std::move(e)));
  }
  return {};
}

}  // namespace earlierfixture

// Reads the fixture name for a home at home, file bytes taken from today's
// collection where they are its own.
inline base::Result<EarlierFixture> LoadEarlierFixture(const std::string& name, const std::string& home,
                                                       const embed::Tree& today) {
  using earlierfixture::readListing;
  earlierfixture::Bytes bytes(today);
  EarlierFixture fx;
  fx.Name = name;
  const std::string dir = base::Join(earlierfixture::directory(), name);
  TW_TRY(readListing(base::Join(dir, "disk"), home, bytes, [&](const std::string& kind, FixtureEntry e) -> base::Status {
    if (kind.size() != 1 || std::string_view("dlfct").find(kind[0]) == std::string_view::npos) {
      return base::Fail(base::Errorf("%s: no kind %q on disk", name, kind));
    }
    fx.Disk.push_back(std::move(e));
    return {};
  }));
  TW_TRY(readListing(base::Join(dir, "user"), home, bytes, [&](const std::string& kind, FixtureEntry e) -> base::Status {
    if (kind == "settings") fx.Settings = std::move(e.Data);
    else if (kind == "config") fx.Config = std::move(e.Data);
    else if (kind == "named") fx.Named.push_back(std::move(e.Path));
    else if (kind == "d" || kind == "f" || kind == "l") fx.User.push_back(std::move(e));
    else return base::Fail(base::Errorf("%s: no kind %q among the user's", name, kind));
    return {};
  }));
  if (fx.Disk.empty() || fx.User.empty()) return base::Fail(base::Errorf("%s: an empty listing", name));
  return fx;
}

// Lays the fixture out below home, which holds nothing of it yet: each
// directory, link (as it was spelled, relative where it was) and file with
// its mode. Returns what went wrong, or "" when done.
inline std::string LayOutEarlierFixture(const EarlierFixture& fx, const std::string& home) {
  for (const FixtureEntry& e : fx.Disk) {
    const std::string path = base::Join(home, e.Path);
    auto failed = [&](const char* call) { return base::Sprintf("%s %s: %s", call, path, std::strerror(errno)); };
    if (e.Kind == 'd') {
      if (::mkdir(path.c_str(), e.Mode) != 0) return failed("mkdir");
      if (::chmod(path.c_str(), e.Mode) != 0) return failed("chmod");
      continue;
    }
    if (e.Kind == 'l') {
      if (::symlink(e.Data.c_str(), path.c_str()) != 0) return failed("symlink");
      continue;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failed("open");
    size_t done = 0;
    while (done < e.Data.size()) {
      const ssize_t n = ::write(fd, e.Data.data() + done, e.Data.size() - done);
      if (n <= 0) {
        const std::string why = failed("write");
        ::close(fd);
        return why;
      }
      done += static_cast<size_t>(n);
    }
    if (::fchmod(fd, e.Mode) != 0 || ::close(fd) != 0) return failed("close");
  }
  return "";
}

}  // namespace tarnwick::installer::testing
