// Every skill and agent the tool carries must pass its own validate and test
// commands: users install them as they are, and the loop prompts embed the
// orchestration and skill-set texts as mandatory workflow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/json.h"
#include "base/paths.h"
#include "support/runner.h"

namespace tarnwick {
namespace {

using testsupport::kSourceDir;
using testsupport::Sandbox;

std::string assets() { return base::Join(kSourceDir, "assets"); }

// Directories directly under dir that hold a SKILL.md.
std::vector<std::string> skillDirs(const std::string& dir) {
  std::vector<std::string> out;
  auto names = base::ReadDirNames(dir);
  if (!names) return out;
  for (const auto& n : *names) {
    std::string p = base::Join(dir, n);
    if (base::IsRegular(base::Join(p, "SKILL.md"))) out.push_back(p);
  }
  return out;
}

std::vector<std::string> markdownFiles(const std::string& dir) {
  std::vector<std::string> out;
  auto names = base::ReadDirNames(dir);
  if (!names) return out;
  for (const auto& n : *names) {
    if (n.size() > 3 && n.ends_with(".md")) out.push_back(base::Join(dir, n));
  }
  return out;
}

void expectPasses(const Sandbox& sb, const std::string& command, const std::string& path) {
  auto r = sb.Run({command, path});
  EXPECT_EQ(r.status, 0) << command << " " << path << "\n" << r.out << r.err;
}

TEST(Collection, EverySkillPassesValidateAndTest) {
  std::vector<std::string> dirs = skillDirs(base::Join(assets(), "skills"));
  const size_t collection = dirs.size();
  for (const auto& d : skillDirs(base::Join(assets(), "omc/skills"))) dirs.push_back(d);
  for (const auto& d : skillDirs(base::Join(assets(), "superpowers"))) dirs.push_back(d);
  ASSERT_FALSE(dirs.empty()) << "no embedded skills in this tree";
  EXPECT_GT(collection, 0u);
  Sandbox sb;
  for (const auto& d : dirs) {
    expectPasses(sb, "validate", d);
    expectPasses(sb, "test", d);
  }
}

TEST(Collection, EveryCollectionAgentValidates) {
  std::vector<std::string> files = markdownFiles(base::Join(assets(), "agents"));
  for (const auto& f : markdownFiles(base::Join(assets(), "superpowers-agents"))) files.push_back(f);
  ASSERT_FALSE(files.empty()) << "no embedded agents in this tree";
  Sandbox sb;
  for (const auto& f : files) expectPasses(sb, "validate", f);
}

// Claude Code's plug-in check wants each agent of a plug-in named by its
// own ".md" path (claude_plugin_check runs that check itself, where Claude
// Code can be installed): the orchestration layer's manifest lists exactly the
// agent files it carries.
TEST(Collection, TheOrchestrationManifestNamesEachAgentFile) {
  const std::string omc = base::Join(assets(), "omc");
  auto text = base::ReadFile(base::Join(omc, ".claude-plugin", "plugin.json"));
  ASSERT_TRUE(text.has_value());
  auto doc = base::json::ParseObject(*text);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  base::json::ordered_json want = base::json::ordered_json::array();
  for (const auto& f : markdownFiles(base::Join(omc, "agents"))) want.push_back("./agents/" + base::Base(f));
  ASSERT_EQ(want.size(), 19u);
  EXPECT_EQ((*doc)["agents"], want);
}

}  // namespace
}  // namespace tarnwick
