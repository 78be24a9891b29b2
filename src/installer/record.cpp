// The install record: manifest file access, the run lock, and the copies of
// the user's files.

#include "installer/record.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "claudehome/claudehome.h"
#include "claudehome/run_lock.h"
#include "installer/internal.h"

namespace tarnwick::installer {

namespace json = base::json;

std::string backupsRoot(const std::string& claudeDir) { return claudehome::BackupsDir(claudeDir); }

bool lexicallyInside(const std::string& dir, const std::string& path) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

namespace {

// The run lock's calls, through the run's disk: the tests that make the
// disk fail reach the lock's steps too.
class diskLockSteps final : public claudehome::RunLockSteps {
 public:
  explicit diskLockSteps(Disk& disk) : disk_(disk) {}
  base::Status MakeClaudeDir(const std::string& claudeDir) override {
    TW_TRY(disk_.MakeDirsFollowing(claudeDir, 0755));
    return {};
  }
  base::Status MakeToolDir(const std::string& claudeDir) override {
    TW_TRY(Root(disk_, claudeDir).MakeDirs(claudehome::ToolDir(claudeDir), 0755));
    return {};
  }
  base::Result<base::FileLock> Lock(const std::string& path, std::chrono::milliseconds wait) override {
    return disk_.Lock(path, wait);
  }
  base::Status RemoveDir(const std::string& claudeDir, const std::string& dir) override {
    return Root(disk_, claudeDir).RemoveDir(dir);
  }

 private:
  Disk& disk_;
};

}  // namespace

base::Result<RunLock> RunLock::Take(Disk& disk, const std::string& claudeDir, std::chrono::milliseconds wait) {
  auto steps = std::make_unique<diskLockSteps>(disk);
  TW_ASSIGN(claudehome::RunLock lock, claudehome::RunLock::Take(*steps, claudeDir, wait));
  return RunLock(std::move(steps), std::move(lock));
}

bool rmdirSettled(int err) { return claudehome::RmdirSettled(err); }

namespace {

// The manifest's text, laid out as json::Marshal lays out an indented
// document (two spaces a level, "key": value, empty lists and objects as []
// and {}), written straight from the record: a document of nodes would cost
// more than the writing itself.
class ManifestText {
 public:
  std::string text;

  // Members of the object being written, at depth levels below the top.
  void Key(std::string_view key) {
    Next();
    json::AppendQuoted(text, key);
    text += ": ";
  }
  void Str(std::string_view v) { json::AppendQuoted(text, v); }
  void Bool(bool v) { text += v ? "true" : "false"; }
  void Null() { text += "null"; }
  void Open(char bracket) {
    text += bracket;
    first_.push_back(true);
  }
  void Close(char bracket) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) Line();
    text += bracket;
  }
  // The next element of the list being written.
  void Next() {
    if (!first_.back()) text += ',';
    first_.back() = false;
    Line();
  }
  void Strings(const std::vector<std::string>& list) {
    Open('[');
    for (const auto& v : list) {
      Next();
      Str(v);
    }
    Close(']');
  }
  // An object of text members, in the map's order.
  void StringMap(const std::map<std::string, std::string>& members) {
    Open('{');
    for (const auto& [k, v] : members) {
      Key(k);
      Str(v);
    }
    Close('}');
  }
  void Texts(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
    Open('{');
    for (const auto& [k, v] : members) {
      Key(k);
      Str(v);
    }
    Close('}');
  }

 private:
  void Line() {
    text += '\n';
    text.append(2 * first_.size(), ' ');
  }
  std::vector<bool> first_;
};

