// JSON for documents, state files and settings files.
//
// The in-memory value is nlohmann's: ordered_json for records and user files
// (objects keep the order their keys were stored in), json for maps (objects
// keep their keys sorted by bytes). Output goes through our own writer, which
// never throws: invalid UTF-8 is written as \ufffd, floats in their shortest
// round-trip form, integers exactly. Input goes through our own lenient
// reader: one JSON value with only white space around it; record fields are
// looked up without regard to letter case; a missing key or null leaves a
// field at its default; a value of the wrong JSON type is a decoding error
// that names the field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/file_write.h"

namespace tarnwick::base::json {

using ordered_json = nlohmann::ordered_json;
using sorted_json = nlohmann::json;

struct MarshalOptions {
  // Two-space indentation with "key": value on one line per member; empty
  // objects and arrays stay "{}" and "[]". False writes compact JSON.
  bool indent = false;
  // "<", ">" and "&" written as \u003c, \u003e and \u0026.
  bool escapeHTML = true;
  // Append "\n" after the value.
  bool finalNewline = false;
  // Write the members of every object sorted by bytes, whatever order the
  // value stores them in (sorted_json is always written sorted).
  bool sortKeys = false;
};

// Encodes a value. Fails only for a float that is NaN or infinite, or a
// binary value (which JSON cannot hold).
Result<std::string> Marshal(const ordered_json& value, const MarshalOptions& options = {});
Result<std::string> Marshal(const sorted_json& value, const MarshalOptions& options = {});

// How WriteArtifact lays a document out and stores it.
struct ArtifactOptions {
  MarshalOptions marshal{.indent = true, .escapeHTML = true, .finalNewline = true};
  mode_t mode = 0644;  // for a new file, less the umask
  Durability durability = Durability::Synced;
};

// Writes a document of the tool's own work (a record, manifest, result or
// state file) into a tree a model or a cloned repository may also write into:
// marshalled, then replaced atomically by WriteFileAtomicNoFollow, so a
// reader sees the old or the new document and a link planted at path is
// replaced, never written through. The directory must exist. Errors:
// "marshal <file name>: ..." or the write's own, which name path. (Files the
// user owns, such as settings, follow their links: WriteFileAtomic.)
Status WriteArtifact(const std::string& path, const ordered_json& value, const ArtifactOptions& options = {});

// The JSON string literal of s, with its quotes, escaped as Marshal does.
std::string QuoteString(std::string_view s, bool escapeHTML = true);
// The same literal, appended to out.
void AppendQuoted(std::string& out, std::string_view s, bool escapeHTML = true);

// Decodes exactly one JSON value surrounded by nothing but white space.
// Strings may hold invalid UTF-8, which becomes U+FFFD; a key repeated in one
// object keeps its first position and its last value. Errors read like
// "invalid character 'x' after top-level value at line 1, column 4".
Result<ordered_json> Parse(std::string_view text);

// Parse, then require an object; a document that is only "null" counts as an
// empty object. Any other value gives
// "json: cannot unmarshal array into value of type object".
Result<ordered_json> ParseObject(std::string_view text);

// The member of obj whose key is name; failing an exact match, the last
// member whose key equals name without regard to ASCII letter case. nullptr
// when obj is not an object or no key matches.
const ordered_json* Field(const ordered_json& obj, std::string_view name);

// Name of a value's JSON type as decoding errors print it: "object",
// "array", "string", "number", "bool", "null".
std::string_view TypeName(const ordered_json& value);

// "json: cannot unmarshal <type of got> into field "<field>" of type <want>".
Error TypeError(const ordered_json& got, std::string_view field, std::string_view want);

// Typed getters for the member `name` of obj (found as Field finds it). A
// missing member or null gives the default; a member of another JSON type
// gives TypeError naming the field. GetInt64 also refuses numbers with a
// fraction or outside the int64 range.
Result<std::string> GetString(const ordered_json& obj, std::string_view name, std::string def = "");
Result<bool> GetBool(const ordered_json& obj, std::string_view name, bool def = false);
Result<int64_t> GetInt64(const ordered_json& obj, std::string_view name, int64_t def = 0);
Result<double> GetDouble(const ordered_json& obj, std::string_view name, double def = 0);
// An array of strings; a null element reads as "", any other element type is
// an error naming "name[i]".
Result<std::vector<std::string>> GetStringList(const ordered_json& obj, std::string_view name,
                                               std::vector<std::string> def = {});
Result<ordered_json> GetObject(const ordered_json& obj, std::string_view name,
                               ordered_json def = ordered_json::object());
Result<ordered_json> GetArray(const ordered_json& obj, std::string_view name,
                              ordered_json def = ordered_json::array());

// The same conversions for a value already in hand (an array element, a
// document root); `field` names it in the error.
Result<std::string> AsString(const ordered_json& value, std::string_view field, std::string def = "");
Result<bool> AsBool(const ordered_json& value, std::string_view field, bool def = false);
Result<int64_t> AsInt64(const ordered_json& value, std::string_view field, int64_t def = 0);
Result<double> AsDouble(const ordered_json& value, std::string_view field, double def = 0);

// Members a record writes only when they are set: each stores value under
// key unless it is empty ("", no items, 0, false), in which case the key is
// left out.
void PutText(ordered_json& obj, const char* key, const std::string& value);
void PutList(ordered_json& obj, const char* key, const std::vector<std::string>& value);
void PutInt(ordered_json& obj, const char* key, int64_t value);
void PutBool(ordered_json& obj, const char* key, bool value);

}  // namespace tarnwick::base::json
