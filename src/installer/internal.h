// Internals of the installer shared by its files and its unit tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "base/writer.h"
#include "embed/embed.h"
#include "installer/disk.h"
#include "installer/installer.h"

namespace tarnwick::installer {

using base::json::ordered_json;

// What the merges and tree copies need besides their options.
struct Env {
  const embed::Tree* Tree = nullptr;
  base::WriterPtr Out;
  Disk* Files = nullptr;  // nullptr: the real file system
};

// env.Files, or the real file system.
Disk& diskOf(const Env& env);

// How one install or uninstall meets the file system: the disk every call
// goes through, and how long it waits for a run that holds the lock.
struct Session {
  Disk* Files = nullptr;
  std::chrono::milliseconds LockWait{10000};
};

base::Result<Result> install(const InstallOptions& options, const embed::Tree& tree, const base::WriterPtr& out,
                             const Session& session);
base::Result<Result> uninstall(const std::string& claudeDir, bool dryRun, const embed::Tree& tree,
                               const Session& session);

// ---- Claude configuration merges (merge.cpp)

// The JSON files one run merges into (settings.json, .claude.json): each is
// read once, merged into in memory merge by merge, and written at the end
// with the others, so that their flushes share one wait for the disk.
class Merges {
 public:
  explicit Merges(Disk& disk) : disk_(&disk) {}
  // The object at path as the merges so far left it, read on first use (as
  // readJSONObjectFile reads it; a failed read is not kept).
  base::Result<ordered_json*> Open(const std::string& path, std::string_view name);
  // Writes each file whose object changed, as writeJSONObjectFile does,
  // all together, their directories not flushed. The outcome of each file
  // written, by path; a file that needed no write is not listed.
  std::map<std::string, base::Status> Write();

