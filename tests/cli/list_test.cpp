// `list` as users run it. The binary embeds the real assets: the embedded
// listing is pinned by literal lines of known components and by section
// counts from the catalogue loaded here from the same compiled-in trees; a
// build without its assets fails these tests. The installed scan runs on
// small layouts written for each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

// splitListing finds a heading by comparing the whole line after it with this string, so a rule of
// another length or character leaves the listing with no titles and no blocks.
const std::string kRule =
    "────────────────────────────────────────";

// The catalogue the binary carries; a build without it fails here.
registry::Registry embeddedCatalogue() {
  // The test reads its expectations from the same collection the binary lists, so counts and names
  // follow the assets when they change and need no edits here.
  auto loaded = registry::Load();
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // loaded registry.
  EXPECT_TRUE(loaded.has_value()) << "the embedded collection does not load: " << loaded.error().Message();
  // A function that returns a value cannot use ASSERT, so a failed load is recorded and the caller
  // goes on with an empty registry. A test that needs components has to check for them itself.
  return loaded ? std::move(*loaded) : registry::Registry{};
}

// The listing split into its section blocks ("\n<title> (<n>)\n<rule>\n<lines>"),
// keyed by title, and the closing total line.
struct Listing {
  // Keeps the order of printing, which the map below loses because it sorts by title.
  std::vector<std::string> titles;
  // Each block is rebuilt byte for byte, leading blank line included, so blocks can be joined and
  // compared with real output. Looking up an absent title with [] yields an empty block.
  std::map<std::string, std::string> blocks;
  std::string total;
};

Listing splitListing(const std::string& out) {
  Listing l;
  std::vector<std::string> lines = Lines(out);
  std::string current;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A heading shows itself only through the rule on the next line, hence the look-ahead and the
    // bound that keeps it off the end.
    if (i + 1 < lines.size() && lines[i + 1] == kRule && lines[i].ends_with(")")) {
      // The last " (" is the one before the count, so a title with brackets of its own would stay
      // whole: "A (B) (5)" gives "A (B)".
      current = lines[i].substr(0, lines[i].rfind(" ("));
      l.titles.push_back(current);
      // The blank line before a heading is put back here because the loop drops blank lines. The
      // rule is not added here: it arrives on the next pass and is appended like a component line.
      l.blocks[current] = "\n" + lines[i] + "\n";
      continue;
    }
    if (lines[i].starts_with("Total: ")) {
      l.total = lines[i];
      // Closes the last section, so nothing after the total can end up in its block.
      current.clear();
      continue;
    }
    if (!current.empty() && !lines[i].empty()) l.blocks[current] += lines[i] + "\n";
  }
  return l;
}

