/*
 * Turns JSON text into nlohmann values and back, and reads or fills object members with typed
 * checks. Parsing runs one recursive-descent Parser over a view of the text; its methods share a
 * position, a nesting depth and one error, which the entry point turns into a failed Result.
 * Writing recurses through Writer, which appends to one output string and shares its string
 * escaping with the quoting helpers. The getters find a member through Field and hand it to the
 * matching As function, or check its type themselves for lists, objects and arrays. Exceptions
 * thrown while parsing or marshalling are caught at the entry points and become failures.
 */
#include "base/json.h"
#include "base/format.h"
#include "base/paths.h"

#include "base/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

namespace tarnwick::base::json {
namespace {

// ---------------------------------------------------------------- UTF-8

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (each invalid byte is reported on its own).
size_t validSequence(std::string_view s, size_t i, char32_t* rune) {
  size_t len = 0;
  *rune = DecodeRune(s, i, &len);
  // DecodeRune reports an invalid byte as U+FFFD of length 1; a real U+FFFD is 3 bytes.
  if (*rune == 0xFFFD && len == 1) return 0;
  // A genuine U+FFFD in the input arrives here with length 3 and is kept as valid text; only the
  // one-byte report counts as invalid.
  return len;
}

void appendUTF8(std::string& out, char32_t r) { AppendRune(out, r); }

constexpr char kHex[] = "0123456789abcdef";

// The bytes a JSON string holds as they are: printable ASCII other than the
// quote and the backslash; with html, '<', '>' and '&' are escaped too.
constexpr std::array<bool, 256> plainBytes(bool html) {
  // The array starts out all false, so control bytes below 0x20 and bytes from 0x80 up are not
  // plain and take the slower paths. 0x7F does count as plain.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[static_cast<size_t>(c)] = c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
  }
  return t;
}
constexpr auto kPlain = plainBytes(false);
constexpr auto kPlainHTML = plainBytes(true);
// What a string literal holds as it is: the same bytes, '<', '>' and '&'
// included.
constexpr auto& kPlainText = kPlain;

// ---------------------------------------------------------------- writer

void writeString(std::string& out, std::string_view s, bool escapeHTML) {
  // A large text gets room for itself escaped (up to twice its size) and the
  // rest of a small document at once, so the output is not copied each time
  // it outgrows its buffer. Room not written to is never touched.
  if (s.size() >= (size_t{1} << 20)) out.reserve(out.size() + 2 * s.size() + 4096);
  const auto& plain = escapeHTML ? kPlainHTML : kPlain;
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of bytes written as they are goes out in one append.
    size_t run = i;
    while (run < s.size() && plain[static_cast<unsigned char>(s[run])]) ++run;
    // Going back to the loop head after a run means the code below sees a byte that is known not
    // to be plain, and that i is still within s.
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Not plain: a quote, a backslash, a control byte or an HTML one.
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    char32_t r = 0;
    const size_t n = validSequence(s, i, &r);
    // One invalid byte yields one escape and moves on by one byte, so decoding can pick up again
    // at the next valid sequence. The escape is pure ASCII, which keeps the output valid UTF-8
    // whatever the input held.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source; escaped so the
    // output can be embedded in a script.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

// Shortest text that reads back as the same double: fixed notation for
// 1e-6 <= |x| < 1e21, exponent form ("1e-07", "1e+21") outside.
std::string formatFloat(double f) {
  // No error check follows to_chars because 64 bytes hold any result: the fixed form is limited to
  // 21 integer digits or a few leading zeros plus 17 digits, and the exponent form is shorter
  // still. Callers pass finite values only.
  char buf[64];
  const double a = std::fabs(f);
  // Zero is tested apart because it is below 1e-6 yet must stay in fixed form as "0". A whole
  // value such as 1.0 is written as "1", which Parser reads back as an integer, not a float.
  const auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                         : std::chars_format::fixed;
  const auto res = std::to_chars(buf, buf + sizeof buf, f, fmt);
  return std::string(buf, res.ptr);
}

// Serialises one value tree into a string owned by the caller. Both options and output are held by
// reference and must outlive the writer. A failure part way leaves the text written so far in the
// output, so the caller has to discard it.
template <typename J>
class Writer {
 public:
  Writer(const MarshalOptions& options, std::string& out) : opt_(options), out_(out) {}

  // Dispatches on the stored type and recurses through writeArray and writeObject. The depth is
  // the nesting level of v itself, 0 at the top, and serves only to work out indentation.
  Status write(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
        out_ += "null";
        return {};
      case nlohmann::json::value_t::boolean:
        out_ += v.template get_ref<const typename J::boolean_t&>() ? "true" : "false";
        return {};
      case nlohmann::json::value_t::number_integer:
        out_ += std::to_string(v.template get_ref<const typename J::number_integer_t&>());
        return {};
      case nlohmann::json::value_t::number_unsigned:
        out_ += std::to_string(v.template get_ref<const typename J::number_unsigned_t&>());
        return {};
      case nlohmann::json::value_t::number_float: {
        const double f = v.template get_ref<const typename J::number_float_t&>();
        // JSON has no notation for NaN or infinities, so they end the write with an error before
        // formatFloat is reached.
        if (std::isnan(f)) return Fail("json: unsupported value: NaN");
        if (std::isinf(f)) return Fail(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
        out_ += formatFloat(f);
        return {};
      }
      case nlohmann::json::value_t::string:
        writeString(out_, v.template get_ref<const typename J::string_t&>(), opt_.escapeHTML);
        return {};
      case nlohmann::json::value_t::array:
        return writeArray(v.template get_ref<const typename J::array_t&>(), depth);
      case nlohmann::json::value_t::object:
        return writeObject(v.template get_ref<const typename J::object_t&>(), depth);
      case nlohmann::json::value_t::binary:
        return Fail("json: unsupported type: binary");
      case nlohmann::json::value_t::discarded:
        return Fail("json: unsupported value: discarded");
    }
    return Fail("json: unsupported value");
  }

 private:
  // In compact mode this adds nothing, so callers can invoke it unconditionally. With indent,
  // depth 2 gives a line break and four spaces.
  void newline(int depth) {
    if (!opt_.indent) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  // Elements sit one level deeper than the brackets: with indent, [1,2] at depth 0 puts 1 and 2 on
  // their own lines behind two spaces and the closing bracket at column one. An empty array stays
  // "[]" even when indenting.
  Status writeArray(const typename J::array_t& arr, int depth) {
    if (arr.empty()) {
      out_ += "[]";
      return {};
    }
    out_ += '[';
    bool first = true;
    for (const auto& e : arr) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      TW_TRY(write(e, depth + 1));
    }
    newline(depth);
    out_ += ']';
    return {};
  }

  // The comma goes before a member and not after it, so nothing has to be taken back after the
  // last one. Keys get the same escaping as string values.
  Status writeMember(const std::string& key, const J& value, bool first, int depth) {
    if (!first) out_ += ',';
    newline(depth + 1);
    writeString(out_, key, opt_.escapeHTML);
    out_ += opt_.indent ? ": " : ":";
    return write(value, depth + 1);
  }

  Status writeObject(const typename J::object_t& obj, int depth) {
    if (obj.empty()) {
      out_ += "{}";
      return {};
    }
    out_ += '{';
    if (opt_.sortKeys) {
      // Pointers are sorted instead of members, because the object is const and copying whole
      // subtrees would be costly. They stay valid as the object is not changed during the write.
      std::vector<const typename J::object_t::value_type*> members;
      members.reserve(obj.size());
      for (const auto& m : obj) members.push_back(&m);
      // Keys compare byte by byte, so "Z" comes before "a" and "a10" before "a2".
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      bool first = true;
      for (const auto* m : members) {
        TW_TRY(writeMember(m->first, m->second, first, depth));
        first = false;
      }
    } else {
      // Without sorting, members come out in the container's own iteration order, which for
      // ordered_json is insertion order.
      bool first = true;
      for (const auto& m : obj) {
        TW_TRY(writeMember(m.first, m.second, first, depth));
        first = false;
      }
    }
    newline(depth);
    out_ += '}';
    return {};
  }

  const MarshalOptions& opt_;
  std::string& out_;
};

// The text is returned only when the whole tree was written, so partial output from a failed write
// is dropped here. The final newline belongs to the document and is added once, outside the
// recursion.
template <typename J>
Result<std::string> marshal(const J& value, const MarshalOptions& options) {
  std::string out;
  Writer<J> w(options, out);
  TW_TRY(w.write(value, 0));
  if (options.finalNewline) out += '\n';
  return out;
}

// ---------------------------------------------------------------- reader

// Nesting beyond this is refused; no file the tool reads comes near it, and
// the recursive reader must not exhaust the stack on hostile input.
constexpr int kMaxDepth = 1000;

// Renders one byte for an error message, not a whole character: the first byte of a multi-byte
// sequence shows as, for example, '\xe2'. This keeps messages printable for any input.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  std::string s = "'\\x";
  s += kHex[c >> 4];
  s += kHex[c & 0xF];
  s += '\'';
  return s;
}

// Recursive-descent reader for one text. The parse methods start with pos_ on the first character
// of their construct and on success leave it just past the last. A false return means error_ has
// been set and the parse is abandoned. The text is only viewed, so it must outlive the parser, and
// run is meant for a single call since pos_ and depth_ are not reset.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<ordered_json> run() {
    ordered_json out;
    skipSpace();
    if (!parseValue(out)) return Fail(error_);
    skipSpace();
    if (pos_ < s_.size()) {
      fail("after top-level value");
      return Fail(error_);
    }
    return out;
  }

 private:
  bool eof() const { return pos_ >= s_.size(); }
  // Indexes without a bounds check, so callers must have ruled out eof first.
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }

  void skipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  std::string where(size_t at) const {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < at && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return " at line " + std::to_string(line) + ", column " + std::to_string(col);
  }

  // Records the error for the character at pos_ (or the end of the input).
  bool fail(std::string_view context) {
    // The context is dropped at the end of input, which is why callers that have just seen eof
    // pass an empty one.
    if (eof()) {
      error_ = Error("unexpected end of JSON input");
    } else {
      error_ = Error("invalid character " + quoteChar(peek()) + " " + std::string(context) + where(pos_));
    }
    return false;
  }

  // Serves errors about a whole token or about nesting, where the message is not a single
  // offending character and the position may be the token's start instead of pos_.
  bool failAt(size_t at, std::string message) {
    error_ = Error(std::move(message) + where(at));
    return false;
  }

  // The first byte alone decides which kind of value follows. Leading whitespace is not skipped
  // here; callers do that first.
  bool parseValue(ordered_json& out) {
    if (eof()) return fail("");
    switch (peek()) {
      case '{': return parseObject(out);
      case '[': return parseArray(out);
      case '"': {
        std::string s;
        if (!parseString(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parseNumber(out);
        return fail("looking for beginning of value");
    }
  }

  // Matches the rest of true, false or null. On "trux" pos_ stops at the x, so the message names
  // 'x' and the expected 'e'. What follows the word is left to the caller, which refuses the x in
  // "truex".
  bool literal(std::string_view word) {
    ++pos_;  // first letter already matched
    for (size_t k = 1; k < word.size(); ++k, ++pos_) {
      if (eof()) return fail("");
      if (s_[pos_] != word[k]) {
        return fail("in literal " + std::string(word) + " (expecting " + quoteChar(static_cast<unsigned char>(word[k])) + ")");
      }
    }
    return true;
  }

  // Takes as many digits as there are, possibly none. The result lets callers insist on at least
  // one.
  bool digits() {
    bool any = false;
    while (!eof() && peek() >= '0' && peek() <= '9') {
      ++pos_;
      any = true;
    }
    return any;
  }

  // Checks the JSON grammar by hand first, then converts the accepted span. Integers try int64,
  // then uint64, then double: 9223372036854775807 is signed, 9223372036854775808 is unsigned, and
  // 18446744073709551616 becomes a double. A fraction or exponent goes straight to double, so 1.0
  // is a float.
  bool parseNumber(ordered_json& out) {
    const size_t start = pos_;
    bool integral = true;
    if (peek() == '-') {
      ++pos_;
      if (eof()) return fail("");
      if (peek() < '0' || peek() > '9') return fail("in numeric literal");
    }
    // A leading zero stands alone. In "012" the number ends after 0, and the caller then refuses
    // the '1'.
    if (peek() == '0') {
      ++pos_;
    } else {
      // The result needs no check: parseValue and the test after the minus sign ensure that a
      // digit is here.
      digits();
    }
    if (!eof() && peek() == '.') {
      integral = false;
      ++pos_;
      if (eof()) return fail("");
      if (!digits()) return fail("after decimal point in numeric literal");
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
      if (eof()) return fail("");
      if (!digits()) return fail("in exponent of numeric literal");
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + pos_;
    const std::string_view text(b, static_cast<size_t>(e - b));
    if (integral) {
      int64_t i = 0;
      auto r = std::from_chars(b, e, i);
      if (r.ec == std::errc() && r.ptr == e) {
        out = i;
        return true;
      }
      // A negative literal that did not fit int64 cannot fit uint64 either, so it goes on to
      // double.
      if (*b != '-') {
        uint64_t u = 0;
        r = std::from_chars(b, e, u);
        if (r.ec == std::errc() && r.ptr == e) {
          out = u;
          return true;
        }
      }
    }
    double d = 0;
    const auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero, as other decoders do; overflow cannot be held.
      const size_t ex = text.find_first_of("eE");
      // from_chars gives the same code for too large and too small, so the exponent's sign tells
      // them apart: 1e-400 reads as 0, -1e-400 as -0.0, and 1e400 is refused with the number's own
      // position.
      if (ex != std::string_view::npos && ex + 1 < text.size() && text[ex + 1] == '-') {
        out = *b == '-' ? -0.0 : 0.0;
        return true;
      }
      return failAt(start, "json: cannot unmarshal number " + std::string(text) + " into value of type float64");
    }
    if (r.ec != std::errc() || r.ptr != e) return failAt(start, "invalid number " + std::string(text));
    out = d;
    return true;
  }

  // Reads exactly four hex digits, in either case, shifting four bits per digit: 00e9 grows
  // through 0, 0, 0xe to 0xe9. On success pos_ is past the fourth digit, on failure at the bad
  // character.
  bool hex4(char32_t* v) {
    *v = 0;
    for (int k = 0; k < 4; ++k, ++pos_) {
      if (eof()) return fail("");
      const unsigned char c = peek();
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return fail("in \\u hexadecimal character escape");
      *v = (*v << 4) | static_cast<char32_t>(d);
    }
    return true;
  }

  // Decodes a string in one of two ways: a direct copy when nothing but plain ASCII precedes the
  // closing quote, or a loop that handles escapes and multi-byte text. The loop appends, so out
  // must be empty on entry.
  bool parseString(std::string& out) {
    ++pos_;  // opening quote
    // Most strings are plain ASCII to their end: taken in one piece.
    size_t plainEnd = pos_;
    while (plainEnd < s_.size() && kPlainText[static_cast<unsigned char>(s_[plainEnd])]) ++plainEnd;
    // If this test fails, pos_ has not moved, so the general loop starts again from the first
    // character.
    if (plainEnd < s_.size() && s_[plainEnd] == '"') {
      out.assign(s_.data() + pos_, plainEnd - pos_);
      pos_ = plainEnd + 1;
      return true;
    }
    // Room for the text as written (decoding rarely makes it longer), so a
    // large string is not copied each time it outgrows its buffer.
    size_t end = pos_;
    while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
    // The scan steps over a backslash and its partner together, so an escaped quote does not end
    // it. A backslash as the very last byte carries end one past the text, hence the min.
    out.reserve(std::min(end, s_.size()) - pos_);
    while (true) {
      if (eof()) return fail("");
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (eof()) return fail("");
        const unsigned char esc = peek();
        switch (esc) {
          case '"': case '\\': case '/': out += static_cast<char>(esc); ++pos_; break;
          case 'b': out += '\b'; ++pos_; break;
          case 'f': out += '\f'; ++pos_; break;
          case 'n': out += '\n'; ++pos_; break;
          case 'r': out += '\r'; ++pos_; break;
          case 't': out += '\t'; ++pos_; break;
          case 'u': {
            ++pos_;
            char32_t r = 0;
            if (!hex4(&r)) return false;
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate pairs with an immediately following low one;
              // unpaired halves become U+FFFD.
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                const size_t save = pos_;
                pos_ += 2;
                char32_t lo = 0;
                if (!hex4(&lo)) return false;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  pos_ = save;
                  r = 0xFFFD;
                }
              } else {
                r = 0xFFFD;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              // A low surrogate that reaches this point had no high one before it, and a surrogate
              // cannot be encoded as valid UTF-8.
              r = 0xFFFD;
            }
            appendUTF8(out, r);
            break;
          }
          default:
            return fail("in string escape code");
        }
        continue;
      }
      // Raw control characters, line breaks included, must be written as escapes inside a JSON
      // string, so they are refused.
      if (c < 0x20) return fail("in string literal");
      if (c < 0x80) {
        // A run of plain ASCII is copied at once.
        size_t run = pos_ + 1;
        while (run < s_.size()) {
          const unsigned char d = static_cast<unsigned char>(s_[run]);
          if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
          ++run;
        }
        out.append(s_.data() + pos_, run - pos_);
        pos_ = run;
        continue;
      }
      char32_t r = 0;
      const size_t n = validSequence(s_, pos_, &r);
      // Invalid bytes are replaced one by one instead of failing the parse, matching what
      // writeString does on output.
      if (n == 0) {
        appendUTF8(out, 0xFFFD);
        ++pos_;
      } else {
        out.append(s_.data() + pos_, n);
        pos_ += n;
      }
    }
  }

  // Each successful array or object lowers depth_ again on its way out; failure paths do not, as
  // the parse ends there. The 1000th level is accepted and the 1001st refused.
  bool enter() {
    if (++depth_ > kMaxDepth) return failAt(pos_, "exceeded max depth");
    return true;
  }

  bool parseArray(ordered_json& out) {
    if (!enter()) return false;
    ++pos_;
    out = ordered_json::array();
    // The reference stays good through the loop because out is not assigned again; each element is
    // parsed into its own value and then moved in.
    auto& arr = out.get_ref<ordered_json::array_t&>();
    skipSpace();
    if (eof()) return fail("");
    if (peek() == ']') {
      ++pos_;
      --depth_;
      return true;
    }
    while (true) {
      // After a comma the loop expects another value, so "[1,]" fails at the bracket as a missing
      // value.
      skipSpace();
      ordered_json elem;
      if (!parseValue(elem)) return false;
      arr.push_back(std::move(elem));
      skipSpace();
      if (eof()) return fail("");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        --depth_;
        return true;
      }
      return fail("after array element");
    }
  }

  bool parseObject(ordered_json& out) {
    if (!enter()) return false;
    ++pos_;
    // Members are gathered in a vector to keep their order, while the map from key to vector
    // position finds repeats without a linear search for each key.
    std::vector<std::pair<std::string, ordered_json>> members;
    std::unordered_map<std::string, size_t> index;
    skipSpace();
    if (eof()) return fail("");
    if (peek() != '}') {
      while (true) {
        skipSpace();
        if (eof()) return fail("");
        // This also refuses a trailing comma: in {"a":1,} the brace turns up where a key is
        // required.
        if (peek() != '"') return fail("looking for beginning of object key string");
        std::string key;
        if (!parseString(key)) return false;
        skipSpace();
        if (eof()) return fail("");
        if (peek() != ':') return fail("after object key");
        ++pos_;
        skipSpace();
        ordered_json value;
        if (!parseValue(value)) return false;
        // A repeated key keeps its first position and takes the last value.
        auto [it, added] = index.try_emplace(key, members.size());
        if (added) {
          // Moving the key is fine because try_emplace was given an lvalue and stored its own
          // copy.
          members.emplace_back(std::move(key), std::move(value));
        } else {
          // For {"a":1,"b":2,"a":3} the result is a:3, then b:2.
          members[it->second].second = std::move(value);
        }
        skipSpace();
        if (eof()) return fail("");
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        // Leaves pos_ on the brace, the same state as for an empty object, so both share the
        // closing steps below.
        if (peek() == '}') break;
        return fail("after object key:value pair");
      }
    }
    ++pos_;  // closing brace
    --depth_;
    out = ordered_json::object();
    auto& obj = out.get_ref<ordered_json::object_t&>();
    obj.reserve(members.size());
    // Keys are already unique: append directly instead of the map's
    // linear-search insert.
    for (auto& m : members) obj.emplace_back(std::move(m.first), std::move(m.second));
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  Error error_;
};

