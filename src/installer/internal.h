// Internals of the installer shared by its files and its unit tests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "base/writer.h"
#include "embed/embed.h"
#include "installer/installer.h"

namespace tarnwick::installer {

using base::json::ordered_json;

// What the merges and tree copies need besides their options.
struct Env {
  const embed::Tree* Tree = nullptr;
  base::WriterPtr Out;
};

// ---- Claude configuration merges (merge.cpp)

// Prints the dry-run notice only: the collection's hooks are not installed.
void mergeHooks(const std::string& claudeDir, const InstallOptions& options, const Env& env);
// Adds the embedded MCP servers missing from claudehome::MCPConfigPath(claudeDir).
base::Status mergeMCP(const std::string& claudeDir, const InstallOptions& options, const Env& env);
// Adds the OMC hook groups, their plug-in root rewritten to omcDir, to
// <claudeDir>/settings.json.
base::Status mergeOMCHooks(const std::string& claudeDir, const std::string& omcDir,
                           const InstallOptions& options, const Env& env);
// Adds the session-log hook group to the SessionEnd event of settings.json.
base::Status mergeSkillLogHooks(const std::string& claudeDir, const InstallOptions& options,
                                const Env& env);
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

// Claude Code's settings.json and .claude.json (which keeps per-project
// history and grows) larger than this are refused when read.
inline constexpr size_t kMaxConfigBytes = 64 << 20;
// The manifest lists one path per installed file.
inline constexpr size_t kMaxManifestBytes = 16 << 20;

// A JSON object file: missing counts as {}; "null" counts as {}; content that
// is not an object fails with "parse existing <name>: <cause>". Anything but a
// regular file (a FIFO, a device) is an error naming the path.
base::Result<ordered_json> readJSONObjectFile(const std::string& path, std::string_view name);
// Two-space indentation, keys sorted, HTML characters escaped, no final
// newline; replaced atomically, a new file at 0600 (it may hold secrets).
// These are the user's own files (settings.json, .claude.json), so a
// symbolic link at path is followed and kept — a settings file kept in a
// dotfiles repository stays linked — unlike the tool's own artefacts, which
// json::WriteArtifact writes without following links.
base::Status writeJSONObjectFile(const std::string& path, const ordered_json& value, std::string_view name);

// ---- Tree copies (install.cpp)

struct CopyResult {
  std::vector<std::string> Written;
  std::optional<base::Error> Err;
};

enum class TreeKind { Plain, OMC, SkillLogs };

// One entry of a tree copy, known before anything is written.
struct PlannedEntry {
  std::string Dest;
  bool IsDir = false;
  std::string_view Data;  // the embedded content of a file
  mode_t Mode = 0644;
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
// Carries a plan out: directories made, each file replaced by rename from a
// temporary file (never left cut short), its mode kept when it exists. The
// first error ends the copy; the paths written before it are kept.
CopyResult copyPlanned(const TreePlan& plan, const InstallOptions& options, const base::WriterPtr& out);
// Whether the regular file at path (links followed) holds something other
// than data. Nothing at path, or something that is no regular file, does not
// count; a file that cannot be read does.
bool differsFrom(const std::string& path, std::string_view data);
bool isOMCExecutable(std::string_view path);
bool isSkillLogExecutable(std::string_view path);
std::string readOMCVersion(const embed::Tree& tree);

// ---- Runs over one Claude directory (tempfiles.cpp)

// An exclusive lock on the Claude directory for the length of one install or
// uninstall, taken without waiting: Held() is false when another run has it
// (or the directory does not exist yet).
class RunLock {
 public:
  explicit RunLock(const std::string& claudeDir);
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The temporary file the manifest is written to before its rename:
// base::TempFile names made of these.
inline constexpr std::string_view kManifestTempPrefix = ".tarnwick-manifest-";
inline constexpr std::string_view kManifestTempSuffix = ".tmp";

// Whether name is a temporary file the installer's own writes leave when the
// run is killed between creating and renaming it: "settings.json.tmp-<pid>-*"
// and ".claude.json.tmp-<pid>-*" of the atomic rewrite whose writer is no
// longer alive, the older forms without a pid (".settings.json.tmp-*",
// "..claude.json.tmp-*") and ".tarnwick-manifest-*.tmp".
bool isStaleTempName(std::string_view name);
// Removes such files (regular files only, never following a link) from the
// Claude directory and from the directory of its .claude.json. Only while the
// lock is held: a temporary file of a run that is still going stays alone.
void removeStaleTempFiles(const std::string& claudeDir, const RunLock& lock);

// ---- Backups of the user's files (backup.cpp)

// The directory the copies of one run go to:
// <claude dir>/tarnwick/backups/<stamp>[-<n>], made on first use, exclusively,
// so two runs in the same second never share one.
class BackupDir {
 public:
  BackupDir(std::string claudeDir, const base::Time& now);
  // Copies the file at dest (a path inside the Claude directory) to the same
  // relative path below the stamp directory: created exclusively, mode kept,
  // never through a link. Returns the copy's path.
  base::Result<std::string> Keep(const std::string& dest);
  // Removes a copy made by Keep, and the directories that leaves empty.
  void Discard(const std::string& backup);

 private:
  base::Status makeStampDir();
  std::string claudeDir_;
  std::string stamp_;
  std::string dir_;  // empty until made
};

// <claude dir>/tarnwick/backups: every backup path a manifest may name lies
// below it.
std::string backupsRoot(const std::string& claudeDir);
// Removes dir and its parents while they are empty and strictly below root.
void removeEmptyDirsUpTo(const std::string& root, std::string dir);

// ---- Uninstall (uninstall.cpp)

// Whether path, cleaned, lies strictly below dir (both absolute and clean).
bool lexicallyInside(const std::string& dir, const std::string& path);
// Whether a hook command runs one of the removed files: their path appears in
// it plain, single-quoted, or with the quoted directory prefix the merges
// write ('<dir>'/rest or "<dir>"/rest), followed by the end or a separator.
bool commandRunsRemoved(std::string_view command, const std::vector<std::string>& removed,
                        const std::vector<std::string>& scriptDirs);

}  // namespace tarnwick::installer
