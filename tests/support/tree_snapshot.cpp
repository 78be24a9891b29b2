/*
 * Records a directory tree as a sorted map and compares two such maps, so a test can take one
 * before a command and one after it. Separately, it checks hook commands in a settings file by
 * collecting their texts, cutting them into words and looking up those that lie below the Claude
 * directory. Read failures while taking a snapshot fail the test but still leave an entry.
 */
#include "support/tree_snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/json.h"

namespace tarnwick::testsupport {

namespace {

std::string linkTarget(const std::string& path) {
  char buf[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the returned length; a failure
  // gives an empty target.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Every "command" text below hooks.<event>[].hooks[].
void collectCommands(const base::json::ordered_json& settings, std::vector<std::string>& out) {
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return;
  for (const auto& [event, groups] : hooks->items()) {
    // Entries of an unexpected shape are passed over here and below, without an error.
    if (!groups.is_array()) continue;
    for (const auto& g : groups) {
      if (!g.is_object() || !g.contains("hooks") || !g["hooks"].is_array()) continue;
      for (const auto& h : g["hooks"]) {
        if (h.is_object() && h.contains("command") && h["command"].is_string()) {
          out.push_back(h["command"].get<std::string>());
        }
      }
    }
  }
}

std::string octal(mode_t mode) {
  // Digits are put in front, lowest first: 0755 gives 5, 55, 755. The do-while makes mode 0 print
  // as "0" and not as nothing.
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + (mode & 7)));
    mode >>= 3;
  } while (mode != 0);
  return out;
}

}  // namespace

TreeSnapshot SnapshotTree(const std::string& dir) {
  TreeSnapshot out;
  auto st = base::Walk(dir, [&](const std::string& path, base::FileType type) -> base::Result<base::WalkAction> {
    // The root has no relative path, and the substr below would throw for it, since its offset
    // lies past the end.
    if (path == dir) return base::WalkAction::Continue;
    TreeNode node;
    auto info = base::Lstat(path);
    if (info) node.Mode = info->perm;
    switch (type) {
      case base::FileType::Regular: {
        node.Kind = 'f';
        auto data = base::ReadFile(path);
        EXPECT_TRUE(data.has_value()) << path;
        node.Data = data.value_or("<unreadable>");
        break;
      }
      case base::FileType::Directory:
        node.Kind = 'd';
        break;
      case base::FileType::Symlink:
        node.Kind = 'l';
        // Clears the bits taken from Lstat above, so link permissions never show up as a
        // difference.
        node.Mode = 0;
        node.Data = linkTarget(path);
        break;
      default:
        break;
    }
    // With dir "/t/a", the path "/t/a/b/c" is stored under "b/c"; the extra 1 skips the slash.
    out[path.substr(dir.size() + 1)] = std::move(node);
    return base::WalkAction::Continue;
  });
  EXPECT_TRUE(st.has_value()) << "walk " << dir << ": " << (st ? "" : st.error().Message());
  return out;
}

// The first pass finds gone and changed paths, the second new ones, so lines are sorted by path
// within each pass and new entries come last.
std::string DiffTrees(const TreeSnapshot& before, const TreeSnapshot& after) {
  std::string out;
  for (const auto& [path, node] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      out += "gone: " + path + "\n";
    } else if (!(it->second == node)) {
      const TreeNode& now = it->second;
      out += "changed: " + path;
      if (now.Kind != node.Kind) out += std::string(" (") + node.Kind + " -> " + now.Kind + ")";
      // A change from 0644 to 0600 reads "(mode 644 -> 600)".
      if (now.Mode != node.Mode) out += " (mode " + octal(node.Mode) + " -> " + octal(now.Mode) + ")";
      if (now.Data != node.Data) out += " (content differs)";
      out += "\n";
    }
  }
  for (const auto& [path, node] : after) {
    if (!before.count(path)) out += "new: " + path + "\n";
  }
  return out;
}

std::vector<std::string> HookScriptsMissing(const std::string& settingsPath, const std::string& claudeDir) {
  std::vector<std::string> missing;
  auto text = base::ReadFile(settingsPath);
  if (!text) return missing;
  auto doc = base::json::Parse(*text);
  if (!doc) return {"settings.json does not parse: " + doc.error().Message()};
  std::vector<std::string> commands;
  collectCommands(*doc, commands);
  // The trailing slash keeps a sibling such as "/h/.claude-old/x" from matching "/h/.claude".
  const std::string prefix = claudeDir + "/";
  for (const auto& command : commands) {
    std::string plain;
    for (char c : command) {
      if (c != '\'' && c != '"') plain.push_back(c);
    }
    size_t at = 0;
    while (at < plain.size()) {
      size_t end = plain.find_first_of(" \t\n", at);
      if (end == std::string::npos) end = plain.size();
      std::string word = plain.substr(at, end - at);
      // For "/h/.claude/a.sh --fast" only the first word has the prefix and is looked up. Empty
      // words from repeated blanks fail the prefix test, and a script missing from two commands is
      // listed twice.
      if (word.starts_with(prefix) && !base::Exists(word)) missing.push_back(word + " (in: " + command + ")");
      // After the last word end equals the size, so this step moves past it and ends the loop.
      at = end + 1;
    }
  }
  return missing;
}

}  // namespace tarnwick::testsupport
