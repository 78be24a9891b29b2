#include "base/yaml.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "base/format.h"
#include "base/text.h"

namespace tarnwick::base {
namespace yaml_detail {

// One node of a parsed document. Scalars keep their source text and the kind
// the core schema gives them; numbers are converted when a getter asks.
struct Data {
  YamlKind kind = YamlKind::Null;
  std::string text;
  int line = 1;
  int column = 1;
  // A list's items, or a mapping's values (keys[i] belongs to values[i]).
  std::vector<Data> values;
  std::vector<std::string> keys;
};

}  // namespace yaml_detail

namespace {

using yaml_detail::Data;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool allOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool isNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }
bool isTrueWord(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }
bool isFalseWord(std::string_view s) { return s == "false" || s == "False" || s == "FALSE"; }

std::string_view dropSign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

bool isDecimalInt(std::string_view s) { return allOf(dropSign(s), isDigit); }

bool isInt(std::string_view s) {
  if (isDecimalInt(s)) return true;
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') return allOf(s.substr(2), isOctal);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return allOf(s.substr(2), isHex);
  return false;
}

bool isInfWord(std::string_view s) { return s == ".inf" || s == ".Inf" || s == ".INF"; }
bool isNanWord(std::string_view s) { return s == ".nan" || s == ".NaN" || s == ".NAN"; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, or an infinity or NaN.
bool isFloat(std::string_view s) {
  if (isNanWord(s)) return true;
  std::string_view t = dropSign(s);
  if (isInfWord(t)) return true;
  size_t i = 0;
  size_t intDigits = 0, fracDigits = 0;
  while (i < t.size() && isDigit(t[i])) ++i, ++intDigits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && isDigit(t[i])) ++i, ++fracDigits;
    if (intDigits == 0 && fracDigits == 0) return false;
  } else if (intDigits == 0) {
    return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < t.size() && isDigit(t[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == t.size();
}

YamlKind resolvePlain(std::string_view s) {
  if (isNullWord(s)) return YamlKind::Null;
  if (isTrueWord(s) || isFalseWord(s)) return YamlKind::Bool;
  if (isInt(s)) return YamlKind::Int;
  if (isFloat(s)) return YamlKind::Float;
  return YamlKind::Text;
}

struct IntValue {
  bool negative = false;
  bool overflow = false;  // magnitude does not fit in 64 bits
  uint64_t magnitude = 0;
};

IntValue parseInt(std::string_view s) {
  IntValue v;
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    v.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  for (char c : s) {
    unsigned d = isDigit(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    if (v.magnitude > (std::numeric_limits<uint64_t>::max() - d) / base) {
      v.overflow = true;
      return v;
    }
    v.magnitude = v.magnitude * base + d;
  }
  return v;
}

double parseFloatText(std::string_view s) {
  if (isNanWord(s)) return std::numeric_limits<double>::quiet_NaN();
  const bool negative = !s.empty() && s[0] == '-';
  std::string_view t = dropSign(s);
  if (isInfWord(t)) return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  std::string buf;
  if (negative) buf += '-';
  // from_chars wants a digit before the point.
  if (!t.empty() && t[0] == '.') buf += '0';
  buf.append(t);
  double d = 0;
  const auto r = std::from_chars(buf.data(), buf.data() + buf.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    const size_t e = t.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-';
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return d;
}

// An integer scalar as a double, rounded once where the value allows.
double intAsDouble(std::string_view s) {
  const IntValue v = parseInt(s);
  if (!v.overflow) return v.negative ? -static_cast<double>(v.magnitude) : static_cast<double>(v.magnitude);
  if (isDecimalInt(s)) return parseFloatText(s);
  const unsigned base = s[1] == 'o' ? 8 : 16;
  double d = 0;
  for (char c : s.substr(2)) d = d * base + (isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  return d;
}

std::string kindPhrase(YamlKind k) {
  switch (k) {
    case YamlKind::Absent: return "nothing";
    case YamlKind::Null: return "null";
    case YamlKind::Text: return "a text";
    case YamlKind::Bool: return "a bool";
    case YamlKind::Int: return "an integer";
    case YamlKind::Float: return "a float";
    case YamlKind::List: return "a list";
    case YamlKind::Map: return "a mapping";
  }
  return "a value";
}

std::string positionPrefix(int line, int column) {
  return "yaml: line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
}

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// Copies a yaml-cpp tree into Data, typing scalars and enforcing the limits.
class Builder {
 public:
  explicit Builder(std::string_view source) : source_(source) {}

  Status build(const YAML::Node& n, int depth, Data& out) {
    if (++count_ > kYamlMaxNodes) {
      return Fail("yaml: document expands to more than " + std::to_string(kYamlMaxNodes) + " nodes");
    }
    const YAML::Mark mark = n.Mark();
    out.line = mark.line >= 0 ? mark.line + 1 : 1;
    out.column = mark.column >= 0 ? mark.column + 1 : 1;
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out.kind = YamlKind::Null;
        return {};
      case YAML::NodeType::Scalar:
        out.text = n.Scalar();
        return resolve(n.Tag(), out);
      case YAML::NodeType::Sequence: {
        TW_TRY(enter(depth, out));
        out.kind = YamlKind::List;
        out.values.resize(n.size());
        size_t i = 0;
        for (auto it = n.begin(); it != n.end(); ++it, ++i) {
          const YAML::Node item = *it;
          TW_TRY(build(item, depth + 1, out.values[i]));
        }
        return {};
      }
      case YAML::NodeType::Map: {
        TW_TRY(enter(depth, out));
        out.kind = YamlKind::Map;
        out.values.resize(n.size());
        out.keys.reserve(n.size());
        std::unordered_map<std::string, int> seen;  // key -> line
        size_t i = 0;
        for (auto it = n.begin(); it != n.end(); ++it, ++i) {
          // The iterator hands out a temporary pair: copy the nodes out.
          const YAML::Node key = it->first;
          const YAML::Node value = it->second;
          const YAML::Mark km = key.Mark();
          const int kline = km.line >= 0 ? km.line + 1 : out.line;
          const int kcol = km.column >= 0 ? km.column + 1 : out.column;
          std::string name;
          if (key.IsScalar()) {
            name = key.Scalar();
          } else if (key.IsNull()) {
            name = nullKeyText(km);
          } else {
            return Fail(positionPrefix(kline, kcol) + "mapping key must be a scalar");
          }
          auto [at, added] = seen.try_emplace(name, kline);
          if (!added) {
            return Fail(positionPrefix(kline, kcol) + "mapping key " + Quote(name) + " already defined at line " +
                        std::to_string(at->second));
          }
          out.keys.push_back(std::move(name));
          TW_TRY(build(value, depth + 1, out.values[i]));
        }
        return {};
      }
    }
    out.kind = YamlKind::Null;
    return {};
  }

 private:
  Status enter(int depth, const Data& at) {
    // depth counts the collections around this one; this one is level depth+1.
    if (depth + 1 > kYamlMaxDepth) {
      return Fail(positionPrefix(at.line, at.column) + "document nested deeper than " +
                  std::to_string(kYamlMaxDepth) + " levels");
    }
    return {};
  }

  Status resolve(const std::string& tag, Data& out) {
    if (tag == "?") {
      out.kind = resolvePlain(out.text);
      return {};
    }
    if (tag.size() <= kCoreTag.size() || tag.compare(0, kCoreTag.size(), kCoreTag) != 0) {
      // "!" (quoted and block scalars) and tags of no meaning to us.
      out.kind = YamlKind::Text;
      return {};
    }
    const std::string_view type = std::string_view(tag).substr(kCoreTag.size());
    const YamlKind plain = resolvePlain(out.text);
    YamlKind want;
    bool ok;
    if (type == "str") {
      want = YamlKind::Text;
      ok = true;
    } else if (type == "null") {
      want = YamlKind::Null;
      ok = plain == YamlKind::Null;
    } else if (type == "bool") {
      want = YamlKind::Bool;
      ok = plain == YamlKind::Bool;
    } else if (type == "int") {
      want = YamlKind::Int;
      ok = plain == YamlKind::Int;
    } else if (type == "float") {
      want = YamlKind::Float;
      ok = plain == YamlKind::Float || (plain == YamlKind::Int && isDecimalInt(out.text));
    } else {
      want = YamlKind::Text;
      ok = true;
    }
    if (!ok) {
      return Fail(positionPrefix(out.line, out.column) + "cannot read " + Quote(out.text) + " as !!" +
                  std::string(type));
    }
    out.kind = want;
    return {};
  }

  // yaml-cpp turns a plain null key into a null node; recover the word as
  // written so that "null: x" and "~: x" keep their key texts.
  std::string nullKeyText(const YAML::Mark& m) const {
    if (m.pos < 0 || static_cast<size_t>(m.pos) >= source_.size()) return "";
    size_t end = static_cast<size_t>(m.pos);
    const auto wordChar = [](char c) {
      const char lower = static_cast<char>(c | 0x20);
      return c == '~' || (lower >= 'a' && lower <= 'z');
    };
    while (end < source_.size() && wordChar(source_[end])) ++end;
    std::string_view word = source_.substr(static_cast<size_t>(m.pos), end - static_cast<size_t>(m.pos));
    return isNullWord(word) ? std::string(word) : std::string();
  }

  std::string_view source_;
  size_t count_ = 0;
};

// Reads the plain shape most documents of ours have — block mappings and
// sequences, single-line plain and quoted scalars, literal blocks, comments —
// into the same tree yaml-cpp's reading gives, positions included, at a
// fraction of its cost. Anything outside that shape (and every error) is left
// to yaml-cpp: read() returns false and the caller parses the text again.
class SimpleReader {
 public:
  explicit SimpleReader(std::string_view text) : text_(text) {}

  bool read(Data& out) {
    if (!splitLines()) return false;
    skipToContent();
    if (cur_ >= lines_.size() || lines_[cur_].indent != 0) return false;
    if (!block(0, 0, out)) return false;
    skipToContent();
    return cur_ == lines_.size();
  }

 private:
  struct Line {
    int number;     // 1-based
    int indent;     // where the content starts, as a 0-based byte column
    std::string_view content;  // from indent to the end of the line
    std::string_view raw;      // the whole line, without its '\n'
    bool newline;   // whether a '\n' ends the line
  };

  static bool isBlank(std::string_view s) { return s.find_first_not_of(' ') == std::string_view::npos; }

  bool splitLines() {
    // Tabs, carriage returns, other control bytes, a byte-order mark and
    // invalid UTF-8 are left to the library, as are directives and document
    // markers.
    for (char ch : text_) {
      const auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
    }
    if (text_.starts_with('\xEF') || !ValidUTF8(text_)) return false;
    size_t start = 0;
    int number = 1;
    while (start < text_.size()) {
      const size_t nl = text_.find('\n', start);
      const size_t end = nl == std::string_view::npos ? text_.size() : nl;
      std::string_view raw = text_.substr(start, end - start);
      const size_t indent = std::min(raw.find_first_not_of(' '), raw.size());
      if (indent == 0 && (raw.starts_with("---") || raw.starts_with("...") || raw.starts_with("%"))) return false;
      lines_.push_back(Line{number, static_cast<int>(indent), raw.substr(indent), raw, nl != std::string_view::npos});
      if (nl == std::string_view::npos) break;
      start = nl + 1;
      ++number;
    }
    return true;
  }

  // Moves cur_ past blank and comment-only lines.
  void skipToContent() {
    while (cur_ < lines_.size() && (lines_[cur_].content.empty() || lines_[cur_].content[0] == '#')) ++cur_;
  }

  // Where yaml-cpp places a value that is not there, in the collection at
  // indent: at the next token. Past the last line, that token ends the
  // collection. Where the input ends, yaml-cpp ends there the collections
  // indented beyond that column (a sequence: also one indented to it), and
  // the others at the start of that line. The input ends at the start of the
  // line after the last when a '\n' ends the last line, else after the last
  // line's bytes, blanks and comment included.
  void nullAt(int indent, bool inSequence, Data& out) {
    skipToContent();
    out.kind = YamlKind::Null;
    if (cur_ < lines_.size()) {
      out.line = lines_[cur_].number;
      out.column = lines_[cur_].indent + 1;
    } else if (!lines_.empty()) {
      const Line& last = lines_.back();
      out.line = last.number + (last.newline ? 1 : 0);
      const int end = last.newline ? 0 : static_cast<int>(last.raw.size());
      out.column = (indent > end || (inSequence && indent == end)) ? end + 1 : 1;
    }
  }

  static bool isSeqEntry(std::string_view c) { return c == "-" || c.starts_with("- "); }

  static bool keyByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c >= 0x80;
  }

  // The length of "key" in "key:" or "key: ...", or 0 when the content does
  // not start with such a key.
  static size_t keyLength(std::string_view c) {
    size_t n = 0;
    while (n < c.size() && keyByte(static_cast<unsigned char>(c[n]))) ++n;
    if (n == 0 || c[0] == '-' || n >= c.size() || c[n] != ':') return 0;
    if (n + 1 < c.size() && c[n + 1] != ' ') return 0;
    if (isNullWord(c.substr(0, n))) return 0;
    return n;
  }

  // A block collection whose first entry starts the current line at column
  // indent.
  bool block(int indent, int depth, Data& out) {
    if (depth >= kYamlMaxDepth / 2) return false;
    const Line& l = lines_[cur_];
    if (isSeqEntry(l.content)) return sequence(indent, depth, out);
    if (keyLength(l.content) > 0) return mapping(indent, depth, out);
    return false;
  }

  // The value of an entry whose line ends after "key:" or "-": the block
  // on the lines below it, or null. indent is the entry's own;
  // listAtSameIndent for a mapping's entry, false for a sequence's.
  bool valueBelow(int indent, int depth, bool listAtSameIndent, Data& out) {
    ++cur_;
    skipToContent();
    if (cur_ < lines_.size() && lines_[cur_].indent > indent) return block(lines_[cur_].indent, depth + 1, out);
    if (listAtSameIndent && cur_ < lines_.size() && lines_[cur_].indent == indent &&
        isSeqEntry(lines_[cur_].content)) {
      return sequence(indent, depth + 1, out);
    }
    nullAt(indent, !listAtSameIndent, out);
    return true;
  }

  bool mapping(int indent, int depth, Data& out) {
    out.kind = YamlKind::Map;
    out.line = lines_[cur_].number;
    out.column = indent + 1;
    while (true) {
      skipToContent();
      if (cur_ >= lines_.size() || lines_[cur_].indent < indent) return true;
      Line& l = lines_[cur_];
      if (l.indent > indent) return false;
      const size_t klen = keyLength(l.content);
      if (klen == 0) return false;
      std::string key(l.content.substr(0, klen));
      if (out.keys.size() >= 256) return false;
      for (const auto& k : out.keys) {
        if (k == key) return false;  // the library words the error
      }
      out.keys.push_back(std::move(key));
      out.values.emplace_back();
      Data& value = out.values.back();
      // The rest of the line after "key:" and its spaces.
      size_t at = klen + 1;
      while (at < l.content.size() && l.content[at] == ' ') ++at;
      std::string_view rest = l.content.substr(at);
      const int restColumn = l.indent + static_cast<int>(at);
      if (rest.empty() || rest[0] == '#') {
        // A mapping's value may be a list at the mapping's own indentation.
        if (!valueBelow(indent, depth, true, value)) return false;
        continue;
      }
      if (!scalar(rest, restColumn, indent, value)) return false;
    }
  }

  bool sequence(int indent, int depth, Data& out) {
    out.kind = YamlKind::List;
    out.line = lines_[cur_].number;
    out.column = indent + 1;
    while (true) {
      skipToContent();
      if (cur_ >= lines_.size() || lines_[cur_].indent < indent) return true;
      Line& l = lines_[cur_];
      if (l.indent > indent) return false;
      // A sequence that is a mapping's value ends at the mapping's next key.
      if (!isSeqEntry(l.content)) return true;
      out.values.emplace_back();
      Data& item = out.values.back();
      size_t at = 1;
      while (at < l.content.size() && l.content[at] == ' ') ++at;
      std::string_view rest = l.content.substr(at);
      const int restColumn = l.indent + static_cast<int>(at);
      if (rest.empty() || rest[0] == '#') {
        if (!valueBelow(indent, depth, false, item)) return false;
        continue;
      }
      if (isSeqEntry(rest) || keyLength(rest) > 0) {
        // "- key: value" or "- - item": a collection that starts on this
        // line, indented to where its first entry stands.
        l.indent = restColumn;
        l.content = rest;
        if (!block(restColumn, depth + 1, item)) return false;
        continue;
      }
      if (!scalar(rest, restColumn, indent, item)) return false;
    }
  }

  // Whether what follows a scalar on its line is nothing or a comment.
  static bool onlyComment(std::string_view tail) {
    const size_t i = tail.find_first_not_of(' ');
    if (i == std::string_view::npos) return true;
    return i > 0 && tail[i] == '#';
  }

  // A scalar value starting at rest (at 0-based column); parent is the
  // indentation of the mapping or sequence that holds it. Consumes its
  // lines.
  bool scalar(std::string_view rest, int column, int parent, Data& out) {
    out.line = lines_[cur_].number;
    out.column = column + 1;
    const unsigned char c0 = static_cast<unsigned char>(rest[0]);
    if (c0 == '|') return literal(rest, parent, out);
    if (c0 == '"' || c0 == '\'') {
      std::string text;
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (c0 == '"' && rest[i] == '\\') {
          // The common escapes; the rest are the library's.
          if (i + 1 >= rest.size()) return false;
          const char e = rest[++i];
          if (e == '"' || e == '\\' || e == '/') {
            text += e;
          } else if (e == 'n') {
            text += '\n';
          } else if (e == 't') {
            text += '\t';
          } else {
            return false;
          }
          continue;
        }
        if (rest[i] == static_cast<char>(c0)) {
          if (c0 == '\'' && i + 1 < rest.size() && rest[i + 1] == '\'') {
            text += '\'';
            ++i;
            continue;
          }
          closed = true;
          break;
        }
        text += rest[i];
      }
      if (!closed || !onlyComment(rest.substr(i + 1))) return false;
      out.kind = YamlKind::Text;
      out.text = std::move(text);
      return finishScalar(parent);
    }
    if (c0 == '[') return flowList(rest, column, parent, out);
    if (std::string_view("?:,[]{}#&*!|>%@`").find(static_cast<char>(c0)) != std::string_view::npos) return false;
    if (c0 == '-' && (rest.size() == 1 || rest[1] == ' ')) return false;
    size_t end = rest.size();
    const size_t hash = rest.find(" #");
    if (hash != std::string_view::npos) end = hash;
    std::string_view plain = rest.substr(0, end);
    while (!plain.empty() && plain.back() == ' ') plain.remove_suffix(1);
    if (plain.find(": ") != std::string_view::npos || plain.ends_with(':')) return false;
    out.kind = resolvePlain(plain);
    if (out.kind != YamlKind::Null) out.text = std::string(plain);
    return finishScalar(parent);
  }

  // "[a, b]" on one line, of plain words only.
  bool flowList(std::string_view rest, int column, int parent, Data& out) {
    out.kind = YamlKind::List;
    auto word = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
             c == '.' || c == '/';
    };
    size_t i = 1;
    auto spaces = [&] {
      while (i < rest.size() && rest[i] == ' ') ++i;
    };
    spaces();
    if (i < rest.size() && rest[i] == ']') {
      ++i;
    } else {
      while (true) {
        const size_t start = i;
        while (i < rest.size() && word(rest[i])) ++i;
        if (i == start || rest[start] == '-') return false;
        Data item;
        item.line = out.line;
        item.column = column + static_cast<int>(start) + 1;
        const std::string_view text = rest.substr(start, i - start);
        item.kind = resolvePlain(text);
        if (item.kind != YamlKind::Null) item.text = std::string(text);
        out.values.push_back(std::move(item));
        spaces();
        if (i < rest.size() && rest[i] == ',') {
          ++i;
          spaces();
          continue;
        }
        if (i < rest.size() && rest[i] == ']') {
          ++i;
          break;
        }
        return false;
      }
    }
    if (!onlyComment(rest.substr(i))) return false;
    return finishScalar(parent);
  }

  // After a one-line scalar: a more indented line would continue it, which
  // is the library's to read.
  bool finishScalar(int parent) {
    ++cur_;
    skipToContent();
    return cur_ >= lines_.size() || lines_[cur_].indent <= parent;
  }

  // "|" or "|-" and the lines indented below it.
  bool literal(std::string_view header, int parent, Data& out) {
    bool strip = false;
    size_t i = 1;
    if (i < header.size() && header[i] == '-') {
      strip = true;
      ++i;
    }
    if (!onlyComment(header.substr(i))) return false;
    out.kind = YamlKind::Text;
    ++cur_;
    if (cur_ >= lines_.size() || lines_[cur_].content.empty()) return false;
    const int blockIndent = lines_[cur_].indent;
    if (blockIndent <= parent) return false;
    // The block's lines, blank ones empty, up to the first line indented
    // less than its first one.
    std::vector<std::string_view> body;
    bool lastBreak = false;  // whether a line break ends the last non-blank line
    size_t kept = 0;         // lines up to and including the last non-blank one
    for (; cur_ < lines_.size(); ++cur_) {
      const Line& l = lines_[cur_];
      const std::string_view raw = l.raw;
      if (isBlank(raw)) {
        // Spaces past the block's indentation would be content.
        if (static_cast<int>(raw.size()) > blockIndent) return false;
        body.emplace_back();
        continue;
      }
      if (l.indent < blockIndent) break;
      body.push_back(raw.substr(static_cast<size_t>(blockIndent)));
      kept = body.size();
      lastBreak = l.newline;
    }
    std::string text;
    for (size_t j = 0; j < kept; ++j) {
      if (j > 0) text += '\n';
      text.append(body[j]);
    }
    // Clipping keeps the last line's break; trailing blank lines go.
    if (!strip && lastBreak) text += '\n';
    out.text = std::move(text);
    return true;
  }

  std::string_view text_;
  std::vector<Line> lines_;
  size_t cur_ = 0;
};

std::string childPath(const std::string& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string p = parent;
  p += '.';
  p.append(key);
  return p;
}

std::string itemPath(const std::string& parent, size_t i) { return parent + "[" + std::to_string(i) + "]"; }

}  // namespace

YamlKind YamlNode::Kind() const { return data_ ? data_->kind : YamlKind::Absent; }

bool YamlNode::IsScalar() const {
  switch (Kind()) {
    case YamlKind::Text:
    case YamlKind::Bool:
    case YamlKind::Int:
    case YamlKind::Float: return true;
    default: return false;
  }
}

int YamlNode::Line() const {
  if (data_) return data_->line;
  return parent_ ? parent_->line : 1;
}

int YamlNode::Column() const {
  if (data_) return data_->column;
  return parent_ ? parent_->column : 1;
}

std::string_view YamlNode::Scalar() const { return IsScalar() ? std::string_view(data_->text) : std::string_view(); }

YamlNode YamlNode::absentAt(const YamlNode& parent, std::string path) {
  YamlNode n;
  n.parent_ = parent.data_ ? parent.data_ : parent.parent_;
  n.path_ = std::move(path);
  return n;
}

YamlNode YamlNode::Get(std::string_view key) const {
  if (IsMap()) {
    for (size_t i = 0; i < data_->keys.size(); ++i) {
      if (data_->keys[i] == key) {
        return YamlNode(std::shared_ptr<const yaml_detail::Data>(data_, &data_->values[i]), childPath(path_, key));
      }
    }
  }
  return absentAt(*this, childPath(path_, key));
}

std::vector<std::string> YamlNode::Keys() const { return IsMap() ? data_->keys : std::vector<std::string>{}; }

std::vector<std::pair<std::string, YamlNode>> YamlNode::Entries() const {
  std::vector<std::pair<std::string, YamlNode>> out;
  if (!IsMap()) return out;
  out.reserve(data_->keys.size());
  for (size_t i = 0; i < data_->keys.size(); ++i) {
    out.emplace_back(data_->keys[i], YamlNode(std::shared_ptr<const yaml_detail::Data>(data_, &data_->values[i]),
                                              childPath(path_, data_->keys[i])));
  }
  return out;
}

std::vector<YamlNode> YamlNode::Items() const {
  std::vector<YamlNode> out;
  if (!IsList()) return out;
  out.reserve(data_->values.size());
  for (size_t i = 0; i < data_->values.size(); ++i) {
    out.push_back(YamlNode(std::shared_ptr<const yaml_detail::Data>(data_, &data_->values[i]), itemPath(path_, i)));
  }
  return out;
}

size_t YamlNode::Size() const { return (IsMap() || IsList()) ? data_->values.size() : 0; }

Error YamlNode::ErrorAt(std::string_view message) const {
  std::string where = path_.empty() ? std::string("document") : "key " + Quote(path_);
  return Error(positionPrefix(Line(), Column()) + where + ": " + std::string(message));
}

Error YamlNode::kindError(std::string_view want) const {
  return ErrorAt("expected " + std::string(want) + ", found " + kindPhrase(Kind()));
}

Result<std::string> YamlNode::Text(std::string def) const {
  if (!HasValue()) return def;
  if (!IsScalar()) return Fail(kindError("a text"));
  return data_->text;
}

Result<bool> YamlNode::Bool(bool def) const {
  if (!HasValue()) return def;
  if (Kind() != YamlKind::Bool) return Fail(kindError("a bool"));
  return isTrueWord(data_->text);
}

Result<int64_t> YamlNode::Int(int64_t def) const {
  if (!HasValue()) return def;
  if (Kind() == YamlKind::Int) {
    const IntValue v = parseInt(data_->text);
    constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (v.overflow || v.magnitude > kMaxPos + (v.negative ? 1 : 0)) {
      return Fail(ErrorAt("integer " + data_->text + " is out of range"));
    }
    if (!v.negative) return static_cast<int64_t>(v.magnitude);
    return v.magnitude == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v.magnitude);
  }
  if (Kind() == YamlKind::Float) {
    const double d = parseFloatText(data_->text);
    // 2^63 is exactly representable; the int64 range is [-2^63, 2^63).
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<int64_t>(d);
    }
    return Fail(kindError("an integer"));
  }
  return Fail(kindError("an integer"));
}

