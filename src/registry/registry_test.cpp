/*
 * Builds registries from in-memory trees and checks what Load, All, Find and ReadFile give back.
 * Most cases take the file map of baseTree, add or replace a few paths and hand it to mustLoad,
 * which turns a failed load into a test failure. The cases about failing loads and about ReadFile
 * make their own MemTree, because they need the error or the tree itself. Load(tree) decodes front
 * matter directly, so the table made at build time plays no part here.
 */
#include "registry/registry.h"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwick::registry {
namespace {

using ::testing::ElementsAre;
using Files = std::map<std::string, std::string>;

// The tools list is written every time because the agent parse is strict about it: without one,
// Load would keep only the file name and empty metadata.
std::string agentDoc(const std::string& name, const std::string& desc, const std::string& model = "opus") {
  return "---\nname: " + name + "\ndescription: " + desc + "\ntools: [Read, Grep]\nmodel: " + model +
         "\ncolor: blue\n---\n\nBody of " + name + ".\n";
}

std::string skillDoc(const std::string& name, const std::string& desc, const std::string& origin = "") {
  std::string fm = "---\nname: " + name + "\ndescription: " + desc + "\n";
  // An empty origin leaves the key out altogether, so the front matter has no origin line rather
  // than a blank one.
  if (!origin.empty()) fm += "origin: " + origin + "\n";
  return fm + "---\n\n# Heading\n";
}

// The smallest tree Load accepts, with every collection root present.
Files baseTree() {
  // There is no omc/ here, since load ignores the errors of those two walks. rules/README.md is
  // present but must not be counted, so this tree yields exactly one rule, common/testing.
  return {
      {"agents/architect.md", agentDoc("architect", "Designs systems")},
      {"skills/tdd/SKILL.md", skillDoc("tdd", "Test first", "HRD")},
      {"commands/plan.md", "# /plan\n"},
      {"rules/README.md", "# Rules\n"},
      {"rules/common/testing.md", "# Testing\n"},
      {"contexts/dev.md", "# Dev\n"},
      {"hooks/hooks.json", R"({"hooks": {"SessionStart": []}})"},
      {"mcp-configs/mcp-servers.json",
       R"({"_comments": "x", "mcpServers": {"zeta": {"command": "z"}, "alpha": {"url": "u"}}})"},
  };
}

// A failed load is reported with EXPECT, as ASSERT cannot be used in a function that returns a
// value; the caller then goes on with an empty Registry. The tree dies on return, which is fine
// because components hold their own strings.
Registry mustLoad(const Files& files) {
  embed::MemTree tree(files);
  auto r = Load(tree);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? std::move(*r) : Registry{};
}

std::vector<std::string> names(const std::vector<Component>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.Name);
  return out;
}