// Only A to Z are folded, by adding 32; other bytes, including those of accented letters, must
// match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Only running out of memory can throw while writing; it stays inside this
// adapter like every other library exception.
Status WriteArtifact(const std::string& path, const ordered_json& value, const ArtifactOptions& options) {
  // The whole text is built before the file is touched, so a value that cannot be marshalled
  // leaves an existing file as it was. The error carries only the base name of the path.
  auto text = Marshal(value, options.marshal);
  if (!text) return Fail(Errorf("marshal %s: %w", Base(path), text.error()));
  return WriteFileAtomicNoFollow(path, *text, options.mode, options.durability);
}

Result<std::string> Marshal(const ordered_json& value, const MarshalOptions& options) {
  try {
    return marshal(value, options);
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

Result<std::string> Marshal(const sorted_json& value, const MarshalOptions& options) {
  try {
    return marshal(value, options);
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

// The two extra bytes are for the quotes; text that needs escapes makes the string grow beyond
// this.
std::string QuoteString(std::string_view s, bool escapeHTML) {
  std::string out;
  out.reserve(s.size() + 2);
  writeString(out, s, escapeHTML);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s, bool escapeHTML) { writeString(out, s, escapeHTML); }

// Syntax errors come back as a failed Result from run and do not pass through the catch.
Result<ordered_json> Parse(std::string_view text) {
  try {
    return Parser(text).run();
  } catch (const std::exception& e) {
    // Only allocation failure can get here; keep it inside this adapter.
    return Fail(std::string("json: ") + e.what());
  }
}

// A top-level null counts as an empty object. Anything else that is not an object fails, so "[1]"
// reports that an array cannot become an object.
Result<ordered_json> ParseObject(std::string_view text) {
  TW_ASSIGN(ordered_json v, Parse(text));
  if (v.is_null()) return ordered_json::object();
  if (!v.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(TypeName(v)) + " into value of type object");
  }
  return v;
}

// An exact match wins wherever it stands; otherwise the last member equal apart from ASCII case is
// taken, so "name" in {"Name":1,"NAME":2} finds 2. The pointer refers into obj and is good only
// while obj lives unchanged. A member holding null is found, unlike an absent one, which gives
// nullptr.
const ordered_json* Field(const ordered_json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const ordered_json* folded = nullptr;
  for (const auto& m : obj.get_ref<const ordered_json::object_t&>()) {
    if (m.first == name) return &m.second;
    if (equalFoldASCII(m.first, name)) folded = &m.second;
  }
  return folded;
}

// The three stored number kinds share one name, since JSON text does not distinguish them. The
// views point at string literals and do not depend on the value.
std::string_view TypeName(const ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::binary: return "binary";
    case nlohmann::json::value_t::discarded: break;
  }
  return "invalid value";
}

Error TypeError(const ordered_json& got, std::string_view field, std::string_view want) {
  return Error("json: cannot unmarshal " + std::string(TypeName(got)) + " into field \"" + std::string(field) +
               "\" of type " + std::string(want));
}

// Like the other As functions, this maps null to the default and reports a wrong type as an error
// without converting, so the number 5 does not become "5".
Result<std::string> AsString(const ordered_json& value, std::string_view field, std::string def) {
  if (value.is_null()) return def;
  if (!value.is_string()) return Fail(TypeError(value, field, "string"));
  return value.get_ref<const std::string&>();
}

Result<bool> AsBool(const ordered_json& value, std::string_view field, bool def) {
  if (value.is_null()) return def;
  if (!value.is_boolean()) return Fail(TypeError(value, field, "bool"));
  return value.get_ref<const bool&>();
}

Result<int64_t> AsInt64(const ordered_json& value, std::string_view field, int64_t def) {
  if (value.is_null()) return def;
  const auto badNumber = [&](const std::string& text) {
    return Fail("json: cannot unmarshal number " + text + " into field \"" + std::string(field) +
                "\" of type integer");
  };
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      return value.get_ref<const ordered_json::number_integer_t&>();
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t u = value.get_ref<const ordered_json::number_unsigned_t&>();
      // Parser stores a number as unsigned only when it exceeds the int64 range, so parsed ones
      // are refused here. Smaller unsigned values come from code that built them and convert
      // exactly.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return badNumber(std::to_string(u));
      return static_cast<int64_t>(u);
    }
    case nlohmann::json::value_t::number_float: {
      // The reader makes floats only of literals with a fraction or an
      // exponent, which an integer field refuses.
      const double f = value.get_ref<const ordered_json::number_float_t&>();
      // The message shows the value formatted anew, not the original literal: 1.50 is reported as
      // 1.5.
      return badNumber(std::isfinite(f) ? formatFloat(f) : std::string(std::isnan(f) ? "NaN" : "Inf"));
    }
    default:
      return Fail(TypeError(value, field, "integer"));
  }
}

