/*
 * Rewrites path strings and, for a few functions, asks the kernel about the working directory and
 * symbolic links. Nearly everything rests on the cleaned form: joining, taking the parent, making
 * absolute and computing relative paths pass through it, so later steps can compare whole elements
 * as text. The containment test runs in stages: make both paths absolute, resolve links, express
 * the target relative to the root, then look for a leading "..". The Spelled functions stay
 * outside this, because folding ".." before links are resolved can name another directory.
 */
#include "base/paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <unistd.h>

namespace tarnwick::base {

namespace {

// Whether path is already in the form Clean gives it: no empty, "." or ".."
// element, and no slash at its end unless it is "/".
bool isClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  size_t i = path[0] == '/' ? 1 : 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view element = path.substr(i, j - i);
    // Stricter than the result needs: "../a" is already clean but is refused here, and the full
    // pass in Clean then rebuilds it unchanged.
    if (element.empty() || element == "." || element == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string Clean(std::string_view path) {
  if (isClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // Length of out that a ".." may not back up past.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    // The leading slash is output that ".." must never remove, so "/.." stays "/".
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] in this test stays in bounds because the branch above has already
      // taken a "." that ends the path.
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element along with the slash before it: "abc/def" shrinks to "abc", then
        // to "". For a rooted path the scan stops at 1, keeping "/".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A kept ".." cannot be cancelled by a later one, so the floor moves past it: "../.."
        // stays two elements.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      // find gives npos for the last element, and min turns that into n.
      const size_t end = std::min(n, path.find('/', r));
      out.append(path.substr(r, end - r));
      r = end;
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string JoinList(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined.push_back('/');
    joined += p;
    any = true;
  }
  // Returns before Clean, which would turn the empty string into ".".
  if (!any) return "";
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash stays in head so that "/a" gives "/" and not an empty view, which Clean would make
  // ".".
  std::string_view head = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return Clean(head);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string SpelledDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string SpelledJoin(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out != "/") out += '/';
  out += name;
  return out;
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

namespace {

Result<std::string> currentDir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // ERANGE means only that the buffer is too small, so it is doubled and tried again; any other
    // error ends the loop.
    if (errno != ERANGE) return Fail(PathError("getwd", ".", errno));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  TW_ASSIGN(std::string wd, currentDir());
  return Join(wd, path);
}

Result<std::string> Rel(std::string_view basePath, std::string_view targetPath) {
  std::string base = Clean(basePath);
  std::string targ = Clean(targetPath);
  if (targ == base) return std::string(".");
  // With an empty base no element is left to climb out of, so the target comes back whole.
  if (base == ".") base.clear();
  const bool baseRooted = !base.empty() && base[0] == '/';
  const bool targRooted = !targ.empty() && targ[0] == '/';
  if (baseRooted != targRooted) {
    return Fail("Rel: can't make " + std::string(targetPath) + " relative to " + std::string(basePath));
  }
  const size_t bl = base.size();
  const size_t tl = targ.size();
  // b0 and t0 mark the start of the current element, bi and ti its end. From "/a/b/c" to "/a/x"
  // both starts stop at 3, where "b" and "x" differ.
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Skip the leading elements the two have in common.
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // Whole elements are compared, so "/a" and "/ab" share only the root and give "../ab".
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (bi >= bl && ti >= tl) break;
  }
  // Climbing out of ".." would need the name of the directory it left, which the text does not
  // hold.
  if (std::string_view(base).substr(b0, bi - b0) == "..") {
    return Fail("Rel: can't make " + std::string(targetPath) + " relative to " + std::string(basePath));
  }
  if (b0 != bl) {
    // One ".." for the first unmatched base element and one more per slash after it: "b/c" gives
    // "../..", then "/x" is added.
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out.push_back('/');
      out += std::string_view(targ).substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

Result<std::string> CanonicalPath(std::string_view path) {
  TW_ASSIGN(std::string abs, Abs(path));
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(abs.c_str(), nullptr), &std::free);
  if (resolved) return std::string(resolved.get());
  // A path that is not there (or has a missing parent) keeps its absolute form.
  if (errno == ENOENT) return abs;
  return Fail(PathError("realpath", abs, errno));
}

Result<std::string> ResolvedPath(std::string_view path) {
  TW_ASSIGN(std::string abs, Abs(path));
  std::string head = abs;
  // Elements taken off head, in order; head and tail together always spell abs.
  std::string tail;
  for (;;) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(head.c_str(), nullptr), &std::free);
    if (resolved) {
      std::string out(resolved.get());
      return tail.empty() ? out : Join(out, tail);
    }
    if (errno != ENOENT && errno != ENOTDIR) return Fail(PathError("realpath", head, errno));
    // Dir("/") is "/" again, so without this stop the loop would never end.
    if (head == "/") return abs;
    const std::string name = Base(head);
    tail = tail.empty() ? name : name + "/" + tail;
    head = Dir(head);
  }
}

bool IsWithinRoot(std::string_view root, std::string_view target) {
  auto canonRoot = CanonicalPath(root);
  if (!canonRoot) return false;
  auto canonTarget = CanonicalPath(target);
  if (!canonTarget) return false;
  return IsWithinCanonicalRoot(*canonRoot, *canonTarget);
}

bool IsWithinCanonicalRoot(std::string_view canonRoot, std::string_view canonTarget) {
  auto rel = Rel(canonRoot, canonTarget);
  if (!rel) return false;
  const std::string& r = *rel;
  if (r == ".") return true;
  // Testing for "../" with its slash keeps a name such as "..data" inside.
  if (IsAbs(r) || r == ".." || r.starts_with("../")) return false;
  return true;
}

bool ValidComponentName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // A NUL would cut the name short once it is passed on as a C string.
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

}  // namespace tarnwick::base