TEST(RegistryLoad, FillsEveryListWithItsMetadata) {
  Files f = baseTree();
  f["omc/VERSION"] = "4.13.6\n";
  // OMC agents carry no tools list, so their front matter fails the strict
  // agent parse and they keep only their file name.
  f["omc/agents/critic.md"] = "---\nname: critic\ndescription: Reviews plans\nmodel: opus\n---\nbody\n";
  f["omc/skills/autopilot/SKILL.md"] = skillDoc("autopilot", "Runs alone", "elsewhere");
  Registry r = mustLoad(f);

  ASSERT_EQ(r.Agents.size(), 1u);
  const Component& a = r.Agents[0];
  EXPECT_EQ(a.Type, ComponentType::Agent);
  EXPECT_EQ(a.Name, "architect");
  EXPECT_EQ(a.Description, "Designs systems");
  EXPECT_EQ(a.EmbedPath, "agents/architect.md");
  // The dump is compared as text, so the order of the keys counts too: model, tools, color, as
  // loadAgentsFrom inserts them.
  EXPECT_EQ(a.Extra.dump(), R"({"model":"opus","tools":["Read","Grep"],"color":"blue"})");

  ASSERT_EQ(r.Skills.size(), 1u);
  EXPECT_EQ(r.Skills[0].Name, "tdd");
  EXPECT_EQ(r.Skills[0].Description, "Test first");
  EXPECT_EQ(r.Skills[0].EmbedPath, "skills/tdd/SKILL.md");
  EXPECT_EQ(r.Skills[0].Extra.dump(), R"({"dir":"skills/tdd","origin":"HRD"})");

  ASSERT_EQ(r.Commands.size(), 1u);
  EXPECT_EQ(r.Commands[0].Name, "plan");
  EXPECT_EQ(r.Commands[0].Description, "");
  EXPECT_EQ(r.Commands[0].EmbedPath, "commands/plan.md");
  // Commands, contexts and rules are given a null Extra, not an empty object.
  EXPECT_TRUE(r.Commands[0].Extra.is_null());
  ASSERT_EQ(r.Contexts.size(), 1u);
  EXPECT_EQ(r.Contexts[0].Type, ComponentType::Context);
  EXPECT_EQ(r.Contexts[0].Name, "dev");

  ASSERT_EQ(r.OMCAgents.size(), 1u);
  const Component& o = r.OMCAgents[0];
  EXPECT_EQ(o.Type, ComponentType::OMCAgent);
  EXPECT_EQ(o.Name, "critic");
  // The name alone would not show that the parse failed, since critic.md and its front matter
  // agree on "critic". The empty description does: the front matter has one, and it was dropped.
  EXPECT_EQ(o.Description, "");
  EXPECT_EQ(o.Extra.dump(), R"({"model":"","tools":[],"color":"","origin":"oh-my-claudecode"})");

  ASSERT_EQ(r.OMCSkills.size(), 1u);
  EXPECT_EQ(r.OMCSkills[0].Description, "Runs alone");
  // The layer's own origin wins over whatever the front matter says.
  EXPECT_EQ(r.OMCSkills[0].Extra.dump(), R"({"dir":"omc/skills/autopilot","origin":"oh-my-claudecode"})");

  // The file ends in a newline, which loadOMCVersion trims.
  EXPECT_EQ(r.OMCVersion, "4.13.6");
  ASSERT_TRUE(r.MCPServers.is_object());
  EXPECT_EQ(r.MCPServers.size(), 2u);
  EXPECT_TRUE(r.MCPServers.contains("alpha"));
  EXPECT_FALSE(r.MCPServers.contains("_comments"));
  EXPECT_TRUE(r.HooksJSON.contains("hooks"));

  std::vector<std::string> kinds;
  // All joins the lists in a fixed order, the same one Find searches in, so this sequence also
  // settles which of two equal names is found.
  for (const auto& c : r.All()) kinds.push_back(std::string(TypeName(c.Type)) + ":" + c.Name);
  EXPECT_THAT(kinds, ElementsAre("agent:architect", "skill:tdd", "command:plan", "rule:common/testing",
                                 "context:dev", "omc-agent:critic", "omc-skill:autopilot"));
}

TEST(RegistryLoad, BrokenComponentFilesAreListedUnderTheirFileNames) {
  Files f = baseTree();
  f["agents/broken.md"] = "no front matter at all\n";
  f["agents/badyaml.md"] = "---\nname: [unclosed\n---\nbody\n";
  f["agents/nested/deep.md"] = agentDoc("deep-one", "Nested agent");
  f["agents/notes.txt"] = "not an agent";
  // The nested map under metadata makes the skill parse fail, so the name "x" is lost and the
  // directory name badyaml is used.
  f["skills/badyaml/SKILL.md"] = "---\nname: x\nmetadata:\n  nested: {a: b}\n---\nbody\n";
  // Unlike an agent, a skill without front matter still parses, and its first heading becomes the
  // name.
  f["skills/heading/SKILL.md"] = "# From Heading\n\nPlain markdown skill.\n";
  f["skills/resources/notes.md"] = "a folder without SKILL.md\n";
  // The walk returns SkipDir once skills/tdd has been handled, so this deeper SKILL.md is never
  // visited.
  f["skills/tdd/examples/SKILL.md"] = skillDoc("nested", "not a direct sub-directory");
  Registry r = mustLoad(f);

  // The order is that of the paths, not the names: deep-one comes last because it lies in
  // agents/nested/.
  EXPECT_THAT(names(r.Agents), ElementsAre("architect", "badyaml", "broken", "deep-one"));
  const Component& broken = r.Agents[2];
  EXPECT_EQ(broken.Description, "");
  EXPECT_EQ(broken.EmbedPath, "agents/broken.md");
  EXPECT_EQ(broken.Extra.dump(), R"({"model":"","tools":[],"color":""})");
  EXPECT_EQ(r.Agents[3].EmbedPath, "agents/nested/deep.md");

  // "From Heading" stands second because its directory is skills/heading, between badyaml and tdd.
  // The resources folder has no SKILL.md and so gives no component.
  EXPECT_THAT(names(r.Skills), ElementsAre("badyaml", "From Heading", "tdd"));
  EXPECT_EQ(r.Skills[0].Description, "");
  EXPECT_EQ(r.Skills[0].Extra.dump(), R"({"dir":"skills/badyaml","origin":""})");
  EXPECT_EQ(r.Skills[1].Extra["dir"], "skills/heading");
}