// Accepts any number kind. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
Result<double> AsDouble(const ordered_json& value, std::string_view field, double def) {
  if (value.is_null()) return def;
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      return static_cast<double>(value.get_ref<const ordered_json::number_integer_t&>());
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<double>(value.get_ref<const ordered_json::number_unsigned_t&>());
    case nlohmann::json::value_t::number_float:
      return value.get_ref<const ordered_json::number_float_t&>();
    default:
      return Fail(TypeError(value, field, "number"));
  }
}

// An absent member and a null one both give the default; a wrong type is an error. The error uses
// the requested name, which may differ in case from the one in the object. The other scalar
// getters work the same way.
Result<std::string> GetString(const ordered_json& obj, std::string_view name, std::string def) {
  const ordered_json* f = Field(obj, name);
  if (f == nullptr) return def;
  return AsString(*f, name, std::move(def));
}

Result<bool> GetBool(const ordered_json& obj, std::string_view name, bool def) {
  const ordered_json* f = Field(obj, name);
  if (f == nullptr) return def;
  return AsBool(*f, name, def);
}

Result<int64_t> GetInt64(const ordered_json& obj, std::string_view name, int64_t def) {
  const ordered_json* f = Field(obj, name);
  if (f == nullptr) return def;
  return AsInt64(*f, name, def);
}

