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
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "base/sha256.h"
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

// The bytes the release before this one wrote at the places of the
// collection that have changed since (everywhere else it wrote what this
// release writes): under that release's record they are the tool's too.
constexpr std::pair<std::string_view, std::string_view> kEarlierReleaseBytes[] = {
    {"omc/scripts/README.md",
     "709d3e2d4d5dce206c9e492945b39856ec61414ba05d0cb324d956a5d3023c82"},
    {"omc/scripts/bash-guard.cjs",
     "0aea6d31fff97f4efbd735673a9e2558f7a647e6f7612e91af4cc58052f123c1"},
    {"omc/scripts/lib/glob.cjs",
     "9e514e6bcee8dbce15ea9d3cc1f610365910c81b324117b98344c4ce049bd98c"},
    {"omc/scripts/lib/secrets.cjs",
     "3bfb986c92f5f4777deb9d755fb17cc0e62b681b2bfcf4c67a5a49ec38c5cb41"},
    {"omc/scripts/lib/shell-rules.cjs",
     "1336ad37fd01e99157391264e5a47b84804629a4c6307e44ca82f8d49ef7eb73"},
    {"omc/scripts/qa-tests/bash-guard.test.cjs",
     "d2c96e2c017e98be3b1a9c2c78b2b5592ac537fcb58cfd3ea714dfab21842842"},
    {"omc/scripts/qa-tests/git-guard.test.cjs",
     "6ff62973298d634bf6545a01341fee9689678ac48116e02bb5663b88c2840f5a"},
    {"omc/scripts/qa-tests/glob-rules.test.cjs",
     "afbfe50c982b7c926fc56e4814b2087bb28781b582019fc07475ae31df61af7e"},
    {"omc/scripts/qa-tests/run.test.cjs",
     "723d4a426595e667f09f1116ada68394a87f4ba662de77b74cc4fad6ee435c23"},
    {"omc/scripts/qa-tests/secret-scan.test.cjs",
     "a3b9206efeac1ec8ddedd378154701aef795c220cc04f21c67312a7e8e9da7d7"},
    {"omc/scripts/qa-tests/secrets.test.cjs",
     "63d5c95032b01ff5feff6ee733073983c5a7c87d5cd86f8ce0c19721c9077e9a"},
    {"omc/scripts/qa-tests/shell-rules.test.cjs",
     "23197dac5050ffb25f99390b9c7c8dfcf2a54858359449013b26479a33e5b375"},
    {"omc/scripts/qa-tests/write-guard.test.cjs",
     "d85ce61cb34862affea9fc3c1fe38c2746aefe9df320db338307ba6cd100b2f7"},
    {"omc/scripts/run.cjs",
     "6fa84cf805f1ebf7b7dc9d4fa18b143fb167c3fffb6c40caa51072ddd20d3619"},
    {"omc/scripts/write-guard.cjs",
     "90a94b723f643df7a55291885bb39a1ef6ba3a48d4680b9d87c911dc1346936f"},
    {"tarnwick/scripts/session-log.mjs",
     "a1f8ce641f630557257f6a919edb1408e1193edb6b4d194b1ab9263a49f081e9"},
};

std::string_view earlierReleaseDigest(std::string_view place) {
  for (const auto& [p, digest] : kEarlierReleaseBytes) {
    if (p == place) return digest;
  }
  return {};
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

void ClaimUnlisted(Disk& disk, Manifest& m, const std::string& dir, const CollectionDigests& collection) {
  if (m.HasDirs) return;
  std::set<std::string> listed;
  for (const auto& [path, digest] : m.Sha256) listed.insert(base::Clean(path));
  for (const auto& [at, e] : m.Landed) listed.insert(base::Clean(e.Path));
  // Only a record that forgot as that release did (it hashes no place its
  // last run did not write: one that does keeps every run's) and that
  // shows an earlier run wrote more than its last one: a copy it kept of a
  // place that run did not write. That release copied aside every file of
  // the user's it replaced, identical ones too, so after such a run what
  // holds the collection's bytes without a copy is its own; without one,
  // such a file may be the user's, never replaced.
  std::set<std::string> lastRun;
  for (const auto& f : m.Files) lastRun.insert(base::Clean(f));
  for (const auto& p : listed) {
    if (!lastRun.count(p)) return;
  }
  // What the collection's place path holds now, read as that release wrote
  // it (through the user's links): its hash when it is the collection's
  // bytes, today's or that release's; empty otherwise.
  auto collectionsBytes = [&](const std::string& path, const std::string& digest) -> std::string {
    auto node = disk.LookFollowing(path);
    if (!node || node->kind != Node::File || node->size > kMaxOwnedFileBytes) return {};
    auto data = disk.ReadFollowing(path, kMaxOwnedFileBytes);
    if (!data) return {};
    const std::string held = base::Sha256Hex(*data);
    auto place = PlaceOf(dir, path);
    return held == digest || (place && held == earlierReleaseDigest(*place)) ? held : std::string();
  };
  // The copy must be of a place that still holds the collection's bytes:
  // the file that earlier run wrote over the user's. A copy whose place no
  // longer does (an uninstall took the tool's file and is yet to put the
  // copy back) says nothing of the other places, where it may have put the
  // user's own files back already.
  bool wroteMore = false;
  for (const auto& b : m.Backups) {
    const std::string path = base::Clean(b.Path);
    if (wroteMore || lastRun.count(path)) continue;
    auto it = collection.find(path);
    wroteMore = it != collection.end() && !collectionsBytes(path, it->second).empty();
  }
  if (!wroteMore) return;
  for (const auto& [path, digest] : collection) {
    if (listed.count(path)) continue;
    if (std::string held = collectionsBytes(path, digest); !held.empty()) m.Sha256.emplace(path, held);
  }
}

base::Status LandThroughLinks(Disk& disk, Manifest& m, const std::string& dir,
                              const CollectionDigests& collection) {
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

base::Status ReadAsItsReleaseMeant(Disk& disk, Manifest& m, const std::string& dir,
                                   const CollectionDigests& collection) {
  if (m.HasDirs) return {};
  ClaimUnlisted(disk, m, dir, collection);
  return LandThroughLinks(disk, m, dir, collection);
}

}  // namespace tarnwick::installer
