#include "registry/registry.h"

#include <array>
#include <utility>

#include "agent/agent.h"
#include "base/text.h"
#include "registry/catalogue_table.h"
#include "skill/skill.h"

namespace tarnwick::registry {

namespace json = base::json;

namespace {

constexpr std::string_view kOMCOrigin = "oh-my-claudecode";

std::string stripMd(std::string_view name) {
  if (base::HasSuffix(name, ".md")) name.remove_suffix(3);
  return std::string(name);
}

// Where a component file's metadata comes from: its front matter decoded now,
// or — for the trees compiled into the executable — the table decoded from
// the same bytes when the tool was built.
enum class MetaSource { Decode, BuildTable };
// Whether the JSON documents (mcp-configs/mcp-servers.json, hooks/hooks.json) are decoded.
enum class Documents { Decode, Skip };

agent::Meta agentMeta(const table::AgentRow& row) {
  agent::Meta m;
  if (!row.Parsed) return m;
  m.Name = row.Name;
  m.Description = row.Description;
  m.Tools.assign(row.Tools.begin(), row.Tools.end());
  m.Model = row.Model;
  m.Color = row.Color;
  return m;
}

skill::Meta skillMeta(const table::SkillRow& row) {
  skill::Meta m;
  if (!row.Parsed) return m;
  m.Name = row.Name;
  m.Description = row.Description;
  m.Origin = row.Origin;
  return m;
}

// Agents at any depth below start. A file that cannot be read ends the walk;
// front matter that does not parse leaves the metadata empty, so the agent is
// still listed under its file name.
base::Status loadAgentsFrom(const embed::Tree& tree, std::string_view start, ComponentType type,
                            bool omc, MetaSource source, std::vector<Component>& out) {
  return tree.Walk(start, [&](const embed::Entry& e) -> base::Result<embed::WalkAction> {
    if (e.IsDir || !base::HasSuffix(e.Path, ".md")) return embed::WalkAction::Continue;
    agent::Meta meta;
    // A row exists only for a file the build read from this same tree.
    const table::AgentRow* row = source == MetaSource::BuildTable ? table::FindAgent(e.Path) : nullptr;
    if (row) {
      meta = agentMeta(*row);
    } else {
      TW_ASSIGN(std::string_view data, tree.ReadFile(e.Path));
      if (auto doc = agent::Parse(data)) meta = std::move(doc->meta);
    }
    Component c;
    c.Type = type;
    c.Name = meta.Name.empty() ? stripMd(e.Name()) : std::move(meta.Name);
    c.Description = std::move(meta.Description);
    c.EmbedPath = std::string(e.Path);
    c.Extra = json::ordered_json::object();
    c.Extra["model"] = std::move(meta.Model);
    json::ordered_json tools = json::ordered_json::array();
    for (auto& t : meta.Tools) tools.push_back(std::move(t));
    c.Extra["tools"] = std::move(tools);
    c.Extra["color"] = std::move(meta.Color);
    if (omc) c.Extra["origin"] = kOMCOrigin;
    out.push_back(std::move(c));
    return embed::WalkAction::Continue;
  });
}

// Direct sub-directories of start that hold a readable SKILL.md.
base::Status loadSkillsFrom(const embed::Tree& tree, std::string_view start, ComponentType type,
                            bool omc, MetaSource source, std::vector<Component>& out) {
  return tree.Walk(start, [&](const embed::Entry& e) -> base::Result<embed::WalkAction> {
    if (!e.IsDir || e.Path == start) return embed::WalkAction::Continue;
    std::string_view rel = e.Path.substr(start.size() + 1);
    if (rel.find('/') != std::string_view::npos) return embed::WalkAction::Continue;
    std::string dir(e.Path);
    std::string file = dir + "/SKILL.md";
    skill::Meta meta;
    // A row exists only for a file the build read from this same tree.
    const table::SkillRow* row = source == MetaSource::BuildTable ? table::FindSkill(file) : nullptr;
    if (row) {
      meta = skillMeta(*row);
    } else {
      auto data = tree.ReadFile(file);
      // A directory without SKILL.md is a resource folder, not a skill; its
      // contents are passed over too (they are one level deeper anyway).
      if (!data) return embed::WalkAction::SkipDir;
      if (auto doc = skill::Parse(*data)) meta = std::move(doc->meta);
    }
    Component c;
    c.Type = type;
    c.Name = meta.Name.empty() ? std::string(e.Name()) : std::move(meta.Name);
    c.Description = std::move(meta.Description);
    c.EmbedPath = std::move(file);
    c.Extra = json::ordered_json::object();
    c.Extra["dir"] = std::move(dir);
    c.Extra["origin"] = omc ? std::string(kOMCOrigin) : std::move(meta.Origin);
    out.push_back(std::move(c));
    return embed::WalkAction::SkipDir;
  });
}

// Every ".md" file below start, named by its base name. The file must be
// openable (it always is in a well-formed tree); its content is not parsed.
base::Status loadMarkdownDir(const embed::Tree& tree, std::string_view start, ComponentType type,
                             std::vector<Component>& out) {
  return tree.Walk(start, [&](const embed::Entry& e) -> base::Result<embed::WalkAction> {
    if (e.IsDir || !base::HasSuffix(e.Path, ".md")) return embed::WalkAction::Continue;
    TW_TRY(tree.Stat(e.Path));
    out.push_back(Component{type, stripMd(e.Name()), "", std::string(e.Path), nullptr});
    return embed::WalkAction::Continue;
  });
}

// Rules keep their sub-directory in the name ("common/testing"); README.md
// files document a rule set and are not rules.
base::Status loadRules(const embed::Tree& tree, std::vector<Component>& out) {
  constexpr std::string_view start = "rules";
  return tree.Walk(start, [&](const embed::Entry& e) -> base::Result<embed::WalkAction> {
    if (e.IsDir || !base::HasSuffix(e.Path, ".md") || e.Name() == "README.md") {
      return embed::WalkAction::Continue;
    }
    std::string_view name = e.Path.substr(start.size() + 1);
    name.remove_suffix(3);
    out.push_back(Component{ComponentType::Rule, std::string(name), "", std::string(e.Path), nullptr});
    return embed::WalkAction::Continue;
  });
}

base::Result<json::ordered_json> readObject(const embed::Tree& tree, std::string_view path) {
  TW_ASSIGN(std::string_view data, tree.ReadFile(path));
  return json::ParseObject(data);
}

base::Result<json::ordered_json> loadMCPServers(const embed::Tree& tree) {
  TW_ASSIGN(json::ordered_json doc, readObject(tree, "mcp-configs/mcp-servers.json"));
  auto it = doc.find("mcpServers");
  if (it == doc.end() || !it->is_object()) return json::ordered_json();
  return std::move(*it);
}

std::string loadOMCVersion(const embed::Tree& tree) {
  auto data = tree.ReadFile("omc/VERSION");
  if (!data) return "";
  return std::string(base::TrimSpace(*data));
}

}  // namespace

std::string_view TypeName(ComponentType type) {
  switch (type) {
    case ComponentType::Agent: return "agent";
    case ComponentType::Skill: return "skill";
    case ComponentType::Command: return "command";
    case ComponentType::Rule: return "rule";
    case ComponentType::Context: return "context";
    case ComponentType::OMCAgent: return "omc-agent";
    case ComponentType::OMCSkill: return "omc-skill";
  }
  return "";
}

std::vector<Component> Registry::All() const {
  std::vector<Component> all;
  all.reserve(Agents.size() + Skills.size() + Commands.size() + Rules.size() + Contexts.size() +
              OMCAgents.size() + OMCSkills.size());
  for (const auto* list : {&Agents, &Skills, &Commands, &Rules, &Contexts, &OMCAgents, &OMCSkills}) {
    all.insert(all.end(), list->begin(), list->end());
  }
  return all;
}

const Component* Registry::Find(std::string_view name) const {
  std::string want = base::ToLowerASCII(name);
  for (const auto* list : {&Agents, &Skills, &Commands, &Rules, &Contexts, &OMCAgents, &OMCSkills}) {
    for (const auto& c : *list) {
      if (base::ToLowerASCII(c.Name) == want) return &c;
    }
  }
  return nullptr;
}

namespace {

base::Result<Registry> load(const embed::Tree& tree, MetaSource source, Documents documents) {
  Registry r;
  TW_TRY(loadAgentsFrom(tree, "agents", ComponentType::Agent, false, source, r.Agents));
  TW_TRY(loadSkillsFrom(tree, "skills", ComponentType::Skill, false, source, r.Skills));
  TW_TRY(loadMarkdownDir(tree, "commands", ComponentType::Command, r.Commands));
  TW_TRY(loadRules(tree, r.Rules));
  TW_TRY(loadMarkdownDir(tree, "contexts", ComponentType::Context, r.Contexts));
  if (documents == Documents::Decode) {
    TW_ASSIGN(r.MCPServers, loadMCPServers(tree));
    TW_ASSIGN(r.HooksJSON, readObject(tree, "hooks/hooks.json"));
  }
  // The orchestration layer is optional content: whatever its walks
  // collected before an error (a missing omc/ included) is kept.
  (void)loadAgentsFrom(tree, "omc/agents", ComponentType::OMCAgent, true, source, r.OMCAgents);
  (void)loadSkillsFrom(tree, "omc/skills", ComponentType::OMCSkill, true, source, r.OMCSkills);
  r.OMCVersion = loadOMCVersion(tree);
  return r;
}

}  // namespace

base::Result<Registry> Load(const embed::Tree& tree) { return load(tree, MetaSource::Decode, Documents::Decode); }

base::Result<Registry> Load() { return load(embed::Assets(), MetaSource::BuildTable, Documents::Decode); }

const base::Result<Registry>& LoadComponents() {
  // Never freed: the process ends soon after, and freeing some 300 records
  // one by one costs more than listing them.
  static const auto* loaded =
      new base::Result<Registry>(load(embed::Assets(), MetaSource::BuildTable, Documents::Skip));
  return *loaded;
}

base::Result<std::string> ReadFile(const embed::Tree& tree, std::string_view path) {
  static constexpr std::array<std::string_view, 10> kRoots = {
      "agents", "skills", "commands", "rules", "contexts", "hooks", "mcp-configs", "manifests", "schemas", "omc"};
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view root = path.substr(0, slash);
  bool known = false;
  for (auto r : kRoots) known = known || r == root;
  if (!known) return std::string();
  TW_ASSIGN(std::string_view data, tree.ReadFile(path));
  return std::string(data);
}

base::Result<std::string> ReadFile(std::string_view path) { return ReadFile(embed::Assets(), path); }

}  // namespace tarnwick::registry