Result<double> GetDouble(const ordered_json& obj, std::string_view name, double def) {
  const ordered_json* f = Field(obj, name);
  if (f == nullptr) return def;
  return AsDouble(*f, name, def);
}

// The default stands in only for an absent or null member; an empty array gives an empty list. A
// null element becomes an empty string, so later elements keep their index.
Result<std::vector<std::string>> GetStringList(const ordered_json& obj, std::string_view name,
                                               std::vector<std::string> def) {
  const ordered_json* f = Field(obj, name);
  if (f == nullptr || f->is_null()) return def;
  if (!f->is_array()) return Fail(TypeError(*f, name, "array of strings"));
  std::vector<std::string> out;
  out.reserve(f->size());
  size_t i = 0;
  for (const auto& e : f->get_ref<const ordered_json::array_t&>()) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get_ref<const std::string&>());
    } else {
      // One bad element fails the whole list, and the message gives its zero-based index, such as
      // tags[1].
      return Fail(TypeError(e, std::string(name) + "[" + std::to_string(i) + "]", "string"));
    }
    ++i;
  }
  return out;
}

// Returns a copy, so changes to the result do not reach obj. The default is handed back without a
// type check.
Result<ordered_json> GetObject(const ordered_json& obj, std::string_view name, ordered_json def) {
  const ordered_json* f = Field(obj, name);
  if (f == nullptr || f->is_null()) return def;
  if (!f->is_object()) return Fail(TypeError(*f, name, "object"));
  return *f;
}

Result<ordered_json> GetArray(const ordered_json& obj, std::string_view name, ordered_json def) {
  const ordered_json* f = Field(obj, name);
  if (f == nullptr || f->is_null()) return def;
  if (!f->is_array()) return Fail(TypeError(*f, name, "array"));
  return *f;
}

// An empty value leaves obj alone, including a member already stored under the key. Otherwise
// operator[] adds or overwrites it; obj must be an object or null, since nlohmann throws for other
// types and nothing here catches that.
void PutText(ordered_json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

void PutList(ordered_json& obj, const char* key, const std::vector<std::string>& value) {
  if (!value.empty()) obj[key] = value;
}

// Zero is left out, so a reader gets it back only by asking for the member with a default of 0.
void PutInt(ordered_json& obj, const char* key, int64_t value) {
  if (value != 0) obj[key] = value;
}

// Only true is ever stored; absence stands for false, which suits GetBool with a default of false.
void PutBool(ordered_json& obj, const char* key, bool value) {
  if (value) obj[key] = true;
}

}  // namespace tarnwick::base::json
