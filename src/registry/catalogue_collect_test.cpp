/*
 * Runs Collect over small in-memory trees. One case checks which files become rows and which of
 * those rows are marked parsed. The other checks that a read error inside a walk reaches the
 * caller with the failing root named, instead of a shorter list.
 */
#include "registry/catalogue_collect.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::registry::collect {
namespace {

// A tree whose index is out of walk order, so that a file the walk visits
// cannot be found again by ReadFile: the read error a broken tree gives.
class UnreadableTree : public embed::Tree {
 public:
  UnreadableTree() {
    items_ = {{"agents", true, {}, {}},
              {"agents/b.md", false, "---\nname: b\ndescription: B\n---\n", {}},
              {"agents/a.md", false, "---\nname: a\ndescription: A\n---\n", {}}};
  }

 protected:
  const std::vector<Item>& items() const override { return items_; }

 private:
  std::vector<Item> items_;
};

// Neither omc/agents nor omc/skills is in this tree, so Files returns at its Stat for both and
// adds no rows.
TEST(CatalogueCollect, ReadsAgentsAndSkillsAndPassesOverMissingRoots) {
  embed::MemTree tree(std::map<std::string, std::string>{
      {"agents/planner.md", "---\nname: planner\ndescription: Plans\ntools: [Read]\nmodel: opus\n---\n"},
      {"agents/broken.md", "no front matter\n"},
      {"agents/notes.txt", "not an agent\n"},
      {"skills/tdd/SKILL.md", "---\nname: tdd\ndescription: Test first\n---\n"},
      {"skills/tdd/README.md", "# not the skill file\n"},
  });
  auto c = Collect(tree);
  ASSERT_TRUE(c) << c.error().Message();
  // The row for broken.md is pushed even though its front matter does not decode; notes.txt lacks
  // the suffix and gives none.
  ASSERT_EQ(c->agents.size(), 2u);
  EXPECT_EQ(c->agents[0].path, "agents/broken.md");
  EXPECT_FALSE(c->agents[0].parsed);
  EXPECT_EQ(c->agents[1].path, "agents/planner.md");
  EXPECT_TRUE(c->agents[1].parsed);
  EXPECT_EQ(c->agents[1].meta.Name, "planner");
  ASSERT_EQ(c->skills.size(), 1u);
  EXPECT_EQ(c->skills[0].meta.Name, "tdd");
}

TEST(CatalogueCollect, AFailingWalkIsAnErrorNotAShorterTable) {
  UnreadableTree tree;
  auto c = Collect(tree);
  ASSERT_FALSE(c) << "collected " << c->agents.size() << " agents from an unreadable tree";
  // Collect adds "walk agents: "; the rest is the tree's own error, passed out through the walk.
  EXPECT_EQ(c.error().Message(), "walk agents: open agents/a.md: no such file or directory");
}

}  // namespace
}  // namespace tarnwick::registry::collect
