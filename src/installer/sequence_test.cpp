// Seeded random sequences of install, uninstall and the user's everyday acts
// between them, over a lived-in Claude directory, checked against a model of
// what the user made: after recovery (an uninstall), every file, link and FIFO
// of the user's is at its place or (a file) in a copy below tarnwick/backups
// that some run named, nothing of the tool's is left, settings.json holds the
// user's keys and hook groups and no group of the tool's, .claude.json keeps
// the user's members, and a second uninstall finds nothing to do.
//
// The same sequences then run with one install or uninstall ended at its Nth
// disk call (a kill, a full disk, an I/O error), the rest of the sequence and
// the recovery on the real disk, and the same check.
//
// A failing seed prints every step it ran. TW_SEQ_SEED=<n> runs that seed
// alone (TW_SEQ_STEP and TW_SEQ_CALL pick the faulted step and call in the
// crash tests); TW_SEQ_COUNT=<n> changes how many sequences run and
// TW_SEQ_BASE=<n> where their seeds start, for long runs split over shards.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/rand.h"
#include "base/text.h"
#include "installer/internal.h"
#include "installer/earlier_release_fixture_test_support.h"
#include "installer/earlier_release_test_support.h"
#include "installer/test_support.h"
#include "support/collection_layout.h"
#include "support/tree_snapshot.h"

namespace tarnwick::installer {
namespace {

using base::json::ordered_json;
using base::json::sorted_json;
using testsupport::TreeSnapshot;

// ---------------------------------------------------------------- faults

// The ways a run is ended at its Nth disk call. killed: the process is gone
// (nothing it would have printed reaches the screen); mustFail: when the
// fault fired, the run has to report a failure (exit 1).
struct FaultKind {
  const char* name;
  FaultDisk::Mode mode;
  bool killed;
  bool mustFail;
};
// A crash that forgets what was not synced joins as one more row, killed.
const FaultKind kFaultKinds[] = {
    {"kill", FaultDisk::Mode::Kill, true, false},
    {"full disk", FaultDisk::Mode::Full, false, true},
    {"i/o error", FaultDisk::Mode::IOError, false, false},
    {"crash", FaultDisk::Mode::Crash, true, false},
};

// ---------------------------------------------------------------- small helpers

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 0);
}
bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

std::string parentOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> readAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// What the user's editor does: the file is opened (through any link) and
// rewritten in place, keeping its inode and mode.
bool writeInPlace(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      errno = err;  // for the caller's message
      return false;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return ::close(fd) == 0;
}