// The members of m that name places, spelled as places below dir; the rest
// of m is not copied.
Manifest inPlaces(const Manifest& m, const std::string& dir) {
  Manifest p;
  for (const auto& [path, digest] : m.Sha256) {
    if (auto place = PlaceOf(dir, path)) p.Sha256.emplace(std::move(*place), digest);
  }
  for (const auto& [at, e] : m.Landed) {
    if (auto place = PlaceOf(dir, e.Path)) p.Landed.emplace(at, LandedEntry{std::move(*place), e.Sha256});
  }
  for (const auto& d : m.Dirs) {
    if (auto place = PlaceOf(dir, d)) p.Dirs.push_back(std::move(*place));
    else p.LandedDirs.push_back(d);
  }
  // A place below the Claude directory, or the real place a link led to.
  for (const auto& [at, digest] : m.Replacing) p.Replacing.emplace(PlaceOf(dir, at).value_or(at), digest);
  for (const auto& b : m.Backups) {
    auto path = PlaceOf(dir, b.Path);
    auto copy = PlaceOf(dir, b.Backup);
    if (path && copy) p.Backups.push_back(BackupEntry{std::move(*path), std::move(*copy), b.Sha256, b.Landed});
  }
  return p;
}

// The places of a record read from disk as absolute paths below dir, each
// checked: a record anyone can edit names nothing but places, and targets
// of links that are absolute and clean.
base::Status fromPlaces(Manifest& m, const std::string& dir) {
  auto target = [](const std::string& at, std::string_view member) -> base::Status {
    if (base::IsAbs(at) && base::Clean(at) == at && at != "/" && at.find('\0') == std::string::npos) return {};
    return base::Fail(base::Errorf("%s: %q is not an absolute path", member, at));
  };
  std::map<std::string, std::string> hashes;
  for (const auto& [place, digest] : m.Sha256) {
    TW_ASSIGN(std::string path, FromPlace(dir, place, "sha256"));
    hashes.emplace(std::move(path), digest);
  }
  m.Sha256 = std::move(hashes);
  for (auto& [at, e] : m.Landed) {
    TW_TRY(target(at, "landed"));
    TW_ASSIGN(e.Path, FromPlace(dir, e.Path, "landed." + at + ".path"));
  }
  for (auto& d : m.Dirs) {
    TW_ASSIGN(d, FromPlace(dir, d, "dirs"));
  }
  for (auto& d : m.LandedDirs) TW_TRY(target(d, "landedDirs"));
  std::map<std::string, std::string> replacing;
  for (const auto& [at, digest] : m.Replacing) {
    if (base::IsAbs(at)) {
      TW_TRY(target(at, "replacing"));
      replacing.emplace(at, digest);
    } else {
      TW_ASSIGN(std::string path, FromPlace(dir, at, "replacing"));
      replacing.emplace(std::move(path), digest);
    }
  }
  m.Replacing = std::move(replacing);
  for (auto& f : m.SettingsLanded) TW_TRY(target(f, "settingsLanded"));
  m.Dirs.insert(m.Dirs.end(), m.LandedDirs.begin(), m.LandedDirs.end());
  m.LandedDirs.clear();
  for (auto& b : m.Backups) {
    TW_ASSIGN(b.Path, FromPlace(dir, b.Path, "backups.path"));
    TW_ASSIGN(b.Backup, FromPlace(dir, b.Backup, "backups.backup"));
    if (!b.Landed.empty()) TW_TRY(target(b.Landed, "backups.landed"));
  }
  return {};
}

}  // namespace

