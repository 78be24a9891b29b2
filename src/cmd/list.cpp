// `list`: the embedded catalogue by section, or a count of what is installed
// in a Claude directory.
#include <string>
#include <string_view>
#include <vector>

#include "base/dirs.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "claudehome/claudehome.h"
#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "registry/catalogue_table.h"
#include "registry/registry.h"

namespace tarnwick::cmd {

namespace {

// Section rules are 40 box-drawing characters.
std::string sectionRule() {
  std::string rule;
  // The character takes three bytes in UTF-8, so it is appended as a string; the finished rule is
  // 120 bytes long but 40 characters wide.
  for (int i = 0; i < 40; ++i) rule += "─";
  return rule;
}

// One heading of the embedded listing. components borrows a vector of the registry, which must
// outlive the table.
struct Section {
  std::string_view filterKey;  // what --type must be a prefix of
  std::string_view titleKey;
  const std::vector<registry::Component>* components;
};

// Builds the whole listing in memory and writes it once, so a registry that fails to load leaves
// no partial output.
base::Status runListEmbedded(cli::Command& cmd) {
  const auto& loaded = registry::LoadComponents();
  if (!loaded) return base::Fail(base::Errorf("load registry: %w", loaded.error()));
  const registry::Registry& reg = *loaded;

  // The order here is the order of printing.
  const Section sections[] = {
      {"agents", "list.section.agents", &reg.Agents},
      {"skills", "list.section.skills", &reg.Skills},
      {"commands", "list.section.commands", &reg.Commands},
      {"rules", "list.section.rules", &reg.Rules},
      {"contexts", "list.section.contexts", &reg.Contexts},
      {"omc agents", "list.section.omc_agents", &reg.OMCAgents},
      {"omc skills", "list.section.omc_skills", &reg.OMCSkills},
  };
  const std::string filter = base::ToLowerASCII(cmd.GetString("type"));
  const std::string rule = sectionRule();

  std::string out;
  size_t total = 0;
  for (const Section& s : sections) {
    // A prefix is enough: "c" picks commands and contexts, "omc" picks both OMC sections. "agents"
    // does not pick "omc agents", since the match starts at the first character.
    if (!filter.empty() && !base::HasPrefix(s.filterKey, filter)) continue;
    out += base::Sprintf("\n%s (%d)\n", tr(s.titleKey), s.components->size());
    out += rule + "\n";
    // "  %s" or "  %-30s  %s" of the cut description, one line each.
    for (const auto& c : *s.components) {
      out += "  ";
      out += c.Name;
      if (!c.Description.empty()) {
        // Pads by characters, not bytes, so names with multi-byte text line up: a name of 12
        // characters gets 18 spaces, then the two separators. A name of 30 or more gets just the
        // separators; without the test, 30 - chars would wrap around, as it is unsigned.
        if (size_t chars = base::CharCount(c.Name); chars < 30) out.append(30 - chars, ' ');
        out += "  ";
        out += base::CutChars(c.Description, 60);
      }
      out += '\n';
      ++total;
    }
  }

  // Unlike the sections above, this one needs the whole word: "mc" shows nothing. The servers come
  // from a generated table and not the registry, and they are not added to total. A filter that
  // matches no section is no error; it prints a total of 0.
  if (filter.empty() || filter == "mcp") {
    // Sorted by bytes when the tool was built.
    const auto servers = registry::table::MCPServerNames();
    out += base::Sprintf("\n%s (%d)\n", tr("list.section.mcp"), servers.size());
    out += rule + "\n";
    for (const auto& name : servers) out += base::Sprintf("  %s\n", name);
  }

  out += base::Sprintf("\n%s\n", tr("list.total_embedded", total));
  return cmd.Out()->Write(out);
}

base::Status runListInstalled(cli::Command& cmd) {
  std::string root = cmd.GetString("path");
  // An explicit --path is used as given; the default directory is looked up just when it is empty,
  // so a missing home directory does not matter to a user who passes --path.
  if (root.empty()) {
    root = claudehome::ClaudeDir();
    if (root.empty()) return base::Fail("$HOME is not defined");
  }

  std::string out = tr("list.scanning", root) + "\n\n";
  // Each pair is a sub-directory of root and the key of its title; the titles are shared with the
  // embedded listing.
  const std::pair<std::string_view, std::string_view> dirs[] = {
      {"agents", "list.section.agents"},         {"skills", "list.section.skills"},
      {"commands", "list.section.commands"},     {"rules", "list.section.rules"},
      {"contexts", "list.section.contexts"},     {"omc/agents", "list.section.omc_agents"},
      {"omc/skills", "list.section.omc_skills"},
  };
  const bool verbose = Verbose();
  size_t total = 0;
  for (const auto& [sub, titleKey] : dirs) {
    std::string title = tr(titleKey);
    auto names = base::ReadDirNames(base::Join(root, sub));
    if (!names) {
      // A missing directory is an ordinary result, since not every kind has to be installed. Other
      // read errors are put into the report too, and the loop goes on, so one bad directory does
      // not hide the rest.
      if (base::IsNotExist(names.error())) {
        out += base::Sprintf("%s: %s\n", title, tr("list.not_installed"));
      } else {
        out += base::Sprintf("%s: %s\n", title, tr("list.error_reading", names.error()));
      }
      continue;
    }
    // The count is the number of names the directory read returned; nothing is opened to see
    // whether an entry really is a component.
    out += base::Sprintf("%s (%d)\n", title, names->size());
    if (verbose) {
      for (const auto& n : *names) out += base::Sprintf("  %s\n", n);
    }
    total += names->size();
  }
  out += base::Sprintf("\n%s\n", tr("list.total_installed", total));
  return cmd.Out()->Write(out);
}

base::Status runList(cli::Command& cmd, const cli::Args&) {
  // --path alone implies the installed listing, even without --installed. On that route --type is
  // not read.
  if (cmd.GetBool("installed") || !cmd.GetString("path").empty()) return runListInstalled(cmd);
  return runListEmbedded(cmd);
}

}  // namespace

void RegisterList(cli::Command& root) {
  cli::Command& c = root.AddCommand({
      .Use = "list",
      .Short = "List embedded or installed HRD components",
      .Long = "List all embedded HRD components, or scan an installed directory.",
      .RunE = runList,
  });
  c.Flags().String("type", "", "filter by type: agents, skills, commands, rules, contexts").Short('t');
  c.Flags().Bool("installed", false, "list components installed in ~/.claude/");
  c.Flags().String("path", "", "directory to scan for skills (overrides default)").Short('p');
}

}  // namespace tarnwick::cmd
