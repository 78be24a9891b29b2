/*
 * Turns a printf-style format and a list of typed arguments into text, or into an error that can
 * carry a cause. A printer made for one call walks the format once, collects flags, width,
 * precision and verb into a small spec, and hands that with the next argument to a dispatcher that
 * picks a helper by argument kind and verb. The helpers build the unpadded text and mostly leave
 * width to one shared padding routine. Mistakes in a format do not stop the run: they become
 * markers inside the output. The index of the first error printed with %w is kept during the run,
 * so it has to be read after it.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/text.h"

namespace tarnwick::base {

namespace {

constexpr char32_t kRuneError = 0xFFFD;
// Widths and precisions above this are refused, so a stray "%99999999999d"
// in a text cannot ask for gigabytes of padding.
constexpr int kMaxWidth = 1000000;

// Printable as in a Go string literal: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Without full Unicode tables we treat every code
// point as printable except controls, the white-space separators, the format
// characters, private-use and non-characters, and the unassigned planes; the
// few other unassigned code points are kept as they are.
bool isPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == ' ') return true;
  if (IsSpaceRune(r)) return false;
  // Characters that show nothing or change how their neighbours are laid out, such as U+200B, the
  // zero-width space. Printed raw in a quoted string they could not be seen, so they are reported
  // unprintable and come out as escapes.
  if (r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F ||
      r == 0x890 || r == 0x891 || r == 0x8E2 || r == 0x180E || (r >= 0x200B && r <= 0x200F) ||
      (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF ||
      (r >= 0xFFF0 && r <= 0xFFFB) || r == 0x110BD || r == 0x110CD ||
      (r >= 0x13430 && r <= 0x1343F) || (r >= 0x1BCA0 && r <= 0x1BCA3) ||
      (r >= 0x1D173 && r <= 0x1D17A)) {
    return false;
  }
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // non-characters
  // The mask drops the lowest bit and everything above 16 bits, so one test matches the last two
  // code points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // U+xFFFE and U+xFFFF
  if (r >= 0x40000 && r < 0xE0100) return false;  // unassigned planes, tag characters
  if (r >= 0xE01F0) return false;                 // rest of plane 14, private planes
  return true;
}

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // This test has to come before the printable test, because the quote and the backslash are both
  // printable and would otherwise be written bare. Only the quote in use is escaped: inside double
  // quotes an apostrophe stays as it is.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly ? (r < 0x80 && isPrintRune(r)) : isPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kHexLower[(r >> 4) & 0xF];
    out += kHexLower[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    // Writes four hex digits from the highest down: U+200B gives 2, 0, 0, b. The \U branch does
    // the same with eight.
    for (int shift = 12; shift >= 0; shift -= 4) out += kHexLower[(r >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHexLower[(r >> shift) & 0xF];
  }
}

std::string quoteWith(std::string_view s, char quote, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const char32_t r = DecodeRune(s, i, &len);
    // The length tells the two cases apart: a genuine U+FFFD takes three bytes in UTF-8, so the
    // replacement character with length 1 means the byte did not decode. A lone 0xFF comes out as
    // \xff.
    if (r == kRuneError && len == 1) {
      // An invalid byte is shown as itself, never as U+FFFD.
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHexLower[b >> 4];
      out += kHexLower[b & 0xF];
    } else {
      appendEscapedRune(out, r, quote, asciiOnly);
    }
    i += len;
  }
  out += quote;
  return out;
}

// Tells whether the text can stand unchanged between backquotes, where no escapes exist. A
// backquote would end the literal, and invalid bytes, U+FEFF and controls other than tab, newline
// included, are refused too. Empty text passes.
bool canBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const char32_t r = DecodeRune(s, i, &len);
    if (r == kRuneError && len == 1) return false;
    if (r == '`' || r == 0xFEFF) return false;
    if (r != '\t' && (r < ' ' || r == 0x7F)) return false;
    i += len;
  }
  return true;
}

// The parsed form of one directive. Precision 0 is a real request and differs from -1. A parsed
// width is at least 1, because a leading 0 is read as a flag.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool zero = false;
  bool space = false;
  int width = -1;  // -1: none
  int prec = -1;   // -1: none
  char32_t verb = 0;
};

void appendPadding(std::string& out, size_t n, char c) { out.append(n, c); }

// Pads body to the width in characters; zeros go on the left only.
void pad(std::string& out, std::string_view body, const Spec& sp, bool allowZero = true) {
  // Width counts characters, not bytes, so accented text still lines up. Without a width the count
  // is skipped and the body is appended whole, as it is when it already fills the width; nothing
  // is ever cut here.
  const size_t count = sp.width > 0 ? CharCount(body) : 0;
  const size_t want = sp.width > 0 ? static_cast<size_t>(sp.width) : 0;
  if (count >= want) {
    out += body;
    return;
  }
  if (sp.minus) {
    out += body;
    appendPadding(out, want - count, ' ');
  } else {
    appendPadding(out, want - count, (sp.zero && allowZero) ? '0' : ' ');
    out += body;
  }
}

// Precision cuts the text, in characters, before the width is applied: %5.2s of abcdef gives three
// spaces and ab.
void fmtText(std::string& out, std::string_view s, const Spec& sp) {
  if (sp.prec >= 0) {
    pad(out, FirstChars(s, static_cast<size_t>(sp.prec)), sp);
  } else {
    pad(out, s, sp);
  }
}

void fmtQuoted(std::string& out, std::string_view s, const Spec& sp) {
  // Owns the shortened text that s is pointed at below, so it must live until the end of the
  // function. Cutting happens before quoting, so quotes and escapes do not count towards the
  // precision.
  std::string cut;
  if (sp.prec >= 0) {
    cut = FirstChars(s, static_cast<size_t>(sp.prec));
    s = cut;
  }
  if (sp.sharp && canBackquote(s)) {
    std::string q = "`";
    q += s;
    q += '`';
    pad(out, q, sp);
    return;
  }
  pad(out, quoteWith(s, '"', sp.plus), sp);
}

// Precision counts input bytes here, not characters or hex digits. For the text hi, %x gives 6869,
// %#x gives 0x6869, and with the space flag as well each byte gets its own prefix: 0x68 0x69.
void fmtHexBytes(std::string& out, std::string_view s, const Spec& sp, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  size_t n = s.size();
  if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < n) n = static_cast<size_t>(sp.prec);
  std::string body;
  if (sp.sharp && n > 0) body += upper ? "0X" : "0x";
  for (size_t i = 0; i < n; ++i) {
    if (sp.space && i > 0) {
      body += ' ';
      if (sp.sharp) body += upper ? "0X" : "0x";
    }
    const auto b = static_cast<unsigned char>(s[i]);
    body += digits[b >> 4];
    body += digits[b & 0xF];
  }
  pad(out, body, sp);
}

// Takes sign and magnitude apart, so the full signed and unsigned 64-bit ranges share one path.
// The result is built in the order sign, base prefix, zeros, digits.
void fmtInteger(std::string& out, bool negative, uint64_t magnitude, unsigned base, bool upper,
                const Spec& sp) {
  const char* digitSet = upper ? kHexUpper : kHexLower;
  std::string digits;
  if (magnitude == 0) {
    // An explicit zero precision prints nothing for the value zero.
    if (sp.prec != 0) digits = "0";
  } else {
    while (magnitude > 0) {
      // The remainder yields the lowest digit first, so each new digit goes in at the front.
      digits.insert(digits.begin(), digitSet[magnitude % base]);
      magnitude /= base;
    }
  }
  size_t minDigits = 0;
  // An explicit precision overrides the zero flag: %08.3d of 7 gives 007 with five spaces before
  // it.
  if (sp.prec >= 0) {
    minDigits = static_cast<size_t>(sp.prec);
  } else if (sp.zero && !sp.minus && sp.width > 0) {
    // Zero padding fills the width after the sign.
    minDigits = static_cast<size_t>(sp.width);
    // The sign takes one place of the width: %05d of -42 asks for four digits and gives -0042. The
    // width is at least 1 here, so the unsigned count cannot wrap.
    if (negative || sp.plus || sp.space) --minDigits;
  }
  if (digits.size() < minDigits) digits.insert(0, minDigits - digits.size(), '0');
  std::string_view prefix;
  if (sp.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    // Octal gets its leading 0 only when the digits do not start with one already: 8 prints as
    // 010, while 0 stays 0.
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
    if (base == 2) prefix = "0b";
  }
  std::string body;
  if (negative) {
    body += '-';
  } else if (sp.plus) {
    body += '+';
  } else if (sp.space) {
    body += ' ';
  }
  body += prefix;
  body += digits;
  // Zeros wanted by the flag are already in the digits, behind the sign. Letting the padding add
  // more would put them in front of the sign, so any gap left is filled with spaces.
  pad(out, body, sp, /*allowZero=*/false);
}