namespace {

// The members that tell what the last run did, installedAt to meta.
void writeLastRun(ManifestText& t, const Manifest& m) {
  t.Key("installedAt");
  t.Str(m.InstalledAt);
  t.Key("version");
  t.Str(m.Version);
  t.Key("recordFormat");
  t.text += std::to_string(kPlacesFormat);
  t.Key("files");
  if (m.Files.empty()) t.Null();
  else t.Strings(m.Files);
  t.Key("mergedHooks");
  t.Bool(m.MergedHooks);
  t.Key("mergedMCP");
  t.Bool(m.MergedMCP);
  if (m.OMCInstalled) {
    t.Key("omcInstalled");
    t.Bool(true);
  }
  if (!m.OMCVersion.empty()) {
    t.Key("omcVersion");
    t.Str(m.OMCVersion);
  }
  if (m.OMCMergedHooks) {
    t.Key("omcMergedHooks");
    t.Bool(true);
  }
  if (m.SkillLogs) {
    t.Key("skillLogs");
    t.Bool(true);
  }
  if (!m.Meta.empty()) {
    t.Key("meta");
    t.StringMap(m.Meta);
  }
}

// The members every run reads back, sha256 to backups: p names places (see
// inPlaces), m the rest.
void writeWhatRunsLeft(ManifestText& t, const Manifest& m, const Manifest& p) {
  // Always written, empty too: a record without it is one from before hashes
  // were kept, whose files are judged by content instead.
  t.Key("sha256");
  t.StringMap(p.Sha256);
  if (!p.Landed.empty()) {
    t.Key("landed");
    t.Open('{');
    for (const auto& [at, e] : p.Landed) {
      t.Key(at);
      t.Texts({{"path", e.Path}, {"sha256", e.Sha256}});
    }
    t.Close('}');
  }
  // Always written, empty too: a record without it is one from before the
  // tool kept the directories it made.
  t.Key("dirs");
  t.Strings(p.Dirs);
  // Directories made through one of the user's links, where they landed.
  if (!p.LandedDirs.empty()) {
    t.Key("landedDirs");
    t.Strings(p.LandedDirs);
  }
  if (!p.Replacing.empty()) {
    t.Key("replacing");
    t.StringMap(p.Replacing);
  }
  if (!m.SettingsLanded.empty()) {
    t.Key("settingsLanded");
    t.Strings(m.SettingsLanded);
  }
  if (!m.HookGroups.empty()) {
    t.Key("hookGroups");
    t.Open('[');
    for (const auto& g : m.HookGroups) {
      t.Next();
      t.Texts({{"event", g.Event}, {"fingerprint", g.Fingerprint}});
    }
    t.Close(']');
  }
  if (!p.Backups.empty()) {
    t.Key("backups");
    t.Open('[');
    for (const auto& b : p.Backups) {
      t.Next();
      if (b.Landed.empty()) {
        t.Texts({{"path", b.Path}, {"backup", b.Backup}, {"sha256", b.Sha256}});
      } else {
        t.Texts({{"path", b.Path}, {"backup", b.Backup}, {"sha256", b.Sha256}, {"landed", b.Landed}});
      }
    }
    t.Close(']');
  }
}

// The record, <claude dir>/.tarnwick-manifest.json: one JSON object laid out
// as json::Marshal lays out an indented document (two spaces a level, no
// final newline), its members in this order:
//   installedAt, version      the last run: local time, and the collection's version
//   recordFormat              2: the members below name places, paths relative to the
//                             Claude directory ("agents/planner.md"; never absolute,
//                             never ".", ".." or an empty element); absent in an earlier
//                             release's record, of absolute paths (read by
//                             TranslateOlderRecord)
//   files                     the last run's files, absolute, in writing order (null when
//                             none): only the health report reads it
//   mergedHooks, mergedMCP    the last run's merges, always written
//   omcInstalled, omcVersion, omcMergedHooks, skillLogs
//                             the last run's steps: written only when true (or not empty)
//   meta                      text -> text, left out when empty
//   sha256                    place -> SHA-256 of what any run wrote there and no run
//                             removed since, for places reached without a link
//   landed                    absolute target -> {path: place, sha256}: a file written
//                             through one of the user's links, where its bytes landed
//   dirs                      places of the directories runs made (removed once empty)
//   landedDirs                absolute targets of directories made through a user's link
//   replacing                 place (or absolute target of a landed one) -> SHA-256 of the
//                             tool's bytes a planned run found there and was to replace with
//                             others (an upgrade across a change of the collection): either
//                             hash is the tool's there until a later run finds the place
//                             rewritten (the run that writes it syncs no file of the
//                             collection, so a crash may give the place those bytes back).
//                             Left out when empty, and absent from records written before
//                             it was kept (read as empty)
//   settingsLanded            absolute targets settings.json led to when a run merged
//   hookGroups                [{event, fingerprint}]: every group a merge added
//   backups                   [{path: place, backup: place below tarnwick/backups, sha256,
//                             landed: absolute target when the file lay behind a link}]:
//                             the user's files copied aside
// The maps (meta, sha256, landed, replacing) are sorted by bytes. Empty members among
// landed, landedDirs, replacing, settingsLanded, hookGroups and backups are left out; sha256 and dirs are
// always written (a record without them is an earlier release's). A path of m with no
// place (outside the Claude directory: only ever one an earlier record spelled so) is
// not carried.
std::string manifestText(const Manifest& m, const std::string& claudeDir) {
  const Manifest p = inPlaces(m, claudeDir);
  ManifestText t;
  // Room for the paths and hashes it lists, so the text is not copied as it
  // grows.
  size_t room = 4096;
  for (const auto& f : m.Files) room += f.size() + 8;
  for (const auto& [path, digest] : m.Sha256) room += path.size() + digest.size() + 10;
  t.text.reserve(room);
  t.Open('{');
  writeLastRun(t, m);
  writeWhatRunsLeft(t, m, p);
  t.Close('}');
  return std::move(t.text);
}

}  // namespace