// rm -rf: links are removed, never followed.
void removeTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (auto names = base::ReadDirNames(path)) {
      for (const auto& n : *names) removeTree(path + "/" + n);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

std::string shortText(const std::string& s, size_t n = 160) { return testing::ShortText(s, n); }
std::string describeNode(const testsupport::TreeNode& e) { return testing::DescribeNode(e, 60); }

bool noManifest(const base::Result<Result>& r) {
  if (!r) return base::HasPrefix(r.error().Message(), "no manifest found");
  return r->Failure && base::HasPrefix(r->Failure->Message(), "no manifest found");
}

// ---------------------------------------------------------------- the model

// Something the user made and still owns: a file (its bytes and mode), a
// link (its target text) or a FIFO, at a path relative to the home directory
// with every directory on the way resolved (where its bytes live).
struct Owed {
  std::string rel;
  char kind = 'f';  // f, l (link), p (FIFO)
  std::string data;
  mode_t mode = 0;
};

std::string describeOwed(const Owed& o) {
  switch (o.kind) {
    case 'f':
      return base::Sprintf("the user's file %s (%d bytes, mode %o) \"%s\"", o.rel, o.data.size(),
                           static_cast<unsigned>(o.mode), shortText(o.data, 60));
    case 'l':
      return "the user's link " + o.rel + " -> " + o.data;
    default:
      return "the user's FIFO " + o.rel;
  }
}

// What the user keeps in one settings file that settings.json leads to (or
// led to before they re-pointed it): their members but "hooks", their hook
// groups by event, and the values of theirs no merge can combine with.
struct SettingsModel {
  ordered_json keys = ordered_json::object();
  std::map<std::string, std::vector<ordered_json>> hooks;
  std::optional<ordered_json> hooksValue;           // "hooks" when it is no object
  std::map<std::string, ordered_json> eventValues;  // an event's value that is no list
  // The text the file holds while it does not parse (empty: it parses),
  // and the text mending it gives back.
  std::string broken, mended;
};

struct Model {
  std::vector<Owed> owed;
  std::set<std::string> userDirs;      // directories the user made (relative to home)
  std::set<std::string> requiredDirs;  // of those, the ones no run may take away
  std::set<std::string> mayStayEmpty;  // directories the user's own removals emptied
  ordered_json settings;               // the user's settings.json members but "hooks"
  std::map<std::string, std::vector<ordered_json>> hooks;  // the user's hook groups by event, in order
  // The rest of the file settings.json leads to now (see SettingsModel).
  std::optional<ordered_json> hooksValue;
  std::map<std::string, ordered_json> eventValues;
  std::string settingsBroken, settingsMended;
  // The files settings.json led to before the user re-pointed it, by their
  // place relative to home.
  std::map<std::string, SettingsModel> settingsElsewhere;
  // settings.json was moved into dotfiles and no run has looked since: the
  // record still knows the file by its old place.
  bool settingsMovedUnseen = false;
  // The same for a directory moved into dotfiles and linked back (its name
  // below the Claude directory): re-pointed before a run looks, what the
  // tool wrote there is out of its sight, as a file the user moves away.
  std::set<std::string> partsMovedUnseen;
  // Directories a linked directory of the Claude directory led to before
  // the user re-pointed it (relative to home).
  std::set<std::string> unreached;
  ordered_json config;                 // the user's .claude.json
  std::set<std::string> named;         // copies some run named on screen (absolute paths)
  std::set<std::string> restored;      // places (relative to home) an uninstall put a copy back at
  int counter = 0;                     // for unique names of the user's things
};

// ---------------------------------------------------------------- steps

enum class Act {
  EditInstalled,
  EditInstalledSameSize,
  EditOwn,
  EditIdentical,
  RemoveSkillDir,
  RepointFileLink,
  RepointDirLink,
  DanglingLink,
  FileWhereDirWas,
  DirWhereFileWas,
  Fifo,
  OwnHook,
  MoveClaudeDir,
  EarlierRecord,
  LinkSettings,
  RepointSettingsLink,
  UnmergeableMember,
  UnreadableSettings,
  MovePart,
};
constexpr int kActs = 19;

const char* actName(Act a) {
  switch (a) {
    case Act::EditInstalled: return "edit an installed file";
    case Act::EditInstalledSameSize: return "edit an installed file, same size";
    case Act::EditOwn: return "edit an own file";
    case Act::EditIdentical: return "edit an own file identical to the collection's";
    case Act::RemoveSkillDir: return "remove a skill directory";
    case Act::RepointFileLink: return "re-point the file link";
    case Act::RepointDirLink: return "re-point the directory link";
    case Act::DanglingLink: return "a dangling link at a collection path";
    case Act::FileWhereDirWas: return "a file where a directory was";
    case Act::DirWhereFileWas: return "a directory where a file was";
    case Act::Fifo: return "a FIFO at a collection path";
    case Act::OwnHook: return "an own hook group in settings.json";
    case Act::MoveClaudeDir: return "move the Claude directory into dotfiles and link it back";
    case Act::EarlierRecord: return "the record as the release before wrote it (an upgrade)";
    case Act::LinkSettings: return "move settings.json into dotfiles and link it back";
    case Act::RepointSettingsLink: return "re-point the settings.json link";
    case Act::UnmergeableMember: return "a settings member no merge can combine, or mend it";
    case Act::UnreadableSettings: return "settings.json that does not parse, or mend it";
    case Act::MovePart: return "move a directory of the Claude directory into dotfiles and link it back";
  }
  return "?";
}

struct Step {
  enum Kind { Install, Uninstall, User } kind = Install;
  InstallOptions options;  // Install
  bool dryRun = false;     // Uninstall (Install: options.DryRun)
  Act act = Act::EditOwn;  // User
  uint64_t seed = 0;       // User: the act's own draws

  bool Faultable() const { return (kind == Install && !options.DryRun) || (kind == Uninstall && !dryRun); }
  std::string Describe() const {
    if (kind == User) return std::string("user: ") + actName(act);
    if (kind == Uninstall) return dryRun ? "uninstall --dry-run" : "uninstall";
    std::string s = "install";
    for (const auto& c : options.Components) s += " --component " + c;
    if (options.NoOMC) s += " --no-omc";
    if (options.SkillLogs) s += " --skill-logs";
    if (options.Superpowers) s += " --superpowers";
    if (options.DryRun) s += " --dry-run";
    return s;
  }
};

Step installStep(base::SplitMix64& rng) {
  Step s;
  s.kind = Step::Install;
  s.options.OMC = true;  // the command's default
  switch (rng.Below(8)) {
    case 0:
    case 1:
    case 2:
      break;  // install, and install again
    case 3:
    case 4: {
      const auto& names = StepNames();
      const uint64_t n = 1 + rng.Below(2);
      for (uint64_t i = 0; i < n; ++i) {
        const std::string& c = names[rng.Below(names.size())];
        if (std::find(s.options.Components.begin(), s.options.Components.end(), c) == s.options.Components.end())
          s.options.Components.push_back(c);
      }
      break;
    }
    case 5:
      s.options.NoOMC = true;
      break;
    case 6:
      s.options.SkillLogs = true;
      break;
    case 7:
      s.options.Superpowers = true;
      break;
  }
  return s;
}

std::vector<Step> generate(uint64_t seed) {
  base::SplitMix64 rng(seed);
  std::vector<Step> steps;
  const uint64_t commands = 3 + rng.Below(6);  // 3 to 8
  for (uint64_t c = 0; c < commands; ++c) {
    const uint64_t acts = c == 0 ? (rng.Below(3) == 0 ? 1 : 0) : rng.Below(3);
    for (uint64_t a = 0; a < acts; ++a) {
      Step u;
      u.kind = Step::User;
      u.act = static_cast<Act>(rng.Below(kActs));
      u.seed = rng.Next();
      steps.push_back(u);
    }
    const uint64_t pick = rng.Below(c == 0 ? 10 : 14);
    if (pick < 7) {
      steps.push_back(installStep(rng));
    } else if (pick < 8 || pick >= 12) {
      Step dry = installStep(rng);
      dry.options.DryRun = true;
      if (pick == 13) {
        dry = Step{};
        dry.kind = Step::Uninstall;
        dry.dryRun = true;
      }
      steps.push_back(dry);
    } else {
      Step u;
      u.kind = Step::Uninstall;
      steps.push_back(u);
    }
  }
  return steps;
}

// ---------------------------------------------------------------- the fixture

struct Fault {
  size_t step = 0;
  uint64_t call = 0;
  const FaultKind* kind = nullptr;
  bool steps = false;  // count (and fault) the steps inside the disk's calls
};

// What one sequence did and what was wrong with it.
struct Outcome {
  std::vector<std::string> log;
  std::vector<std::string> problems;
  uint64_t calls = 0;                  // of the faulted step (counted when no fault fires)
  std::vector<uint64_t> landmarks;     // of the faulted step
};

class SequenceTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    // Many short runs, each with syncs: in memory when the machine offers it.
    if (::access("/dev/shm", W_OK) == 0) vars.Set("TMPDIR", "/dev/shm");
    HomeTest::SetUp();
    char buf[PATH_MAX];
    ASSERT_NE(::realpath(home.c_str(), buf), nullptr);
    // Model paths are real paths; the temporary home must be one already.
    ASSERT_EQ(std::string(buf), home);
    fixture = std::make_unique<embed::MemTree>(testing::FixtureFiles());
    UseTree(*fixture, "commands/go.md");
  }

  void UseTree(const embed::Tree& t, const std::string& identicalFile) {
    tree = &t;
    identical = identicalFile;
    dests.clear();
    destDirs.clear();
    contents.clear();
    for (const auto& [root, target] : testsupport::CollectionLayout()) {
      auto st = t.Walk(root, [&](const embed::Entry& e) -> base::Result<embed::WalkAction> {
        std::string rel = target + std::string(e.Path.substr(root.size()));
        if (e.IsDir) {
          destDirs.insert(rel);
        } else {
          auto data = t.ReadFile(e.Path);
          if (data) {
            dests[rel] = std::string(*data);
            contents.insert(std::string(*data));
          }
        }
        return embed::WalkAction::Continue;
      });
      ASSERT_TRUE(st.has_value()) << root;
    }
    ASSERT_TRUE(dests.count(identical)) << identical;
    ASSERT_TRUE(dests.count("agents/planner.md"));
    ASSERT_TRUE(dests.count("rules/README.md"));
  }

  // ---- paths

  std::string abs(const std::string& rel) const { return home + "/" + rel; }
  std::optional<std::string> relOf(const std::string& path) const {
    if (base::HasPrefix(path, home + "/")) return path.substr(home.size() + 1);
    return std::nullopt;
  }
  // The real path of what path names, its final element not followed:
  // where a new entry made at path appears.
  std::optional<std::string> placeOf(const std::string& path) const {
    char buf[PATH_MAX];
    if (::realpath(base::Dir(path).c_str(), buf) == nullptr) return std::nullopt;
    return std::string(buf) + "/" + base::Base(path);
  }
  // Where bytes written at path land: every link followed, a dangling one
  // to the path it names.
  std::optional<std::string> landingOf(std::string path) const {
    for (int hops = 0; hops < 40; ++hops) {
      auto place = placeOf(path);
      if (!place) return std::nullopt;
      struct stat st;
      if (::lstat(place->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return place;
      std::string target = readLink(*place);
      path = target.starts_with("/") ? target : base::Dir(*place) + "/" + target;
    }
    return std::nullopt;
  }

  // ---- the model's bookkeeping

  bool matchesDisk(const Owed& o) const {
    struct stat st;
    const std::string p = abs(o.rel);
    if (::lstat(p.c_str(), &st) != 0) return false;
    switch (o.kind) {
      case 'f':
        return S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == o.data.size() && readAll(p) == o.data;
      case 'l':
        return S_ISLNK(st.st_mode) && readLink(p) == o.data;
      default:
        return S_ISFIFO(st.st_mode);
    }
  }
  bool ownedAt(const std::string& rel) const {
    for (const auto& o : model.owed)
      if (o.rel == rel && matchesDisk(o)) return true;
    return false;
  }
  // The user replaces or removes what is at rel (and below it): what of
  // theirs is there now goes by their own hand; what of theirs a run had
  // moved away stays owed.
  void forget(const std::string& rel, bool below) {
    std::erase_if(model.owed, [&](const Owed& o) {
      const bool at = o.rel == rel || (below && base::HasPrefix(o.rel, rel + "/"));
      return at && matchesDisk(o);
    });
  }
  void own(const std::string& rel, char kind, const std::string& data) {
    Owed o{rel, kind, data, 0};
    struct stat st;
    if (::lstat(abs(rel).c_str(), &st) == 0) o.mode = st.st_mode & 07777;
    model.owed.push_back(std::move(o));
  }
  void makeUserDirs(const std::string& path) {
    if (base::IsDir(path)) return;
    makeUserDirs(base::Dir(path));
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    if (auto rel = relOf(path)) model.userDirs.insert(*rel);
  }
  void userFile(const std::string& rel, const std::string& data, mode_t mode = 0644) {
    makeUserDirs(base::Dir(abs(rel)));
    ASSERT_TRUE(writeInPlace(abs(rel), data)) << rel << ": " << std::strerror(errno);
    ASSERT_EQ(::chmod(abs(rel).c_str(), mode), 0);
    own(rel, 'f', data);
  }
  void userLink(const std::string& rel, const std::string& target) {
    makeUserDirs(base::Dir(abs(rel)));
    ASSERT_EQ(::symlink(target.c_str(), abs(rel).c_str()), 0) << rel;
    own(rel, 'l', target);
  }
  void userDir(const std::string& rel, bool required) {
    makeUserDirs(abs(rel));
    model.userDirs.insert(rel);
    if (required) model.requiredDirs.insert(rel);
  }

  // ---- the lived-in directory

  void Build() {
    model = Model{};
    userDir(".claude", true);
    userFile(".claude/CLAUDE.md", "notes\n");
    // agents/ is the user's link to their dotfiles, which hold their own
    // planner.md and an agent of theirs.
    userDir("dotA", true);
    userFile("dotA/planner.md", "my planner\n", 0600);
    userFile("dotA/mine.md", "my agent\n");
    userLink(".claude/agents", abs("dotA"));
    // A second dotfiles directory the user may point agents/ at: their own
    // planner.md, byte for byte the collection's, and more.
    userDir("dotB", true);
    userFile("dotB/planner.md", dests.at("agents/planner.md"));
    userFile("dotB/notes.md", "b notes\n");
    // A file identical to the collection's, and one of the user's own.
    userFile(".claude/" + identical, dests.at(identical));
    userFile(".claude/skills/mine/SKILL.md", "---\nname: mine\n---\nmy skill\n");
    // rules/README.md is the user's link into ~/dot; ~/dot2 holds a file
    // identical to the collection's that the link may be pointed at.
    userDir("dot", true);
    userFile("dot/README.md", "dot readme\n");
    userDir("dot2", true);
    userFile("dot2/README.md", dests.at("rules/README.md"));
    userLink(".claude/rules/README.md", abs("dot/README.md"));
    // Empty directories: one of the user's own, one where the collection
    // goes too.
    userDir(".claude/plans", true);
    userDir(".claude/contexts", false);

    model.settings = ordered_json::object();
    model.settings["model"] = "opus";
    model.settings["env"] = {{"FOO", "1"}};
    model.hooks["Stop"] = {ordered_json::parse(R"({"matcher": "*", "hooks": [{"type": "command", "command": "my-hook.sh"}]})")};
    writeSettings(model.settings, model.hooks);

    // A large .claude.json with other members, as Claude Code keeps it.
    ordered_json config = ordered_json::object();
    config["numStartups"] = 17;
    config["mcpServers"] = {{"mine", {{"command", "my-server"}, {"args", {"--port", "1"}}}}};
    ordered_json projects = ordered_json::object();
    for (int p = 0; p < 40; ++p) {
      ordered_json history = ordered_json::array();
      for (int h = 0; h < 25; ++h) history.push_back({{"display", base::Sprintf("prompt %d of project %d: %s", h, p, std::string(60, 'x'))}});
      projects[base::Sprintf("/home/u/project-%d", p)] = {{"history", history}, {"allowedTools", ordered_json::array()}};
    }
    config["projects"] = projects;
    config["oauthAccount"] = {{"emailAddress", "u@example.invalid"}};
    model.config = config;
    ASSERT_TRUE(writeInPlace(abs(".claude.json"), config.dump(2))) << ".claude.json: " << std::strerror(errno);
  }

  // The home as the previous release's own install left it (its record,
  // its copies, the bytes it wrote through the user's links), the user's
  // things where the fixture says they belong.
  void BuildFrom(const testing::EarlierFixture& fx) {
    model = Model{};
    ASSERT_EQ(testing::LayOutEarlierFixture(fx, home), "");
    for (const auto& u : fx.User) {
      if (u.Kind != 'd') {
        model.owed.push_back(Owed{u.Path, u.Kind, u.Data, u.Mode});
        continue;
      }
      // No run may take away the user's directories outside the Claude
      // directory, nor those in it where the collection has no place.
      model.userDirs.insert(u.Path);
      bool collections = false;
      for (const auto& d : destDirs)
        collections = collections || u.Path == ".claude/" + d || base::HasPrefix(u.Path, ".claude/" + d + "/");
      if (!collections) model.requiredDirs.insert(u.Path);
    }
    for (const auto& copy : fx.Named) model.named.insert(abs(copy));
    auto settings = base::json::ParseObject(fx.Settings);
    auto config = base::json::ParseObject(fx.Config);
    ASSERT_TRUE(settings && config) << fx.Name << ": the user's settings.json or .claude.json does not parse";
    for (const auto& [event, groups] : (*settings)["hooks"].items())
      for (const auto& g : groups) model.hooks[event].push_back(g);
    settings->erase("hooks");
    model.settings = *settings;
    model.config = *config;
  }

  void writeSettings(const ordered_json& keys, const std::map<std::string, std::vector<ordered_json>>& hooks) {
    ordered_json s = keys;
    ordered_json h = ordered_json::object();
    for (const auto& [event, groups] : hooks) h[event] = groups;
    s["hooks"] = h;
    ASSERT_TRUE(writeInPlace(abs(".claude/settings.json"), s.dump(2))) << "settings.json: " << std::strerror(errno);
  }

  void Clear() {
    auto names = base::ReadDirNames(home);
    ASSERT_TRUE(names.has_value());
    for (const auto& n : *names) removeTree(abs(n));
  }

  // ---- looking at the disk

  TreeSnapshot Picture() { return testsupport::SnapshotTree(home); }

  // Copies below tarnwick/backups that text names: on screen, so named.
  void nameFromText(const std::string& text) {
    if (!base::Contains(text, claude + "/tarnwick/backups")) return;
    for (const auto& [copy, bytes] : Copies())
      if (base::Contains(text, copy)) model.named.insert(copy);
  }
  void nameFrom(const base::Result<Result>& r) {
    if (!r) {
      nameFromText(r.error().Message());
      return;
    }
    for (const auto& b : r->Backups)
      if (!b.Backup.empty()) model.named.insert(b.Backup);
    for (const auto& n : r->Notices) {
      if (!n.Backup.empty() && n.What != Notice::Kept) model.named.insert(n.Backup);
      nameFromText(n.Why);
    }
    for (const auto& e : r->Errors) nameFromText(e);
    for (const auto& e : r->Installed) nameFromText(e);
    if (r->Failure) nameFromText(r->Failure->Message());
  }

  // The places an uninstall put a copy of the user's back at. What is there
  // is the user's, even where they had removed it since the copy was made:
  // uninstall cannot tell a file the run that made the copy never got to
  // replace from one it did replace.
  void restoredFrom(const base::Result<Result>& r) {
    if (!r) return;
    for (const auto& b : r->Backups)
      if (auto rel = relOf(b.Landed.empty() ? b.Path : b.Landed)) model.restored.insert(*rel);
  }

  static std::string summary(const base::Result<Result>& r) {
    if (!r) return "error: " + shortText(r.error().Message(), 300);
    std::string s = base::Sprintf("%d written/removed, %d copies, %d notices", r->Installed.size(), r->Backups.size(),
                                  r->Notices.size());
    for (const auto& e : r->Errors) s += "; ! " + shortText(e, 200);
    if (r->Failure) s += "; failure: " + shortText(r->Failure->Message(), 200);
    return s;
  }

  // ---- the user's acts

  // An act that found nothing to act on: said so in the log, and not
  // counted as reached.
  std::string skipped(const std::string& what, const std::string& why) {
    actSkipped = true;
    return what + ": " + why;
  }

  template <typename T>
  static const T& pick(base::SplitMix64& rng, const std::vector<T>& v) {
    return v[rng.Below(v.size())];
  }

  // Edits that never hold the collection's bytes for the path: those a user
  // writes over a tool's file cannot be told from the tool's.
  std::string editOf(base::SplitMix64& rng, const std::string& old, bool sameSize) {
    std::string out = old;
    if (sameSize && !old.empty()) {
      const size_t at = rng.Below(old.size());
      out[at] = old[at] == 'q' ? 'z' : 'q';
    } else {
      out = base::Sprintf("my edit %d\n", ++model.counter) + old;
    }
    if (contents.count(out)) out += "mine\n";
    return out;
  }

  // Everything of the model at or below the real place from (relative to
  // home) is now at to.
  void moved(const std::string& from, const std::string& to) {
    auto at = [&](const std::string& rel) -> std::optional<std::string> {
      if (rel == from) return to;
      if (base::HasPrefix(rel, from + "/")) return to + rel.substr(from.size());
      return std::nullopt;
    };
    for (auto& o : model.owed)
      if (auto n = at(o.rel)) o.rel = *n;
    for (auto* set : {&model.userDirs, &model.requiredDirs, &model.mayStayEmpty, &model.restored}) {
      std::set<std::string> next;
      for (const auto& rel : *set) next.insert(at(rel).value_or(rel));
      *set = std::move(next);
    }
    std::set<std::string> named;
    for (const auto& path : model.named) {
      auto rel = relOf(path);
      auto n = rel ? at(*rel) : std::nullopt;
      named.insert(n ? abs(*n) : path);
    }
    model.named = std::move(named);
    std::map<std::string, SettingsModel> elsewhere;
    for (auto& [rel, m] : model.settingsElsewhere) elsewhere[at(rel).value_or(rel)] = std::move(m);
    model.settingsElsewhere = std::move(elsewhere);
  }

  // The user keeps the Claude directory in their dotfiles: the real one is
  // moved there and linked back (relative, as dotfile managers link); once
  // linked, the next move takes it elsewhere and re-points the link.
  std::string moveClaudeDir(const std::string& what) {
    auto place = placeOf(claude + "/.");
    auto from = place ? relOf(base::Dir(*place)) : std::nullopt;
    if (!from) return skipped(what, "outside home");
    const std::string to = base::Sprintf("dotfiles/claude-%d", ++model.counter);
    if (!base::IsDir(abs("dotfiles")) && ::mkdir(abs("dotfiles").c_str(), 0755) != 0) return skipped(what, "no dotfiles");
    model.userDirs.insert("dotfiles");
    model.requiredDirs.insert("dotfiles");
    if (::rename(abs(*from).c_str(), abs(to).c_str()) != 0) return skipped(what, "cannot move " + *from);
    moved(*from, to);
    if (base::IsSymlink(claude)) {
      forget(".claude", false);
      if (::unlink(claude.c_str()) != 0) return skipped(what, "cannot unlink");
    }
    if (::symlink(to.c_str(), claude.c_str()) != 0) return skipped(what, "cannot link");
    own(".claude", 'l', to);
    return what + ": " + *from + " -> " + to;
  }

  // ---- settings files

  // Where the bytes of settings.json are now: the file its chain of links
  // ends at.
  std::optional<std::string> settingsPath() const { return landingOf(claude + "/settings.json"); }
  SettingsModel takeSettings() const {
    return SettingsModel{model.settings,    model.hooks,          model.hooksValue,
                         model.eventValues, model.settingsBroken, model.settingsMended};
  }
  void putSettings(SettingsModel m) {
    model.settings = std::move(m.keys);
    model.hooks = std::move(m.hooks);
    model.hooksValue = std::move(m.hooksValue);
    model.eventValues = std::move(m.eventValues);
    model.settingsBroken = std::move(m.broken);
    model.settingsMended = std::move(m.mended);
  }
  static ordered_json userGroup(const std::string& command) {
    return {{"matcher", "*"}, {"hooks", ordered_json::array({{{"type", "command"}, {"command", command}}})}};
  }
  bool userDotDir(const std::string& rel) {
    if (!base::IsDir(abs(rel)) && ::mkdir(abs(rel).c_str(), 0755) != 0) return false;
    model.userDirs.insert(rel);
    model.requiredDirs.insert(rel);
    return true;
  }

  // settings.json kept in the user's dotfiles: moved there and linked back
  // by its absolute path; once it is a link, the user re-points it.
  std::string linkSettings(const std::string& what, base::SplitMix64& rng) {
    const std::string link = claude + "/settings.json";
    if (base::IsSymlink(link)) return repointSettings(what, rng);
    auto place = placeOf(link);
    auto rel = place ? relOf(*place) : std::nullopt;
    if (!rel || !readAll(*place)) return skipped(what, "no settings.json");
    if (!userDotDir("dotS")) return skipped(what, "no dotS");
    const std::string to = base::Sprintf("dotS/settings-%d.json", ++model.counter);
    if (::rename(place->c_str(), abs(to).c_str()) != 0) return skipped(what, "cannot move");
    if (::symlink(abs(to).c_str(), place->c_str()) != 0) return skipped(what, "cannot link");
    own(*rel, 'l', abs(to));
    model.settingsMovedUnseen = true;
    return what + ": " + *rel + " -> " + to;
  }

  // The link pointed at a file it led to before, or at another file of the
  // user's own, which holds their members and a group of theirs. Left out
  // right after the file was moved: what a run merged into it lies where no
  // record and no link leads (as a file the user moves out of the tool's
  // sight), until a run finds it through the link.
  std::string repointSettings(const std::string& what, base::SplitMix64& rng) {
    const std::string link = claude + "/settings.json";
    if (!base::IsSymlink(link)) return skipped(what, "no link there");
    if (model.settingsMovedUnseen) return skipped(what, "left out, no run has seen the moved file");
    auto place = placeOf(link);
    auto linkRel = place ? relOf(*place) : std::nullopt;
    auto now = settingsPath();
    auto nowRel = now ? relOf(*now) : std::nullopt;
    if (!linkRel || !nowRel) return skipped(what, "outside home");
    std::vector<std::string> before;
    for (const auto& [rel, m] : model.settingsElsewhere) before.push_back(rel);
    SettingsModel next;
    std::string to;
    if (!before.empty() && rng.Below(2) == 0) {
      to = pick(rng, before);
      next = model.settingsElsewhere[to];
      model.settingsElsewhere.erase(to);
    } else {
      if (!userDotDir("dotS")) return skipped(what, "no dotS");
      to = base::Sprintf("dotS/settings-%d.json", ++model.counter);
      next.keys["model"] = base::Sprintf("sonnet-%d", model.counter);
      next.hooks["Stop"] = {userGroup(base::Sprintf("my-other-hook-%d.sh", model.counter))};
      ordered_json doc = next.keys;
      doc["hooks"] = {{"Stop", next.hooks["Stop"]}};
      if (!writeInPlace(abs(to), doc.dump(2))) return skipped(what, "cannot write " + to);
    }
    model.settingsElsewhere[*nowRel] = takeSettings();
    putSettings(std::move(next));
    forget(*linkRel, false);
    if (::unlink(place->c_str()) != 0 || ::symlink(abs(to).c_str(), place->c_str()) != 0) return skipped(what, "failed");
    own(*linkRel, 'l', abs(to));
    return what + ": " + *linkRel + " -> " + to;
  }

  // Whether settings text holds a group that runs one of the tool's
  // scripts.
  static bool holdsToolsGroup(const std::string& text) {
    return base::Contains(text, "/scripts/run.cjs") || base::Contains(text, "session-log.mjs");
  }

  // A member of the user's that no merge can combine with: "hooks" that is
  // no object, an event's value that is no list (in settings.json), or
  // "mcpServers" that is no object (in .claude.json). Where there is one
  // already, the user mends it instead.
  std::string unmergeable(const std::string& what, base::SplitMix64& rng) {
    const uint64_t kind = rng.Below(5);
    if (kind >= 3) {
      const std::string path = abs(".claude.json");
      auto text = readAll(path);
      if (!text) return skipped(what, "no .claude.json");
      auto doc = base::json::ParseObject(*text);
      if (!doc) return skipped(what, ".claude.json does not parse");
      ordered_json servers;
      if (!model.config["mcpServers"].is_object()) {
        servers = {{base::Sprintf("mine-%d", ++model.counter), {{"command", "my-other-server"}}}};
      } else {
        servers = kind == 3 ? ordered_json("x") : ordered_json::array();
      }
      (*doc)["mcpServers"] = servers;
      if (!writeInPlace(path, doc->dump(2))) return skipped(what, "cannot write .claude.json");
      model.config["mcpServers"] = servers;
      return what + ": .claude.json mcpServers " + shortText(servers.dump(), 60);
    }
    auto path = settingsPath();
    auto text = path ? readAll(*path) : std::nullopt;
    if (!text) return skipped(what, "no settings.json");
    auto doc = base::json::ParseObject(*text);
    if (!doc) return skipped(what, "settings.json does not parse");
    std::string did;
    if (model.hooksValue) {
      (*doc)["hooks"] = ordered_json::object();
      model.hooksValue.reset();
      did = "hooks mended";
    } else if (!model.eventValues.empty()) {
      for (const auto& [event, value] : model.eventValues) (*doc)["hooks"].erase(event);
      model.eventValues.clear();
      did = "events mended";
    } else if (kind == 0) {
      (*doc)["hooks"] = 5;
      model.hooks.clear();
      model.hooksValue = 5;
      did = "hooks: 5";
    } else {
      const std::string event = kind == 1 ? "Stop" : "SessionStart";
      const ordered_json value = kind == 1 ? ordered_json("my-stop.sh") : ordered_json({{"command", "x"}});
      if (!doc->contains("hooks")) (*doc)["hooks"] = ordered_json::object();
      (*doc)["hooks"][event] = value;
      model.hooks.erase(event);
      model.eventValues[event] = value;
      did = event + ": " + value.dump();
    }
    if (!writeInPlace(*path, doc->dump(2))) return skipped(what, "cannot write settings.json");
    return what + ": " + did;
  }

  // settings.json as JSON with comments, a byte order mark, a list at the
  // top or a trailing comma: neither Claude Code nor the tool reads it.
  // Where it is so already, the user mends it (the text before).
  std::string unreadable(const std::string& what, base::SplitMix64& rng) {
    auto path = settingsPath();
    auto text = path ? readAll(*path) : std::nullopt;
    if (!text) return skipped(what, "no settings.json");
    if (!model.settingsBroken.empty()) {
      if (!writeInPlace(*path, model.settingsMended)) return skipped(what, "cannot write settings.json");
      model.settingsBroken.clear();
      model.settingsMended.clear();
      return skipped(what, "mended");
    }
    std::string broken = *text;
    const uint64_t kind = rng.Below(4);
    switch (kind) {
      case 0:
        broken.insert(broken.find('{') + 1, " // my note\n");
        break;
      case 1:
        broken = "\xEF\xBB\xBF" + broken;
        break;
      case 2:
        broken = "[" + broken + "]";
        break;
      default:
        broken.insert(broken.rfind('}'), ",\n");
        break;
    }
    if (base::json::ParseObject(broken)) return skipped(what, "it parses");
    if (!writeInPlace(*path, broken)) return skipped(what, "cannot write settings.json");
    model.settingsBroken = broken;
    model.settingsMended = *text;
    return what + ": " + shortText(broken, 40);
  }

  // A directory of the Claude directory (skills/, omc/ ...) kept in the
  // user's dotfiles: moved there and linked back by its absolute path.
  std::string movePart(const std::string& what, base::SplitMix64& rng) {
    std::vector<std::string> cands;
    for (const auto& d : destDirs) {
      if (d == "tarnwick" || d.find('/') != std::string::npos) continue;
      struct stat st;
      auto place = placeOf(claude + "/" + d);
      if (place && relOf(*place) && ::lstat(place->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) cands.push_back(d);
    }
    if (cands.empty()) return skipped(what, "no directory");
    const std::string part = pick(rng, cands);
    const std::string place = *placeOf(claude + "/" + part);
    const std::string from = *relOf(place);
    if (!userDotDir("dotfiles")) return skipped(what, "no dotfiles");
    const std::string to = base::Sprintf("dotfiles/%s-%d", part, ++model.counter);
    if (::rename(place.c_str(), abs(to).c_str()) != 0) return skipped(what, "cannot move " + from);
    moved(from, to);
    if (::symlink(abs(to).c_str(), place.c_str()) != 0) return skipped(what, "cannot link");
    own(from, 'l', abs(to));
    model.partsMovedUnseen.insert(part);
    model.userDirs.insert(to);
    model.requiredDirs.insert(to);
    // The directories the runs made there are reached through the user's
    // link from now on, and no run removes a directory through a link.
    for (const auto& [rel, node] : Picture())
      if (node.Kind == 'd' && base::HasPrefix(rel, to + "/")) model.mayStayEmpty.insert(rel);
    return what + ": " + from + " -> " + to;
  }

  std::string recordText() { return readAll(base::Join(claude, kManifestName)).value_or(""); }
  // An earlier release's record knows a place behind one of the user's
  // links only by its path below the Claude directory, and its hook groups
  // only as commands below the directory's name of the moment: once the
  // link is re-pointed, or a group was merged under a name the directory
  // had before, it names what is no longer there, and no run can find what
  // the record never held. The sequences leave that case out: the record
  // is rewritten as that release's only while each path it wrote through
  // a link still leads where it landed (each directory it made that way
  // and each place it copied a file of the user's from, too), each group
  // it merged names the directory as it is, and settings.json leads where
  // the merges landed and parses (that release found its groups by reading
  // it); and the user does nothing more until a run of this release has
  // rewritten it.
  bool earlierRecordHolds() {
    if (!model.settingsBroken.empty()) return false;
    auto doc = base::json::ParseObject(recordText());
    auto real = base::ResolvedPath(claude);
    if (!doc || !real) return false;
    // A run stopped across a change of the collection names the bytes it
    // was to replace; that release's record, written by its own runs, never
    // held this release's hashes over its own bytes.
    if (doc->contains("replacing") && !(*doc)["replacing"].empty()) return false;
    if (doc->contains("hookGroups")) {
      for (const auto& g : (*doc)["hookGroups"])
        if (!base::Contains(g["fingerprint"].get<std::string>(), *real + "/")) return false;
    }
    auto leads = [&](const std::string& place, const std::string& at) {
      return landingOf(claude + "/" + place) == std::optional<std::string>(at);
    };
    if (doc->contains("landed")) {
      for (const auto& [at, e] : (*doc)["landed"].items())
        if (!leads(e["path"].get<std::string>(), at)) return false;
    }
    if (doc->contains("landedDirs")) {
      for (const auto& at : (*doc)["landedDirs"]) {
        bool reached = false;
        for (const auto& d : destDirs) reached = reached || leads(d, at.get<std::string>());
        if (!reached) return false;
      }
    }
    // That release merged into settings.json where the name led then, and
    // kept no other file a merge landed in.
    if (doc->contains("settingsLanded")) {
      for (const auto& f : (*doc)["settingsLanded"])
        if (settingsPath() != std::optional<std::string>(f.get<std::string>())) return false;
    }
    if (doc->contains("backups")) {
      for (const auto& b : (*doc)["backups"]) {
        const std::string path = b["path"].get<std::string>();
        if (!leads(path, b.contains("landed") ? b["landed"].get<std::string>() : *real + "/" + path)) return false;
      }
    }
    return true;
  }
  bool recordIsEarlier() {
    const std::string text = recordText();
    return !text.empty() && !base::Contains(text, "\"recordFormat\"");
  }

  // Runs one act; returns what it did, for the log.
  std::string userAct(const Step& s) {
    base::SplitMix64 rng(s.seed);
    const std::string what = actName(s.act);
    // An upgrade: a run of this release rewrites the earlier record before
    // the user does anything more.
    if (s.act != Act::EarlierRecord && recordIsEarlier()) return skipped(what, "left out, this release runs first");
    switch (s.act) {
      case Act::MoveClaudeDir:
        return moveClaudeDir(what);
      case Act::LinkSettings:
        return linkSettings(what, rng);
      case Act::RepointSettingsLink:
        return repointSettings(what, rng);
      case Act::UnmergeableMember:
        return unmergeable(what, rng);
      case Act::UnreadableSettings:
        return unreadable(what, rng);
      case Act::MovePart:
        return movePart(what, rng);
      case Act::EarlierRecord: {
        // Stands for a directory that release installed into, met by this one.
        if (!base::Exists(base::Join(claude, kManifestName))) return skipped(what, "no record");
        if (recordIsEarlier()) return skipped(what, "it is already");
        if (!earlierRecordHolds()) return skipped(what, "left out, it would not hold where things are");
        const std::string failed = RecordAsPreviousRelease(claude);
        return failed.empty() ? what : skipped(what, failed);
      }
      case Act::EditInstalled:
      case Act::EditInstalledSameSize: {
        // A file that holds the collection's bytes and is not the user's
        // own: the tool's.
        std::vector<std::pair<std::string, std::string>> cands;  // (landing, claude path)
        for (const auto& [dest, data] : dests) {
          if (base::HasPrefix(dest, "tarnwick/")) continue;
          auto land = landingOf(claude + "/" + dest);
          if (!land) continue;
          auto rel = relOf(*land);
          struct stat st;
          if (!rel || ::lstat(land->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
          if (static_cast<size_t>(st.st_size) != data.size() || readAll(*land) != data || ownedAt(*rel)) continue;
          cands.emplace_back(*rel, dest);
        }
        if (cands.empty()) return skipped(what, "no installed file");
        const auto& [rel, dest] = pick(rng, cands);
        const std::string edit = editOf(rng, dests.at(dest), s.act == Act::EditInstalledSameSize);
        forget(rel, false);
        if (!writeInPlace(abs(rel), edit)) return skipped(what, "cannot write " + rel);
        own(rel, 'f', edit);
        return what + ": " + dest + " at " + rel;
      }
      case Act::EditOwn:
      case Act::EditIdentical: {
        std::vector<std::string> cands;
        for (const auto& o : model.owed) {
          if (o.kind != 'f' || !matchesDisk(o)) continue;
          if ((s.act == Act::EditIdentical) == (contents.count(o.data) > 0)) cands.push_back(o.rel);
        }
        if (cands.empty()) return skipped(what, "none");
        const std::string rel = pick(rng, cands);
        const std::string old = *readAll(abs(rel));
        const std::string edit = editOf(rng, old, rng.Below(2) == 0);
        forget(rel, false);
        if (!writeInPlace(abs(rel), edit)) return skipped(what, "cannot write " + rel);
        own(rel, 'f', edit);
        return what + ": " + rel;
      }
      case Act::RemoveSkillDir: {
        std::vector<std::string> cands;
        if (auto names = base::ReadDirNames(claude + "/skills")) {
          for (const auto& n : *names) {
            struct stat st;
            if (::lstat((claude + "/skills/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) cands.push_back(n);
          }
        }
        if (cands.empty()) return skipped(what, "no skill directory");
        auto place = placeOf(claude + "/skills/" + pick(rng, cands));
        auto rel = place ? relOf(*place) : std::nullopt;
        if (!rel) return skipped(what, "outside home");
        forget(*rel, true);
        removeTree(*place);
        model.mayStayEmpty.insert(parentOf(*rel));
        return what + ": " + *rel;
      }
      case Act::RepointFileLink:
      case Act::RepointDirLink: {
        const bool file = s.act == Act::RepointFileLink;
        const std::string link = claude + (file ? "/rules/README.md" : "/agents");
        const std::string one = abs(file ? "dot/README.md" : "dotA");
        const std::string two = abs(file ? "dot2/README.md" : "dotB");
        if (!base::IsSymlink(link)) return skipped(what, "no link there");
        if (!file && model.partsMovedUnseen.count("agents")) {
          return skipped(what, "left out, no run has seen the moved directory");
        }
        auto place = placeOf(link);
        auto rel = place ? relOf(*place) : std::nullopt;
        if (!rel) return skipped(what, "outside home");
        const std::string next = readLink(link) == one ? two : one;
        if (!file) {
          // What the tool made in the directory left behind is out of its
          // reach now: an empty directory of its may stay there.
          if (auto was = relOf(next == one ? two : one)) model.unreached.insert(*was);
          if (auto now = relOf(next)) model.unreached.erase(*now);
        }
        forget(*rel, false);
        if (::unlink(link.c_str()) != 0 || ::symlink(next.c_str(), link.c_str()) != 0) return skipped(what, "failed");
        own(*rel, 'l', next);
        return what + ": " + *rel + " -> " + next;
      }
      case Act::DanglingLink:
      case Act::Fifo: {
        // A collection path holding a regular file or nothing, in a
        // directory that exists.
        std::vector<std::string> cands;
        for (const auto& [dest, data] : dests) {
          if (base::HasPrefix(dest, "tarnwick/")) continue;
          auto place = placeOf(claude + "/" + dest);
          if (!place || !relOf(*place)) continue;
          struct stat st;
          if (::lstat(place->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
          cands.push_back(*place);
        }
        if (cands.empty()) return skipped(what, "no place");
        const std::string place = pick(rng, cands);
        const std::string rel = *relOf(place);
        forget(rel, false);
        ::unlink(place.c_str());
        if (s.act == Act::Fifo) {
          if (::mkfifo(place.c_str(), 0644) != 0) return skipped(what, "mkfifo failed");
          own(rel, 'p', "");
          return what + ": " + rel;
        }
        // Named after the file, in the user's dotfiles, not there yet.
        const std::string target = abs(base::Sprintf("dot/%d-%s", ++model.counter, base::Base(place)));
        if (::symlink(target.c_str(), place.c_str()) != 0) return skipped(what, "symlink failed");
        own(rel, 'l', target);
        return what + ": " + rel + " -> " + target;
      }
      case Act::FileWhereDirWas: {
        std::vector<std::string> cands;
        for (const auto& d : destDirs) {
          if (d == "tarnwick" || base::HasPrefix(d, "tarnwick/")) continue;
          const std::string path = claude + "/" + d;
          struct stat st;
          if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
          auto place = placeOf(path);
          if (place && relOf(*place)) cands.push_back(*place);
        }
        if (cands.empty()) return skipped(what, "no directory");
        const std::string place = pick(rng, cands);
        const std::string rel = *relOf(place);
        forget(rel, true);
        removeTree(place);
        const std::string text = base::Sprintf("my file where a directory was (%d)\n", ++model.counter);
        if (!writeInPlace(place, text)) return skipped(what, "cannot write");
        own(rel, 'f', text);
        return what + ": " + rel;
      }
      case Act::DirWhereFileWas: {
        std::vector<std::string> cands;
        for (const auto& [dest, data] : dests) {
          if (base::HasPrefix(dest, "tarnwick/")) continue;
          const std::string path = claude + "/" + dest;
          struct stat st;
          if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
          auto place = placeOf(path);
          if (place && relOf(*place)) cands.push_back(*place);
        }
        if (cands.empty()) return skipped(what, "no file");
        const std::string place = pick(rng, cands);
        const std::string rel = *relOf(place);
        forget(rel, false);
        ::unlink(place.c_str());
        if (::mkdir(place.c_str(), 0755) != 0) return skipped(what, "mkdir failed");
        model.userDirs.insert(rel);
        if (rng.Below(2) == 0) {
          const std::string text = "inside my directory\n";
          if (writeInPlace(place + "/mine.md", text)) own(rel + "/mine.md", 'f', text);
        }
        return what + ": " + rel;
      }
      case Act::OwnHook: {
        // Through the user's link, when settings.json is one.
        auto path = settingsPath();
        auto text = path ? readAll(*path) : std::nullopt;
        if (!text) return skipped(what, "no settings.json");
        auto doc = base::json::ParseObject(*text);
        if (!doc) return skipped(what, "settings.json does not parse");
        static const std::vector<std::string> events = {"Stop", "SessionStart", "SessionEnd", "PreToolUse"};
        const std::string event = pick(rng, events);
        ordered_json group = userGroup(base::Sprintf("my-hook-%d.sh", ++model.counter));
        ordered_json& s2 = *doc;
        // A value no merge could combine with is replaced by the user's own
        // hand.
        if (!s2.contains("hooks") || !s2["hooks"].is_object()) s2["hooks"] = ordered_json::object();
        if (!s2["hooks"].contains(event) || !s2["hooks"][event].is_array()) s2["hooks"][event] = ordered_json::array();
        s2["hooks"][event].push_back(group);
        if (!writeInPlace(*path, s2.dump(2))) return skipped(what, "cannot write");
        model.hooksValue.reset();
        model.eventValues.erase(event);
        model.hooks[event].push_back(group);
        return what + ": " + event;
      }
    }
    return what;
  }

  // ---- the tool's runs

  // One command on disk; adds what it names to the model and what is wrong
  // to problems. fault: the disk ends it at a call; printed is false when it
  // was killed (nothing it would print reaches the screen).
  void command(const Step& s, Disk& disk, const FaultKind* fault, Outcome& out) {
    const Session session{&disk, std::chrono::milliseconds(0)};
    const bool looks = fault == nullptr;  // a faulted run is judged by what it leaves
    const bool dry = s.kind == Step::Install ? s.options.DryRun : s.dryRun;
    TreeSnapshot before;
    std::vector<Unusable> unusable;
    bool merged = false;
    if (looks) {
      before = Picture();
      unusable = unusableFiles();
      merged = s.kind == Step::Uninstall && mergeOnRecord();
    }
    base::Result<Result> r = s.kind == Step::Install ? install(s.options, *tree, base::Discard(), session)
                                                     : uninstall(claude, s.dryRun, *tree, session);
    if (!dry) {
      model.settingsMovedUnseen = false;
      // A run sees a moved directory: an uninstall, an install of all that
      // lies there, or one that put its record on disk.
      // An install whose record reached the disk records where every place
      // below a moved directory lands now; one a fault ended may not have.
      const bool recorded = fault == nullptr && r && !r->NoRecord;
      std::erase_if(model.partsMovedUnseen, [&](const std::string& part) {
        // agents/ holds the superpowers' agents too: an install writes all
        // of it only when it writes both.
        const bool whole = part != "agents" || superpowersWanted(s.options);
        return s.kind == Step::Uninstall || recorded || (listed(s.options, part) && whole);
      });
    }
    auto* faulty = dynamic_cast<FaultDisk*>(&disk);
    const bool fired = faulty != nullptr && faulty->Fired();
    out.log.push_back(s.Describe() + (fault ? base::Sprintf(" [%s at call %d%s]", fault->name,
                                                              faulty ? faulty->Calls() : 0, fired ? "" : ", not reached")
                                            : "") +
                      ": " + summary(r));
    if (!(fault && fault->killed && fired)) nameFrom(r);
    if (s.kind == Step::Uninstall && !s.dryRun) restoredFrom(r);
    if (fault && fault->mustFail && fired && r && !r->Failure) {
      out.problems.push_back(s.Describe() + ": failed on a full disk, yet reported success (exit 0)");
    }
    if (r && s.kind == Step::Install && !r->Failure) {
      for (const auto& e : r->Errors) {
        if (base::Contains(e, "node was not found")) continue;
        out.problems.push_back(s.Describe() + ": an error without a failure (exit 0): " + shortText(e, 200));
      }
    }
    if (!looks) return;
    if (s.kind == Step::Install && r) judgeInstall(s, *r, unusable, out);
    if (s.kind == Step::Uninstall && !s.dryRun) judgeUninstall(s.Describe(), r, unusable, merged, out.problems);
    const bool mustKeep = dry || (s.kind == Step::Uninstall && noManifest(r));
    if (mustKeep) {
      std::string diff = testsupport::DiffTrees(before, Picture());
      // A lock file that a crash brought back (its removal was never synced)
      // is the tool's own, held by nobody: the next run that takes the lock
      // lets it go with the file, as every holder does, and with it the
      // tool's own directories that hold nothing else. Only those lines,
      // and only after a fault earlier in the sequence.
      if (faultedEarlier && !dry) {
        const std::string own = claudeRel() + "/tarnwick";
        std::string kept;
        for (const auto& line : base::Split(diff, "\n")) {
          if (line.empty()) continue;
          if (line == "gone: " + own + "/install.lock" || line == "gone: " + own + "/backups" || line == "gone: " + own) continue;
          kept += line + "\n";
        }
        diff = kept;
      }
      if (!diff.empty()) {
        out.problems.push_back(s.Describe() + (dry ? ": a dry run changed the directory:\n" :
                                               ": an uninstall without a manifest changed the directory:\n") +
                               shortText(diff, 600));
      }
    }
  }

  // ---- what a run must leave of the settings files the merges cannot use

  // A settings file that holds text that does not parse, or a member of
  // the user's that no merge can combine with: its bytes before a run.
  struct Unusable {
    std::string path;  // where its bytes are
    std::string name;  // as the model names it: settings.json, .claude.json, or its place below home
    std::string text;
    bool broken = false;
    std::vector<std::string> members;  // "hooks", "hooks.Stop", "mcpServers"
  };

  std::vector<Unusable> unusableFiles() {
    std::vector<Unusable> out;
    auto add = [&](const std::string& path, const std::string& name, const SettingsModel& m) {
      Unusable u{path, name, "", !m.broken.empty(), {}};
      // Text that does not parse is kept whole, members and all.
      if (m.hooksValue && !u.broken) u.members.push_back("hooks");
      for (const auto& [e, v] : m.eventValues)
        if (!u.broken) u.members.push_back("hooks." + e);
      auto text = readAll(path);
      if (text && (u.broken || !u.members.empty())) {
        u.text = *text;
        out.push_back(std::move(u));
      }
    };
    if (auto p = settingsPath()) add(*p, "settings.json", takeSettings());
    for (const auto& [rel, m] : model.settingsElsewhere) add(abs(rel), rel, m);
    if (!model.config["mcpServers"].is_object()) {
      if (auto text = readAll(abs(".claude.json"))) out.push_back({abs(".claude.json"), ".claude.json", *text, false, {"mcpServers"}});
    }
    return out;
  }

  // The user's value of member as the model holds it, for the file named.
  ordered_json usersValue(const std::string& name, const std::string& member) {
    if (member == "mcpServers") return model.config["mcpServers"];
    const SettingsModel m = name == "settings.json" ? takeSettings() : model.settingsElsewhere[name];
    if (member == "hooks") return m.hooksValue.value_or(ordered_json());
    auto v = m.eventValues.find(member.substr(std::string("hooks.").size()));
    return v == m.eventValues.end() ? ordered_json() : v->second;
  }
  // What the file at path holds as member, or null.
  static ordered_json valueIn(const std::string& path, const std::string& member) {
    auto text = readAll(path);
    if (!text) return ordered_json();
    auto doc = base::json::ParseObject(*text);
    if (!doc) return ordered_json();
    if (member == "hooks" || member == "mcpServers") return doc->contains(member) ? (*doc)[member] : ordered_json();
    const std::string event = member.substr(std::string("hooks.").size());
    const ordered_json& hooks = (*doc)["hooks"];
    return hooks.is_object() && hooks.contains(event) ? hooks[event] : ordered_json();
  }
  void keepsValues(const std::string& what, const Unusable& u, std::vector<std::string>& problems) {
    for (const auto& m : u.members) {
      const ordered_json want = usersValue(u.name, m);
      const ordered_json got = valueIn(u.path, m);
      if (!sameJSON(got, want))
        problems.push_back(base::Sprintf("%s: lost the user's %s %s of %s; now %s", what, m, want.dump(), u.name, got.dump()));
    }
  }

  // The steps of an install that merge into a file, as the options choose
  // them.
  static bool listsStep(const InstallOptions& o, const std::string& step) {
    return o.Components.empty() || std::find(o.Components.begin(), o.Components.end(), step) != o.Components.end();
  }
  static bool mergesOMC(const InstallOptions& o) {
    return !o.NoOMC && (o.Components.empty() ? o.OMC : listsStep(o, "omc"));
  }
  static bool mergesSkillLog(const InstallOptions& o) {
    return o.SkillLogs || (!o.Components.empty() && listsStep(o, "skill-logs"));
  }

  // An install over such a file: each merge into it that the run makes
  // fails with a line naming the file and the member (or saying that it
  // does not parse), the run exits 1, and the file keeps its bytes (where
  // no other merge into it can be made) and the user's values.
  void judgeInstall(const Step& s, const Result& r, const std::vector<Unusable>& before, Outcome& out) {
    if (r.NoRecord) return;  // stopped before any step
    const InstallOptions& o = s.options;
    auto said = [&](const std::string& prefix, const std::string& text) {
      return std::any_of(r.Errors.begin(), r.Errors.end(),
                         [&](const std::string& e) { return base::HasPrefix(e, prefix) && base::Contains(e, text); });
    };
    // The step's copy failed, so it never got to its merge.
    auto copyFailed = [&](const std::string& step) {
      return std::any_of(r.Errors.begin(), r.Errors.end(), [&](const std::string& e) {
        return base::HasPrefix(e, step + ": ") && !base::Contains(e, "node was not found");
      });
    };
    struct Merge {
      bool due;
      const char* line;  // how its error line starts
      const char* step;  // the copy it follows, or nullptr
      std::string names;
    };
    for (const auto& u : before) {
      if (u.name != "settings.json" && u.name != ".claude.json") continue;  // no run merges there
      std::vector<Merge> merges;
      bool mayChange = false;  // another merge into the file can still be made
      if (u.broken) {
        merges.push_back({mergesOMC(o), "omc hooks: ", "omc", "settings.json"});
        merges.push_back({mergesSkillLog(o), "skill-log hooks: ", "skill-logs", "settings.json"});
      }
      for (const auto& m : u.members) {
        const std::string names = u.name + ": member \"" + m + "\"";
        if (m == "mcpServers") {
          merges.push_back({listsStep(o, "mcp"), "mcp: ", nullptr, names});
        } else {
          merges.push_back({mergesOMC(o), "omc hooks: ", "omc", names});
          // The session-log group goes to SessionEnd alone.
          if (m == "hooks") merges.push_back({mergesSkillLog(o), "skill-log hooks: ", "skill-logs", names});
          else mayChange = mayChange || mergesSkillLog(o);
        }
      }
      bool due = false;
      for (const auto& m : merges) {
        if (!m.due) continue;
        due = true;
        if (m.step != nullptr && copyFailed(m.step)) continue;
        if (!said(m.line, m.names))
          out.problems.push_back(base::Sprintf("%s: no line \"%s…%s…\" for %s", s.Describe(), m.line, m.names, u.name));
      }
      if (due && !r.Failure)
        out.problems.push_back(s.Describe() + ": a merge into " + u.name + " could not be made, yet it exits 0");
      if (!mayChange && readAll(u.path) != u.text)
        out.problems.push_back(s.Describe() + ": changed " + u.name + ", which no merge could use: " +
                               shortText(readAll(u.path).value_or("(gone)")));
      keepsValues(s.Describe(), u, out.problems);
    }
  }

  // Whether the record holds a merge into a settings file: the groups a
  // run added, or, in a record from before they were listed, the flags of
  // the merges that added them.
  bool mergeOnRecord() {
    auto m = ReadManifest(claude);
    return m && (!m->HookGroups.empty() || (!m->HasDirs && (m->OMCMergedHooks || m->SkillLogs)));
  }

  // An uninstall over such files keeps each byte for byte (the tool cannot
  // read it to take anything out) and each value of the user's, and is not
  // stopped by one that does not parse when no merge is on record.
  void judgeUninstall(const std::string& what, const base::Result<Result>& r, const std::vector<Unusable>& before,
                      bool merged, std::vector<std::string>& problems) {
    bool broken = false;
    for (const auto& u : before) {
      broken = broken || u.broken;
      if (u.broken && readAll(u.path) != u.text) problems.push_back(what + ": changed " + u.name + ", which does not parse");
      if (!u.broken) keepsValues(what, u, problems);
    }
    if (!broken || merged) return;
    const std::string text = !r ? r.error().Message() : r->Failure ? r->Failure->Message() : std::string();
    bool stopped = base::Contains(text, "cannot be rewritten") || base::Contains(text, "parse existing");
    if (r)
      for (const auto& e : r->Errors) stopped = stopped || base::Contains(e, "parse existing");
    if (stopped) problems.push_back(what + ": stopped by a settings file that does not parse, with no merge on record: " + summary(r));
  }

  // The user deletes each file the screen names as the tool's, left where
  // their link no longer leads: it must hold the collection's bytes (the
  // check of the model then finds whatever of the user's that loses). The
  // tool leaves the directories there alone, as it does the files.
  bool removeLeftBehind(const base::Result<Result>& r, std::vector<std::string>& problems) {
    if (!r) return false;
    bool any = false;
    for (const auto& n : r->Notices) {
      if (n.What != Notice::LeftOnRecord) continue;
      auto data = readAll(n.Backup);
      if (!data || !contents.count(*data)) {
        problems.push_back("named as the tool's, left where a link no longer leads: " + n.Backup +
                           ", which holds none of the collection's bytes");
        continue;
      }
      if (::unlink(n.Backup.c_str()) != 0) continue;
      any = true;
      // The directories that held it may be left empty: the user emptied them.
      if (auto rel = relOf(n.Backup))
        for (std::string d = parentOf(*rel); !d.empty(); d = parentOf(d)) model.mayStayEmpty.insert(d);
    }
    return any;
  }

  // The user mends each settings file the screen said could not be read.
  bool mendSettings() {
    bool any = false;
    if (!model.settingsBroken.empty()) {
      if (auto p = settingsPath(); p && writeInPlace(*p, model.settingsMended)) any = true;
      model.settingsBroken.clear();
      model.settingsMended.clear();
    }
    for (auto& [rel, m] : model.settingsElsewhere) {
      if (m.broken.empty()) continue;
      if (writeInPlace(abs(rel), m.mended)) any = true;
      m.broken.clear();
      m.mended.clear();
    }
    return any;
  }

  // ---- the check against the model

  // The Claude directory where it is now, relative to home (the user may
  // have moved it into dotfiles and linked it back).
  std::string claudeRel() const {
    char buf[PATH_MAX];
    if (::realpath(claude.c_str(), buf) == nullptr) return ".claude";
    return relOf(buf).value_or(".claude");
  }

  void CheckModel(bool faulted, std::vector<std::string>& problems) {
    const TreeSnapshot pic = Picture();
    const std::string cd = claudeRel();
    const std::string backups = cd + "/tarnwick/backups/";
    std::map<std::string, std::vector<std::string>> copies;  // content -> named copies holding it
    std::set<std::string> allowed;                            // entries accounted for
    for (const auto& [rel, node] : pic) {
      if (node.Kind == 'f' && base::HasPrefix(rel, backups) && model.named.count(abs(rel))) {
        copies[node.Data].push_back(rel);
        allowed.insert(rel);
      }
    }
    for (const auto& o : model.owed) {
      auto it = pic.find(o.rel);
      const bool atPlace = it != pic.end() &&
                           ((o.kind == 'f' && it->second.Kind == 'f' && it->second.Data == o.data) ||
                            (o.kind == 'l' && it->second.Kind == 'l' && it->second.Data == o.data) ||
                            (o.kind == 'p' && it->second.Kind == '?'));
      if (atPlace) {
        allowed.insert(o.rel);
        if (o.kind == 'f' && (it->second.Mode & 07777) != o.mode) {
          problems.push_back(base::Sprintf("%s is back with mode %o", describeOwed(o),
                                           static_cast<unsigned>(it->second.Mode & 07777)));
        }
        continue;
      }
      if (o.kind == 'f' && copies.count(o.data)) continue;
      problems.push_back("lost: " + describeOwed(o) + "; now there: " +
                         (it == pic.end() ? std::string("nothing") : describeNode(it->second)));
    }
    allowed.insert(cd + "/settings.json");
    allowed.insert(".claude.json");
    if (auto p = settingsPath())
      if (auto rel = relOf(*p)) allowed.insert(*rel);
    for (const auto& [rel, m] : model.settingsElsewhere) allowed.insert(rel);
    // A run ended by a fault may leave its lock and the tool's own empty
    // directories, which an uninstall that finds no manifest leaves as it
    // found them.
    auto tolerated = [&](const std::string& rel) {
      return faulted && (rel == cd + "/tarnwick" || base::HasPrefix(rel, cd + "/tarnwick/"));
    };
    if (faulted) allowed.insert(cd + "/tarnwick/install.lock");
    std::set<std::string> needed;
    for (const auto& rel : allowed) {
      if (!pic.count(rel)) continue;
      for (std::string d = parentOf(rel); !d.empty(); d = parentOf(d)) needed.insert(d);
    }
    for (const auto& [rel, node] : pic) {
      if (node.Kind != 'd') {
        // A copy put back holds the user's bytes, never the collection's.
        const bool putBack = node.Kind == 'f' && model.restored.count(rel) && !contents.count(node.Data);
        if (!allowed.count(rel) && !putBack) problems.push_back("left: " + rel + ", " + describeNode(node));
        continue;
      }
      const bool unreached = std::any_of(model.unreached.begin(), model.unreached.end(),
                                         [&](const std::string& u) { return base::HasPrefix(rel, u + "/"); });
      if (needed.count(rel) || model.userDirs.count(rel) || model.mayStayEmpty.count(rel) || tolerated(rel) ||
          unreached) {
        continue;
      }
      auto next = pic.lower_bound(rel + "/");
      const bool empty = next == pic.end() || !base::HasPrefix(next->first, rel + "/");
      if (empty) problems.push_back("left: the empty directory " + rel);
    }
    for (const auto& d : model.requiredDirs) {
      auto it = pic.find(d);
      if (it == pic.end() || it->second.Kind != 'd') problems.push_back("the user's directory " + d + " is gone");
    }
    CheckSettings(problems);
    CheckConfig(problems);
  }

  // The file settings.json leads to now, and each it led to before: the
  // user's members and hook groups as the user left them, no group of the
  // tool's.
  void CheckSettings(std::vector<std::string>& problems) {
    CheckSettingsFile(settingsPath().value_or(claude + "/settings.json"), "settings.json", takeSettings(), problems);
    for (const auto& [rel, m] : model.settingsElsewhere) CheckSettingsFile(abs(rel), rel, m, problems);
  }

  static bool sameJSON(const ordered_json& a, const ordered_json& b) {
    return sorted_json::parse(a.dump()) == sorted_json::parse(b.dump());
  }

  void CheckSettingsFile(const std::string& path, const std::string& name, const SettingsModel& want,
                         std::vector<std::string>& problems) {
    auto text = readAll(path);
    if (!text) {
      problems.push_back(name + " is gone or not a regular file");
      return;
    }
    if (!want.broken.empty()) {
      if (*text != want.broken) problems.push_back(name + ", which does not parse, changed: " + shortText(*text));
      return;
    }
    auto doc = base::json::ParseObject(*text);
    if (!doc) {
      problems.push_back(name + " does not parse: " + doc.error().Message());
      return;
    }
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      if (it.key() == "hooks") continue;
      if (!want.keys.contains(it.key()) || !sameJSON(it.value(), want.keys[it.key()]))
        problems.push_back(name + ": member " + it.key() + " is not the user's: " + shortText(it.value().dump()));
    }
    for (auto it = want.keys.begin(); it != want.keys.end(); ++it) {
      if (!doc->contains(it.key())) problems.push_back(name + ": the user's member " + it.key() + " is gone");
    }
    if (want.hooksValue) {
      if (!doc->contains("hooks") || !sameJSON((*doc)["hooks"], *want.hooksValue))
        problems.push_back(name + ": the user's hooks " + want.hooksValue->dump() + " are not there");
      return;
    }
    const ordered_json hooks = doc->contains("hooks") ? (*doc)["hooks"] : ordered_json::object();
    std::set<std::string> events;
    for (const auto& [e, g] : want.hooks) events.insert(e);
    for (const auto& [e, v] : want.eventValues) events.insert(e);
    if (hooks.is_object())
      for (auto it = hooks.begin(); it != hooks.end(); ++it) events.insert(it.key());
    for (const auto& e : events) {
      ordered_json got = hooks.is_object() && hooks.contains(e) ? hooks[e] : ordered_json::array();
      ordered_json expected = ordered_json::array();
      if (auto v = want.eventValues.find(e); v != want.eventValues.end()) {
        expected = v->second;
      } else if (auto m = want.hooks.find(e); m != want.hooks.end()) {
        for (const auto& g : m->second) expected.push_back(g);
      }
      if (!sameJSON(got, expected)) {
        problems.push_back(name + ": hooks." + e + " holds " + shortText(got.dump(), 400) + "; the user's are " +
                           shortText(expected.dump(), 300));
      }
    }
  }

  void CheckConfig(std::vector<std::string>& problems) {
    auto text = readAll(abs(".claude.json"));
    if (!text) {
      problems.push_back(".claude.json is gone");
      return;
    }
    auto doc = base::json::ParseObject(*text);
    if (!doc) {
      problems.push_back(".claude.json does not parse: " + doc.error().Message());
      return;
    }
    auto same = sameJSON;
    for (auto it = model.config.begin(); it != model.config.end(); ++it) {
      if (!doc->contains(it.key())) {
        problems.push_back(".claude.json: the user's member " + it.key() + " is gone");
      } else if (it.key() == "mcpServers" && it.value().is_object()) {
        // The servers the merges added stay, as uninstall leaves them.
        const ordered_json& servers = (*doc)["mcpServers"];
        for (auto s = it.value().begin(); s != it.value().end(); ++s) {
          if (!servers.is_object() || !servers.contains(s.key()) || !same(servers[s.key()], s.value()))
            problems.push_back(".claude.json: the user's server " + s.key() + " changed or is gone");
        }
      } else if (!same((*doc)[it.key()], it.value())) {
        problems.push_back(".claude.json: the user's member " + it.key() + " changed");
      }
    }
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      if (!model.config.contains(it.key())) problems.push_back(".claude.json: a new member " + it.key());
    }
  }

  // ---- one sequence

  // Runs the lived-in directory through steps (the one at fault.step ended
  // at fault.call), then recovery and the checks.
  Outcome Execute(const std::vector<Step>& steps, const std::optional<Fault>& fault) {
    Outcome out;
    Clear();
    if (earlierHome) BuildFrom(*earlierHome);
    else Build();
    if (::testing::Test::HasFatalFailure()) {
      out.problems.push_back("the lived-in directory could not be built");
      return out;
    }
    bool faulted = false;
    faultedEarlier = false;
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      if (s.kind == Step::User) {
        actSkipped = false;
        out.log.push_back(userAct(s));
        if (!actSkipped) ++reached[s.act];
        continue;
      }
      if (fault && fault->step == i) {
        const FaultDisk::Mode mode = fault->kind ? fault->kind->mode : FaultDisk::Mode::Kill;
        FaultDisk disk(fault->call, mode, FaultDisk::Options{.steps = fault->steps});
        command(s, disk, fault->kind, out);
        out.calls = disk.Calls();
        out.landmarks = disk.Landmarks();
        faulted = fault->kind != nullptr && disk.Fired();
        faultedEarlier = faulted;
        if (mode == FaultDisk::Mode::Crash) {
          // The machine went down there: what was not synced is gone.
          if (auto forgot = disk.Forget(); !forgot) out.problems.push_back("the crash could not be made: " + forgot.error().Message());
        }
        continue;
      }
      auto real = NewRealDisk();
      command(s, *real, nullptr, out);
    }
    Recover(faulted, out);
    return out;
  }

  void Recover(bool faulted, Outcome& out) {
    auto real = NewRealDisk();
    const Session session{real.get(), std::chrono::milliseconds(0)};
    const auto unusable = unusableFiles();
    const bool merged = mergeOnRecord();
    auto r = uninstall(claude, false, *tree, session);
    nameFrom(r);
    restoredFrom(r);
    out.log.push_back("recovery: uninstall: " + summary(r));
    judgeUninstall("recovery: uninstall", r, unusable, merged, out.problems);
    const bool none = noManifest(r);
    // The user mends the settings files the screen said could not be read,
    // and runs uninstall again where it kept what their hooks may run.
    if (mendSettings() && base::Exists(base::Join(claude, kManifestName))) {
      r = uninstall(claude, false, *tree, session);
      nameFrom(r);
      restoredFrom(r);
      out.log.push_back("recovery: uninstall, settings mended: " + summary(r));
    }
    // The user deletes what the screen names as the tool's bytes left where
    // their link no longer leads, and runs uninstall again.
    if (removeLeftBehind(r, out.problems)) {
      r = uninstall(claude, false, *tree, session);
      nameFrom(r);
      restoredFrom(r);
      out.log.push_back("recovery: uninstall, what the links no longer lead to deleted: " + summary(r));
    }
    CheckModel(faulted && none, out.problems);
    const TreeSnapshot before = Picture();
    auto again = uninstall(claude, false, *tree, session);
    nameFrom(again);
    out.log.push_back("recovery: uninstall again: " + summary(again));
    if (!noManifest(again)) out.problems.push_back("a second uninstall found something to do: " + summary(again));
    const std::string diff = testsupport::DiffTrees(before, Picture());
    if (!diff.empty()) out.problems.push_back("a second uninstall changed the directory:\n" + shortText(diff, 600));
  }

  // ---- reporting

  // The kind of a problem, for the tally: its text up to the first path or
  // colon, the tool's lock told apart.
  static std::string kindOf(const std::string& p) {
    if (base::HasPrefix(p, "left: .claude/tarnwick/install.lock")) return "left: the lock file";
    if (base::HasPrefix(p, "left: the empty directory")) return "left: an empty directory";
    if (base::HasPrefix(p, "left: ")) return "left: a file of the tool's";
    if (base::HasPrefix(p, "settings.json: hooks.")) return "settings.json: a hook group of the tool's left";
    for (const char* k : {"a dry run changed", "an uninstall without a manifest changed", "an error without a failure",
                          "failed on a full disk", "a second uninstall found", "a second uninstall changed"}) {
      if (base::Contains(p, k)) return k;
    }
    if (base::HasPrefix(p, "lost: the user's link")) return "lost: a link of the user's";
    if (base::HasPrefix(p, "lost: the user's FIFO")) return "lost: a FIFO of the user's";
    if (base::HasPrefix(p, "lost: ")) return "lost: a file of the user's";
    return p.substr(0, std::min<size_t>(p.find(':'), 60));
  }

  // Adds one failing run to the report; the first few are shown whole.
  void Report(uint64_t seed, const std::vector<Step>& steps, const std::optional<Fault>& fault, const Outcome& out) {
    ++failures;
    std::set<std::string> kinds;
    for (const auto& p : out.problems) kinds.insert(kindOf(p));
    for (const auto& k : kinds) {
      auto& [count, first] = tally[k];
      if (count++ == 0) first = seed;
    }
    if (failures > kShown) return;
    std::string text = base::Sprintf("seed %d (rerun with TW_SEQ_SEED=%d", seed, seed);
    if (fault) {
      text += base::Sprintf(" TW_SEQ_STEP=%d TW_SEQ_CALL=%d", fault->step, fault->call);
      if (fault->kind) text += std::string(", fault: ") + fault->kind->name;
    }
    text += "):\n  steps:\n";
    for (size_t i = 0; i < steps.size(); ++i) {
      text += base::Sprintf("    %d. %s%s\n", i, steps[i].Describe(), fault && fault->step == i ? "   <- faulted" : "");
    }
    text += "  ran:\n";
    for (const auto& l : out.log) text += "    " + l + "\n";
    text += "  problems:\n";
    size_t n = 0;
    for (const auto& p : out.problems) {
      if (++n > 25) {
        text += base::Sprintf("    ... and %d more\n", out.problems.size() - 25);
        break;
      }
      text += "    - " + p + "\n";
    }
    ADD_FAILURE() << text;
  }

  void Summarize(const std::string& what, uint64_t runs) {
    if (failures == 0) return;
    std::string text = base::Sprintf("%d of %d %s failed (the first %d shown above); by kind of problem:\n", failures,
                                     runs, what, kShown);
    for (const auto& [kind, seen] : tally)
      text += base::Sprintf("  %d: %s (first: seed %d)\n", seen.first, kind, seen.second);
    ADD_FAILURE() << text;
  }

  // The seeds to run: TW_SEQ_SEED alone, or count of them from base.
  static std::vector<uint64_t> Seeds(uint64_t base, uint64_t count) {
    if (envSet("TW_SEQ_SEED")) return {envNumber("TW_SEQ_SEED", 0)};
    count = envNumber("TW_SEQ_COUNT", count);
    base = envNumber("TW_SEQ_BASE", base);
    std::vector<uint64_t> seeds;
    for (uint64_t i = 0; i < count; ++i) seeds.push_back(base + i);
    return seeds;
  }

  // Every sequence of seeds, without faults.
  void Sequences(const std::vector<uint64_t>& seeds) {
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t seed : seeds) {
      const auto steps = generate(seed);
      Outcome out = Execute(steps, std::nullopt);
      if (!out.problems.empty()) Report(seed, steps, std::nullopt, out);
      if (::testing::Test::HasFatalFailure()) return;
    }
    Summarize("sequences", seeds.size());
    std::printf("%zu sequences in %.1f s\n", seeds.size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    PrintReached();
  }

  // How often each act of the user's acted (found something to act on).
  void PrintReached() {
    std::string text = "acts that acted:";
    for (int a = 0; a < kActs; ++a)
      text += base::Sprintf(" %d", reached.count(static_cast<Act>(a)) ? reached.at(static_cast<Act>(a)) : 0);
    std::printf("%s (in the order of Act)\n", text.c_str());
  }
  // Every act of the user's acted at least once: the seeds reach it.
  void ExpectEveryActReached() {
    for (int a = 0; a < kActs; ++a)
      EXPECT_TRUE(reached.count(static_cast<Act>(a))) << "no sequence reached: " << actName(static_cast<Act>(a));
  }

  // Each sequence of seeds with one of its runs ended at each call (every
  // call up to everyCall calls; beyond that every (calls / samples)th and
  // those around each landmark) by each kind of fault.
  void CrashSequences(const std::vector<uint64_t>& seeds, uint64_t everyCall, uint64_t samples) {
    const auto start = std::chrono::steady_clock::now();
    uint64_t runs = 0;
    for (uint64_t seed : seeds) {
      const auto steps = generate(seed);
      std::vector<size_t> faultable;
      for (size_t i = 0; i < steps.size(); ++i)
        if (steps[i].Faultable()) faultable.push_back(i);
      if (faultable.empty()) continue;
      base::SplitMix64 rng(seed ^ 0x9e3779b97f4a7c15ULL);
      const size_t at = envSet("TW_SEQ_STEP") ? envNumber("TW_SEQ_STEP", 0) : faultable[rng.Below(faultable.size())];
      if (at >= steps.size() || !steps[at].Faultable()) {
        ADD_FAILURE() << "TW_SEQ_STEP " << at << " is no install or uninstall of seed " << seed;
        return;
      }
      // Count the calls of that run, undisturbed.
      Outcome counted = Execute(steps, Fault{at, 0, nullptr});
      if (!counted.problems.empty()) {
        // The sequence fails without a fault: the sequence test reports it.
        ++runs;
        Report(seed, steps, Fault{at, 0, nullptr}, counted);
        continue;
      }
      auto callsOf = [&](const Outcome& run) {
        std::set<uint64_t> calls;
        if (envSet("TW_SEQ_CALL")) {
          calls.insert(envNumber("TW_SEQ_CALL", 1));
        } else if (run.calls <= everyCall) {
          for (uint64_t n = 1; n <= run.calls; ++n) calls.insert(n);
        } else {
          const uint64_t stride = std::max<uint64_t>(1, run.calls / samples);
          for (uint64_t n = 1 + rng.Below(stride); n <= run.calls; n += stride) calls.insert(n);
          for (uint64_t mark : run.landmarks)
            for (uint64_t n = mark > 1 ? mark - 1 : 1; n <= mark + 1 && n <= run.calls; ++n) calls.insert(n);
          calls.insert(run.calls);
        }
        return calls;
      };
      const std::set<uint64_t> calls = callsOf(counted);
      bool failed = false;
      for (const FaultKind& kind : kFaultKinds) {
        // A crash lands between the steps inside the disk's calls, which
        // are counted apart.
        const bool inSteps = kind.mode == FaultDisk::Mode::Crash;
        const std::set<uint64_t> atCalls = inSteps ? callsOf(Execute(steps, Fault{at, 0, nullptr, true})) : calls;
        for (uint64_t n : atCalls) {
          const Fault fault{at, n, &kind, inSteps};
          Outcome out = Execute(steps, fault);
          ++runs;
          if (!out.problems.empty()) {
            Report(seed, steps, fault, out);
            failed = true;
            break;  // the first failing call of a kind is enough
          }
          if (::testing::Test::HasFatalFailure()) return;
        }
        if (failed) break;
      }
    }
    Summarize("faulted runs", runs);
    PrintReached();
    std::printf("%zu sequences, %llu faulted runs in %.1f s\n", seeds.size(), static_cast<unsigned long long>(runs),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  // Runs sequences (those of run) from the home the earlier release left,
  // laid out from the fixture name, its collection's bytes among contents.
  void FromEarlierRelease(const std::string& name, const std::function<void()>& run) {
    UseTree(embed::Assets(), "commands/adr.md");
    auto fx = testing::LoadEarlierFixture(name, home, *tree);
    ASSERT_TRUE(fx.has_value()) << fx.error().Message();
    for (const auto& e : fx->Disk)
      if (e.Kind == 'c') contents.insert(e.Data);
    earlierHome = &*fx;
    run();
    earlierHome = nullptr;
  }

  // The fixture the sequences start from; nullptr: the lived-in home Build makes.
  const testing::EarlierFixture* earlierHome = nullptr;
  bool faultedEarlier = false;  // a step before the one running was faulted
  bool actSkipped = false;      // the act running found nothing to act on
  std::map<Act, uint64_t> reached;  // acts that acted, over every sequence run
  static constexpr int kShown = 3;
  int failures = 0;
  std::map<std::string, std::pair<int, uint64_t>> tally;  // kind of problem -> (failing runs, first seed)
  std::unique_ptr<embed::MemTree> fixture;
  const embed::Tree* tree = nullptr;
  std::string identical;
  std::map<std::string, std::string> dests;  // collection file below the Claude directory -> its bytes
  std::set<std::string> destDirs;            // the directories the collection makes there
  std::set<std::string> contents;            // every collection file's bytes
  Model model;
};

TEST_F(SequenceTest, EverydaySequencesOverTheFixture) {
  Sequences(Seeds(0x5e0000, 300));
  // The seeds CI runs (and any longer run) reach every act.
  if (!envSet("TW_SEQ_SEED") && envNumber("TW_SEQ_COUNT", 300) >= 300) ExpectEveryActReached();
}

TEST_F(SequenceTest, EverydaySequencesOverTheCollection) {
  UseTree(embed::Assets(), "commands/adr.md");
  Sequences(Seeds(0xc0000, 10));
}

TEST_F(SequenceTest, EverydaySequencesFromTheEarlierReleasesInstall) {
  FromEarlierRelease("lived-in", [&] { Sequences(Seeds(0xe10000, 5)); });
}

TEST_F(SequenceTest, EverydaySequencesFromTheEarlierReleasesComponentRun) {
  FromEarlierRelease("component-after-full", [&] { Sequences(Seeds(0xe20000, 5)); });
}

// Each shard: its own seeds, every call of the faulted run.
TEST_F(SequenceTest, CrashesInSequencesOverTheFixture0) { CrashSequences(Seeds(0xcf0000, 5), 400, 100); }
TEST_F(SequenceTest, CrashesInSequencesOverTheFixture1) { CrashSequences(Seeds(0xcf1000, 5), 400, 100); }
TEST_F(SequenceTest, CrashesInSequencesOverTheFixture2) { CrashSequences(Seeds(0xcf2000, 5), 400, 100); }

TEST_F(SequenceTest, CrashesInSequencesOverTheCollection) {
  UseTree(embed::Assets(), "commands/adr.md");
  CrashSequences(Seeds(0xcc0000, 2), 0, 10);
}

TEST_F(SequenceTest, CrashesInSequencesFromTheEarlierReleasesInstall) {
  FromEarlierRelease("lived-in", [&] { CrashSequences(Seeds(0xce0000, 1), 0, 10); });
}

}  // namespace
}  // namespace tarnwick::installer
