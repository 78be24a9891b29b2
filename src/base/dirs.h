// Directories and their entries: making, listing, walking, removing and
// renaming them; the home and the current directory. Every failure is a
// PathError in the form "<op> <path>: <errno text>" and carries the errno.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_info.h"

namespace tarnwick::base {

// Creates path and any missing parents with mode (less the umask). An
// existing directory is success; an existing non-directory is ENOTDIR.
Status MkdirAll(const std::string& path, mode_t mode);

// Makes root/rel a directory in a tree a model or a cloned repository can
// write into (file_write.h states the rule). root is trusted and made as
// MkdirAll makes it, symbolic links included; every element of rel below it
// must be a real directory — found by lstat or made here with mode — and a
// symbolic link there is "mkdir <path>: is a symbolic link" (ELOOP), never
// followed. rel is relative; a ".." element in it is EINVAL.
Status MkdirAllNoFollow(const std::string& root, std::string_view rel, mode_t mode);

// The entry names of a directory, without "." and "..", sorted by bytes.
Result<std::vector<std::string>> ReadDirNames(const std::string& path);

enum class WalkAction {
  Continue,
  // On a directory: do not descend into it. On anything else: skip the
  // remaining entries of the directory that holds it.
  SkipDir,
  // End the walk; Walk returns success.
  Stop,
};

// path is root joined with the entry's relative path (root itself first);
// type is the entry's own type (a symbolic link is reported as Symlink and
// never followed). An error returned by the callback ends the walk and is
// returned by Walk.
using WalkFunc = std::function<Result<WalkAction>(const std::string& path, FileType type)>;

// Depth-first walk in per-directory byte order of names: a directory's entry
// is visited before its content, and "api" with all it holds comes before
// "api-design". Symbolic links are never followed, the root included. A
// directory that cannot be read ends the walk with its error.
Status Walk(const std::string& root, const WalkFunc& fn);

// Removes path and, for a directory, everything below it, never following
// symbolic links. A missing path is success. A path whose last element is
// "." or ".." is refused with EINVAL before anything is touched.
Status RemoveAll(const std::string& path);

// Removes one file, symbolic link or empty directory.
Status Remove(const std::string& path);

// rename(2).
Status Rename(const std::string& from, const std::string& to);

// $HOME; empty means the home directory is unknown.
std::string HomeDir();

// The current directory.
Result<std::string> Getwd();

}  // namespace tarnwick::base