base::Status writeManifest(Disk& disk, const std::string& claudeDir, const Manifest& m, bool sync) {
  // The tool's own record: a link planted at its name is replaced, not
  // followed.
  return disk.WriteFollowing(base::Join(claudeDir, kManifestName), manifestText(m, claudeDir), 0644,
                             WriteOptions{.sync = sync, .exactMode = true, .replaceLink = true});
}

base::Result<Manifest> readManifest(Disk& disk, const std::string& claudeDir) {
  const std::string path = base::Join(claudeDir, kManifestName);
  TW_ASSIGN(std::string data, disk.ReadFollowing(path, kMaxManifestBytes));
  auto decoded = [&]() -> base::Result<Manifest> {
    TW_ASSIGN(ordered_json doc, json::ParseObject(data));
    Manifest m;
    TW_ASSIGN(m.InstalledAt, json::GetString(doc, "installedAt"));
    TW_ASSIGN(m.Version, json::GetString(doc, "version"));
    TW_ASSIGN(const int64_t format, json::GetInt64(doc, "recordFormat"));
    if (format != 0 && format != kPlacesFormat) {
      return base::Fail(base::Errorf("recordFormat %d is not one this release reads", format));
    }
    TW_ASSIGN(m.Files, json::GetStringList(doc, "files"));
    TW_ASSIGN(m.MergedHooks, json::GetBool(doc, "mergedHooks"));
    TW_ASSIGN(m.MergedMCP, json::GetBool(doc, "mergedMCP"));
    TW_ASSIGN(m.OMCInstalled, json::GetBool(doc, "omcInstalled"));
    TW_ASSIGN(m.OMCVersion, json::GetString(doc, "omcVersion"));
    TW_ASSIGN(m.OMCMergedHooks, json::GetBool(doc, "omcMergedHooks"));
    TW_ASSIGN(m.SkillLogs, json::GetBool(doc, "skillLogs"));
    TW_ASSIGN(ordered_json meta, json::GetObject(doc, "meta"));
    for (auto it = meta.begin(); it != meta.end(); ++it) {
      TW_ASSIGN(m.Meta[it.key()], json::AsString(it.value(), "meta." + it.key()));
    }
    const ordered_json* hashes = json::Field(doc, "sha256");
    m.HasHashes = hashes != nullptr && !hashes->is_null();
    if (m.HasHashes) {
      if (!hashes->is_object()) return base::Fail(json::TypeError(*hashes, "sha256", "object"));
      for (auto it = hashes->begin(); it != hashes->end(); ++it) {
        TW_ASSIGN(m.Sha256[it.key()], json::AsString(it.value(), "sha256." + it.key()));
      }
    }
    TW_ASSIGN(ordered_json landed, json::GetObject(doc, "landed"));
    for (auto it = landed.begin(); it != landed.end(); ++it) {
      if (!it.value().is_object()) return base::Fail(json::TypeError(it.value(), "landed." + it.key(), "object"));
      LandedEntry e;
      TW_ASSIGN(e.Path, json::GetString(it.value(), "path"));
      TW_ASSIGN(e.Sha256, json::GetString(it.value(), "sha256"));
      m.Landed[it.key()] = std::move(e);
    }
    const ordered_json* dirs = json::Field(doc, "dirs");
    m.HasDirs = dirs != nullptr && !dirs->is_null();
    TW_ASSIGN(m.Dirs, json::GetStringList(doc, "dirs"));
    TW_ASSIGN(m.LandedDirs, json::GetStringList(doc, "landedDirs"));
    TW_ASSIGN(ordered_json replacing, json::GetObject(doc, "replacing"));
    for (auto it = replacing.begin(); it != replacing.end(); ++it) {
      TW_ASSIGN(m.Replacing[it.key()], json::AsString(it.value(), "replacing." + it.key()));
    }
    TW_ASSIGN(m.SettingsLanded, json::GetStringList(doc, "settingsLanded"));
    TW_ASSIGN(ordered_json groups, json::GetArray(doc, "hookGroups"));
    for (const auto& item : groups) {
      if (!item.is_object()) return base::Fail(json::TypeError(item, "hookGroups", "object"));
      HookGroupRecord g;
      TW_ASSIGN(g.Event, json::GetString(item, "event"));
      TW_ASSIGN(g.Fingerprint, json::GetString(item, "fingerprint"));
      m.HookGroups.push_back(std::move(g));
    }
    TW_ASSIGN(ordered_json backups, json::GetArray(doc, "backups"));
    for (const auto& item : backups) {
      if (item.is_null()) continue;
      if (!item.is_object()) return base::Fail(json::TypeError(item, "backups", "object"));
      BackupEntry b;
      TW_ASSIGN(b.Path, json::GetString(item, "path"));
      TW_ASSIGN(b.Backup, json::GetString(item, "backup"));
      TW_ASSIGN(b.Sha256, json::GetString(item, "sha256"));
      TW_ASSIGN(b.Landed, json::GetString(item, "landed"));
      m.Backups.push_back(std::move(b));
    }
    m.Places = format == kPlacesFormat;
    if (m.Places) {
      TW_TRY(fromPlaces(m, claudeDir));
    } else {
      TranslateOlderRecord(m, claudeDir);
    }
    return m;
  };
  auto m = decoded();
  if (!m) return base::Fail(base::Errorf("decode %s: %w", path, m.error()));
  return m;
}

