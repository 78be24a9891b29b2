#include "base/yaml.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "base/format.h"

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
