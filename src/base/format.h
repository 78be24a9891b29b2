// printf-style formatting with the verbs the tool's texts use:
//   %s %d %v %#v %q %w %t %f %.Nf %+.Nf %x %o %c %%, flags - + 0, widths in characters.
// %q quotes like a Go string literal; %v of a text list prints [a b]; %v/%w of an
// Error print its message. A mismatched verb prints a marker such as
// %!d(string=x) and never throws. User text must never be used as the format.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace tarnwick::base {

// One formatting argument. Constructed implicitly from the supported types.
class FmtArg {
 public:
  enum class Kind { Text, Int, Uint, Float, Bool, TextList, Err };

  FmtArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  FmtArg(const char* s) : kind_(Kind::Text), text_(s ? s : "") {}
  FmtArg(bool b) : kind_(Kind::Bool), int_(b ? 1 : 0) {}
  FmtArg(char c) : kind_(Kind::Int), int_(static_cast<unsigned char>(c)) {}
  template <typename T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, char>)
  FmtArg(T v) : kind_(Kind::Int), int_(static_cast<int64_t>(v)) {}
  template <typename T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, char>)
  FmtArg(T v) : kind_(Kind::Uint), uint_(static_cast<uint64_t>(v)) {}
  FmtArg(double v) : kind_(Kind::Float), float_(v) {}
  FmtArg(float v) : kind_(Kind::Float), float_(v) {}
  FmtArg(const std::vector<std::string>& list) : kind_(Kind::TextList), list_(&list) {}
  FmtArg(const Error& err) : kind_(Kind::Err), err_(&err) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t intValue() const { return int_; }
  uint64_t uintValue() const { return uint_; }
  double floatValue() const { return float_; }
  bool boolValue() const { return int_ != 0; }
  const std::vector<std::string>& list() const { return *list_; }
  const Error& error() const { return *err_; }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  const std::vector<std::string>* list_ = nullptr;
  const Error* err_ = nullptr;
};

std::string SprintfV(std::string_view format, std::span<const FmtArg> args);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};  // trailing dummy keeps the array non-empty
  return SprintfV(format, std::span<const FmtArg>(list, sizeof...(A)));
}

// Like Sprintf, but the result is an Error; the first Error argument bound to a
// %w verb becomes the wrapped cause (so Is() finds sentinels through it).
Error ErrorfV(std::string_view format, std::span<const FmtArg> args);

template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  return ErrorfV(format, std::span<const FmtArg>(list, sizeof...(A)));
}

// %q of one text: a Go-style double-quoted literal.
std::string Quote(std::string_view s);

}  // namespace tarnwick::base
