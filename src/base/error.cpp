/*
 * Builds errors that carry a message, an optional cause and an errno, and searches them by walking
 * the causes from the outermost error inward.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace tarnwick::base {

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  // Only the address matters: each call allocates its own int, and copies of the error share it.
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

Error Error::Wrap(std::string_view prefix) const {
  std::string msg(prefix);
  msg += ": ";
  msg += message_;
  Error e(std::move(msg), *this);
  // Copied so that Errno() on the outer error answers without a walk.
  e.errno_ = errno_;
  return e;
}

bool Is(const Error& err, const Error& target) {
  // Ordinary errors all have a null identity, so without this check any two of them would match.
  if (target.Identity() == nullptr) return false;
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Identity() == target.Identity()) return true;
  }
  return false;
}

bool HasErrno(const Error& err, int code) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Errno() == code) return true;
  }
  return false;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out(text ? text : "unknown error");
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += ErrnoText(err);
  Error e(std::move(msg));
  e.WithErrno(err);
  return e;
}

}  // namespace tarnwick::base
