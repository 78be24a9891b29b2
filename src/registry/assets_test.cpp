// Checks over the trees compiled into this build: every JSON file decodes,
// and every fixed path the code looks up is there. A build whose embedding
// step lost a tree, or all of them, fails here.
#include <cctype>
#include <ostream>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/json.h"
#include "base/text.h"
#include "embed/embed.h"
#include "registry/catalogue_table.h"
#include "registry/registry.h"
#include "skill/skill.h"

namespace tarnwick::registry {
namespace {

TEST(EmbeddedAssets, EveryJSONFileDecodes) {
  int checked = 0;
  auto walked = embed::Assets().Walk("", [&](const embed::Entry& e) -> base::Result<embed::WalkAction> {
    if (e.IsDir || !base::HasSuffix(e.Path, ".json")) return embed::WalkAction::Continue;
    ++checked;
    auto data = embed::Assets().ReadFile(e.Path);
    EXPECT_TRUE(data.has_value()) << e.Path;
    if (data) {
      auto doc = base::json::Parse(*data);
      EXPECT_TRUE(doc.has_value()) << e.Path << ": " << (doc ? "" : doc.error().Message());
    }
    return embed::WalkAction::Continue;
  });
  ASSERT_TRUE(walked.has_value()) << walked.error().Message();
  EXPECT_GT(checked, 0) << "no .json file is embedded";
}

struct Lookup {
  const char* path;
  bool dir;  // a directory a loader walks, else a file that is read
};

// Names looked up by fixed path: the catalogue's walk starts and JSON files,
// the orchestration layer's version, and the phase guidance skills of the
// orchestration layer and of Superpowers (one per phase table entry).
const Lookup kLookups[] = {
    {"agents", true},
    {"skills", true},
    {"commands", true},
    {"rules", true},
    {"contexts", true},
    {"hooks/hooks.json", false},
    {"mcp-configs/mcp-servers.json", false},
    {"omc/VERSION", false},
    {"omc/skills/autopilot/SKILL.md", false},
    {"omc/skills/deep-interview/SKILL.md", false},
    {"omc/skills/plan/SKILL.md", false},
    {"omc/skills/ralplan/SKILL.md", false},
    {"omc/skills/skillify/SKILL.md", false},
    {"omc/skills/skill/SKILL.md", false},
    {"omc/skills/verify/SKILL.md", false},
    {"omc/skills/ultraqa/SKILL.md", false},
    {"superpowers/VERSION", false},
    {"superpowers/using-superpowers/SKILL.md", false},
    {"superpowers/brainstorming/SKILL.md", false},
    {"superpowers/writing-skills/SKILL.md", false},
    {"superpowers/writing-plans/SKILL.md", false},
    {"superpowers/test-driven-development/SKILL.md", false},
    {"superpowers/subagent-driven-development/SKILL.md", false},
    {"superpowers/systematic-debugging/SKILL.md", false},
    {"superpowers/verification-before-completion/SKILL.md", false},
    {"superpowers/requesting-code-review/SKILL.md", false},
    {"superpowers/finishing-a-development-branch/SKILL.md", false},
};

void PrintTo(const Lookup& l, std::ostream* os) { *os << l.path; }

class EmbeddedLookup : public ::testing::TestWithParam<Lookup> {};

TEST_P(EmbeddedLookup, Exists) {
  const Lookup& l = GetParam();
  std::string_view path = l.path;
  auto st = embed::Assets().Stat(path);
  ASSERT_TRUE(st.has_value()) << path << " is missing from the embedded trees";
  EXPECT_EQ(st->IsDir, l.dir) << path;
  if (!l.dir) {
    EXPECT_GT(st->Size, 0u) << path << " is empty";
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, EmbeddedLookup, ::testing::ValuesIn(kLookups),
                         [](const ::testing::TestParamInfo<Lookup>& info) {
                           std::string name;
                           for (char c : std::string_view(info.param.path)) {
                             name += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
                           }
                           return name;
                         });

TEST(EmbeddedAssets, VersionFilesHoldOneLine) {
  int checked = 0;
  for (const char* path : {"omc/VERSION", "superpowers/VERSION"}) {
    auto data = embed::Assets().ReadFile(path);
    if (!data) continue;  // reported by the lookup test
    ++checked;
    std::string_view v = base::TrimSpace(*data);
    EXPECT_FALSE(v.empty()) << path;
    EXPECT_EQ(v.find('\n'), std::string_view::npos) << path;
  }
  EXPECT_EQ(checked, 2) << "a version file is not embedded";
}

TEST(EmbeddedAssets, CatalogueLoads) {
  auto r = Load();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->All().empty());
  // Every component's file is readable through the catalogue's own reader.
  for (const auto& c : r->All()) {
    auto data = ReadFile(c.EmbedPath);
    ASSERT_TRUE(data.has_value()) << c.EmbedPath;
    EXPECT_FALSE(data->empty()) << c.EmbedPath;
  }
}

// The table decoded at build time holds, for every embedded agent file and
// SKILL.md, exactly what the readers give for it now.
TEST(CatalogueTable, EqualsTheReadersForEveryEmbeddedFile) {
  const embed::Tree& tree = embed::Assets();
  size_t agents = 0, skills = 0;
  for (std::string_view root : {"agents", "omc/agents", "skills", "omc/skills"}) {
    const bool agentRoot = root.ends_with("agents");
    auto walked = tree.Walk(root, [&](const embed::Entry& e) -> base::Result<embed::WalkAction> {
      if (e.IsDir) return embed::WalkAction::Continue;
      auto data = tree.ReadFile(e.Path);
      EXPECT_TRUE(data.has_value()) << e.Path;
      if (!data) return embed::WalkAction::Continue;
      if (agentRoot && base::HasSuffix(e.Path, ".md")) {
        ++agents;
        const table::AgentRow* row = table::FindAgent(e.Path);
        EXPECT_NE(row, nullptr) << e.Path << " has no row";
        if (!row) return embed::WalkAction::Continue;
        auto doc = agent::Parse(*data);
        EXPECT_EQ(row->Parsed, doc.has_value()) << e.Path;
        agent::Meta m = doc ? doc->meta : agent::Meta{};
        EXPECT_EQ(row->Name, m.Name) << e.Path;
        EXPECT_EQ(row->Description, m.Description) << e.Path;
        EXPECT_EQ(row->Model, m.Model) << e.Path;
        EXPECT_EQ(row->Color, m.Color) << e.Path;
        EXPECT_EQ(std::vector<std::string>(row->Tools.begin(), row->Tools.end()), m.Tools) << e.Path;
      } else if (!agentRoot && e.Name() == "SKILL.md") {
        ++skills;
        const table::SkillRow* row = table::FindSkill(e.Path);
        EXPECT_NE(row, nullptr) << e.Path << " has no row";
        if (!row) return embed::WalkAction::Continue;
        auto doc = skill::Parse(*data);
        EXPECT_EQ(row->Parsed, doc.has_value()) << e.Path;
        skill::Meta m = doc ? doc->meta : skill::Meta{};
        EXPECT_EQ(row->Name, m.Name) << e.Path;
        EXPECT_EQ(row->Description, m.Description) << e.Path;
        EXPECT_EQ(row->Origin, m.Origin) << e.Path;
      }
      return embed::WalkAction::Continue;
    });
    ASSERT_TRUE(walked.has_value()) << root << ": " << walked.error().Message();
  }
  // Nothing more in the table than those files, and both kinds are there.
  EXPECT_EQ(table::Agents().size(), agents);
  EXPECT_EQ(table::Skills().size(), skills);
  EXPECT_GT(agents, 0u);
  EXPECT_GT(skills, 0u);
}

// The registry the commands load from the table is the one a full decoding
// of the embedded trees gives.
TEST(CatalogueTable, LoadEqualsDecodingTheTrees) {
  auto fromTable = Load();
  auto decoded = Load(embed::Assets());
  ASSERT_TRUE(fromTable.has_value()) << fromTable.error().Message();
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  const std::vector<Component> a = fromTable->All(), b = decoded->All();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].Type, b[i].Type) << b[i].EmbedPath;
    EXPECT_EQ(a[i].Name, b[i].Name) << b[i].EmbedPath;
    EXPECT_EQ(a[i].Description, b[i].Description) << b[i].EmbedPath;
    EXPECT_EQ(a[i].EmbedPath, b[i].EmbedPath);
    EXPECT_EQ(a[i].Extra, b[i].Extra) << b[i].EmbedPath;
  }
  EXPECT_EQ(fromTable->Agents.size(), decoded->Agents.size());
  EXPECT_EQ(fromTable->OMCSkills.size(), decoded->OMCSkills.size());
  EXPECT_EQ(fromTable->MCPServers, decoded->MCPServers);
  EXPECT_EQ(fromTable->HooksJSON, decoded->HooksJSON);
  EXPECT_EQ(fromTable->OMCVersion, decoded->OMCVersion);
}

// Listing loads the same components without the JSON documents, and takes
// the server names the build decoded.
TEST(CatalogueTable, LoadComponentsIsLoadLessTheDocuments) {
  const auto& components = LoadComponents();
  EXPECT_EQ(&components, &LoadComponents()) << "made once per process";
  auto full = Load(embed::Assets());
  ASSERT_TRUE(components.has_value()) << components.error().Message();
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  const std::vector<Component> a = components->All(), b = full->All();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].Name, b[i].Name) << b[i].EmbedPath;
    EXPECT_EQ(a[i].Description, b[i].Description) << b[i].EmbedPath;
    EXPECT_EQ(a[i].EmbedPath, b[i].EmbedPath);
  }
  EXPECT_TRUE(components->MCPServers.is_null());
  EXPECT_TRUE(components->HooksJSON.is_null());
  std::vector<std::string> names;
  for (const auto& [name, _] : full->MCPServers.items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  ASSERT_FALSE(names.empty());
  const auto table = table::MCPServerNames();
  EXPECT_EQ(std::vector<std::string>(table.begin(), table.end()), names);
}

}  // namespace
}  // namespace tarnwick::registry
