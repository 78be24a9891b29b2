// A sandbox holding a skill directory "demo" in its work directory, with
// helpers to write and edit its files and run the tool there.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/runner.h"

namespace tarnwick::testsupport {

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
