// Error values shared by every component. No exception crosses a component
// boundary: operations return Result<T> or Status carrying an Error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // A sentinel is one value for the whole process; Is() finds it by identity
  // anywhere along a chain of wrapped causes.
  static Error Sentinel(std::string message);

  const std::string& Message() const { return message_; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // errno of the operating-system failure behind this error, 0 when none.
  int Errno() const { return errno_; }

  // A new error "<prefix>: <this message>" that keeps this one as its cause.
  Error Wrap(std::string_view prefix) const;

  Error& WithErrno(int err) {
    errno_ = err;
    return *this;
  }

  // Identity of a sentinel; null for ordinary errors.
  const void* Identity() const { return identity_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> identity_;
  int errno_ = 0;
};

// True when err or any error it wraps is the sentinel target.
bool Is(const Error& err, const Error& target);

// True when err or a cause carries the given errno.
bool HasErrno(const Error& err, int code);
inline bool IsNotExist(const Error& err) { return HasErrno(err, 2 /* ENOENT */); }

// Lower-case operating-system text for an errno ("no such file or directory").
std::string ErrnoText(int err);

// "<op> <path>: <errno text>", carrying the errno ("open /x: permission denied").
Error PathError(std::string_view op, std::string_view path, int err);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace tarnwick::base

#define TW_CONCAT_INNER(a, b) a##b
#define TW_CONCAT(a, b) TW_CONCAT_INNER(a, b)

// Returns the error of a Status or Result expression from the enclosing function.
#define TW_TRY(expr)                                                  \
  do {                                                                \
    auto&& tw_try_result_ = (expr);                                   \
    if (!tw_try_result_) return ::std::unexpected(tw_try_result_.error()); \
  } while (0)

// TW_ASSIGN(auto x, Foo()); declares x from a Result or returns its error.
#define TW_ASSIGN(lhs, expr) TW_ASSIGN_IMPL(TW_CONCAT(tw_assign_, __LINE__), lhs, expr)
#define TW_ASSIGN_IMPL(tmp, lhs, expr)                   \
  auto tmp = (expr);                                     \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
