// Where a path below the Claude directory leads: through which of the user's
// links, and to which real place.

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

}  // namespace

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
