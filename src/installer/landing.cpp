// Where a path below the Claude directory leads: through which of the user's
// links, and to which real place.

#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/paths.h"
#include "installer/internal.h"

namespace tarnwick::installer {

namespace {

// The real form of the path a link's chain ends at: its directory resolved
// (it may itself be reached through links), its name kept.
std::string realTarget(const std::string& target) {
  auto dir = base::ResolvedPath(base::Dir(target));
  return base::Join(dir ? *dir : base::Dir(target), base::Base(target));
}

// The text of the link at path, one hop.
base::Result<std::string> readLink(const std::string& path) {
  std::string text(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
  if (n < 0) return base::Fail(base::PathError("readlink", path, errno));
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace

base::Result<bool> Lander::LeadsThrough(const std::string& path, const std::string& at) {
  TW_ASSIGN(Landing dir, Dir(base::Dir(path)));
  std::string here = base::Join(dir.At, base::Base(path));
  if (dir.Here.leadsTo != Node::Dir) return false;
  // Each hop of a chain of links at the final element, its directory resolved.
  for (int hop = 0; hop < 40; ++hop) {
    if (here == at) return true;
    TW_ASSIGN(Node node, disk_.LookFollowing(here));
    if (node.kind != Node::Link) return false;
    TW_ASSIGN(std::string text, readLink(here));
    here = realTarget(base::IsAbs(text) ? text : base::Join(base::Dir(here), text));
  }
  return false;
}

base::Result<Landing> Lander::Dir(const std::string& path) {
  if (path == root_) {
    Landing l;
    l.At = root_;
    l.Here.kind = l.Here.leadsTo = Node::Dir;
    return l;
  }
  if (auto it = dirs_.find(path); it != dirs_.end()) return it->second;
  TW_ASSIGN(Landing parent, Dir(base::Dir(path)));
  Landing l;
  l.At = base::Join(parent.At, base::Base(path));
  l.ThroughLink = parent.ThroughLink;
  if (parent.Here.leadsTo == Node::Dir) {
    // parent.At is a real path: nothing on the way to the name is a link.
    TW_ASSIGN(l.Here, disk_.LookFollowing(l.At));
    if (l.Here.kind == Node::Link) {
      l.ThroughLink = true;
      if (l.Here.leadsTo == Node::Dir) {
        auto real = base::ResolvedPath(l.At);
        l.At = real ? *real : realTarget(l.Here.target);
      } else {
        l.At = realTarget(l.Here.target);
      }
    }
  }
  dirs_.emplace(path, l);
  return l;
}

base::Result<Landing> Lander::File(const std::string& path) {
  TW_ASSIGN(Landing dir, Dir(base::Dir(path)));
  Landing l;
  l.At = base::Join(dir.At, base::Base(path));
  l.ThroughLink = dir.ThroughLink;
  if (dir.Here.leadsTo != Node::Dir) return l;
  TW_ASSIGN(l.Here, disk_.LookFollowing(l.At));
  if (l.Here.kind == Node::Link) {
    l.ThroughLink = true;
    l.At = realTarget(l.Here.target);
  }
  return l;
}

}  // namespace tarnwick::installer
