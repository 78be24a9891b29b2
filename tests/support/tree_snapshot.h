// Byte-for-byte pictures of a directory tree, for tests that must show a
// command changed nothing (or only what it should), and a check that the hook
// commands of a settings.json run only scripts that exist.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tarnwick::testsupport {

// One entry of a tree, links not followed: a regular file with its content,
// a directory, or a symbolic link with its target text.
struct TreeNode {
  char Kind = '?';   // 'f' file, 'd' directory, 'l' link, '?' anything else
  mode_t Mode = 0;   // permission bits; 0 for a link
  std::string Data;  // a file's content, a link's target
  friend bool operator==(const TreeNode&, const TreeNode&) = default;
};

// Relative path -> entry, for everything below dir (dir itself left out).
using TreeSnapshot = std::map<std::string, TreeNode>;

TreeSnapshot SnapshotTree(const std::string& dir);

// One line per path that differs between before and after ("changed",
// "gone", "new"); empty when the trees are the same.
std::string DiffTrees(const TreeSnapshot& before, const TreeSnapshot& after);

// The paths below claudeDir that the hook commands of settingsPath name
// (quotes dropped, split at blanks) but that do not exist, as
// "<path> (in: <command>)". Empty when the file is absent or every script is
// there. A file that does not parse is reported as one entry.
std::vector<std::string> HookScriptsMissing(const std::string& settingsPath, const std::string& claudeDir);

}  // namespace tarnwick::testsupport
