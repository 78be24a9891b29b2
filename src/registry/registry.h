// The component catalogue: the embedded trees turned into typed lists of
// agents, skills, commands, rules, contexts and the orchestration layer's
// agents and skills, plus the collection's MCP servers and hook groups.
//
// A registry is built fresh by every caller (nothing is cached) from a tree
// handed in by reference, so tests can load small in-memory trees. Problems
// inside one component file never fail Load: such a component is listed
// under its file or directory name with empty metadata.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "embed/embed.h"

namespace tarnwick::registry {

enum class ComponentType { Agent, Skill, Command, Rule, Context, OMCAgent, OMCSkill };

// The kind as text: "agent", "skill", "command", "rule", "context",
// "omc-agent", "omc-skill".
std::string_view TypeName(ComponentType type);

struct Component {
  ComponentType Type = ComponentType::Agent;
  // The name shown and looked up.
  std::string Name;
  // Empty for commands, contexts and rules, and whenever front matter fails.
  std::string Description;
  // The component's main file inside the trees (agent or command file, the
  // skill's SKILL.md).
  std::string EmbedPath;
  // Kind-specific values in insertion order; null when the kind has none.
  //   agents:     model (text), tools (list of texts), color (text)
  //   OMC agents: the same and origin = "oh-my-claudecode"
  //   skills:     dir ("skills/<directory>"), origin (front matter's)
  //   OMC skills: dir, origin = "oh-my-claudecode"
  base::json::ordered_json Extra;
};

struct Registry {
  // Each list in the walk order of its tree.
  std::vector<Component> Agents;
  std::vector<Component> Skills;
  std::vector<Component> Commands;
  std::vector<Component> Rules;
  std::vector<Component> Contexts;
  std::vector<Component> OMCAgents;
  std::vector<Component> OMCSkills;
  // The "mcpServers" object of mcp-configs/mcp-servers.json; null when that
  // member is missing or not an object.
  base::json::ordered_json MCPServers;
  // The whole object of hooks/hooks.json.
  base::json::ordered_json HooksJSON;
  // omc/VERSION trimmed; empty when it cannot be read.
  std::string OMCVersion;

  // Every component: agents, skills, commands, rules, contexts, OMC agents,
  // OMC skills.
  std::vector<Component> All() const;

  // The first component of All() whose name equals name when both are
  // lower-cased; nullptr when none does. Exact names only.
  const Component* Find(std::string_view name) const;
};

// Builds a registry from tree. Fails, with the error unchanged, only when a
// collection tree (agents, skills, commands, rules, contexts) cannot be walked
// or read, or mcp-configs/mcp-servers.json or hooks/hooks.json cannot be read
// or decoded. The orchestration layer's lists keep what was collected before
// any error of theirs.
base::Result<Registry> Load(const embed::Tree& tree);
// Load over the trees compiled into the executable, with the agents' and
// skills' metadata taken from the table decoded from them at build time
// (registry/catalogue_table.h): the same registry, without parsing YAML.
base::Result<Registry> Load();
// Load() without decoding the two JSON documents, which listing and lookup
// do not need: MCPServers and HooksJSON stay null. The build has already
// decoded both (table::MCPServerNames holds the server names). The trees
// never change while the process runs: the registry is made by the first
// call and kept to the end of the process.
const base::Result<Registry>& LoadComponents();

// The content of a file of the trees whose first path segment is one of
// agents, skills, commands, rules, contexts, hooks, mcp-configs, manifests,
// schemas, omc; a missing file there is the tree's not-found error. Any other
// path (no "/", or another first segment such as "superpowers") gives empty
// content and no error.
base::Result<std::string> ReadFile(const embed::Tree& tree, std::string_view path);
base::Result<std::string> ReadFile(std::string_view path);

}  // namespace tarnwick::registry
