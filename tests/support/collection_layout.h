// Where install lays out each embedded tree below the Claude directory, as
// the tests expect it (the installer's own table is not consulted, so a test
// that walks this one checks the layout rather than restating it).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarnwick::testsupport {

// Embedded root -> its place relative to the Claude directory.
inline const std::vector<std::pair<std::string, std::string>>& CollectionLayout() {
  static const std::vector<std::pair<std::string, std::string>> roots = {
      {"agents", "agents"},      {"skills", "skills"},
      {"commands", "commands"},  {"rules", "rules"},
      {"contexts", "contexts"},  {"superpowers", "skills/superpowers"},
      {"superpowers-agents", "agents/superpowers"}, {"omc", "omc"},
      {"skill-logs", "tarnwick"}};
  return roots;
}

}  // namespace tarnwick::testsupport
