// `info` as users run it, against the real embedded assets. Names to look up
// are taken from a catalogue loaded here from the same compiled-in trees, so
// the tests hold for any content of the same layout.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "registry/registry.h"
#include "support/runner.h"

namespace tarnwick {
namespace {

using testsupport::RunResult;
using testsupport::RunTarnwick;

std::optional<registry::Registry> embedded(std::string* why) {
  auto loaded = registry::Load();
  if (loaded) return std::move(*loaded);
  *why = loaded.error().Message();
  return std::nullopt;
}

struct Labels {
  std::string name, type, desc, model, tools, path;
};
const Labels kEnglish = {"Name ", "Type ", "Desc ", "Model", "Tools", "Path "};
// Padded to five characters, not bytes.
const Labels kChinese = {"名称   ", "类型   ", "描述   ", "模型   ", "工具   ", "路径   "};

std::string expectedShow(const registry::Component& c, const Labels& l) {
  std::string out = l.name + ": " + c.Name + "\n";
  out += l.type + ": " + std::string(registry::TypeName(c.Type)) + "\n";
  if (!c.Description.empty()) out += l.desc + ": " + c.Description + "\n";
  if (c.Extra.is_object()) {
    if (c.Extra.contains("model") && !c.Extra["model"].get<std::string>().empty()) {
      out += l.model + ": " + c.Extra["model"].get<std::string>() + "\n";
    }
    if (c.Extra.contains("tools") && !c.Extra["tools"].empty()) {
      out += l.tools + ": " + base::Join(c.Extra["tools"].get<std::vector<std::string>>(), ", ") + "\n";
    }
  }
  out += l.path + ": " + c.EmbedPath + "\n\n";
  return out + *registry::ReadFile(c.EmbedPath) + "\n";
}

// One component of each kind that its own exact name finds (a skill whose
// name an agent also has would show the agent).
std::vector<registry::Component> exactSamples(const registry::Registry& reg) {
  std::vector<registry::Component> out;
  for (const auto* list : {&reg.Agents, &reg.Skills, &reg.Commands, &reg.Rules, &reg.Contexts, &reg.OMCAgents,
                           &reg.OMCSkills}) {
    for (const auto& c : *list) {
      const registry::Component* found = reg.Find(c.Name);
      if (found && found->EmbedPath == c.EmbedPath) {
        out.push_back(c);
        break;
      }
    }
  }
  return out;
}

TEST(Info, ExactNameShowsMetadataAndTheWholeFile) {
  std::string why;
  auto reg = embedded(&why);
  ASSERT_TRUE(reg) << "the embedded collection does not load: " << why;
  auto samples = exactSamples(*reg);
  ASSERT_FALSE(samples.empty());
  for (const auto& c : samples) {
    RunResult r = RunTarnwick({"info", c.Name});
    EXPECT_EQ(r.status, 0) << c.Name << ": " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expectedShow(c, kEnglish)) << c.Name;
    // Skills, commands, rules and contexts never show a model or tools line.
    if (c.Type != registry::ComponentType::Agent && c.Type != registry::ComponentType::OMCAgent) {
      EXPECT_EQ(r.out.find("\nModel: "), std::string::npos) << c.Name;
      EXPECT_EQ(r.out.find("\nTools: "), std::string::npos) << c.Name;
    }
  }
  // Letter case does not matter, and the labels are padded by characters.
  const registry::Component& first = samples.front();
  RunResult upper = RunTarnwick({"info", base::ToUpperASCII(first.Name)}, {.lang = "zh-CN"});
  EXPECT_EQ(upper.status, 0) << upper.err;
  EXPECT_EQ(upper.out, expectedShow(first, kChinese));
}

TEST(Info, AgentShowsModelAndToolsJoined) {
  std::string why;
  auto reg = embedded(&why);
  ASSERT_TRUE(reg) << "the embedded collection does not load: " << why;
  for (const auto& c : reg->Agents) {
    if (c.Extra["tools"].size() < 2 || reg->Find(c.Name)->EmbedPath != c.EmbedPath) continue;
    RunResult r = RunTarnwick({"info", c.Name});
    ASSERT_EQ(r.status, 0) << r.err;
    auto tools = c.Extra["tools"].get<std::vector<std::string>>();
    EXPECT_NE(r.out.find("\nTools: " + tools[0] + ", " + tools[1]), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nModel: " + c.Extra["model"].get<std::string>() + "\n"), std::string::npos);
    return;
  }
  FAIL() << "no agent with two or more tools is embedded";
}

TEST(Info, SubstringOfSeveralNamesListsThemAndSucceeds) {
  std::string why;
  auto reg = embedded(&why);
  ASSERT_TRUE(reg) << "the embedded collection does not load: " << why;
  const auto all = reg->All();
  // A piece of some name that is no exact name and occurs in several names.
  std::string probe;
  std::vector<const registry::Component*> hits;
  for (const auto& c : all) {
    std::string lower = base::ToLowerASCII(c.Name);
    for (size_t i = 0; i + 4 <= lower.size() && probe.empty(); ++i) {
      std::string piece = lower.substr(i, 4);
      if (reg->Find(piece)) continue;
      hits.clear();
      for (const auto& o : all) {
        if (base::Contains(base::ToLowerASCII(o.Name), piece)) hits.push_back(&o);
      }
      if (hits.size() >= 2) probe = piece;
    }
    if (!probe.empty()) break;
  }
  ASSERT_FALSE(probe.empty()) << "no name piece is shared by several components";

  std::string want = base::Sprintf("Multiple matches for %q:\n", base::ToUpperASCII(probe));
  for (const auto* h : hits) want += "  [" + std::string(registry::TypeName(h->Type)) + "] " + h->Name + "\n";
  RunResult r = RunTarnwick({"info", base::ToUpperASCII(probe)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, want);
}

TEST(Info, NothingMatchingFailsWithTheCatalogueText) {
  std::string why;
  auto reg = embedded(&why);
  const std::string name = "no-such-component-zz9";
  const std::string message =
      reg ? "component \"" + name + "\" not found — run 'tarnwick list' to see available components"
          : "load registry: " + why;
  for (const auto& [lang, text] :
       {std::pair<std::string, std::string>{"en", message},
        {"zh-CN", reg ? "未找到组件 \"" + name + "\" — 运行 'tarnwick list' 查看可用组件" : message}}) {
    RunResult r = RunTarnwick({"info", name}, {.lang = lang});
    EXPECT_EQ(r.status, 1) << lang;
    EXPECT_EQ(r.out, "") << lang;
    EXPECT_TRUE(r.err.starts_with("Error: " + text + "\n")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + text + "\n")) << r.err;
  }
}

TEST(Info, NeedsExactlyOneName) {
  RunResult r = RunTarnwick({"info"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: accepts 1 arg(s), received 0\n")) << r.err;
  r = RunTarnwick({"info", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: accepts 1 arg(s), received 2\n")) << r.err;
}

}  // namespace
}  // namespace tarnwick
