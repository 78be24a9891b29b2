// `list` as users run it. The binary embeds the real assets, whose content
// grows over time, so the embedded listing is checked against a catalogue
// loaded here from the same compiled-in trees rather than fixed counts; the
// installed scan runs on small layouts written for each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "registry/registry.h"
#include "support/runner.h"

namespace tarnwick {
namespace {

using testsupport::Lines;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::RunTarnwick;
using testsupport::Sandbox;

std::string rule40() {
  std::string r;
  for (int i = 0; i < 40; ++i) r += "─";
  return r;
}

struct Expected {
  std::string title;
  const std::vector<registry::Component>* list;
};

std::string componentLine(const registry::Component& c) {
  if (c.Description.empty()) return "  " + c.Name;
  return "  " + base::PadRight(c.Name, 30) + "  " + base::CutChars(c.Description, 60);
}

// The exact stdout of the embedded listing for the given sections.
std::string expectedListing(const std::vector<Expected>& sections, const registry::Registry* mcp) {
  std::string out;
  size_t total = 0;
  for (const auto& s : sections) {
    out += base::Sprintf("\n%s (%d)\n", s.title, s.list->size()) + rule40() + "\n";
    for (const auto& c : *s.list) out += componentLine(c) + "\n";
    total += s.list->size();
  }
  if (mcp) {
    std::vector<std::string> names;
    if (mcp->MCPServers.is_object()) {
      for (const auto& [k, _] : mcp->MCPServers.items()) names.push_back(k);
    }
    std::sort(names.begin(), names.end());
    out += base::Sprintf("\nMCP Servers (%d)\n", names.size()) + rule40() + "\n";
    for (const auto& n : names) out += "  " + n + "\n";
  }
  return out + base::Sprintf("\nTotal: %d components embedded\n", total);
}

// The catalogue the binary carries. While the collection is not fully
// embedded it cannot load; then the binary must fail `list` with the same
// error, and the caller skips.
std::optional<registry::Registry> embeddedCatalogue(std::string* why) {
  auto loaded = registry::Load();
  if (loaded) return std::move(*loaded);
  *why = loaded.error().Message();
  RunResult failed = RunTarnwick({"list"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("Error: load registry: " + *why + "\n"), std::string::npos) << failed.err;
  return std::nullopt;
}

TEST(ListEmbedded, AllSectionsInOrderWithEveryComponent) {
  std::string why;
  auto loaded = embeddedCatalogue(&why);
  if (!loaded) GTEST_SKIP() << "collection not embedded: " << why;
  const registry::Registry& reg = *loaded;
  RunResult r = RunTarnwick({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expectedListing({{"Agents", &reg.Agents},
                                    {"Skills", &reg.Skills},
                                    {"Commands", &reg.Commands},
                                    {"Rules", &reg.Rules},
                                    {"Contexts", &reg.Contexts},
                                    {"OMC Agents", &reg.OMCAgents},
                                    {"OMC Skills", &reg.OMCSkills}},
                                   &reg));
  // Commands, rules and contexts never carry a description: bare names.
  for (const auto* list : {&reg.Commands, &reg.Rules, &reg.Contexts}) {
    for (const auto& c : *list) {
      EXPECT_NE(r.out.find("\n  " + c.Name + "\n"), std::string::npos) << c.Name;
    }
  }
}

TEST(ListEmbedded, TypeFilterIsALowerCasedPrefixOfTheSectionKey) {
  std::string why;
  auto loaded = embeddedCatalogue(&why);
  if (!loaded) GTEST_SKIP() << "collection not embedded: " << why;
  const registry::Registry& reg = *loaded;
  struct Case {
    std::string type;
    std::vector<Expected> sections;
    bool mcp;
  };
  const std::vector<Case> cases = {
      {"agent", {{"Agents", &reg.Agents}}, false},
      {"agents", {{"Agents", &reg.Agents}}, false},
      {"S", {{"Skills", &reg.Skills}}, false},
      {"c", {{"Commands", &reg.Commands}, {"Contexts", &reg.Contexts}}, false},
      {"OMC", {{"OMC Agents", &reg.OMCAgents}, {"OMC Skills", &reg.OMCSkills}}, false},
      {"omc a", {{"OMC Agents", &reg.OMCAgents}}, false},
      {"mcp", {}, true},
      {"MCP", {}, true},
      {"mcp-servers", {}, false},
      {"agentsx", {}, false},
  };
  for (const auto& c : cases) {
    RunResult r = RunTarnwick({"list", "--type", c.type});
    EXPECT_EQ(r.status, 0) << c.type << ": " << r.err;
    EXPECT_EQ(r.out, expectedListing(c.sections, c.mcp ? &reg : nullptr)) << "--type " << c.type;
  }
  // The shorthand and the = form reach the same flag.
  EXPECT_EQ(RunTarnwick({"list", "-t", "rules"}).out, RunTarnwick({"list", "--type=rules"}).out);
}

TEST(ListEmbedded, ChineseTitlesAndTotal) {
  std::string why;
  auto loaded = embeddedCatalogue(&why);
  if (!loaded) GTEST_SKIP() << "collection not embedded: " << why;
  const registry::Registry& reg = *loaded;
  RunResult r = RunTarnwick({"list", "--type", "agents"}, {.lang = "zh-CN"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], base::Sprintf("智能体 (Agents) (%d)", reg.Agents.size()));
  EXPECT_EQ(lines.back(), base::Sprintf("共计：内置 %d 个组件", reg.Agents.size()));
}

TEST(ListInstalled, CountsEntriesOfTheSevenDirectories) {
  Sandbox box;
  const std::string dir = box.Root() + "/claude dir";
  testsupport::WriteTree(dir, {
                                  {"agents/planner.md", "x"},
                                  {"agents/reviewer.md", "x"},
                                  {"skills/tdd/SKILL.md", "x"},
                                  {"skills/api/SKILL.md", "x"},
                                  {"skills/notes.txt", "x"},
                                  {"rules/.keep", ""},
                                  {"contexts", "a file where a directory belongs"},
                                  {"omc/agents/critic.md", "x"},
                                  // Not one of the seven: never counted.
                                  {"hooks/hooks.json", "{}"},
                                  {"omc/scripts/run.cjs", "x"},
                              });
  RunResult r = box.Run({"list", "--installed", "--path", dir, "--type", "agents"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 11u) << r.out;
  EXPECT_EQ(lines[0], "Scanning " + dir);
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Agents (2)");
  EXPECT_EQ(lines[3], "Skills (3)");
  EXPECT_EQ(lines[4], "Commands: (not installed)");
  EXPECT_EQ(lines[5], "Rules (1)");
  EXPECT_EQ(lines[6], "Contexts: error reading: open " + dir + "/contexts: not a directory");
  EXPECT_EQ(lines[7], "OMC Agents (1)");
  EXPECT_EQ(lines[8], "OMC Skills: (not installed)");
  EXPECT_EQ(lines[9], "");
  EXPECT_EQ(lines[10], "Total: 7 installed items");

  // --path alone scans too; --verbose names each entry, sorted.
  RunResult v = box.Run({"-v", "list", "-p", dir});
  ASSERT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("Agents (2)\n  planner.md\n  reviewer.md\nSkills (3)\n  api\n  notes.txt\n  tdd\n"),
            std::string::npos)
      << v.out;
  EXPECT_NE(v.out.find("Rules (1)\n  .keep\nContexts: "), std::string::npos) << v.out;
}

TEST(ListInstalled, DefaultsToTheClaudeDirectoryInHome) {
  Sandbox box;
  testsupport::WriteTree(box.Home() + "/.claude", {{"commands/a.md", "x"}, {"omc/skills/plan/SKILL.md", "x"}});
  RunResult r = box.Run({"list", "--installed"}, {.lang = "zh-CN"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "正在扫描 " + box.Home() + "/.claude\n\n"
                   "智能体 (Agents): （未安装）\n"
                   "Skills: （未安装）\n"
                   "命令 (Commands) (1)\n"
                   "规则 (Rules): （未安装）\n"
                   "上下文 (Contexts): （未安装）\n"
                   "OMC 智能体 (Agents): （未安装）\n"
                   "OMC Skills (1)\n"
                   "\n"
                   "共计：已安装 2 项\n");

  // Nothing installed at all still succeeds with a total of 0.
  Sandbox empty;
  RunResult e = empty.Run({"list", "--installed"});
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_TRUE(e.out.ends_with("\nTotal: 0 installed items\n")) << e.out;
}

TEST(List, ExtraWordsAreIgnored) {
  Sandbox box;
  RunResult a = box.Run({"list", "--installed", "whatever", "words"});
  RunResult b = box.Run({"list", "--installed"});
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
}

}  // namespace
}  // namespace tarnwick
