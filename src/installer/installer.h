// Installs the embedded trees into a Claude Code configuration directory,
// merges MCP servers and hook groups into Claude Code's JSON files, records
// each run in a manifest, removes what a manifest lists, and judges the
// health of an installation.
//
// Layout under the Claude directory <dir>:
//   agents/ skills/ commands/ rules/ contexts/      the collection's trees
//   skills/superpowers/ agents/superpowers/         the Superpowers trees
//   omc/                                            the orchestration layer
//   tarnwick/scripts/session-log.mjs                the session-log hook script
//   settings.json                                   hook groups merged in
//   .tarnwick-manifest.json                         what the last run wrote
// MCP servers go to the .claude.json that Claude Code reads for <dir> (see
// claudehome::MCPConfigPath).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/writer.h"
#include "embed/embed.h"

namespace tarnwick::installer {

struct InstallOptions {
  // Step names chosen with --component, compared without letter case. Empty:
  // every step except "skill-logs" (the OMC step still follows OMC/NoOMC).
  std::vector<std::string> Components;
  bool DryRun = false;    // print what would be written or merged; write nothing
  bool Verbose = false;   // print each file as it is written
  std::string ClaudeDir;  // empty: the one Claude Code reads (ResolveClaudeDir)
  bool Superpowers = false;  // Superpowers trees even when components are listed
  bool OMC = false;          // the OMC tree when no components are listed
  bool SkillLogs = false;    // the session-log script and its hook group
  bool NoOMC = false;        // never the OMC tree
};

// A file of the user's that install replaced, and the copy of it kept under
// <claude dir>/tarnwick/backups/<stamp>/ (the same path relative to the
// Claude directory).
struct BackupEntry {
  std::string Path;
  std::string Backup;  // empty in a dry run: the copy would be made
  // The SHA-256 of what the tool wrote at Path, so that the tool's bytes
  // there can be told from the user's even after a run that did not write
  // Path. Empty in a record from before hashes were kept.
  std::string Sha256;
  // Where the user's file lay when its way below the Claude directory
  // crossed one of the user's links (a linked directory, a linked file): the
  // real path it was copied from, and so where it goes back. Empty for a
  // path that crossed no link.
  std::string Landed{};
  friend bool operator==(const BackupEntry&, const BackupEntry&) = default;
};

// A file the tool wrote through one of the user's links: the path below the
// Claude directory it was written at and the SHA-256 of what was written.
// Recorded by the real path the bytes landed at.
struct LandedEntry {
  std::string Path;
  std::string Sha256;
  friend bool operator==(const LandedEntry&, const LandedEntry&) = default;
};

// A hook group a merge added to settings.json: its event and its
// fingerprint (the commands of its entries joined with "||").
struct HookGroupRecord {
  std::string Event;
  std::string Fingerprint;
  friend bool operator==(const HookGroupRecord&, const HookGroupRecord&) = default;
  friend auto operator<=>(const HookGroupRecord&, const HookGroupRecord&) = default;
};

// Something uninstall left alone on purpose, and why; named on screen.
struct Notice {
  enum Kind {
    Kept,        // Path holds content the tool did not write; it stays
    KeptBoth,    // Path holds the user's newer content; it and the copy Backup stay
    BackupGone,  // the copy Backup of Path no longer exists; dropped from the record
    CopyStays,   // the copy Backup cannot go back to Path (Why says why); it stays, dropped from the record
    Unrecorded,  // Backup is a copy of the user's that no record lists (below tarnwick/backups/, or a save
                 // a killed run left beside Path); it stays
    // Path's bytes landed at Backup, behind a link of the user's that now
    // leads to Why instead: not touched there, it stays on record
    LeftOnRecord,
  };
  Kind What = Kept;
  std::string Path;
  std::string Backup;
  std::string Why{};  // {}: a notice without a reason leaves it out without a warning
  friend bool operator==(const Notice&, const Notice&) = default;
};

struct Result {
  // Install: every file written (or, in a dry run, that would be), in writing
  // order, plus one note per successful merge ("<file> (mcp merged)").
  // Uninstall: one "removed: <path>" / "would remove: <path>" line per file.
  std::vector<std::string> Installed;
  // One text per failed step or file, in the order they occurred.
  std::vector<std::string> Errors;
  // Install: the user's files copied aside before they were overwritten (in
  // a dry run, those that would be). Uninstall: the copies moved back to
  // their paths (in a dry run, those that would be).
  std::vector<BackupEntry> Backups;
  // Uninstall: what it left in place on purpose (in a dry run: would leave).
  std::vector<Notice> Notices;
  // Set when the run ended in a state the command must not report as a
  // success: install could write no manifest, or uninstall could not rewrite
  // settings.json. The command prints its report without the success line
  // and fails with this error.
  std::optional<base::Error> Failure;
  // Install: the Failure is that no record could be put on disk, so the
  // report goes out without its count of what was written.
  bool NoRecord = false;
};

// The install manifest, <claude dir>/.tarnwick-manifest.json.
struct Manifest {
  std::string InstalledAt;  // local time with offset, RFC 3339 with fraction
  std::string Version = "hrd-embedded";
  std::vector<std::string> Files;  // absolute paths in writing order; null when empty
  bool MergedHooks = false;
  bool MergedMCP = false;
  bool OMCInstalled = false;
  std::string OMCVersion;
  bool OMCMergedHooks = false;
  bool SkillLogs = false;
  std::map<std::string, std::string> Meta;
  // Each listed path to the SHA-256 of what the tool wrote there ("sha256",
  // before "backups"). HasHashes is false for a record from before hashes
  // were kept: its files count as the tool's only when they hold what the
  // collection would write there.
  // Every path the tool has written (by any run) and not removed since, not
  // only this run's Files.
  std::map<std::string, std::string> Sha256;
  bool HasHashes = true;
  // Read from a record that spells places (false: an earlier release's, of
  // absolute paths, whose list of files may still name what it wrote).
  bool Places = true;
  // Every file written through one of the user's links, by the real path
  // its bytes landed at ("landed"; left out when empty).
  std::map<std::string, LandedEntry> Landed;
  // The directories the tool made, by their real paths ("dirs"): the only
  // ones uninstall removes (once empty). HasDirs is false for a record from
  // before they were kept.
  std::vector<std::string> Dirs;
  bool HasDirs = true;
  // Only while the record is written or read: the directories of Dirs made
  // through one of the user's links, by the real paths they landed at
  // ("landedDirs"; Dirs itself names places below the Claude directory).
  std::vector<std::string> LandedDirs{};
  // Every hook group any run merged into settings.json ("hookGroups").
  std::vector<HookGroupRecord> HookGroups;
  // The real files settings.json led to, as one of the user's links, when
  // a run merged into it ("settingsLanded"; left out when empty): uninstall
  // takes the groups out of those too, so no file the tool merged into is
  // left calling a script it removed.
  std::vector<std::string> SettingsLanded{};
  // What a place held when the run that planned this record judged it the
  // tool's and was to write other bytes there (an upgrade across a change of
  // the collection): path below the Claude directory, or the real place for
  // one that landed behind a link, -> the SHA-256 of those bytes
  // ("replacing"). A run stopped before it rewrote the place leaves them
  // there, so install and uninstall count either hash as the tool's; a
  // place's entry goes once a later run finds it rewritten (the run that
  // writes it syncs no file of the collection, so a crash may give the
  // place those bytes back under that run's record).
  std::map<std::string, std::string> Replacing{};
  // Only while an earlier release's record is read: the Claude directory as
  // that record spelled it, when that is not the directory now (moved and
  // linked back since). Empty otherwise; never written.
  std::string SpelledAs{};
  // The user's files replaced by an install and where their copies are; the
  // last member of the document, left out when empty.
  std::vector<BackupEntry> Backups;
};

inline constexpr const char* kManifestName = ".tarnwick-manifest.json";

// The step names --component accepts, in the order Install runs them.
const std::vector<std::string>& StepNames();

// Refuses a component name that is no step name (letter case aside), naming
// the valid ones.
base::Status ValidateComponents(const std::vector<std::string>& components);

// Installs from tree, printing dry-run and verbose lines on out. Fails before
// anything is written when the Claude directory cannot be determined, a
// component name is unknown, another install or uninstall holds
// <dir>/tarnwick/install.lock for 10 s, or a manifest exists that cannot be
// read or decoded; every other failure is recorded in Result::Errors and the
// run goes on. First a manifest listing every file the run may write and
// every copy it will make is put on disk (when it cannot be, nothing is
// written and Result::Failure says why); then each existing file that is not
// the tool's (by the recorded hash) is copied to
// <dir>/tarnwick/backups/<stamp>/ and synced; then the files are replaced by
// rename, never left cut short; then the final manifest.
base::Result<Result> Install(const InstallOptions& options, const embed::Tree& tree,
                             const base::WriterPtr& out);
// The same from the embedded trees, printing on standard output.
base::Result<Result> Install(const InstallOptions& options);

// Removes the files the manifest of claudeDir (empty: as ResolveClaudeDir)
// lists that hold what the tool wrote there (anything else stays and is a
// Notice), and the hook groups of settings.json whose commands run scripts it
// removes; settings.json is rewritten first, and when that fails the scripts
// below omc/ and tarnwick/scripts/ stay (Result::Failure). Then each recorded
// copy of a user's file goes back where its path is free (written beside it
// and renamed into place). What is left to do stays in the manifest; the
// directories the removals left empty go. Any error is a Result::Failure, so
// a run that finds nothing wrong is the only one that succeeds. MCP servers
// stay.
base::Result<Result> Uninstall(const std::string& claudeDir, bool dryRun);

// The installation health report: lines that are in order and lines that are
// wrong, drawn from the manifest and the disk.
struct HealthReport {
  std::vector<std::string> OK;
  std::vector<std::string> Problems;
};
// Checks the installation in claudeDir (empty: claudehome::ClaudeDir(), or ".claude"
// when that is unknown). Writes nothing, never fails.
HealthReport CheckHealth(const std::string& claudeDir);

// The Claude directory Install uses for claudeDir: absolute; empty means the
// one Claude Code reads, claudehome::ClaudeDir() ("cannot determine home directory:
// ..." when neither CLAUDE_CONFIG_DIR nor HOME is set).
base::Result<std::string> ResolveClaudeDir(const std::string& claudeDir);

// Manifest file access; platform errors are returned unchanged.
base::Result<Manifest> ReadManifest(const std::string& claudeDir);
base::Status WriteManifest(const std::string& claudeDir, const Manifest& manifest);

}  // namespace tarnwick::installer