Record::Record(Disk& disk, std::string claudeDir) : disk_(disk), dir_(std::move(claudeDir)) {}

base::Status Record::Load(const std::function<CollectionDigests()>& collection) {
  auto m = readManifest(disk_, dir_);
  if (m) {
    previous_ = std::move(*m);
    had_ = true;
    if (previous_.HasDirs) return {};  // this release's: nothing to translate
    return ReadAsItsReleaseMeant(disk_, previous_, dir_, collection());
  }
  if (m.error().Errno() == ENOENT || m.error().Errno() == ENOTDIR) {
    none_ = m.error();
    return {};
  }
  return base::Fail(m.error());
}

base::Result<Record::Copy> Record::CopyState(const BackupEntry& pair, std::string* why) {
  const std::string root = backupsRoot(dir_);
  const std::string copy = base::Clean(pair.Backup);
  const std::string path = base::Clean(pair.Path);
  if (!base::IsAbs(copy) || !lexicallyInside(root, copy) || copy != pair.Backup) {
    *why = base::Sprintf("backup %s of %s is not below %s", pair.Backup, pair.Path, root);
    return Copy::Invalid;
  }
  if (!base::IsAbs(path) || !lexicallyInside(dir_, path) || lexicallyInside(root, path) || path == root) {
    *why = base::Sprintf("backup %s names %s, which is not a path install writes in %s", pair.Backup, pair.Path, dir_);
    return Copy::Invalid;
  }
  // From the Claude directory, so that tarnwick/ and tarnwick/backups/ are
  // not followed either when they are links.
  auto node = Root(disk_, dir_).Look(copy);
  if (!node) {
    if (node.error().Errno() == ELOOP || node.error().Errno() == ENOTDIR) {
      *why = base::Sprintf("backup %s of %s is not below %s: %v", pair.Backup, pair.Path, root, node.error());
      return Copy::Invalid;
    }
    return base::Fail(node.error());
  }
  if (node->kind == Node::Missing) return Copy::Missing;
  if (node->kind != Node::File) {
    *why = base::Sprintf("backup %s of %s is not a regular file", pair.Backup, pair.Path);
    return Copy::Invalid;
  }
  return Copy::Present;
}