TEST(ListEmbedded, AllSectionsInOrderWithEveryComponent) {
  const registry::Registry reg = embeddedCatalogue();
  // Stops here if the load failed; otherwise the comparisons would run against an empty catalogue.
  ASSERT_FALSE(reg.Agents.empty());
  RunResult r = RunTarnwick({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = Lines(r.out);

  // Names padded to 30 characters, descriptions cut to 60 with "...";
  // commands, rules, contexts and servers are bare names.
  for (std::string_view literal : {
           "  api-designer                    HTTP and RPC API designer. Use when adding or changing en...",
           "  architect                       System design specialist. Use before building a feature t...",
           "  agent-tool-design               Design tools for LLM agents: clear names and descriptions...",
           "  analyze                         Deep read-only analysis of code, architecture or a proble...",
           "  a11y-audit",
           "  common/agents",
           "  brave-search",
       }) {
    // Whole lines are compared, so a bare name such as "a11y-audit" also proves that no
    // description follows it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), literal), lines.end()) << "missing line: " << literal;
  }

  Listing l = splitListing(r.out);
  EXPECT_EQ(l.titles, (std::vector<std::string>{"Agents", "Skills", "Commands", "Rules", "Contexts", "OMC Agents",
                                                "OMC Skills", "MCP Servers"}));
  // MCP Servers is left out because this table also feeds the total, which does not include
  // servers.
  const std::pair<std::string, const std::vector<registry::Component>*> sections[] = {
      {"Agents", &reg.Agents},         {"Skills", &reg.Skills},         {"Commands", &reg.Commands},
      {"Rules", &reg.Rules},           {"Contexts", &reg.Contexts},     {"OMC Agents", &reg.OMCAgents},
      {"OMC Skills", &reg.OMCSkills},
  };
  size_t total = 0;
  for (const auto& [title, list] : sections) {
    std::vector<std::string> block = Lines(l.blocks[title]);
    ASSERT_GE(block.size(), 3u) << title;
    EXPECT_EQ(block[1], base::Sprintf("%s (%d)", title, list->size()));
    // Must be an ASSERT: it keeps block[i + 3] in range in the loop below.
    ASSERT_EQ(block.size(), list->size() + 3) << title;  // "", title, rule, components
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string& line = block[i + 3];
      const std::string& name = (*list)[i].Name;
      // The name has to end the line or be followed by a space, so "plan" is not satisfied by a
      // line for "planner".
      EXPECT_TRUE(line == "  " + name || line.starts_with("  " + name + " ")) << title << ": " << line;
    }
    total += list->size();
  }
  EXPECT_EQ(Lines(l.blocks["MCP Servers"])[1], base::Sprintf("MCP Servers (%d)", reg.MCPServers.size()));
  EXPECT_EQ(l.total, base::Sprintf("Total: %d components embedded", total));
  EXPECT_TRUE(r.out.starts_with("\nAgents (")) << r.out.substr(0, 40);
  EXPECT_TRUE(r.out.ends_with("\n\n" + l.total + "\n"));
}

TEST(ListEmbedded, TypeFilterIsALowerCasedPrefixOfTheSectionKey) {
  // Called only for its check, so a build without assets is reported as such here too.
  embeddedCatalogue();
  RunResult all = RunTarnwick({"list"});
  ASSERT_EQ(all.status, 0) << all.err;
  Listing full = splitListing(all.out);
  // The count in a section's title line.
  auto count = [&](const std::string& title) {
    std::string head = Lines(full.blocks[title])[1];
    // stoul stops at the closing bracket: "Agents (12)" is cut to "12)" and read as 12.
    return std::stoul(head.substr(head.rfind('(') + 1));
  };
  struct Case {
    std::string type;
    std::vector<std::string> sections;
  };
  // "c" selects two sections because both begin with it, while "agentsx" and "mcp-servers" are
  // longer than or different from any key and select none. That is not an error: the run still
  // exits with 0.
  const std::vector<Case> cases = {
      {"agent", {"Agents"}},
      {"agents", {"Agents"}},
      {"S", {"Skills"}},
      {"c", {"Commands", "Contexts"}},
      {"OMC", {"OMC Agents", "OMC Skills"}},
      {"omc a", {"OMC Agents"}},
      {"mcp", {"MCP Servers"}},
      {"MCP", {"MCP Servers"}},
      {"mcp-servers", {}},
      {"agentsx", {}},
  };
  for (const auto& c : cases) {
    RunResult r = RunTarnwick({"list", "--type", c.type});
    EXPECT_EQ(r.status, 0) << c.type << ": " << r.err;
    // The expected text is joined from blocks of the unfiltered run, so a filter may drop sections
    // but not alter a byte of those it keeps. With no match only the blank line and "Total: 0
    // components embedded" remain.
    std::string want;
    size_t total = 0;
    for (const auto& s : c.sections) {
      want += full.blocks[s];
      // Servers are listed but not counted as components.
      if (s != "MCP Servers") total += count(s);
    }
    want += base::Sprintf("\nTotal: %d components embedded\n", total);
    EXPECT_EQ(r.out, want) << "--type " << c.type;
  }
  // The shorthand and the = form reach the same flag.
  EXPECT_EQ(RunTarnwick({"list", "-t", "rules"}).out, RunTarnwick({"list", "--type=rules"}).out);
}

TEST(ListEmbedded, ChineseTitlesAndTotal) {
  const registry::Registry reg = embeddedCatalogue();
  RunResult r = RunTarnwick({"list", "--type", "agents"}, {.lang = "zh-CN"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 3u);
  // The first bracket pair belongs to the translated title and the second holds the count. The
  // component line checked next stays in English.
  EXPECT_EQ(lines[1], base::Sprintf("智能体 (Agents) (%d)", reg.Agents.size()));
  EXPECT_EQ(lines[3], "  api-designer                    HTTP and RPC API designer. Use when adding or changing en...");
  EXPECT_EQ(lines.back(), base::Sprintf("共计：内置 %d 个组件", reg.Agents.size()));
}

TEST(ListInstalled, CountsEntriesOfTheSevenDirectories) {
  Sandbox box;
  // The space in the name checks that the path is taken and printed whole.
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
  // The type filter has no effect on a scan: all seven sections are still expected below.
  RunResult r = box.Run({"list", "--installed", "--path", dir, "--type", "agents"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  // Scan line, blank, seven sections, blank, total: 11 lines.
  ASSERT_EQ(lines.size(), 11u) << r.out;
  EXPECT_EQ(lines[0], "Scanning " + dir);
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Agents (2)");
  // Direct entries are counted whatever they are: the folders tdd and api plus the stray notes.txt
  // make 3.
  EXPECT_EQ(lines[3], "Skills (3)");
  EXPECT_EQ(lines[4], "Commands: (not installed)");
  EXPECT_EQ(lines[5], "Rules (1)");
  // A path that exists but cannot be read as a directory is reported in its own line, unlike an
  // absent one; the scan goes on and the exit status stays 0.
  EXPECT_EQ(lines[6], "Contexts: error reading: open " + dir + "/contexts: not a directory");
  EXPECT_EQ(lines[7], "OMC Agents (1)");
  EXPECT_EQ(lines[8], "OMC Skills: (not installed)");
  EXPECT_EQ(lines[9], "");
  // 2 agents + 3 skills + 1 rule + 1 OMC agent; absent and unreadable directories add nothing.
  EXPECT_EQ(lines[10], "Total: 7 installed items");

  // --path alone scans too; --verbose names each entry, sorted.
  RunResult v = box.Run({"-v", "list", "-p", dir});
  ASSERT_EQ(v.status, 0) << v.err;
  // One unbroken search string pins the order as well: tdd was listed before api in the tree
  // above, yet api comes first here.
  EXPECT_NE(v.out.find("Agents (2)\n  planner.md\n  reviewer.md\nSkills (3)\n  api\n  notes.txt\n  tdd\n"),
            std::string::npos)
      << v.out;
  EXPECT_NE(v.out.find("Rules (1)\n  .keep\nContexts: "), std::string::npos) << v.out;
}

TEST(ListInstalled, DefaultsToTheClaudeDirectoryInHome) {
  Sandbox box;
  // No --path is given below, so the scan has to find this tree through the sandbox's home.
  testsupport::WriteTree(box.Home() + "/.claude", {{"commands/a.md", "x"}, {"omc/skills/plan/SKILL.md", "x"}});
  RunResult r = box.Run({"list", "--installed"}, {.lang = "zh-CN"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The full text is compared, which also pins the titles that stay "Skills" in Chinese. The plan
  // folder counts once; the file inside it is not counted separately.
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
  // Both runs share one sandbox because the output names the scanned directory, which would differ
  // between two homes.
  RunResult a = box.Run({"list", "--installed", "whatever", "words"});
  RunResult b = box.Run({"list", "--installed"});
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
}

}  // namespace
}  // namespace tarnwick
