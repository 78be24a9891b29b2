/*
 * Tests the trees through their public calls. Most cases use a small in-memory fixture whose names
 * are picked to separate name order from plain byte order, and WalkLess is also compared with a
 * second, simpler implementation. The compiled-in tree is checked against the assets directory on
 * disk, which is located through the TARNWICK_SOURCE_DIR environment variable, so that test needs
 * the source tree at run time.
 */
#include "embed/embed.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"

namespace tarnwick::embed {
namespace {

// Flattens a walk into a list, marking directories with a trailing slash so that one comparison
// checks both order and kind. An empty skip means nothing is skipped.
std::vector<std::string> walkPaths(const Tree& tree, std::string_view start,
                                   std::string_view skip = {}) {
  std::vector<std::string> out;
  auto st = tree.Walk(start, [&](const Entry& e) -> base::Result<WalkAction> {
    out.push_back(std::string(e.Path) + (e.IsDir ? "/" : ""));
    if (!skip.empty() && e.Path == skip) return WalkAction::SkipDir;
    return WalkAction::Continue;
  });
  // An ASSERT cannot be used here, because it returns without a value and this function has a
  // result.
  EXPECT_TRUE(st.has_value());
  return out;
}

MemTree fixture() {
  // MemTree can be neither copied nor moved, so this must stay a direct return of a temporary,
  // which is built in the caller's variable.
  return MemTree({
      {"rules/api-design/a.md", "A"},
      {"rules/api/b.md", "B"},
      {"rules/README.md", "readme"},
      {"rules/api.md", "flat"},
      {"skills/x/.hidden", ""},
      {"skills/x/SKILL.md", "skill"},
  });
}

TEST(Tree, WalkIsLexicalPerDirectoryDepthFirst) {
  MemTree t = fixture();
  // "api" sorts before "api-design" and "api.md" as names, so its subtree
  // comes first even though "-" and "." sort before "/" as bytes.
  EXPECT_EQ(walkPaths(t, "rules"),
            (std::vector<std::string>{"rules/", "rules/README.md", "rules/api/", "rules/api/b.md",
                                      "rules/api-design/", "rules/api-design/a.md", "rules/api.md"}));
  // Only b.md disappears: skipping "rules/api" must not swallow "rules/api-design", which shares
  // its leading bytes.
  EXPECT_EQ(walkPaths(t, "rules", "rules/api"),
            (std::vector<std::string>{"rules/", "rules/README.md", "rules/api/", "rules/api-design/",
                                      "rules/api-design/a.md", "rules/api.md"}));
  EXPECT_EQ(walkPaths(t, "skills/x"),
            (std::vector<std::string>{"skills/x/", "skills/x/.hidden", "skills/x/SKILL.md"}));
}

// Name-by-name comparison, the order WalkLess promises.
bool byNames(std::string_view a, std::string_view b) {
  // Splits at every slash and keeps empty names, so "a/" becomes "a" and "", which sorts after "a"
  // and before "a/-".
  auto names = [](std::string_view p) {
    std::vector<std::string_view> out;
    for (size_t at = 0;;) {
      const size_t slash = p.find('/', at);
      out.push_back(p.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
      if (slash == std::string_view::npos) return out;
      at = slash + 1;
    }
  };
  return names(a) < names(b);
}

TEST(Tree, WalkLessOrdersNameByName) {
  // The samples mix bytes below '/' (space, '!', '-', '.') with bytes above 0x7f. Every ordered
  // pair is tried, each path against itself included, so both directions and the equal case are
  // covered.
  const std::string_view paths[] = {"a",     "a/b",   "a-b",   "a.b",  "a/b/c", "a/b-c", "a/bc", "ab",
                                    "a b",   "a!/x",  "a/b!",  "a\x80", "\xc3\xa9", "z",   "a/-",  "a/"};
  for (auto a : paths) {
    for (auto b : paths) EXPECT_EQ(WalkLess(a, b), byNames(a, b)) << "\"" << a << "\" vs \"" << b << "\"";
  }
}

TEST(Tree, WalkStopsOnCallbackErrorAndMissingStart) {
  MemTree t = fixture();
  int seen = 0;
  auto st = t.Walk("rules", [&](const Entry&) -> base::Result<WalkAction> {
    // The first call is for "rules" itself and the second for its README.md; a count still at 2
    // afterwards shows that no entry was visited after the error.
    if (++seen == 2) return base::Fail("boom");
    return WalkAction::Continue;
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "boom");
  EXPECT_EQ(seen, 2);
  auto missing = t.Walk("agents", [](const Entry&) -> base::Result<WalkAction> { return WalkAction::Continue; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

TEST(Tree, ReadStatAndReadDir) {
  MemTree t = fixture();
  EXPECT_EQ(*t.ReadFile("rules/api/b.md"), "B");
  // An empty file is a success with empty content, unlike the missing path below.
  EXPECT_EQ(*t.ReadFile("skills/x/.hidden"), "");
  auto missing = t.ReadFile("rules/nope.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open rules/nope.md: no such file or directory");
  EXPECT_FALSE(t.ReadFile("rules/api").has_value());
  ASSERT_TRUE(t.Stat("rules/api"));
  EXPECT_TRUE(t.Stat("rules/api")->IsDir);
  ASSERT_TRUE(t.Stat("skills/x/SKILL.md"));
  EXPECT_EQ(t.Stat("skills/x/SKILL.md")->Size, 5u);
  auto dir = t.ReadDir("rules");
  ASSERT_TRUE(dir.has_value());
  std::vector<std::string> names;
  for (const auto& e : *dir) names.emplace_back(e.Name());
  // The directory itself and the nested b.md are absent, and the children keep walk order.
  EXPECT_EQ(names, (std::vector<std::string>{"README.md", "api", "api-design", "api.md"}));
}

// Every file under assets/ is embedded byte for byte, dot-files included.
void collect(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  // Paths are gathered relative to root, the form the embedded tree uses, so they can be passed to
  // ReadFile unchanged. Their order is whatever readdir gives, which is enough for counting and
  // lookup.
  DIR* d = opendir((root + "/" + rel).c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    // lstat does not follow symbolic links, so a link counts as neither directory nor regular file
    // and a link cycle cannot cause endless recursion.
    if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      collect(root, r, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(r);
    }
  }
  closedir(d);
}

TEST(Assets, EmbedsEveryFileByteForByte) {
  const char* src = std::getenv("TARNWICK_SOURCE_DIR");
  // This has to stop the test, since building a std::string from a null pointer is undefined.
  ASSERT_NE(src, nullptr);
  std::string root = std::string(src) + "/assets";
  std::vector<std::string> files;
  collect(root, "", files);
  size_t embeddedFiles = 0;
  ASSERT_TRUE(Assets().Walk("", [&](const Entry& e) -> base::Result<WalkAction> {
    if (!e.IsDir && !e.Path.empty()) ++embeddedFiles;
    return WalkAction::Continue;
  }).has_value());
  // The loop below only finds disk files that are missing or different in the tree; comparing
  // counts also catches embedded files that are no longer on disk.
  EXPECT_EQ(embeddedFiles, files.size());
  for (const auto& rel : files) {
    std::ifstream in(root + "/" + rel, std::ios::binary);
    std::stringstream ss;
    // For an empty file this sets the stream's fail bit, but str() still returns the empty text
    // that is expected.
    ss << in.rdbuf();
    auto got = Assets().ReadFile(rel);
    ASSERT_TRUE(got.has_value()) << rel;
    EXPECT_EQ(*got, ss.str()) << rel;
    // The digest the build recorded is the one of these very bytes.
    auto digest = Assets().FileSha256(rel);
    ASSERT_TRUE(digest.has_value()) << rel;
    EXPECT_EQ(*digest, base::Sha256Hex(ss.str())) << rel;
  }
}

TEST(Tree, FileSha256OfMemTreeAndErrors) {
  MemTree tree(std::map<std::string, std::string>{{"a/b.txt", "abc"}});
  auto digest = tree.FileSha256("a/b.txt");
  ASSERT_TRUE(digest.has_value());
  // This is the well-known SHA-256 test value for "abc", written out so that the expectation does
  // not depend on base::Sha256Hex.
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // "a" exists only as the directory implied by "a/b.txt", so this covers the directory error and
  // the next line the missing path.
  EXPECT_FALSE(tree.FileSha256("a").has_value());
  EXPECT_FALSE(tree.FileSha256("a/missing").has_value());
}

}  // namespace
}  // namespace tarnwick::embed
