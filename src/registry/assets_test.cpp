// Checks over the trees compiled into this build: every JSON file decodes,
// and every fixed path the code looks up is there. A build whose embedding
// step lost a tree, or all of them, fails here.
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "embed/embed.h"
#include "registry/registry.h"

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

}  // namespace
}  // namespace tarnwick::registry
