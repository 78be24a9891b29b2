// The names of temporary files and directories that carry their maker's
// process id, and the sweeps that remove what a killed maker left behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_info.h"

namespace tarnwick::base {

// The temporary files of WriteFileAtomic, WriteFileAtomicNoFollow and
// CreateExclusive lie beside their target, named after it:
// "<target>.tmp-<writer pid>-<12 of [a-z0-9]>" (a target name longer than 200
// bytes is cut to 200). The writer's process id, when name is a temporary
// file of target; nullopt otherwise.
std::optional<int64_t> TempFileWriter(std::string_view name, std::string_view target);

// A fresh name in that scheme for a temporary file of the target named
// targetName (a base name): "<targetName cut to 200>.tmp-<pid>-<random>".
// Callers create it exclusively and take another name on EEXIST.
std::string TempFileName(std::string_view targetName);
// The same beside target, a path: its directory part as written (links in
// it are left to the kernel) joined with TempFileName of its last element.
std::string TempPathBeside(const std::string& target);

// Removes from dir the temporary files of the named targets whose writer is
// no longer alive (IsProcessAlive): what a killed writer left behind. Only
// regular files are removed; every error is ignored.
void RemoveStaleTempFiles(const std::string& dir, const std::vector<std::string>& targets);

// Whether name is a temporary file that the atomic writers of earlier
// releases left beside target: "." + target + ".tmp-" + 12 of [a-z0-9], with
// no writer pid. Whether its writer lives cannot be told, so only a caller
// holding a lock that every such writer also held may remove one.
bool IsFormerTempFile(std::string_view name, std::string_view target);

// Temporary files and directories made in a directory that many runs share
// (TMPDIR) carry their maker's process id after the caller's prefix, so that
// what a killed run left behind can be told from what a live run is using:
// PidTempPrefix(prefix) is prefix + "<pid>-", to be given to TempFile::Create
// or TempDir::Create, which add six random characters (and the suffix).
std::string PidTempPrefix(std::string_view prefix);

// The maker's process id when name (a base name) is one that
// TempFile::Create(PidTempPrefix(prefix), suffix) or
// TempDir::Create(PidTempPrefix(prefix)) makes; nullopt otherwise.
std::optional<int64_t> PidTempMaker(std::string_view name, std::string_view prefix, std::string_view suffix);

// Removes from dir (SystemTempDir() when empty) the entries named by
// PidTempPrefix(prefix) and suffix whose maker is no longer alive
// (IsProcessAlive): only regular files when type is Regular, only real
// directories, with all they hold, when it is Directory. Symbolic links are
// never followed nor removed; every error is ignored. A reused pid keeps its
// entries until it ends too.
void RemoveStalePidTemps(std::string_view prefix, std::string_view suffix, FileType type,
                           const std::string& dir = "");

}  // namespace tarnwick::base
