// The rows of the catalogue table, read from a tree as a run reads them: every
// agent file and SKILL.md decoded by agent::Parse and skill::Parse. Used by the
// build's table generator (cmake/catalogue_gen.cpp), so it is header-only: the
// registry library itself is linked with the table this makes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"
#include "base/format.h"
#include "base/text.h"
#include "embed/embed.h"
#include "skill/skill.h"

namespace tarnwick::registry::collect {

template <typename Meta>
struct File {
  std::string path;
  bool parsed = false;  // false: the file is listed, its front matter did not decode
  Meta meta;
};

struct Catalogue {
  std::vector<File<agent::Meta>> agents;
  std::vector<File<skill::Meta>> skills;
};

// Files below root that pick(entry) accepts, decoded by read; a root the tree
// does not hold gives none. Any other failure of the walk is returned, so that
// a table with rows missing is never written.
template <typename Meta, typename Pick, typename Read>
base::Status Files(const embed::Tree& tree, std::string_view root, Pick pick, Read read,
                   std::vector<File<Meta>>& out) {
  if (auto st = tree.Stat(root); !st && base::IsNotExist(st.error())) return {};
  return tree.Walk(root, [&](const embed::Entry& e) -> base::Result<embed::WalkAction> {
    if (e.IsDir || !pick(e)) return embed::WalkAction::Continue;
    TW_ASSIGN(std::string_view data, tree.ReadFile(e.Path));
    File<Meta> row;
    row.path = std::string(e.Path);
    if (auto doc = read(data)) {
      row.parsed = true;
      row.meta = std::move(doc->meta);
    }
    out.push_back(std::move(row));
    return embed::WalkAction::Continue;
  });
}

// The agents of agents/ and omc/agents/ and the skills of skills/ and
// omc/skills/, each in walk order; the first walk that fails is the error,
// with its root named.
inline base::Result<Catalogue> Collect(const embed::Tree& tree) {
  Catalogue c;
  auto isMarkdown = [](const embed::Entry& e) { return base::HasSuffix(e.Path, ".md"); };
  auto isSkillFile = [](const embed::Entry& e) { return e.Name() == "SKILL.md"; };
  auto readAgent = [](std::string_view d) { return agent::Parse(d); };
  auto readSkill = [](std::string_view d) { return skill::Parse(d); };
  for (std::string_view root : {"agents", "omc/agents"}) {
    if (auto st = Files(tree, root, isMarkdown, readAgent, c.agents); !st) {
      return base::Fail(base::Errorf("walk %s: %w", root, st.error()));
    }
  }
  for (std::string_view root : {"skills", "omc/skills"}) {
    if (auto st = Files(tree, root, isSkillFile, readSkill, c.skills); !st) {
      return base::Fail(base::Errorf("walk %s: %w", root, st.error()));
    }
  }
  return c;
}

}  // namespace tarnwick::registry::collect