TEST(RegistryLoad, ListsFollowTheTreeWalkOrder) {
  // "-" sorts before "/" by bytes, so a plain sort of file paths would put
  // api-design's files first; the walk visits api/ and all it holds first.
  Files f = baseTree();
  f["skills/api-design/SKILL.md"] = skillDoc("api-design", "d");
  f["skills/api/SKILL.md"] = skillDoc("api", "d");
  f["rules/api-design/style.md"] = "x";
  f["rules/api/style.md"] = "x";
  f["agents/api-design.md"] = agentDoc("api-design", "d");
  f["agents/api/inner.md"] = agentDoc("api-inner", "d");
  Registry r = mustLoad(f);
  EXPECT_THAT(names(r.Skills), ElementsAre("api", "api-design", "tdd"));
  // A rule's name is its path without "rules/" and ".md": rules/api/style.md becomes api/style.
  EXPECT_THAT(names(r.Rules), ElementsAre("api/style", "api-design/style", "common/testing"));
  // The directory api is visited before the file api-design.md. Its agent is listed by its front
  // matter name, api-inner; the file name would have given "inner".
  EXPECT_THAT(names(r.Agents), ElementsAre("api-inner", "api-design", "architect"));
}

TEST(RegistryLoad, ReadmeFilesAreNeverRules) {
  Files f = baseTree();
  // loadRules compares the base name, so a README.md is passed over at any depth, not just
  // directly below rules/.
  f["rules/python/README.md"] = "# Python rules\n";
  // This one is dropped by the ".md" suffix test, not by the README.md comparison.
  f["rules/python/README.md.bak"] = "not markdown";
  f["rules/python/style.md"] = std::string("x");
  Registry r = mustLoad(f);
  EXPECT_THAT(names(r.Rules), ElementsAre("common/testing", "python/style"));
}

TEST(RegistryLoad, OrchestrationLayerIsOptional) {
  Registry r = mustLoad(baseTree());
  EXPECT_TRUE(r.OMCAgents.empty());
  EXPECT_TRUE(r.OMCSkills.empty());
  EXPECT_EQ(r.OMCVersion, "");

  Files f = baseTree();
  f["omc/skills/plan/SKILL.md"] = skillDoc("plan", "p");  // skills without agents/
  f["omc/VERSION"] = "  4.1\n\n";
  // The walk of the missing omc/agents fails, but load discards that error and still walks
  // omc/skills and reads the version.
  r = mustLoad(f);
  EXPECT_TRUE(r.OMCAgents.empty());
  EXPECT_THAT(names(r.OMCSkills), ElementsAre("plan"));
  EXPECT_EQ(r.OMCVersion, "4.1");
}

TEST(RegistryLoad, MCPServersAbsentWhenNotAnObject) {
  // The cases are a member of the wrong type, a missing member, and a whole document of null. The
  // last still loads, whereas an array or a string as the document fails the load, as
  // CollectionProblemsFailTheLoad checks.
  for (const char* doc : {R"({"mcpServers": ["a"]})", R"({"other": {}})", "null"}) {
    Files f = baseTree();
    f["mcp-configs/mcp-servers.json"] = doc;
    Registry r = mustLoad(f);
    EXPECT_TRUE(r.MCPServers.is_null()) << doc;
  }
}