 private:
  struct File {
    std::string name;
    std::string before;  // the bytes read
    ordered_json value;
  };
  Disk* disk_;
  std::map<std::string, File> files_;
};

// The merges below change into's objects; nothing is written until
// into.Write(). A dry run prints each merge's notice and changes nothing.
// Prints the dry-run notice only: the collection's hooks are not installed.
void mergeHooks(const std::string& claudeDir, const InstallOptions& options, const Env& env);
// Adds the embedded MCP servers missing from claudehome::MCPConfigPath(claudeDir).
base::Status mergeMCP(const std::string& claudeDir, const InstallOptions& options, const Env& env, Merges& into);
// Adds the OMC hook groups, their plug-in root rewritten to omcDir, to
// <claudeDir>/settings.json.
// added (when given) gets each group the merge adds: not one that was
// there already.
base::Status mergeOMCHooks(const std::string& claudeDir, const std::string& omcDir,
                           const InstallOptions& options, const Env& env, Merges& into,
                           std::vector<HookGroupRecord>* added = nullptr);
// Adds the session-log hook group to the SessionEnd event of settings.json.
base::Status mergeSkillLogHooks(const std::string& claudeDir, const InstallOptions& options,
                                const Env& env, Merges& into, std::vector<HookGroupRecord>* added = nullptr);
// The hook groups the merges add, by event: the OMC groups with their
// plug-in root rewritten to omcDir (null when the embedded file has none),
// and the session-log group.
base::Result<ordered_json> omcIncomingHooks(const embed::Tree& tree, const std::string& omcDir);
ordered_json skillLogIncomingHooks(const std::string& claudeDir);
// The groups of incoming that a merge into settings would add.
std::vector<HookGroupRecord> missingGroups(const ordered_json& settings, const ordered_json& incoming);
// Whether any hook command in the settings file contains text.
bool settingsHasCommand(const std::string& settingsPath, std::string_view text);

// The text as the inside of a JSON string literal (HTML characters escaped).
base::Result<std::string> jsonStringContent(std::string_view text);
// POSIX single quotes: 'text', each ' inside written as '"'"'.
std::string shellQuote(std::string_view text);
// The session-log hook command for the Claude directory.
std::string sessionLogCommand(const std::string& claudeDir);
// The "command" texts of a group's hook entries joined with "||"; empty for a
// group without any.
std::string hookEntryFingerprint(const ordered_json& group);
// Existing groups unchanged, then each incoming group whose fingerprint is
// empty or not yet seen.
ordered_json deduplicateHookEntries(const ordered_json& existing, const ordered_json& incoming);

// The one size limit for a user's file that install copies aside and
// uninstall puts back: a larger one is not replaced.
inline constexpr size_t kMaxUserFileBytes = 64 << 20;

// Claude Code's settings.json and .claude.json (which keeps per-project
// history and grows) larger than this are refused when read.
inline constexpr size_t kMaxConfigBytes = 64 << 20;
// The manifest lists one path per installed file.
inline constexpr size_t kMaxManifestBytes = 16 << 20;
// A file the tool wrote is hashed whole when its owner is in question; the
// collection's files are documents far below this.
inline constexpr size_t kMaxOwnedFileBytes = 64 << 20;

// A JSON object file: missing counts as {}; "null" counts as {}; content that
// is not an object fails with "parse existing <name>: <cause>". Anything but a
// regular file (a FIFO, a device) is an error naming the path.
// text, when given, gets the bytes read (left empty for a missing file).
base::Result<ordered_json> readJSONObjectFile(Disk& disk, const std::string& path, std::string_view name,
                                              std::string* text = nullptr);
// Two-space indentation, keys sorted, HTML characters escaped, no final
// newline; replaced atomically, a new file at 0600 (it may hold secrets).
// These are the user's own files (settings.json, .claude.json), so a
// symbolic link at path is followed and kept — a settings file kept in a
// dotfiles repository stays linked — unlike the tool's own artefacts, which
// json::WriteArtifact writes without following links.
base::Status writeJSONObjectFile(Disk& disk, const std::string& path, const ordered_json& value,
                                 std::string_view name);

// ---- Tree copies (install.cpp)

enum class TreeKind { Plain, OMC, SkillLogs };

// One entry of a tree copy, known before anything is written.
struct PlannedEntry {
  std::string Dest;
  bool IsDir = false;
  std::string_view Data;    // the embedded content of a file
  std::string_view Sha256;  // its digest, from the build
  mode_t Mode = 0644;
  // The file at Dest is the tool's and holds exactly Data already: the copy
  // leaves it as it is (the same bytes and mode a rewrite would leave).
  bool InPlace = false;
  // When the run looked: nothing was at Dest (a file), or a directory was
  // there, reached by its real path or through the user's link (a
  // directory), so the copy need not make it.
  bool Fresh = false;
  bool Exists = false;
  // The digest of what the run judged at Dest (the tool's bytes, or the
  // user's it copies aside); empty where nothing was there. The write
  // judges again what it replaces against it.
  std::string Judged;
};

// What the copy of one tree will write: its entries in walk order up to the
// first error, and that error (which then ends the copy).
struct TreePlan {
  TreeKind Kind = TreeKind::Plain;
  std::vector<PlannedEntry> Entries;
  std::optional<base::Error> Err;
};

// Plans the copy of tree[start] below target (start itself cut off).
TreePlan planTree(const embed::Tree& tree, std::string_view start, const std::string& target, TreeKind kind);
// The trees a run with options copies, by start directory, in step order.
struct Plans {
  std::vector<std::pair<std::string_view, TreePlan>> Trees;
  TreePlan* find(std::string_view start);
  // The files of every tree, in order.
  std::vector<const PlannedEntry*> Files() const;
};
Plans planRun(const embed::Tree& tree, const std::string& claudeDir, const InstallOptions& options);
// The plan of a run with every step: all that any install could write.
Plans everything(const embed::Tree& tree, const std::string& claudeDir);
// Every file any install could write into claudeDir, by destination: what
// uninstall compares a file with under a record without hashes.
std::map<std::string, const PlannedEntry*> everyPlannedFile(const Plans& all);
// The same paths to the SHA-256 of what the collection writes there.
std::map<std::string, std::string> collectionDigests(const Plans& all);

// Which steps a run with options takes: a step named in Components (all
// when none is), and the optional trees as their options and names ask.
bool listed(const InstallOptions& o, std::string_view step);
bool superpowersWanted(const InstallOptions& o);
bool omcWanted(const InstallOptions& o);
bool skillLogsWanted(const InstallOptions& o);

// What the copy of one tree wrote, and the error that ended it.
struct CopyResult {
  std::vector<std::string> Written;
  std::optional<base::Error> Err;
  // A file that came out of a place the copy wrote which no longer held
  // what the run judged there (the user saved or made it meanwhile): where
  // it is kept beside the place, for the run to keep as a copy.
  struct Saved {
    std::string Dest;
    std::string At;
    std::string Sha256;  // of what the copy wrote at Dest
  };
  std::vector<Saved> Kept;
};
// What a dead writer's temporary file beside a place may hold and still be
// removed: the digests of the tool's bytes for the place (what this release
// writes there, what the record holds for it), and the bytes a run writes
// there, any beginning of which is a write cut short (this release's, and
// a copy on record of the user's file there, which goes back from it).
struct ToolBytes {
  std::vector<std::string> Digests;
  std::vector<std::string> Writes;
};
// The tool's bytes for the place of a planned file.
using ToolBytesAt = std::function<ToolBytes(const PlannedEntry&)>;
// Carries a plan out: directories made, each file put in place by exchange
// with what is there (never left cut short), its mode kept when it exists,
// and what came out judged again against what the run judged there. The
// first error ends the copy; the paths written before it are kept. Then
// the dead writers' temporary files beside its files in the directories
// that were there go when they hold toolBytes of their file; the others
// are kept, as saves.
CopyResult copyPlanned(Disk& disk, const TreePlan& plan, const InstallOptions& options, const base::WriterPtr& out,
                       const ToolBytesAt& toolBytes);

// One existing file of the user's that the run copies aside before it
// replaces it: its tree and place there, so a copy that cannot be made ends
// that tree's copy before the file.
struct Keep {
  TreePlan* Plan;
  size_t Index;
  BackupEntry Pair;
};
// Ends a tree's copy before entry i, with the directories that would then
// hold no file of the copy.
void cutBefore(TreePlan& plan, size_t i);
// Adds more to to, as a sorted set.
void addAll(std::vector<std::string>& to, const std::vector<std::string>& more);

bool isOMCExecutable(std::string_view path);
bool isSkillLogExecutable(std::string_view path);
std::string readOMCVersion(const embed::Tree& tree);

// Whether the regular file that node describes (what a Look found there)
// holds content whose SHA-256 is sha; read(maxBytes) reads it, with the link
// policy the caller looked it up with. When the collection's entry known has
// that digest, a size that differs settles it without a read, and equal
// bytes stand for equal digests; otherwise the file is hashed.
base::Result<bool> hasDigest(const Node& node, std::string_view sha, const PlannedEntry* known,
                             const std::function<base::Result<std::string>(size_t maxBytes)>& read);

// ---- Where paths lead (landing.cpp)

// Where a path below the Claude directory leads today.
struct Landing {
  // The real path the path's bytes are (or would be) at: its directories'
  // links resolved, and for a final link, the path its chain ends at.
  std::string At;
  // A link of the user's lies on the way, the final element included.
  bool ThroughLink = false;
  // What is at the path, its final link not followed (Missing when a
  // directory on the way is missing).
  Node Here;
};

// Works out landings below one root (the Claude directory, a real path),
// each directory looked at once.
class Lander {
 public:
  Lander(Disk& disk, std::string root) : disk_(disk), root_(std::move(root)) {}
  // path strictly below the root.
  base::Result<Landing> File(const std::string& path);
  // path below the root, or the root itself.
  base::Result<Landing> Dir(const std::string& path);
  // Whether path (strictly below the root) still leads through at, a real
  // path: at is where its directories lead, or a place a chain of links at
  // its final element passes. (What is at at now does not matter.)
  base::Result<bool> LeadsThrough(const std::string& path, const std::string& at);

