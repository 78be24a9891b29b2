/*
 * Checks how the system resolver turns an executor name, a configured claude path and PATH into
 * the mock or a claude executor, and which arguments claude gets. The name cases are rows of one
 * table: files are laid out under the StandinEnv root, then each row sets PATH, builds a resolver
 * and compares the resolved executor or the exact error text. No claude process is started here;
 * the tests stop at the resolved object and the argument list.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_write.h"
#include "loop/claude_internal.h"
#include "loop/loop.h"
#include "support/standin.h"

namespace tarnwick::loop {
namespace {

using testsupport::StandinEnv;

// Runs the body with the current directory changed, restoring it after.
class Chdir {
 public:
  // The initializer list runs before the body, so old_ holds the directory from before the change.
  explicit Chdir(const std::string& dir) : old_(*base::Getwd()) { EXPECT_EQ(::chdir(dir.c_str()), 0); }
  ~Chdir() { (void)::chdir(old_.c_str()); }

 private:
  std::string old_;
};

// The path needs a slash, since the part before the last one is created as its directory. The
// closing chmod sets the exact bits whatever the umask is. A failed ASSERT leaves only this
// helper, not the calling test.
void writeExecutable(const std::string& path, mode_t mode = 0755) {
  ASSERT_TRUE(base::MkdirAll(path.substr(0, path.rfind('/')), 0755).has_value());
  ASSERT_TRUE(base::WriteFile(path, "#!/bin/sh\nexit 0\n", mode).has_value());
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(SystemResolver, ResolvesNamesByTheirExactSpelling) {
  StandinEnv env;
  const std::string onPath = env.Root() + "/onpath";
  const std::string claudeOnPath = onPath + "/claude";
  writeExecutable(claudeOnPath);
  writeExecutable(env.Root() + "/named/my-claude");
  writeExecutable(env.Root() + "/rel/claude");
  // Present but without execute bits, so its row must end in "permission denied" and not in a
  // missing file.
  writeExecutable(env.Root() + "/plain/claude", 0644);
  const std::string missing = env.Root() + "/missing/claude";
  const std::string withClaude = onPath + ":/usr/bin:/bin";
  const std::string without = "/usr/bin:/bin";

  struct Case {
    const char* label;
    std::string name;
    std::string claudeBin;
    std::string path;
    std::string wantName;   // empty: an error is expected
    std::string wantBinary; // for "claude"
    std::string wantError;
  };
  // The mock stands in for a missing claude only under an empty or auto name with nothing
  // configured; a configured path that fails is an error under auto too. A configured value
  // without a slash, such as my-claude, is searched on PATH, while ./rel/claude is taken from the
  // current directory.
  const std::vector<Case> cases = {
      {"empty name finds claude", "", "", withClaude, "claude", claudeOnPath, ""},
      {"auto finds claude", "auto", "", withClaude, "claude", claudeOnPath, ""},
      {"empty name without claude", "", "", without, "mock", "", ""},
      {"auto without claude", "auto", "", without, "mock", "", ""},
      {"mock", "mock", "", withClaude, "mock", "", ""},
      {"mock ignores a missing configured path", "mock", missing, withClaude, "mock", "", ""},
      {"claude", "claude", "", withClaude, "claude", claudeOnPath, ""},
      {"claude without claude", "claude", "", without, "", "",
       "find claude binary in PATH: exec: \"claude\": executable file not found in $PATH"},
      {"capitals", "CLAUDE", "", withClaude, "", "", "unknown executor \"CLAUDE\""},
      {"mixed case", "Claude", "", withClaude, "", "", "unknown executor \"Claude\""},
      {"trailing blank", "claude ", "", withClaude, "", "", "unknown executor \"claude \""},
      {"configured missing path under auto", "auto", missing, withClaude, "", "",
       "find claude binary \"" + missing + "\": exec: \"" + missing + "\": stat " + missing +
           ": no such file or directory"},
      {"configured missing path under empty name", "", missing, withClaude, "", "",
       "find claude binary \"" + missing + "\": exec: \"" + missing + "\": stat " + missing +
           ": no such file or directory"},
      {"configured missing path under claude", "claude", missing, withClaude, "", "",
       "find claude binary \"" + missing + "\": exec: \"" + missing + "\": stat " + missing +
           ": no such file or directory"},
      {"configured path that is not executable", "claude", env.Root() + "/plain/claude", withClaude, "", "",
       "find claude binary \"" + env.Root() + "/plain/claude\": exec: \"" + env.Root() +
           "/plain/claude\": permission denied"},
      {"configured existing path wins over PATH", "auto", env.Root() + "/named/my-claude", withClaude, "claude",
       env.Root() + "/named/my-claude", ""},
      {"configured name searched on PATH", "claude", "my-claude", env.Root() + "/named:/usr/bin", "claude",
       env.Root() + "/named/my-claude", ""},
      {"configured relative path made absolute", "claude", "./rel/claude", without, "claude",
       env.Root() + "/rel/claude", ""},
      {"relative PATH entry is not searched: auto", "auto", "", "rel:/usr/bin:/bin", "mock", "", ""},
      {"relative PATH entry is not searched: claude", "claude", "", "rel:/usr/bin:/bin", "", "",
       "find claude binary in PATH: exec: \"claude\": executable file not found in $PATH"},
  };
  // Needed by the rows with ./rel/claude and with the PATH entry rel: from this directory that
  // entry does hold a claude, so those rows prove that it is skipped, not that it is empty.
  Chdir here(env.Root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    env.SetEnv("PATH", c.path);
    auto resolver = NewSystemExecutorResolver(c.claudeBin);
    auto r = resolver->Resolve(c.name);
    if (c.wantName.empty()) {
      ASSERT_FALSE(r.has_value()) << r->Name;
      EXPECT_EQ(r.error().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Name, c.wantName);
    ASSERT_NE(r->Exec, nullptr);
    // Null for the mock, which is how the two kinds are told apart below.
    auto claude = std::dynamic_pointer_cast<ClaudeCLIExecutor>(r->Exec);
    if (c.wantName == "claude") {
      ASSERT_NE(claude, nullptr);
      EXPECT_EQ(claude->Binary, c.wantBinary);
      EXPECT_EQ(claude->Runner, nullptr);
      EXPECT_EQ(claude->Stdout, nullptr);
    } else {
      EXPECT_EQ(claude, nullptr);
    }
  }
}

// The manager sets live output on the executor it is given, so a shared object would pass one
// caller's writer on to another. Both results are still alive when compared, so different objects
// must have different addresses.
TEST(SystemResolver, EveryResolveMakesAFreshClaudeExecutor) {
  StandinEnv env;
  auto resolver = NewSystemExecutorResolver(StandinEnv::Claude());
  auto a = resolver->Resolve("claude");
  auto b = resolver->Resolve("claude");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->Exec, b->Exec);
}

TEST(ClaudePrintArgs, PrintFormWithAuthenticationArgumentsRightAfterThePrompt) {
  StandinEnv env;
  const std::vector<std::string> fixed = {"--dangerously-skip-permissions",
                                          "--setting-sources",
                                          "project",
                                          "--disable-slash-commands",
                                          "--no-session-persistence",
                                          "--tools",
                                          "Read,Write,Edit,Glob,Grep,LS"};
  std::vector<std::string> want = {"-p", "the prompt"};
  want.insert(want.end(), fixed.begin(), fixed.end());
  // Holds only while ANTHROPIC_API_KEY is unset: the two prompt arguments, then the seven fixed
  // ones.
  EXPECT_EQ(claudePrintArgs("the prompt"), want);

  env.SetEnv("ANTHROPIC_API_KEY", "k");
  // With a key set, --bare takes third place and pushes the fixed arguments back by one, ten in
  // all.
  want = {"-p", "the prompt", "--bare"};
  want.insert(want.end(), fixed.begin(), fixed.end());
  EXPECT_EQ(claudePrintArgs("the prompt"), want);
}

}  // namespace
}  // namespace tarnwick::loop
