// Writes the catalogue table (registry/catalogue_table.h): every embedded
// agent file and SKILL.md read by agent::Parse and skill::Parse, exactly as a
// run reads them, and emitted as constant rows.
//   tw_catalogue_gen <output .cpp>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "embed/embed.h"
#include "registry/catalogue_collect.h"

namespace {

using namespace tarnwick;

// A C++ literal of any bytes; with its length given, NUL and invalid UTF-8
// pass unchanged. Octal escapes are always three digits, so a digit after
// one is never read into it.
std::string literal(std::string_view s) {
  std::string out = "std::string_view(\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\", " + std::to_string(s.size()) + ")";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tw_catalogue_gen <output .cpp>\n");
    return 2;
  }
  const embed::Tree& tree = embed::Assets();
  auto collected = registry::collect::Collect(tree);
  if (!collected) {
    std::fprintf(stderr, "tw_catalogue_gen: %s\n", collected.error().Message().c_str());
    return 1;
  }
  auto& agents = collected->agents;
  auto& skills = collected->skills;
  // The JSON documents a run would decode: a build whose catalogue holds one
  // that does not decode fails here, so that listing need not decode them.
  std::vector<std::string> servers;
  for (std::string_view path : {"mcp-configs/mcp-servers.json", "hooks/hooks.json"}) {
    auto data = tree.ReadFile(path);
    auto doc = data ? base::json::ParseObject(*data) : base::Result<base::json::ordered_json>(base::Fail(data.error()));
    if (!doc) {
      std::fprintf(stderr, "tw_catalogue_gen: %s: %s\n", std::string(path).c_str(), doc.error().Message().c_str());
      return 1;
    }
    if (path.starts_with("mcp-configs/")) {
      auto it = doc->find("mcpServers");
      if (it != doc->end() && it->is_object()) {
        for (const auto& [name, _] : it->items()) servers.push_back(name);
      }
    }
  }
  std::sort(servers.begin(), servers.end());
  auto byPath = [](const auto& a, const auto& b) { return a.path < b.path; };
  std::sort(agents.begin(), agents.end(), byPath);
  std::sort(skills.begin(), skills.end(), byPath);

  std::ostringstream cpp;
  cpp << "// Generated from the embedded trees at build time. Do not edit.\n"
         "#include <algorithm>\n"
         "#include \"registry/catalogue_table.h\"\n"
         "namespace tarnwick::registry::table {\n"
         "namespace {\n";
  for (size_t i = 0; i < agents.size(); ++i) {
    if (agents[i].meta.Tools.empty()) continue;
    cpp << "constexpr std::string_view kTools" << i << "[] = {";
    for (const std::string& t : agents[i].meta.Tools) cpp << literal(t) << ", ";
    cpp << "};\n";
  }
  cpp << "constexpr AgentRow kAgents[] = {\n";
  for (size_t i = 0; i < agents.size(); ++i) {
    const auto& a = agents[i];
    cpp << "  {" << literal(a.path) << ", " << (a.parsed ? "true" : "false") << ", " << literal(a.meta.Name)
        << ", " << literal(a.meta.Description) << ", " << literal(a.meta.Model) << ", " << literal(a.meta.Color)
        << ", " << (a.meta.Tools.empty() ? std::string("{}") : "kTools" + std::to_string(i)) << "},\n";
  }
  if (agents.empty()) cpp << "  {{}, false, {}, {}, {}, {}, {}},\n";
  cpp << "};\n"
         "constexpr SkillRow kSkills[] = {\n";
  for (const auto& s : skills) {
    cpp << "  {" << literal(s.path) << ", " << (s.parsed ? "true" : "false") << ", " << literal(s.meta.Name)
        << ", " << literal(s.meta.Description) << ", " << literal(s.meta.Origin) << "},\n";
  }
  if (skills.empty()) cpp << "  {{}, false, {}, {}, {}},\n";
  cpp << "};\n"
         "constexpr std::string_view kMCPServerNames[] = {\n";
  for (const std::string& name : servers) cpp << "  " << literal(name) << ",\n";
  if (servers.empty()) cpp << "  {},\n";
  cpp << "};\n"
         "template <typename Row>\n"
         "const Row* find(std::span<const Row> rows, std::string_view path) {\n"
         "  auto it = std::lower_bound(rows.begin(), rows.end(), path,\n"
         "                             [](const Row& r, std::string_view p) { return r.Path < p; });\n"
         "  return it != rows.end() && it->Path == path ? &*it : nullptr;\n"
         "}\n"
         "}  // namespace\n";
  cpp << "std::span<const AgentRow> Agents() { return std::span<const AgentRow>(kAgents, " << agents.size()
      << "); }\n";
  cpp << "std::span<const SkillRow> Skills() { return std::span<const SkillRow>(kSkills, " << skills.size()
      << "); }\n";
  cpp << "std::span<const std::string_view> MCPServerNames() { return std::span<const std::string_view>("
         "kMCPServerNames, "
      << servers.size() << "); }\n";
  cpp << "const AgentRow* FindAgent(std::string_view path) { return find(Agents(), path); }\n"
         "const SkillRow* FindSkill(std::string_view path) { return find(Skills(), path); }\n"
         "}  // namespace tarnwick::registry::table\n";

  // Rewritten only when it changes, so an unchanged catalogue compiles nothing.
  const std::string text = cpp.str();
  std::ifstream old(argv[1], std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (old.is_open() && before == text) return 0;
  old.close();
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "tw_catalogue_gen: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