// Shortest decimal digits that read back as v: the digits (no point) and the
// decimal exponent of the first digit. v must be finite and non-negative.
void shortestDigits(double v, std::string& digits, int& exp10) {
  char buf[64];
  // Without a precision argument, to_chars produces the fewest digits that read back as the same
  // double. For 1234.5 it writes 1.2345e+03, which becomes the digits 12345 and exponent 3. At
  // most 17 significant digits occur, so the buffer is ample.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  digits.clear();
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
}

// The shortest form that reads back (1.5, 0.0001, 1e+06, 1.2345e-05): exponent
// form for decimal exponents below -4 or from 6 on, never a forced ".0".
std::string shortestFloat(double v) {
  std::string digits;
  int exp10 = 0;
  shortestDigits(v, digits, exp10);
  std::string out;
  if (exp10 < -4 || exp10 >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    const int a = exp10 < 0 ? -exp10 : exp10;
    // The exponent has at least two digits, as printf writes it: 1e+06, but 1e+100.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  const int dp = exp10 + 1;  // digits before the decimal point
  if (dp <= 0) {
    out = "0.";
    // For 0.0001 the digits are 1 and the exponent is -4, so dp is -3 and three zeros go between
    // the point and the digit.
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out = digits;
    // Fills whole numbers up to the units place: 120 arrives as digits 12 with dp 3 and needs one
    // zero.
    out.append(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

void fmtFloat(std::string& out, double v, const Spec& sp) {
  char verb = static_cast<char>(sp.verb);
  if (verb == 'v') verb = 'g';
  std::string num;  // unsigned text of |v|
  // Reads the sign bit instead of comparing with zero, so negative zero keeps its sign and prints
  // as -0. The number itself is formatted from its absolute value, and the sign is added later.
  const bool negative = std::signbit(v);
  if (std::isnan(v)) {
    num = "NaN";
  } else if (std::isinf(v)) {
    num = "Inf";
  } else if ((verb == 'g' || verb == 'G') && sp.prec < 0) {
    num = shortestFloat(std::fabs(v));
    if (verb == 'G') num = ToUpperASCII(num);
  } else {
    int prec = sp.prec < 0 ? 6 : sp.prec;
    // Keeps the output inside the buffer below. The longest case is %f of the largest double: 309
    // digits, the point and 1000 decimals make 1310 characters plus the terminator. Raising this
    // limit means enlarging the buffer too.
    if (prec > 1000) prec = 1000;
    const char fmt[] = {'%', '.', '*', verb, '\0'};
    char buf[1400];
    const int n = std::snprintf(buf, sizeof buf, fmt, prec, std::fabs(v));
    num.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  std::string sign;
  // NaN shows a sign only when a flag asks for one, whatever its sign bit says. Positive infinity
  // gets its plus even without a flag.
  if (std::isnan(v)) {
    if (sp.plus) {
      sign = "+";
    } else if (sp.space) {
      sign = " ";
    }
  } else if (negative) {
    sign = "-";
  } else if (std::isinf(v) || sp.plus) {
    sign = "+";
  } else if (sp.space) {
    sign = " ";
  }
  // Zeros in front of Inf or NaN would make no sense, so these are padded with spaces even under
  // the zero flag.
  if (std::isnan(v) || std::isinf(v)) {
    pad(out, sign + num, sp, /*allowZero=*/false);
    return;
  }
  // Zeros go between sign and digits: %08.2f of -3.14159 has 3.14 and a minus, five characters, so
  // three zeros are added to give -0003.14.
  if (sp.zero && !sp.minus && sp.width > 0 && sign.size() + num.size() < static_cast<size_t>(sp.width)) {
    out += sign;
    appendPadding(out, static_cast<size_t>(sp.width) - sign.size() - num.size(), '0');
    out += num;
    return;
  }
  pad(out, sign + num, sp, /*allowZero=*/false);
}

// Serves a single run: the output is moved out at the end. It only views the arguments, so the
// caller's array must outlive it.
class Printer {
 public:
  explicit Printer(std::span<const FmtArg> args) : args_(args) {}

  std::string Run(std::string_view format);
  // Index of the first Error argument bound to %w, or -1.
  int WrappedIndex() const { return wrapped_; }

 private:
  void printArg(const FmtArg& arg, const Spec& sp, size_t index);
  void badVerb(const FmtArg& arg, const Spec& sp);
  // Plain %v form of an argument, used inside markers.
  void plainValue(const FmtArg& arg);

  std::span<const FmtArg> args_;
  std::string out_;
  int wrapped_ = -1;
};

// Supplies the type names shown in markers, in Go's spelling. A char argument is stored as an
// integer and so reads as int.
const char* typeName(const FmtArg& arg) {
  switch (arg.kind()) {
    case FmtArg::Kind::Text: return "string";
    case FmtArg::Kind::Int: return "int";
    case FmtArg::Kind::Uint: return "uint";
    case FmtArg::Kind::Float: return "float64";
    case FmtArg::Kind::Bool: return "bool";
    case FmtArg::Kind::TextList: return "[]string";
    case FmtArg::Kind::Err: return "error";
  }
  return "?";
}

// Starts from a fresh spec, so the width and flags of the failing directive do not leak into the
// marker. Every argument kind accepts v, which keeps badVerb from calling itself without end
// through this method.
void Printer::plainValue(const FmtArg& arg) {
  Spec plain;
  plain.verb = 'v';
  printArg(arg, plain, static_cast<size_t>(-1));
}

void Printer::badVerb(const FmtArg& arg, const Spec& sp) {
  out_ += "%!";
  AppendRune(out_, sp.verb);
  out_ += '(';
  out_ += typeName(arg);
  out_ += '=';
  plainValue(arg);
  out_ += ')';
}

// Writes one argument, choosing by kind first and verb second. The index is the argument's
// position in the call and matters only to %w; nested calls pass the largest size_t to say there
// is none.
void Printer::printArg(const FmtArg& arg, const Spec& sp, size_t index) {
  const char32_t verb = sp.verb;
  switch (arg.kind()) {
    case FmtArg::Kind::Text:
      switch (verb) {
        case 'v':
          if (sp.sharp) {
            pad(out_, Quote(arg.text()), sp);
          } else {
            fmtText(out_, arg.text(), sp);
          }
          return;
        case 's': fmtText(out_, arg.text(), sp); return;
        case 'q': fmtQuoted(out_, arg.text(), sp); return;
        case 'x': fmtHexBytes(out_, arg.text(), sp, false); return;
        case 'X': fmtHexBytes(out_, arg.text(), sp, true); return;
        default: badVerb(arg, sp); return;
      }
    case FmtArg::Kind::Int:
    case FmtArg::Kind::Uint: {
      const bool isSigned = arg.kind() == FmtArg::Kind::Int;
      const bool negative = isSigned && arg.intValue() < 0;
      // Negating after the conversion to unsigned avoids signed overflow for the lowest int64
      // value, whose magnitude 9223372036854775808 does not fit in int64.
      const uint64_t magnitude = isSigned ? (negative ? 0 - static_cast<uint64_t>(arg.intValue())
                                                      : static_cast<uint64_t>(arg.intValue()))
                                          : arg.uintValue();
      switch (verb) {
        case 'v':
        case 'd': {
          Spec s = sp;
          if (verb == 'v') s.sharp = false;  // %#v of an integer is its decimal form
          fmtInteger(out_, negative, magnitude, 10, false, s);
          return;
        }
        case 'x': fmtInteger(out_, negative, magnitude, 16, false, sp); return;
        case 'X': fmtInteger(out_, negative, magnitude, 16, true, sp); return;
        case 'o': fmtInteger(out_, negative, magnitude, 8, false, sp); return;
        case 'b': fmtInteger(out_, negative, magnitude, 2, false, sp); return;
        case 'c':
        case 'q':
        case 'U': {
          char32_t r = kRuneError;
          // Negative numbers, values above 0x10FFFF and surrogates are not valid characters, so %c
          // and %q show U+FFFD in their place.
          if (!negative && magnitude <= 0x10FFFF && !(magnitude >= 0xD800 && magnitude <= 0xDFFF)) {
            r = static_cast<char32_t>(magnitude);
          }
          std::string body;
          if (verb == 'c') {
            AppendRune(body, r);
          } else if (verb == 'U') {
            char buf[32];
            std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(magnitude));
            body = buf;
          } else {
            body += '\'';
            appendEscapedRune(body, r, '\'', sp.plus);
            body += '\'';
          }
          pad(out_, body, sp);
          return;
        }
        default: badVerb(arg, sp); return;
      }
    }
    case FmtArg::Kind::Float:
      switch (verb) {
        case 'v':
        case 'g':
        case 'G':
        case 'f':
        case 'F':
        case 'e':
        case 'E': fmtFloat(out_, arg.floatValue(), sp); return;
        default: badVerb(arg, sp); return;
      }
    case FmtArg::Kind::Bool:
      if (verb == 'v' || verb == 't') {
        pad(out_, arg.boolValue() ? "true" : "false", sp);
      } else {
        badVerb(arg, sp);
      }
      return;
    case FmtArg::Kind::TextList: {
      const auto& list = arg.list();
      if (verb == 'v' && sp.sharp) {
        // This Go-syntax form ignores width and precision and quotes each element; an empty list
        // gives []string{}.
        out_ += "[]string{";
        for (size_t i = 0; i < list.size(); ++i) {
          if (i > 0) out_ += ", ";
          out_ += Quote(list[i]);
        }
        out_ += '}';
        return;
      }
      // Each element is formatted with the verb and flags, as a slice is.
      out_ += '[';
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out_ += ' ';
        // The width applies to each element, not to the whole list: %3v of a and b gives [  a
        // b]. A wrong verb likewise puts a marker on every element.
        printArg(FmtArg(list[i]), sp, static_cast<size_t>(-1));
      }
      out_ += ']';
      return;
    }
    case FmtArg::Kind::Err: {
      const std::string& msg = arg.error().Message();
      switch (verb) {
        case 'w':
          // The first %w with an error wins. Later ones still print their message but do not
          // change the recorded cause.
          if (wrapped_ < 0 && index != static_cast<size_t>(-1)) wrapped_ = static_cast<int>(index);
          fmtText(out_, msg, sp);
          return;
        case 'v':
        case 's': fmtText(out_, msg, sp); return;
        case 'q': fmtQuoted(out_, msg, sp); return;
        case 'x': fmtHexBytes(out_, msg, sp, false); return;
        case 'X': fmtHexBytes(out_, msg, sp, true); return;
        default: badVerb(arg, sp); return;
      }
    }
  }
}

// Reads a decimal number at format[i]; false when it is too large.
bool parseNum(std::string_view format, size_t& i, int& value) {
  // With no digits present the result is 0 and success, so %.f means precision 0.
  value = 0;
  bool ok = true;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Stops accumulating once the limit is passed, which keeps the int from overflowing, yet goes
    // on consuming digits so that the caller resumes at the verb.
    if (value > kMaxWidth) {
      ok = false;
    } else {
      value = value * 10 + (format[i] - '0');
    }
    ++i;
  }
  // Catches a number that crosses the limit on its last digit, such as 1000001, which the test
  // inside the loop does not see.
  if (value > kMaxWidth) ok = false;
  return ok;
}

std::string Printer::Run(std::string_view format) {
  size_t argNum = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out_ += format.substr(i);
      break;
    }
    out_ += format.substr(i, pct - i);
    i = pct + 1;

    Spec sp;
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '-') {
        sp.minus = true;
        sp.zero = false;  // zero padding only ever goes on the left
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == '0') {
        sp.zero = !sp.minus;
      } else if (c == ' ') {
        sp.space = true;
      } else {
        break;
      }
    }
    // Leading zeros were taken as flags above, so %08.3f reads as the zero flag, width 8 and
    // precision 3.
    if (i < format.size() && format[i] >= '1' && format[i] <= '9') {
      int w = 0;
      if (parseNum(format, i, w)) {
        sp.width = w;
      } else {
        // The directive goes on without a width and still uses its argument: %99999999999d with 7
        // gives %!(BADWIDTH)7.
        out_ += "%!(BADWIDTH)";
      }
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      int p = 0;
      if (parseNum(format, i, p)) {
        sp.prec = p;
      } else {
        out_ += "%!(BADPREC)";
      }
    }
    // The format ended inside a directive. No argument is consumed, so 100% with the argument 5
    // gives 100%!(NOVERB)%!(EXTRA int=5).
    if (i >= format.size()) {
      out_ += "%!(NOVERB)";
      break;
    }
    size_t len = 0;
    // The verb is decoded as a whole character, so a non-ASCII one is repeated intact in the
    // marker.
    sp.verb = DecodeRune(format, i, &len);
    i += len;

    // A percent sign takes no argument, and any flags or width before it are dropped. This must
    // precede the check for a missing argument, or %% would fail in a format without arguments.
    if (sp.verb == '%') {
      out_ += '%';
      continue;
    }
    if (argNum >= args_.size()) {
      out_ += "%!";
      AppendRune(out_, sp.verb);
      out_ += "(MISSING)";
      continue;
    }
    printArg(args_[argNum], sp, argNum);
    ++argNum;
  }
  // Arguments left over are listed with type and value: the format ok with 1 and a gives
  // ok%!(EXTRA int=1, string=a).
  if (argNum < args_.size()) {
    out_ += "%!(EXTRA ";
    for (size_t k = argNum; k < args_.size(); ++k) {
      if (k > argNum) out_ += ", ";
      out_ += typeName(args_[k]);
      out_ += '=';
      plainValue(args_[k]);
    }
    out_ += ')';
  }
  // The explicit move is needed because a member, unlike a local variable, would be copied on
  // return.
  return std::move(out_);
}

}  // namespace

// %w prints the message here as well, but the recorded index is dropped, since plain text has no
// cause to carry.
std::string SprintfV(std::string_view format, std::span<const FmtArg> args) {
  Printer p(args);
  return p.Run(format);
}

Error ErrorfV(std::string_view format, std::span<const FmtArg> args) {
  Printer p(args);
  std::string message = p.Run(format);
  const int w = p.WrappedIndex();
  // The index is set only for an argument of the error kind, so error() has a valid object to
  // return. Without a %w the new error is built from the message alone.
  if (w >= 0) return Error(std::move(message), args[static_cast<size_t>(w)].error());
  return Error(std::move(message));
}

// Keeps printable non-ASCII characters as they are. %#v uses it for texts and list elements, so a
// change here also changes that output.
std::string Quote(std::string_view s) { return quoteWith(s, '"', false); }

}  // namespace tarnwick::base