 private:
  Disk& disk_;
  std::string root_;
  std::map<std::string, Landing> dirs_;
};

// Where the merges into settings.json land when it is one of the user's
// links: its real target, as the write follows it; none otherwise.
std::vector<std::string> settingsLanding(Lander& lander, const std::string& dir);

// ---- Temporary files (tempfiles.cpp)

// The temporary file names the tool's own writes leave when killed between
// creating and renaming them, for targets in one directory: the pid-named
// ones of writers no longer alive, and the older names without a pid (only
// ever removed under the run lock).
bool isStaleTempOf(std::string_view name, std::string_view target);
bool isStaleTempName(std::string_view name);
// The name a user's file found under the temporary name tmp
// ("<name>.tmp-<pid>-<random>") takes beside its place:
// "<name>.saved-<pid>-<random>", which no sweep of temporary files takes.
std::string savedNameOf(std::string tmp);
// The tool's bytes for a target, by its name in the directory swept.
// Asked only for a target that has a dead writer's file beside it.
using ToolBytesOf = std::function<ToolBytes(const std::string& target)>;
// Adds a pair on record for the place to t: the hash of the tool's bytes
// it holds, and what its copy (below claudeDir, read now) holds.
void addCopyOnRecord(ToolBytes& t, Disk& disk, const std::string& claudeDir, const BackupEntry& pair);
// A dead writer's temporary file that held other bytes than the tool's:
// the user's (a save a kill left under that name), moved beside its target
// under a name of its own.
struct KeptTemp {
  std::string Target;  // its name in the directory swept
  std::string At;      // where it is now
};
// Removes from dir (a directory the run works in) the stale temporary files
// of targets; errors are ignored. With toolBytes, only those holding the
// tool's bytes for their target go, and the others are kept, returned; a
// null toolBytes removes every one (for files only the tool writes, from
// the user's own file and a merge). dir is below root (or root itself), and
// no link is followed; the Following form lets the kernel resolve dir (a
// user's linked directory the tree was written through).
std::vector<KeptTemp> removeStaleTemps(const Root& root, const std::string& dir,
                                       const std::vector<std::string>& targets, const ToolBytesOf& toolBytes);
std::vector<KeptTemp> removeStaleTempsFollowing(Disk& disk, const std::string& dir,
                                                const std::vector<std::string>& targets, const ToolBytesOf& toolBytes);
// The same beside one file a link of the user's leads to: target, absolute,
// its directory part as the links spell it (not cleaned: ".." after a
// linked directory is the kernel's to resolve).
std::vector<KeptTemp> removeStaleTempsOfTarget(Disk& disk, const std::string& target, const ToolBytesOf& toolBytes);
// The same for settings.json, .claude.json and the manifest in the Claude
// directory and the directory of its .claude.json.
void removeStaleConfigTemps(Disk& disk, const std::string& claudeDir);

// Adds to to each group of more it does not hold yet.
void addGroups(std::vector<HookGroupRecord>& to, const std::vector<HookGroupRecord>& more);

// The directories of the whole collection below dir that are there now, by
// their real paths; none that is one of the user's links, nor where it leads.
base::Result<std::vector<std::string>> collectionDirsThere(const Plans& all, const std::string& dir,
                                                           Lander& lander);

// ---- Uninstall (uninstall.cpp, uninstall_hooks.cpp)

// The removed files that hook groups may run: those below the script
// directories the merges point commands at (omc/, tarnwick/scripts/).
std::vector<std::string> scriptsAmong(const std::string& dir, const std::vector<std::string>& removed);

// Drops the hook groups of settings.json that a run recorded as merged (one
// group per record) or that run one of the removed scripts, so that Claude
// Code is not left calling files that are gone. Events that end up empty are
// dropped, and "hooks" too when nothing is left in it. recorded: the record
// holds a merge into the file (merged, or the flags of a record from
// before the groups were listed).
// path: dir's settings.json, or a file it led to when a run merged into it.
base::Status removeHookGroups(Disk& disk, const std::string& dir, const std::string& path,
                              const std::vector<std::string>& scripts, const std::vector<HookGroupRecord>& merged,
                              bool recorded);

// Whether a hook command runs one of the removed files: their path appears in
// it plain, single-quoted, or with the quoted directory prefix the merges
// write ('<dir>'/rest or "<dir>"/rest), followed by the end or a separator.
bool commandRunsRemoved(std::string_view command, const std::vector<std::string>& removed,
                        const std::vector<std::string>& scriptDirs);

// Under a record from before merged groups were listed (no "dirs"): the
// hook groups of the settings file at path whose commands run the record's
// scripts, spelled below the Claude directory as that record spelled it
// (m.SpelledAs, or dir). That release merged them; listed, they go with
// uninstall however the directory is reached by then. None for a file that
// is missing, cannot be read or does not parse (its removal fails on it).
std::vector<HookGroupRecord> groupsOfEarlierRelease(Disk& disk, const std::string& dir, const std::string& path,
                                                    const Manifest& m);

}  // namespace tarnwick::installer
