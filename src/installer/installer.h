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
  friend bool operator==(const BackupEntry&, const BackupEntry&) = default;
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
  // Set when the run ended in a state the command must not report as a
  // success: install could write no manifest, or uninstall could not rewrite
  // settings.json. The command prints its report without the success line
  // and fails with this error.
  std::optional<base::Error> Failure;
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

// Installs from tree, printing dry-run and verbose lines on out. Fails only
// when the Claude directory cannot be determined or a component name is
// unknown (before anything is written); every other failure is recorded in
// Result::Errors and the run goes on. Before the first file is copied, each
// file of the user's that would be replaced by other content (one no earlier
// manifest lists) is copied to <dir>/tarnwick/backups/<stamp>/, and a
// manifest listing every file the run may write is put on disk; when it
// cannot be, nothing is copied and Result::Failure says why. Files are
// replaced by rename, never left cut short.
base::Result<Result> Install(const InstallOptions& options, const embed::Tree& tree,
                             const base::WriterPtr& out);
// The same from the embedded trees, printing on standard output.
base::Result<Result> Install(const InstallOptions& options);

// Removes the files the manifest of claudeDir (empty: as ResolveClaudeDir) lists,
// and the hook groups of settings.json whose commands run scripts it removes;
// settings.json is rewritten first, and when that fails the scripts below
// omc/ and tarnwick/scripts/ stay (Result::Failure). Only paths lexically
// inside the Claude directory are removed, one file at a time with unlink,
// never following a final symbolic link; any other path is reported in
// Errors. A removed file whose backup the manifest records gets that copy
// back at its path. When files or backups are left, the manifest is
// rewritten to list them; otherwise it is removed. MCP servers stay.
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
