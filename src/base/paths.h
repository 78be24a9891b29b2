// Lexical path helpers and the containment rule. Paths use "/" only; a
// backslash is an ordinary file-name character.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::base {

// The shortest lexically equivalent path: repeated slashes collapsed, "."
// elements dropped, "x/.." pairs removed, ".." directly under "/" dropped, no
// trailing slash except for "/" itself. An empty path cleans to ".".
std::string Clean(std::string_view path);

bool IsAbs(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result. A right side
// that is absolute is still placed under the left ("/a" + "/b" is "/a/b");
// ".." elements are resolved lexically, so this alone is no containment check.
// All elements empty gives "".
std::string JoinList(std::initializer_list<std::string_view> parts);
template <typename... Parts>
std::string Join(const Parts&... parts) {
  return JoinList({std::string_view(parts)...});
}

// Everything but the last element, cleaned ("a/b" -> "a", "a" -> ".", "/a" -> "/").
std::string Dir(std::string_view path);
// The last element after trailing slashes are removed ("" -> ".", "/" -> "/").
std::string Base(std::string_view path);
// The path split at its last "/" as it is spelled, nothing cleaned, for
// paths the kernel resolves (a ".." after a linked directory means the
// directory above where the link leads, which cleaning would change):
// everything before it ("/a/b" -> "/a", "/a" -> "/", "a" -> ".").
std::string SpelledDir(std::string_view path);
// dir and name joined with one "/", nothing cleaned ("/" and "x" give "/x").
std::string SpelledJoin(std::string_view dir, std::string_view name);
// The suffix of the last element from its final ".", or "" when it has none.
std::string Ext(std::string_view path);

// The path made absolute against the current directory, cleaned.
Result<std::string> Abs(std::string_view path);

// The relative path from base to target, computed lexically from the cleaned
// forms. Fails when one is absolute and the other is not, or when base holds
// ".." elements that target cannot be expressed against.
Result<std::string> Rel(std::string_view base, std::string_view target);

// The containment form of a path: absolute, with its symbolic links resolved
// when it exists. When the path or one of its parents does not exist, the
// absolute (cleaned) path is returned unchanged, its existing symbolic links
// unresolved. Any other failure is returned.
Result<std::string> CanonicalPath(std::string_view path);

// The path a directory or file is reached at once the symbolic links of its
// longest existing prefix are resolved: absolute, and for a path whose tail
// does not exist yet, that tail appended unchanged. A dangling link on the
// way is left as it is (nothing resolves it). Any failure but a missing
// element is returned.
Result<std::string> ResolvedPath(std::string_view path);

// True when target lies in root or is root itself, comparing the
// CanonicalPath of both. A failure to canonicalise either counts as outside.
// "root/..data" is inside; "root/../x" is not.
bool IsWithinRoot(std::string_view root, std::string_view target);
// The same test for a root and a target that are already in their
// CanonicalPath form: a caller checking many targets against one root
// resolves each path once.
bool IsWithinCanonicalRoot(std::string_view canonRoot, std::string_view canonTarget);

// True when name can be used as exactly one path element below a directory:
// not empty, not "." or "..", and holding no "/", "\" or NUL (so it is never
// absolute either).
bool ValidComponentName(std::string_view name);

}  // namespace tarnwick::base