base::Result<std::string> Record::CopyPathFor(const std::string& path, const base::Time& started) {
  if (!lexicallyInside(dir_, path)) return base::Fail(base::Errorf("%s is outside the Claude directory %s", path, dir_));
  if (stampDir_.empty()) {
    const std::string root = backupsRoot(dir_);
    const std::string stamp = base::CompactStamp(started);
    // Runs are one at a time (the lock), so a stamp directory nobody has yet
    // stays this run's.
    for (int n = 1; n <= 1000 && stampDir_.empty(); ++n) {
      std::string candidate = base::Join(root, n == 1 ? stamp : base::Sprintf("%s-%d", stamp, n));
      TW_ASSIGN(Node node, Root(disk_, dir_).Look(candidate));
      if (node.kind == Node::Missing) stampDir_ = std::move(candidate);
    }
    if (stampDir_.empty()) return base::Fail(base::PathError("mkdir", base::Join(root, stamp), EEXIST));
  }
  const std::string rel = dir_ == "/" ? path.substr(1) : path.substr(dir_.size() + 1);
  return base::Join(stampDir_, rel);
}

bool Record::listsAllOf(const Manifest& planned) const {
  if (!had_ || !previous_.HasHashes || !previous_.HasDirs) return false;
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The record may name more bytes a run was to replace than the plan does:
  // those of places an earlier run rewrote, which this run finds rewritten.
  // Either hash stays the tool's there until the final record drops them.
  return planned.Sha256 == previous_.Sha256 && planned.Landed == previous_.Landed &&
         std::includes(previous_.Replacing.begin(), previous_.Replacing.end(), planned.Replacing.begin(),
                       planned.Replacing.end()) &&
         sorted(planned.Dirs) == sorted(previous_.Dirs) && planned.HookGroups == previous_.HookGroups &&
         sorted(planned.SettingsLanded) == sorted(previous_.SettingsLanded) &&
         planned.Backups == previous_.Backups;
}

base::Status Record::Plan(const Manifest& planned, bool sync) {
  // A record on disk that already lists all the plan does (each path with
  // the hash this run writes there, each place a file landed, directory,
  // hook group and copy) serves as the plan: whatever ends the run, it names
  // all the run may have done. It is the last record of a run that wrote a
  // plan, synced, or one that lists no more than that plan did, so a crash
  // that forgets it leaves a record naming as much.
  if (!listsAllOf(planned)) TW_TRY(writeManifest(disk_, dir_, planned, sync));
  planned_ = true;
  return {};
}

base::Status Record::Keep(const BackupEntry& pair) {
  if (!planned_) return base::Fail(base::Errorf("back up %s: no plan on disk lists the copy", pair.Path));
  // A file reached through the user's link is read where it lies.
  return Root(disk_, dir_).Copy(pair.Landed.empty() ? pair.Path : pair.Landed, pair.Backup);
}

base::Status Record::Commit(const Manifest& final, const std::vector<std::string>& dropped, bool removeWhenEmpty) {
  const std::string manifestPath = base::Join(dir_, kManifestName);
  if (removeWhenEmpty) {
    if (auto s = disk_.RemoveFollowing(manifestPath); !s && s.error().Errno() != ENOENT) return s;
    // The record is gone for good before a copy it named goes.
    if (!dropped.empty()) TW_TRY(Root(disk_, dir_).SyncDir(dir_));
  } else {
    TW_TRY(writeManifest(disk_, dir_, final, !dropped.empty()));
  }
  // No manifest on disk names these any more.
  deleteCopies(dropped);
  return {};
}