Result<double> YamlNode::Float(double def) const {
  if (!HasValue()) return def;
  if (Kind() == YamlKind::Int) return intAsDouble(data_->text);
  if (Kind() == YamlKind::Float) return parseFloatText(data_->text);
  return Fail(kindError("a number"));
}

Result<std::vector<std::string>> YamlNode::TextList() const {
  std::vector<std::string> out;
  if (!HasValue()) return out;
  if (!IsList()) return Fail(kindError("a list of texts"));
  for (const YamlNode& item : Items()) {
    TW_ASSIGN(std::string s, item.Text());
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<int64_t>> YamlNode::IntList() const {
  std::vector<int64_t> out;
  if (!HasValue()) return out;
  if (!IsList()) return Fail(kindError("a list of integers"));
  for (const YamlNode& item : Items()) {
    TW_ASSIGN(int64_t v, item.Int());
    out.push_back(v);
  }
  return out;
}

Result<std::map<std::string, std::string>> YamlNode::TextMap() const {
  std::map<std::string, std::string> out;
  if (!HasValue()) return out;
  if (!IsMap()) return Fail(kindError("a mapping of texts"));
  for (const auto& [key, value] : Entries()) {
    TW_ASSIGN(std::string s, value.Text());
    out.emplace(key, std::move(s));
  }
  return out;
}

Result<std::vector<YamlNode>> YamlNode::List() const {
  if (!HasValue()) return std::vector<YamlNode>{};
  if (!IsList()) return Fail(kindError("a list"));
  return Items();
}

Status YamlNode::ExpectMap() const {
  if (!HasValue() || IsMap()) return {};
  return Fail(kindError("a mapping"));
}

Result<YamlDoc> ParseYaml(std::string_view text) {
  if (text.size() > kYamlMaxBytes) {
    return Fail("yaml: document of " + std::to_string(text.size()) + " bytes is larger than the limit of " +
                std::to_string(kYamlMaxBytes) + " bytes");
  }
  {
    auto data = std::make_shared<Data>();
    if (SimpleReader(text).read(*data)) {
      YamlDoc doc;
      doc.root_ = YamlNode(std::move(data), "");
      return doc;
    }
  }
  return yaml_detail::ParseWithLibrary(text);
}

bool yaml_detail::ReadsWithoutLibrary(std::string_view text) {
  Data data;
  return text.size() <= kYamlMaxBytes && SimpleReader(text).read(data);
}

Result<YamlDoc> yaml_detail::ParseWithLibrary(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    auto data = std::make_shared<Data>();
    Builder builder(text);
    TW_TRY(builder.build(root, 0, *data));
    YamlDoc doc;
    doc.root_ = YamlNode(std::move(data), "");
    return doc;
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp's own guard against runaway nesting, far beyond our limit.
    return Fail(positionPrefix(e.mark.line + 1, e.mark.column + 1) + "document nested deeper than " +
                std::to_string(kYamlMaxDepth) + " levels");
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail("yaml: " + e.msg);
    return Fail(positionPrefix(e.mark.line + 1, e.mark.column + 1) + e.msg);
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

nlohmann::ordered_json ToJson(const YamlNode& node) {
  switch (node.Kind()) {
    case YamlKind::Absent:
    case YamlKind::Null:
      return nullptr;
    case YamlKind::Text:
      return std::string(node.Scalar());
    case YamlKind::Bool:
      return isTrueWord(node.Scalar());
    case YamlKind::Int: {
      const IntValue v = parseInt(node.Scalar());
      constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      if (v.overflow || (v.negative && v.magnitude > kMaxPos + 1)) return intAsDouble(node.Scalar());
      if (!v.negative) {
        if (v.magnitude <= kMaxPos) return static_cast<int64_t>(v.magnitude);
        return v.magnitude;
      }
      return v.magnitude == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v.magnitude);
    }
    case YamlKind::Float:
      return parseFloatText(node.Scalar());
    case YamlKind::List: {
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      for (const YamlNode& item : node.Items()) arr.push_back(ToJson(item));
      return arr;
    }
    case YamlKind::Map: {
      nlohmann::ordered_json obj = nlohmann::ordered_json::object();
      auto& members = obj.get_ref<nlohmann::ordered_json::object_t&>();
      // Keys are unique (duplicates are refused when parsing).
      for (const auto& [key, value] : node.Entries()) members.emplace_back(key, ToJson(value));
      return obj;
    }
  }
  return nullptr;
}

}  // namespace tarnwick::base
