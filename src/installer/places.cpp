// How the record spells what it names: places, paths relative to the Claude
// directory, so that the record stays true when the directory is reached by
// another name, moved into a dotfiles repository and linked back, or has
// bytes in its own path that JSON cannot carry. Records of earlier releases
// spelled absolute paths below the directory as it was then; they are read
// by translating each path below that spelling into its place.

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "installer/internal.h"
#include "installer/record.h"

namespace tarnwick::installer {

namespace {

// The names directly below the Claude directory that an install writes
// into: what tells the directory an older record spelled.
bool isTopName(std::string_view name) {
  for (std::string_view top : {"agents", "skills", "commands", "rules", "contexts", "omc", "tarnwick"}) {
    if (name == top) return true;
  }
  return false;
}

// The directories d of an absolute path that some install writes into at
// d/<top name>/..., deepest first.
std::vector<std::string> spellingsOf(const std::string& path) {
  std::vector<std::string> out;
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
    const size_t next = path.find('/', slash + 1);
    const std::string_view name(path.data() + slash + 1, (next == std::string::npos ? path.size() : next) - slash - 1);
    if (isTopName(name)) out.push_back(path.substr(0, slash));
  }
  return out;
}

}  // namespace

bool ValidPlace(std::string_view place) {
  if (place.empty() || place.front() == '/' || place.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = place.find('/', start);
    const std::string_view element = place.substr(start, end == std::string_view::npos ? place.npos : end - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::optional<std::string> PlaceOf(const std::string& dir, const std::string& path) {
  if (!lexicallyInside(dir, path)) return std::nullopt;
  std::string place = dir == "/" ? path.substr(1) : path.substr(dir.size() + 1);
  if (!ValidPlace(place)) return std::nullopt;
  return place;
}

base::Result<std::string> FromPlace(const std::string& dir, const std::string& place, std::string_view member) {
  if (!ValidPlace(place)) {
    return base::Fail(base::Errorf("%s: %q is not a place below the Claude directory", member, place));
  }
  return base::Join(dir, place);
}

std::string SpelledClaudeDir(const Manifest& older, const std::string& dir) {
  std::vector<const std::string*> paths;
  for (const auto& [path, digest] : older.Sha256) paths.push_back(&path);
  for (const auto& path : older.Files) paths.push_back(&path);
  for (const auto& [at, e] : older.Landed) paths.push_back(&e.Path);
  for (const auto& b : older.Backups) paths.push_back(&b.Path);
  if (paths.empty()) return dir;
  // The spelling most of its paths lie below; the current directory wins a
  // tie, then the deeper spelling.
  std::map<std::string, size_t> votes;
  for (const std::string* p : paths) {
    for (const auto& d : spellingsOf(base::Clean(*p))) ++votes[d];
  }
  std::string best = dir;
  size_t most = votes.count(dir) ? votes[dir] : 0;
  for (const auto& [d, n] : votes) {
    if (n > most || (n == most && d != dir && best != dir && d.size() > best.size())) {
      best = d;
      most = n;
    }
  }
  return best;
}

void TranslateOlderRecord(Manifest& m, const std::string& dir) {
  const std::string from = SpelledClaudeDir(m, dir);
  if (from == dir) return;
  m.SpelledAs = from;
  // A path below the spelling is that place below the directory now; any
  // other stays as it was spelled, and is judged (and refused) as such.
  auto moved = [&](const std::string& path) {
    auto place = PlaceOf(from, base::Clean(path));
    return place ? base::Join(dir, *place) : path;
  };
  std::map<std::string, std::string> hashes;
  for (const auto& [path, digest] : m.Sha256) hashes[moved(path)] = digest;
  m.Sha256 = std::move(hashes);
  for (auto& f : m.Files) f = moved(f);
  std::map<std::string, LandedEntry> landed;
  for (auto& [at, e] : m.Landed) landed[moved(at)] = LandedEntry{moved(e.Path), e.Sha256};
  m.Landed = std::move(landed);
  for (auto& d : m.Dirs) d = moved(d);
  for (auto& b : m.Backups) {
    b.Path = moved(b.Path);
    b.Backup = moved(b.Backup);
    if (!b.Landed.empty()) b.Landed = moved(b.Landed);
  }
}

base::Status LandThroughLinks(Disk& disk, Manifest& m, const std::string& dir,
                              const std::set<std::string>& collection) {
  if (m.HasDirs) return {};
  Lander lander(disk, dir);
  // Where a path of the collection below dir lands when one of the user's
  // links lies on its way; nullopt for a path that crosses none (or that
  // the collection never writes).
  auto landed = [&](const std::string& path) -> base::Result<std::optional<std::string>> {
    if (!collection.count(path)) return std::nullopt;
    auto l = lander.File(path);
    if (!l) {
      // A file where a directory of the path was: nothing lands there.
      if (l.error().Errno() == ENOTDIR) return std::nullopt;
      return base::Fail(l.error());
    }
    if (!l->ThroughLink) return std::nullopt;
    // A link that leads nowhere had nothing written through it: the user
    // made it after that run, in place of what it wrote.
    TW_ASSIGN(Node there, disk.LookFollowing(l->At));
    if (there.kind == Node::Missing) return std::nullopt;
    return l->At;
  };
  std::map<std::string, std::string> plain;
  for (const auto& [path, digest] : m.Sha256) {
    TW_ASSIGN(auto at, landed(path));
    if (at) m.Landed.emplace(*at, LandedEntry{path, digest});
    else plain.emplace(path, digest);
  }
  m.Sha256 = std::move(plain);
  for (auto& b : m.Backups) {
    if (!b.Landed.empty()) continue;
    TW_ASSIGN(auto at, landed(b.Path));
    if (at) b.Landed = *at;
  }
  return {};
}

}  // namespace tarnwick::installer