void Record::deleteCopies(const std::vector<std::string>& copies) {
  const std::string root = backupsRoot(dir_);
  for (const auto& copy : copies) {
    if (!lexicallyInside(root, copy)) continue;
    if (auto s = Root(disk_, dir_).Remove(copy); s || s.error().Errno() == ENOENT) {
      removeEmptyDirs(disk_, base::Dir(copy), root, dir_);
    }
  }
}

std::vector<BackupEntry> Record::Carried(std::vector<BackupEntry>& neverMade, std::vector<std::string>& errors) {
  std::vector<BackupEntry> carried;
  for (const auto& b : previous_.Backups) {
    std::string why;
    auto state = CopyState(b, &why);
    if (state && *state == Copy::Missing) {
      neverMade.push_back(b);
      continue;
    }
    if (state && *state == Copy::Invalid) {
      errors.push_back(why);
      continue;
    }
    carried.push_back(b);
  }
  return carried;
}

Manifest Record::Next(Manifest run, const std::vector<BackupEntry>& neverMade) const {
  Manifest m = std::move(run);
  m.Sha256 = previous_.Sha256;
  m.Landed = previous_.Landed;
  for (const auto& b : neverMade) {
    if (b.Landed.empty()) m.Sha256.erase(b.Path);
    else m.Landed.erase(b.Landed);
  }
  m.Dirs = previous_.Dirs;
  m.HookGroups = previous_.HookGroups;
  m.SettingsLanded = previous_.SettingsLanded;
  return m;
}

void Record::RefreshHashes(std::vector<BackupEntry>& pairs, const std::map<std::string, std::string>& written) {
  for (auto& b : pairs)
    if (auto it = written.find(b.Path); it != written.end()) b.Sha256 = it->second;
}

std::vector<std::string> Record::Unrecorded(const std::set<std::string>& named, bool tidy) {
  const std::string root = backupsRoot(dir_);
  std::vector<std::string> found;
  std::vector<std::string> visited;  // directories, parents before their contents
  std::function<void(const std::string&, int)> walk = [&](const std::string& at, int depth) {
    if (depth > 64) return;
    auto names = Root(disk_, dir_).List(at);
    if (!names) return;
    for (const auto& n : *names) {
      const std::string path = base::Join(at, n);
      auto node = Root(disk_, dir_).Look(path);
      if (!node) continue;
      if (node->kind == Node::Dir) {
        visited.push_back(path);
        walk(path, depth + 1);
        continue;
      }
      if (node->kind != Node::File || named.count(path)) continue;  // only regular files are copies
      const size_t tmp = n.find(".tmp-");
      if (tmp != std::string::npos && isStaleTempOf(n, n.substr(0, tmp))) {
        if (tidy) (void)Root(disk_, dir_).Remove(path);  // a copy a killed run never finished
        continue;
      }
      found.push_back(path);
    }
  };
  auto top = Root(disk_, dir_).Look(root);
  if (!top || top->kind != Node::Dir) return found;
  walk(root, 0);
  if (tidy)
    for (auto d = visited.rbegin(); d != visited.rend(); ++d) (void)Root(disk_, dir_).RemoveDir(*d);
  std::sort(found.begin(), found.end());
  return found;
}

void removeEmptyDirs(Disk& disk, std::string dir, const std::string& stopAt, const std::string& root) {
  // rmdir refuses a directory that still holds anything.
  // A directory already gone (a stopped run made its parent only) is passed
  // on the way up.
  while (lexicallyInside(stopAt, dir) && (lexicallyInside(root, dir) || dir == root)) {
    auto gone = dir == root ? Root(disk, base::Dir(root)).RemoveDir(dir)  // reached from its parent, no link followed
                            : Root(disk, root).RemoveDir(dir);
    if (!gone && gone.error().Errno() != ENOENT) return;
    dir = base::Dir(dir);
  }
}

}  // namespace tarnwick::installer
