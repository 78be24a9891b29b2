// Strict, typed reading of YAML documents (front matter, skill contracts,
// evaluation suites).
//
// ParseYaml reads the text with yaml-cpp and copies it into an immutable tree
// whose scalars are typed by the YAML 1.2 core schema:
//   null   ~ null Null NULL and the empty plain scalar
//   bool   true True TRUE false False FALSE
//   int    [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+
//   float  [-+]?(.digits | digits[.digits])([eE][-+]?digits), [-+]?.inf, .nan
// A quoted or block scalar is always text. Explicit core tags (!!str, !!int,
// !!float, !!bool, !!null) are honoured; other tags leave the scalar as text.
//
// Getters fail on a value of the wrong kind with the key named:
//   yaml: line 4, column 12: key "entrypoint.command": expected a list of texts, found a text
// A plain integer, float or bool is accepted where text belongs and keeps its
// source text ("1.50" stays "1.50"); a list or mapping is the wrong kind; a
// text where a bool, number or list belongs is the wrong kind. Null reads as
// empty. Presence is tri-state: absent (no such key), null, or a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwick::base {

// Documents larger than this many bytes are refused before they are read.
inline constexpr size_t kYamlMaxBytes = 1 << 20;
// Lists and mappings nested deeper than this are refused (the top-level
// collection is level 1).
inline constexpr int kYamlMaxDepth = 64;
// Aliases may repeat a subtree; a document expanding to more nodes than
// this is refused.
inline constexpr size_t kYamlMaxNodes = 1 << 20;

enum class YamlKind { Absent, Null, Text, Bool, Int, Float, List, Map };

class YamlDoc;
Result<YamlDoc> ParseYaml(std::string_view text);

namespace yaml_detail {
struct Data;
// ParseYaml reads the common shape of document (block mappings and lists,
// one-line plain and quoted scalars, literal blocks, comments) itself and
// leaves every other document to yaml-cpp; the two readings agree on every
// tree and position. This is the yaml-cpp reading alone, for comparing them.
Result<YamlDoc> ParseWithLibrary(std::string_view text);
// Whether ParseYaml reads text without yaml-cpp.
bool ReadsWithoutLibrary(std::string_view text);
}  // namespace yaml_detail

class YamlNode {
 public:
  // An absent node with no position.
  YamlNode() = default;

  YamlKind Kind() const;
  // False only when the key was not in the document.
  bool Present() const { return Kind() != YamlKind::Absent; }
  bool IsNull() const { return Kind() == YamlKind::Null; }
  // Present and not null.
  bool HasValue() const { return Present() && !IsNull(); }
  bool IsMap() const { return Kind() == YamlKind::Map; }
  bool IsList() const { return Kind() == YamlKind::List; }
  bool IsScalar() const;

  // Where the node sits, for messages: "checks[1].id"; empty for the
  // document itself.
  const std::string& Path() const { return path_; }
  // 1-based position of the value; an absent node reports its parent's.
  int Line() const;
  int Column() const;
  // The scalar's text as written (after YAML's quoting and folding); empty
  // for null, lists and mappings.
  std::string_view Scalar() const;

  // Member `key` of a mapping (keys compare exactly); absent when this is
  // not a mapping or has no such key.
  YamlNode Get(std::string_view key) const;
  // The keys of a mapping in document order; empty for anything else.
  std::vector<std::string> Keys() const;
  // Key and value pairs of a mapping in document order.
  std::vector<std::pair<std::string, YamlNode>> Entries() const;
  // Items of a list; empty for anything else.
  std::vector<YamlNode> Items() const;
  // Number of items or members; 0 for scalars.
  size_t Size() const;

  // Typed getters. Absent and null give the default (or an empty list/map).
  Result<std::string> Text(std::string def = "") const;
  Result<bool> Bool(bool def = false) const;
  // Integers; a float with no fraction (2.0, 1e3) is accepted, any other
  // float refused, as is a value outside the int64 range.
  Result<int64_t> Int(int64_t def = 0) const;
  // Integers or floats.
  Result<double> Float(double def = 0) const;
  // A list whose items are scalars (each read as Text; a null item is "").
  Result<std::vector<std::string>> TextList() const;
  // A list whose items are integers (each read as Int; a null item is 0).
  Result<std::vector<int64_t>> IntList() const;
  // A mapping whose values are scalars (each read as Text).
  Result<std::map<std::string, std::string>> TextMap() const;
  // The items of a list (for lists of records).
  Result<std::vector<YamlNode>> List() const;
  // Succeeds for a mapping, null or absent (a record's node); fails otherwise.
  Status ExpectMap() const;

  // "yaml: line L, column C: key "<path>": <message>" (the document itself is
  // named "document").
  Error ErrorAt(std::string_view message) const;

 private:
  friend class YamlDoc;
  friend Result<YamlDoc> ParseYaml(std::string_view text);
  friend Result<YamlDoc> yaml_detail::ParseWithLibrary(std::string_view text);
  YamlNode(std::shared_ptr<const yaml_detail::Data> data, std::string path)
      : data_(std::move(data)), path_(std::move(path)) {}
  static YamlNode absentAt(const YamlNode& parent, std::string path);
  Error kindError(std::string_view want) const;

  // Keeps the whole document alive; null for an absent node.
  std::shared_ptr<const yaml_detail::Data> data_;
  // For an absent node: the node it was looked up in, for its position.
  std::shared_ptr<const yaml_detail::Data> parent_;
  std::string path_;
};

class YamlDoc {
 public:
  const YamlNode& Root() const { return root_; }

 private:
  friend Result<YamlDoc> ParseYaml(std::string_view text);
  friend Result<YamlDoc> yaml_detail::ParseWithLibrary(std::string_view text);
  YamlNode root_;
};

// Reads one YAML document (the first of a stream). Syntax errors, duplicate
// keys, non-scalar keys and the size, depth and expansion limits give errors
// with line and column: "yaml: line 3, column 5: illegal map value".
Result<YamlDoc> ParseYaml(std::string_view text);

// The value as JSON, for comparisons: null and absent as null, texts as
// strings, core-schema typed scalars as bool or numbers (integers beyond
// int64 as unsigned or, failing that, float), lists as arrays and mappings
// as objects in document order with their keys as texts.
nlohmann::ordered_json ToJson(const YamlNode& node);

}  // namespace tarnwick::base
