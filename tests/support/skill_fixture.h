// Skill directories for tests: a temporary one for unit tests of the code
// that reads skills, and a sandbox holding a skill "demo" for CLI tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "support/runner.h"

namespace tarnwick::testsupport {

// A fresh temporary root (in its real location, so that paths compare with
// what the code under test resolves) holding the skill directory `skill`
// and, beside it, `outside` for things that lie outside the skill; removed
// with everything in it at destruction.
class TempSkillDir {
 public:
  explicit TempSkillDir(const std::string& skillName = "skill") {
    auto dir = base::TempDir::Create("tw-skill-");
    if (!dir) {
      ADD_FAILURE() << "create temporary directory: " << dir.error().Message();
      std::abort();
    }
    dir_.emplace(std::move(*dir));
    auto real = base::CanonicalPath(dir_->Path());
    root = real ? *real : dir_->Path();
    skill = base::Join(root, skillName);
    outside = base::Join(root, "outside");
    EXPECT_TRUE(base::MkdirAll(skill, 0755));
    EXPECT_TRUE(base::MkdirAll(outside, 0755));
  }

  // A path below the skill directory.
  std::string in(const std::string& rel) const { return base::Join(skill, rel); }
  // Writes a file (an absolute path as given, a relative one below the skill
  // directory), creating its directories; mode is applied exactly.
  void file(const std::string& path, const std::string& data = "x", mode_t mode = 0644) const {
    const std::string p = at(path);
    ASSERT_TRUE(base::MkdirAll(base::Dir(p), 0755)) << p;
    ASSERT_TRUE(base::WriteFile(p, data, mode)) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  }
  void dir(const std::string& path) const { ASSERT_TRUE(base::MkdirAll(at(path), 0755)) << path; }
  void link(const std::string& target, const std::string& path) const {
    ASSERT_EQ(::symlink(target.c_str(), at(path).c_str()), 0) << path;
  }
  // Copies a directory tree into the skill directory (see CopyTree).
  void copyFrom(const std::string& src) const { CopyTree(src, skill); }

  std::string root;     // the temporary root
  std::string skill;    // root/<skillName>
  std::string outside;  // root/outside

 private:
  std::string at(const std::string& path) const { return base::IsAbs(path) ? path : in(path); }
  std::optional<base::TempDir> dir_;
};

struct DemoSkill {
  std::string path(const std::string& rel) const { return box.Work() + "/demo/" + rel; }
  // Writes a file of the skill, creating its directories.
  void write(const std::string& rel, const std::string& content) const {
    WriteTree(box.Work() + "/demo", {{rel, content}});
  }
  // Replaces the first occurrence of from in the file.
  void edit(const std::string& rel, const std::string& from, const std::string& to) const {
    std::string text = ReadFile(path(rel)).value_or("");
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << rel << " lacks " << from;
    text.replace(at, from.size(), to);
    write(rel, text);
  }
  RunResult run(const std::vector<std::string>& args, const RunOptions& o = {}) const { return box.Run(args, o); }

  Sandbox box;
};

// A fresh scaffold "demo" made by the tool itself.
struct DemoScaffold : DemoSkill {
  DemoScaffold() { EXPECT_EQ(box.Run({"create", "demo"}).status, 0); }
};

}  // namespace tarnwick::testsupport
