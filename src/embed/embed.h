// Read-only file trees: the ones compiled into the executable and small
// in-memory trees for tests. Paths use "/" and begin with the tree's root
// directory name ("agents/planner.md"); no leading or trailing slash.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::embed {

struct Entry {
  std::string_view Path;  // full path inside the trees
  bool IsDir = false;
  size_t Size = 0;        // bytes, 0 for directories
  // A file's content and digest, as ReadFile and FileSha256 give them;
  // empty for a directory.
  std::string_view Data;
  std::string_view Sha256;
  std::string_view Name() const;  // last path element
};

// What a walk callback asks for next.
enum class WalkAction { Continue, SkipDir, Stop };

using WalkFn = std::function<base::Result<WalkAction>(const Entry&)>;

class Tree {
 public:
  virtual ~Tree() = default;

  // Visits start itself, then everything below it: directories and files in
  // lexical order of their names, depth first ("api/" before "api-design/").
  // SkipDir on a directory skips its contents; an error from fn ends the walk
  // and is returned. A missing start is a not-found error.
  base::Status Walk(std::string_view start, const WalkFn& fn) const;

  // The content of a file; a missing path or a directory is an error
  // ("open <path>: no such file or directory" / "read <path>: is a directory").
  base::Result<std::string_view> ReadFile(std::string_view path) const;

  // The lower-case hex SHA-256 of a file's content (computed when the tree
  // was built, so asking costs no hashing); errors as ReadFile.
  base::Result<std::string_view> FileSha256(std::string_view path) const;

  // The entry at path, or a not-found error. "." or "" names the top.
  base::Result<Entry> Stat(std::string_view path) const;

  // Names directly inside a directory, in lexical order.
  base::Result<std::vector<Entry>> ReadDir(std::string_view path) const;

 protected:
  struct Item {
    std::string_view path;
    bool isDir;
    std::string_view data;
    std::string_view sha256;  // hex digest of data; empty for a directory
  };
  // All entries in walk order (directories before their contents).
  virtual const std::vector<Item>& items() const = 0;

 private:
  // Index of path in items(), or -1.
  long find(std::string_view path) const;
  static Entry entryOf(const Item& item);
};

// The trees compiled into the executable.
const Tree& Assets();

// A tree held in memory, for tests: files by path; directories are implied.
// Its index points into its own members, so it is neither copied nor moved.
class MemTree : public Tree {
 public:
  explicit MemTree(std::map<std::string, std::string> files);
  MemTree(const MemTree&) = delete;
  MemTree& operator=(const MemTree&) = delete;

 protected:
  const std::vector<Item>& items() const override { return items_; }

 private:
  std::vector<std::string> paths_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> digests_;
  std::vector<Item> items_;
};

// Walk-order comparison of two paths: element by element, bytes within one.
bool WalkLess(std::string_view a, std::string_view b);

}  // namespace tarnwick::embed
