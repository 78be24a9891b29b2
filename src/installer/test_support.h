// Shared helpers of the installer's unit tests: a temporary HOME, a small
// fixture tree and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "base/dirs.h"
#include "base/format.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "embed/embed.h"
#include "installer/fault_disk.h"
#include "installer/installer.h"
#include "support/scoped_env.h"
#include "support/tree_snapshot.h"

namespace tarnwick::installer::testing {

inline const char* kFixtureHooks = R"({
  "description": "fixture",
  "hooks": {
    "SessionStart": [
      {"matcher": "startup", "hooks": [
        {"type": "command", "command": "node \"$CLAUDE_PLUGIN_ROOT\"/scripts/run.cjs \"$CLAUDE_PLUGIN_ROOT\"/scripts/start.mjs", "timeout": 5}
      ]}
    ],
    "Stop": [
      {"matcher": "*", "hooks": [
        {"type": "command", "command": "node ${CLAUDE_PLUGIN_ROOT}/scripts/run.cjs $CLAUDE_PLUGIN_ROOT/scripts/stop.mjs", "timeout": 5}
      ]}
    ]
  }
})";

inline const char* kFixtureServers = R"({
  "_comments": {"about": "fixture"},
  "mcpServers": {
    "github": {"command": "npx", "args": ["-y", "gh"], "description": "embedded github"},
    "memory": {"command": "npx", "args": ["-y", "mem"], "description": "memory <&>"},
    "remote": {"type": "http", "url": "https://example.invalid/mcp", "description": "remote"}
  }
})";

// A small tree with every root the installer reads.
inline std::map<std::string, std::string> FixtureFiles() {
  return {
      {"agents/planner.md", "---\nname: planner\n---\nplan\n"},
      {"agents/sub/reviewer.md", "reviewer\n"},
      {"skills/alpha/SKILL.md", "---\nname: alpha\n---\n"},
      {"skills/alpha/scripts/run.sh", "#!/bin/sh\necho alpha\n"},
      {"commands/go.md", "go\n"},
      {"rules/README.md", "rules\n"},
      {"rules/common/testing.md", "test\n"},
      {"contexts/dev.md", "dev\n"},
      {"hooks/hooks.json", "{\"hooks\":{}}"},
      {"mcp-configs/mcp-servers.json", kFixtureServers},
      {"manifests/components.json", "{}"},
      {"schemas/x.json", "{}"},
      {"superpowers/VERSION", "5.0.6\n"},
      {"superpowers/brainstorming/SKILL.md", "brainstorm\n"},
      {"superpowers-agents/code-reviewer.md", "cr\n"},
      {"omc/VERSION", "4.13.6\n"},
      {"omc/agents/architect.md", "architect\n"},
      {"omc/hooks/hooks.json", kFixtureHooks},
      {"omc/scripts/run.cjs", "// run\n"},
      {"omc/scripts/start.mjs", "// start\n"},
      {"omc/scripts/stop.mjs", "// stop\n"},
      {"omc/scripts/types.ts", "// ts\n"},
      {"omc/scripts/notes.md", "notes\n"},
      {"omc/skills/plan/SKILL.md", "plan\n"},
      {"omc/skills/plan/scripts/helper.sh", "#!/bin/sh\n"},
      {"omc/templates/t.js", "// not a script: not under scripts/\n"},
      {"skill-logs/scripts/session-log.mjs", "// session log\n"},
  };
}

// HOME pointed at a fresh temporary directory for the test's lifetime;
// CLAUDE_CONFIG_DIR cleared.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("installer-test-");
    ASSERT_TRUE(dir.has_value());
    tmp_ = std::make_unique<base::TempDir>(std::move(*dir));
    home = tmp_->Path();
    vars.Set("HOME", home);
    vars.Unset("CLAUDE_CONFIG_DIR");
    claude = base::Join(home, ".claude");
  }

  std::string Read(const std::string& path) {
    auto data = base::ReadFile(path);
    EXPECT_TRUE(data.has_value()) << path;
    return data ? *data : std::string();
  }
  void Write(const std::string& path, const std::string& data, mode_t mode = 0644) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755).has_value());
    ASSERT_TRUE(base::WriteFile(path, data, mode).has_value());
  }
  base::json::ordered_json ReadJSON(const std::string& path) {
    auto v = base::json::Parse(Read(path));
    EXPECT_TRUE(v.has_value()) << path;
    return v ? *v : base::json::ordered_json();
  }
  // The names in dir; a directory that cannot be listed fails the test.
  std::vector<std::string> Names(const std::string& dir) {
    auto names = base::ReadDirNames(dir);
    EXPECT_TRUE(names.has_value()) << dir;
    return names ? *names : std::vector<std::string>{};
  }
  // The manifest of the Claude directory; one that cannot be read fails the
  // test.
  Manifest Recorded() {
    auto m = ReadManifest(claude);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Message());
    return m ? *m : Manifest{};
  }
  // The regular files below tarnwick/backups: the copies of the user's
  // files (absolute path -> bytes).
  std::map<std::string, std::string> Copies() {
    std::map<std::string, std::string> out;
    const std::string root = base::Join(claude, "tarnwick/backups");
    if (!base::IsDir(root)) return out;
    for (const auto& [rel, node] : testsupport::SnapshotTree(root))
      if (node.Kind == 'f') out[base::Join(root, rel)] = node.Data;
    return out;
  }
  mode_t Mode(const std::string& path) {
    auto st = base::Lstat(path);
    EXPECT_TRUE(st.has_value()) << path;
    return st ? (st->perm & 0777) : 0;
  }

  // Restores HOME, CLAUDE_CONFIG_DIR and whatever a test changes through it.
  testsupport::ScopedEnv vars;
  std::unique_ptr<base::TempDir> tmp_;
  std::string home;
  std::string claude;
};

// s cut to n bytes, its lines joined with '|': a short form of a file's
// bytes for a failing case's message.
inline std::string ShortText(const std::string& s, size_t n) {
  std::string out = s.size() > n ? s.substr(0, n) + "…" : s;
  for (char& c : out)
    if (c == '\n') c = '|';
  return out;
}

// What a node of a tree snapshot is, with the first textBytes of a file.
inline std::string DescribeNode(const testsupport::TreeNode& e, size_t textBytes) {
  switch (e.Kind) {
    case 'f':
      return base::Sprintf("file (%d bytes, mode %o) \"%s\"", e.Data.size(), static_cast<unsigned>(e.Mode & 07777),
                           ShortText(e.Data, textBytes));
    case 'l':
      return "link -> " + e.Data;
    case 'd':
      return "directory";
    default:
      return "special file";
  }
}

}  // namespace tarnwick::installer::testing
