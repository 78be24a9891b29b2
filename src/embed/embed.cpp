/*
 * Serves file trees out of one sorted vector of items, in which a path is found by binary search
 * and a directory's contents form one contiguous run. Stat, ReadFile and FileSha256 look a path up
 * through find, while ReadDir is a Walk that refuses to descend. The two concrete trees differ in
 * how they fill the vector: AssetTree copies the generated index, MemTree sorts its files together
 * with the directories their paths imply. The vector must be in WalkLess order, because find and
 * Walk rely on it without checking. Results are views, so those from a MemTree must not outlive
 * it.
 */
#include "embed/embed.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/sha256.h"
#include "embed/generated_index.h"

namespace tarnwick::embed {

std::string_view Entry::Name() const {
  size_t slash = Path.rfind('/');
  return slash == std::string_view::npos ? Path : Path.substr(slash + 1);
}

bool WalkLess(std::string_view a, std::string_view b) {
  // Comparing name by name equals comparing bytes with '/' taken as the
  // lowest byte (no name holds a NUL): "api/x" before "api-design", and a
  // directory before everything below it.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // Equal bytes were skipped above, so at most one side is '/' here. The unsigned cast keeps
    // bytes from 0x80 up after ASCII where char is signed.
    const unsigned ca = a[i] == '/' ? 0u : static_cast<unsigned char>(a[i]);
    const unsigned cb = b[i] == '/' ? 0u : static_cast<unsigned char>(b[i]);
    return ca < cb;
  }
  return a.size() < b.size();
}

namespace {

std::string_view normalise(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are already gone, so "./" names the top too, and "/" has become empty.
  if (path == ".") return {};
  return path;
}

bool under(std::string_view path, std::string_view dir) {
  if (dir.empty()) return true;
  // The slash test keeps siblings apart: "rules/api-design" starts with "rules/api" but has '-' at
  // index 9. A directory is not under itself.
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

Entry Tree::entryOf(const Item& item) {
  if (item.isDir) return Entry{item.path, true, 0, {}, {}};
  return Entry{item.path, false, item.data.size(), item.data, item.sha256};
}

long Tree::find(std::string_view path) const {
  const auto& all = items();
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const Item& item, std::string_view p) { return WalkLess(item.path, p); });
  // lower_bound gives the first item not ordered before path, which on a miss is merely a
  // neighbour, hence the equality test.
  if (it == all.end() || it->path != path) return -1;
  return static_cast<long>(it - all.begin());
}

base::Result<Entry> Tree::Stat(std::string_view path) const {
  path = normalise(path);
  // The top has no item of its own, so its entry is made up here, as Walk does.
  if (path.empty()) return Entry{{}, true, 0, {}, {}};
  long i = find(path);
  if (i < 0) return base::Fail(base::PathError("stat", path, ENOENT));
  const Item& item = items()[static_cast<size_t>(i)];
  return entryOf(item);
}

base::Result<std::string_view> Tree::ReadFile(std::string_view path) const {
  path = normalise(path);
  long i = path.empty() ? -1 : find(path);
  if (i < 0) return base::Fail(base::PathError("open", path, ENOENT));
  const Item& item = items()[static_cast<size_t>(i)];
  if (item.isDir) return base::Fail(base::PathError("read", path, EISDIR));
  return item.data;
}

base::Result<std::string_view> Tree::FileSha256(std::string_view path) const {
  path = normalise(path);
  long i = path.empty() ? -1 : find(path);
  if (i < 0) return base::Fail(base::PathError("open", path, ENOENT));
  const Item& item = items()[static_cast<size_t>(i)];
  if (item.isDir) return base::Fail(base::PathError("read", path, EISDIR));
  return item.sha256;
}