TEST(RegistryLoad, CollectionProblemsFailTheLoad) {
  struct Case {
    const char* what;
    std::string remove;  // a path or a root to drop
    std::string path;    // else: path replaced by content
    std::string content;
    const char* message;
  };
  // The fixed messages are the tree's own text, because load passes errors on without a prefix. An
  // empty message means that only some non-empty error is required, so the JSON parser's wording
  // is left open. "{} {}" is a complete object followed by more content, which must be refused as
  // well.
  const std::vector<Case> cases = {
      {"no agents tree", "agents/", "", "", "open agents: no such file or directory"},
      {"no skills tree", "skills/", "", "", "open skills: no such file or directory"},
      {"no commands tree", "commands/", "", "", "open commands: no such file or directory"},
      {"no rules tree", "rules/", "", "", "open rules: no such file or directory"},
      {"no contexts tree", "contexts/", "", "", "open contexts: no such file or directory"},
      {"no MCP file", "mcp-configs/", "", "", "open mcp-configs/mcp-servers.json: no such file or directory"},
      {"no hooks file", "hooks/", "", "", "open hooks/hooks.json: no such file or directory"},
      {"MCP file not JSON", "", "mcp-configs/mcp-servers.json", "{\"mcpServers\": ", ""},
      {"MCP file an array", "", "mcp-configs/mcp-servers.json", "[]", ""},
      {"hooks file not JSON", "", "hooks/hooks.json", "{} {}", ""},
      {"hooks file a string", "", "hooks/hooks.json", "\"x\"", ""},
  };
  for (const auto& c : cases) {
    Files f = baseTree();
    if (!c.remove.empty()) {
      // Dropping every path below a root removes the root itself, since the tree is made from file
      // paths alone.
      std::erase_if(f, [&](const auto& kv) { return kv.first.starts_with(c.remove); });
    } else {
      f[c.path] = c.content;
    }
    embed::MemTree tree(f);
    auto r = Load(tree);
    // This must be ASSERT: the lines below read r.error(), which exists only when the load failed.
    ASSERT_FALSE(r.has_value()) << c.what;
    if (*c.message) {
      EXPECT_EQ(r.error().Message(), c.message) << c.what;
    }
    EXPECT_FALSE(r.error().Message().empty()) << c.what;
  }
}

TEST(RegistryFind, ExactNamesInCatalogueOrderWithoutCase) {
  Files f = baseTree();
  // This agent has the same name as the one in agents/, so the lookup below has two candidates and
  // must take the one from the earlier list.
  f["omc/agents/architect.md"] = "---\nname: architect\nmodel: opus\n---\nomc one\n";
  f["skills/planner/SKILL.md"] = skillDoc("Planner", "skill with a capital");
  Registry r = mustLoad(f);

  // Find returns a pointer into the lists of r, so it is good only while r lives and those lists
  // are unchanged.
  const Component* c = r.Find("ARCHITECT");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Type, ComponentType::Agent);  // the collection's, not the OMC agent
  EXPECT_EQ(c->EmbedPath, "agents/architect.md");

  c = r.Find("planner");
  ASSERT_NE(c, nullptr);
  // Lower-casing is for the comparison only; the component keeps the spelling of its front matter.
  EXPECT_EQ(c->Name, "Planner");

  c = r.Find("common/testing");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Type, ComponentType::Rule);
  EXPECT_EQ(c->EmbedPath, "rules/common/testing.md");

  // None of these is a whole name: a rule without its directory, an empty text, a prefix, a
  // trailing space that is not trimmed, and the kind:name form used for display above.
  for (const char* miss : {"testing", "", "arch", "architect ", "agent:architect"}) {
    EXPECT_EQ(r.Find(miss), nullptr) << '"' << miss << '"';
  }
}

TEST(RegistryReadFile, OnlyTheTenRootsAreServed) {
  Files f = baseTree();
  f["omc/VERSION"] = "4.13.6\n";
  f["superpowers/VERSION"] = "5.0.6\n";
  // The first segment must equal a root in full, so "skill-logs" does not pass for "skills".
  f["skill-logs/scripts/session-log.mjs"] = "script";
  f["manifests/profiles.json"] = "{}";
  // A path without "/" is answered with empty content before the tree is asked, so the text "top"
  // is never seen.
  f["VERSION"] = "top";
  embed::MemTree tree(f);

  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> served = {
      {"omc/VERSION", "4.13.6\n"},
      {"agents/architect.md", agentDoc("architect", "Designs systems")},
      {"manifests/profiles.json", "{}"},
      {"rules/common/testing.md", "# Testing\n"},
      // Outside the ten roots: empty and no error, even where a file exists.
      {"superpowers/VERSION", ""},
      {"skill-logs/scripts/session-log.mjs", ""},
      {"superpowers-agents/code-reviewer.md", ""},
      {"VERSION", ""},
      {"", ""},
  };
  // Empty content with no error does not tell whether a file exists:
  // superpowers-agents/code-reviewer.md is not in the tree, yet it gives the same answer as
  // superpowers/VERSION, which is.
  for (const auto& c : served) {
    auto got = ReadFile(tree, c.path);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
  // The tree itself serves superpowers/ directly; only ReadFile declines it.
  EXPECT_EQ(*tree.ReadFile("superpowers/VERSION"), "5.0.6\n");

  // Below a known root the tree is asked, and its not-found error comes back unchanged instead of
  // empty content.
  auto missing = ReadFile(tree, "agents/nobody.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open agents/nobody.md: no such file or directory");
  EXPECT_FALSE(ReadFile(tree, "omc/missing").has_value());
}

}  // namespace
}  // namespace tarnwick::registry
