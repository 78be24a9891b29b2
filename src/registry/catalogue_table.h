// The front matter of the embedded catalogue, decoded when the tool is built
// (cmake/catalogue.cmake) by the same readers a run would use, so that listing
// the catalogue parses no YAML. Texts are views into the generated table.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tarnwick::registry::table {

// agent::Parse of one embedded ".md" file below agents/ or omc/agents/.
struct AgentRow {
  std::string_view Path;
  bool Parsed;  // false: Parse failed and the texts are empty
  std::string_view Name;
  std::string_view Description;
  std::string_view Model;
  std::string_view Color;
  std::span<const std::string_view> Tools;
};

// skill::Parse of one embedded SKILL.md below skills/ or omc/skills/.
struct SkillRow {
  std::string_view Path;
  bool Parsed;  // false: Parse failed and the texts are empty
  std::string_view Name;
  std::string_view Description;
  std::string_view Origin;
};

// Each sorted by Path, bytewise.
std::span<const AgentRow> Agents();
std::span<const SkillRow> Skills();

// The member names of "mcpServers" in mcp-configs/mcp-servers.json, sorted
// by bytes; none when that member is missing or not an object. The build
// fails when that file or hooks/hooks.json does not decode.
std::span<const std::string_view> MCPServerNames();

// The row of an embedded file, or null when the table has none.
const AgentRow* FindAgent(std::string_view path);
const SkillRow* FindSkill(std::string_view path);

}  // namespace tarnwick::registry::table