base::Result<std::vector<Entry>> Tree::ReadDir(std::string_view path) const {
  path = normalise(path);
  std::vector<Entry> out;
  TW_TRY(Walk(path, [&](const Entry& e) -> base::Result<WalkAction> {
    // Walk reports the directory itself first; it is not one of its own children. SkipDir below
    // then keeps grandchildren out.
    if (e.Path == path) return WalkAction::Continue;
    out.push_back(e);
    return e.IsDir ? WalkAction::SkipDir : WalkAction::Continue;
  }));
  return out;
}

base::Status Tree::Walk(std::string_view start, const WalkFn& fn) const {
  start = normalise(start);
  const auto& all = items();
  size_t i = 0;
  if (!start.empty()) {
    long at = find(start);
    if (at < 0) return base::Fail(base::PathError("open", start, ENOENT));
    i = static_cast<size_t>(at);
    const Item& first = all[i];
    TW_ASSIGN(WalkAction act, fn(entryOf(first)));
    if (act == WalkAction::Stop || !first.isDir || act == WalkAction::SkipDir) return {};
    ++i;
  } else {
    TW_ASSIGN(WalkAction act, fn(Entry{{}, true, 0, {}, {}}));
    // Skipping the contents of the top leaves nothing to visit, so SkipDir ends the walk just as
    // Stop does.
    if (act != WalkAction::Continue) return {};
  }
  // Entries below start are contiguous in walk order.
  while (i < all.size() && under(all[i].path, start)) {
    const Item& item = all[i];
    TW_ASSIGN(WalkAction act, fn(entryOf(item)));
    if (act == WalkAction::Stop) return {};
    ++i;
    // The index has already moved past the directory, so the inner loop starts at its first
    // descendant. SkipDir on a file acts like Continue.
    if (item.isDir && act == WalkAction::SkipDir) {
      while (i < all.size() && under(all[i].path, item.path)) ++i;
    }
  }
  return {};
}

namespace {

class AssetTree : public Tree {
 public:
  AssetTree() {
    const char* blob = generated::Blob();
    items_.reserve(generated::kIndexSize);
    for (size_t i = 0; i < generated::kIndexSize; ++i) {
      const auto& e = generated::kIndex[i];
      if (e.pathLen == 0) continue;
      // Index order is kept as it comes, so the generator must emit entries in WalkLess order.
      items_.push_back(Item{std::string_view(e.path, e.pathLen), e.isDir,
                            e.isDir ? std::string_view() : std::string_view(blob + e.offset, e.size),
                            std::string_view(e.sha256)});
    }
  }

 protected:
  const std::vector<Item>& items() const override { return items_; }

 private:
  std::vector<Item> items_;
};

}  // namespace

const Tree& Assets() {
  static const AssetTree tree;
  return tree;
}

MemTree::MemTree(std::map<std::string, std::string> files) : files_(std::move(files)) {
  std::set<std::string> dirs;
  for (const auto& [path, _] : files_) {
    // Each slash ends one ancestor: "a/b/c" adds "a" and "a/b", and the set drops repeats from
    // sibling files.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      dirs.insert(path.substr(0, slash));
    }
  }
  paths_.assign(dirs.begin(), dirs.end());
  // This must finish before the views in order are taken, since sorting or growing paths_
  // afterwards would change the strings under them.
  std::sort(paths_.begin(), paths_.end(), [](const std::string& a, const std::string& b) { return WalkLess(a, b); });
  std::vector<std::pair<std::string_view, bool>> order;
  for (const auto& d : paths_) order.emplace_back(d, true);
  for (const auto& [path, _] : files_) order.emplace_back(path, false);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return WalkLess(a.first, b.first); });
  // Map nodes stay put as others are inserted, so the items can point at these digests and at the
  // keys and contents of files_.
  for (const auto& [path, data] : files_) digests_[path] = base::Sha256Hex(data);
  for (const auto& [path, isDir] : order) {
    const std::string key(path);
    items_.push_back(Item{path, isDir, isDir ? std::string_view() : std::string_view(files_.at(key)),
                          isDir ? std::string_view() : std::string_view(digests_.at(key))});
  }
}

}  // namespace tarnwick::embed
