/*
 * Checks the JSON writer, the reader, key lookup and the typed getters, mostly by running tables
 * of inputs against exact expected text, so the wording of errors and the layout of output are
 * pinned along with the values. Writer results pass through compact and indented, and getter
 * failures through errText; all three turn a result into a plain string that can be compared.
 * Several reader tests print the parsed value with compact, so a writer fault can fail them too.
 * The artifact test is the one that touches the disk, inside a temporary directory. No state is
 * shared between tests, so they can run in any order.
 */
#include "base/json.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/tempdir.h"

namespace tarnwick::base::json {
namespace {

// A failed Marshal is recorded with EXPECT, which does not stop the test, so the placeholder is
// returned instead of dereferencing an error; the caller's comparison then fails as well.
std::string compact(const ordered_json& v, bool escapeHTML = true) {
  auto r = Marshal(v, {.indent = false, .escapeHTML = escapeHTML});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : std::string("<error>");
}

// Takes a Result of any value type and reduces it to text, so failures from getters with different
// return types fit in one table. An unexpected success shows up as "<no error>" in the mismatch.
template <typename R>
std::string errText(const R& r) {
  return r.has_value() ? std::string("<no error>") : r.error().Message();
}

// finalNewline stays false here, so expected texts end at the closing bracket, and HTML escaping
// stays at its default of on.
std::string indented(const ordered_json& v) {
  auto r = Marshal(v, {.indent = true});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : std::string("<error>");
}

// The path starts as a symlink to another file, so the test can tell replacing the link from
// writing through it.
TEST(JsonArtifact, WritesTheDocumentInPlaceOfALinkAndNothingOnAnEncodingError) {
  auto tmp = TempDir::Create("json-artifact-");
  ASSERT_TRUE(tmp) << tmp.error().Message();
  const std::string victim = Join(tmp->Path(), "victim");
  const std::string path = Join(tmp->Path(), "result.json");
  ASSERT_TRUE(WriteFile(victim, "precious", 0600));
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);

  // "b" is stored before "a" so that the expected text also proves insertion order, and "<x>"
  // proves that HTML escaping is on by default for artifacts.
  ordered_json doc = {{"b", "<x>"}, {"a", 1}};
  ASSERT_TRUE(WriteArtifact(path, doc));
  EXPECT_FALSE(IsSymlink(path));
  // An unreadable file yields the placeholder, so a read failure appears as a text mismatch rather
  // than a dereferenced error.
  EXPECT_EQ(ReadFile(path).value_or("<unreadable>"), "{\n  \"b\": \"\\u003cx\\u003e\",\n  \"a\": 1\n}\n");
  EXPECT_EQ(ReadFile(victim).value_or("<unreadable>"), "precious");

  // NaN cannot be encoded, so the write must fail before the file is replaced. The rfind call with
  // position 0 is a starts-with test; the prefix holds the bare file name, without its directory.
  auto bad = WriteArtifact(path, ordered_json{{"x", std::nan("")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("marshal result.json: ", 0), 0u) << bad.error().Message();
  // The document from the first, successful write must still be there in full.
  EXPECT_EQ(ReadFile(path).value_or("<unreadable>"), "{\n  \"b\": \"\\u003cx\\u003e\",\n  \"a\": 1\n}\n");
}

TEST(JsonMarshal, Numbers) {
  struct Case {
    ordered_json value;
    const char* want;
  };
  // Whole floats lose their fraction, so 1.0 prints as "1". Exponents begin at 1e21 on the large
  // side and below 1e-6 on the small side, with at least two exponent digits. Negative zero keeps
  // its sign. 9007199254740993 is 2^53 + 1, which a double cannot hold, so routing integers
  // through double would print a different number.
  const Case cases[] = {
      {1.0, "1"},
      {0.59, "0.59"},
      {123456789.0, "123456789"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-07"},
      {1.5e-7, "1.5e-07"},
      {1e-6, "0.000001"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0"},
      {0.0, "0"},
      {int64_t{9007199254740993}, "9007199254740993"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {-42, "-42"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(c.value), c.want) << c.want;
  }
}

TEST(JsonMarshal, FloatsReadBackExactly) {
  // Includes the smallest normal double, the largest finite one and the smallest subnormal, where
  // a printer that rounds too early would lose the value.
  const double values[] = {0.1, 1.0 / 3.0, 2.2250738585072014e-308, 1.7976931348623157e308, 5e-324, 123.456e10};
  for (double d : values) {
    auto text = compact(d);
    auto back = Parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Asks for a number rather than a float: 123.456e10 is whole, prints as 1234560000000 and so
    // reads back as an integer, which get<double> then converts.
    ASSERT_TRUE(back->is_number()) << text;
    EXPECT_EQ(back->get<double>(), d) << text;
  }
}

// nlohmann's own dump writes null for these values; this writer must report an error instead. The
// float sits inside an object to show that a failure deeper in the value reaches the caller.
TEST(JsonMarshal, NonFiniteFloatsAreErrors) {
  const double values[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double d : values) {
    ordered_json v = {{"score", d}};
    auto r = Marshal(v);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find("unsupported value"), std::string::npos);
  }
}

TEST(JsonMarshal, StringEscapes) {
  struct Case {
    std::string in;
    bool escapeHTML;
    std::string want;
  };
  const Case cases[] = {
      {"a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
      {"a<b>&c", false, R"("a<b>&c")"},
      {"q\"b\\s/", true, R"("q\"b\\s/")"},
      {"l\nr\rt\t", true, R"("l\nr\rt\t")"},
      {"\x1b[0m", true, R"("\u001b[0m")"},
      {std::string("nul\0x", 5), true, R"("nul\u0000x")"},
      {"\b\f\x7f", true, "\"\\u0008\\u000c\x7f\""},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", true, R"("sep\u2028par\u2029")"},
      {"sep\xe2\x80\xa8", false, R"("sep\u2028")"},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", true, "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      // Each invalid byte becomes one replacement: a lone continuation byte,
      // a truncated sequence, an overlong form, an encoded surrogate.
      {"a\x80z", true, R"("a\ufffdz")"},
      {"\xe2\x82", true, R"("\ufffd\ufffd")"},
      {"\xc0\xaf", true, R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", true, R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(ordered_json(c.in), c.escapeHTML), c.want) << c.want;
    // QuoteString must give the same bytes as marshalling the string as a whole document, so both
    // entry points run over each row.
    EXPECT_EQ(QuoteString(c.in, c.escapeHTML), c.want);
  }
}

// nlohmann's dump throws on invalid UTF-8 by default. Keys need the same replacement as values, so
// each holds a bad byte.
TEST(JsonMarshal, InvalidUTF8InKeysDoesNotThrow) {
  ordered_json v = ordered_json::object();
  v["k\xff"] = "v\xfe";
  EXPECT_EQ(compact(v), R"({"k\ufffd":"v\ufffd"})");
}

TEST(JsonMarshal, IndentedLayout) {
  ordered_json v = ordered_json::object();
  v["name"] = "demo";
  v["empty_obj"] = ordered_json::object();
  v["empty_list"] = ordered_json::array();
  // nlohmann reads a braced list as an object when each element is a pair starting with a string,
  // and as an array otherwise. So "inner" and "list" become members, the list starting with 1
  // becomes an array, and the lone "x" pair becomes an object.
  v["nested"] = {{"inner", ordered_json::object()}, {"list", {1, ordered_json::array(), {{"x", nullptr}}}}};
  v["flag"] = false;
  // Each open container adds two spaces: "nested" sits at 2, "list" at 4, its elements at 6 and
  // "x" at 8. Empty containers stay on one line at whatever depth they occur.
  const std::string want =
      "{\n"
      "  \"name\": \"demo\",\n"
      "  \"empty_obj\": {},\n"
      "  \"empty_list\": [],\n"
      "  \"nested\": {\n"
      "    \"inner\": {},\n"
      "    \"list\": [\n"
      "      1,\n"
      "      [],\n"
      "      {\n"
      "        \"x\": null\n"
      "      }\n"
      "    ]\n"
      "  },\n"
      "  \"flag\": false\n"
      "}";
  EXPECT_EQ(indented(v), want);
  EXPECT_EQ(compact(v), R"({"name":"demo","empty_obj":{},"empty_list":[],"nested":{"inner":{},"list":[1,[],{"x":null}]},"flag":false})");
  EXPECT_EQ(indented(ordered_json::object()), "{}");
  EXPECT_EQ(indented(ordered_json::array()), "[]");
}

// The newline does not depend on indentation: compact output gets one too when asked, and none is
// added by default.
TEST(JsonMarshal, FinalNewline) {
  ordered_json v = {{"a", 1}};
  EXPECT_EQ(*Marshal(v, {.indent = true, .finalNewline = true}), "{\n  \"a\": 1\n}\n");
  EXPECT_EQ(*Marshal(v, {.finalNewline = true}), "{\"a\":1}\n");
  EXPECT_EQ(*Marshal(v), "{\"a\":1}");
}

TEST(JsonMarshal, KeyOrder) {
  ordered_json rec = ordered_json::object();
  rec["zeta"] = 1;
  rec["alpha"] = 2;
  rec["Mid"] = 3;
  EXPECT_EQ(compact(rec), R"({"zeta":1,"alpha":2,"Mid":3})");

  // Calls Marshal directly because compact takes an ordered_json, which would convert the map and
  // bypass the overload for sorted values. "Mid" comes first since uppercase letters have lower
  // byte values than lowercase ones.
  sorted_json map = sorted_json::object();
  map["zeta"] = 1;
  map["alpha"] = 2;
  map["Mid"] = 3;
  map["\xc3\xa9"] = 4;  // sorts after every ASCII key by bytes
  EXPECT_EQ(*Marshal(map), "{\"Mid\":3,\"alpha\":2,\"zeta\":1,\"\xc3\xa9\":4}");

  // sortKeys orders every level of an ordered value.
  rec["nested"] = {{"b", 1}, {"a", 2}};
  // "nested" was added last but must land between "alpha" and "zeta", and its own members must be
  // reordered as well.
  EXPECT_EQ(*Marshal(rec, {.sortKeys = true}), R"({"Mid":3,"alpha":2,"nested":{"a":2,"b":1},"zeta":1})");

  // A sorted map placed inside a record keeps its sorted order.
  ordered_json withMap = ordered_json::object();
  withMap["schema"] = "x";
  withMap["metadata"] = ordered_json(map);
  // "schema" before "metadata" is insertion order, not sorted order, so this shows the outer
  // record is left alone while the inner map stays sorted.
  EXPECT_EQ(compact(withMap), "{\"schema\":\"x\",\"metadata\":{\"Mid\":3,\"alpha\":2,\"zeta\":1,\"\xc3\xa9\":4}}");
}

TEST(JsonParse, ValuesAndRoundTrip) {
  // Covers leading and trailing space, a surrogate pair that joins into one four-byte character,
  // an escaped slash, and the extremes of uint64 and int64.
  const std::string text =
      R"( {"b": [1, -2, 3.5, 1e2, true, false, null], "a": {"x": "y\u00e9\ud83d\ude00\/"}, "big": 18446744073709551615, "neg": -9223372036854775808} )";
  auto v = Parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(compact(*v),
            "{\"b\":[1,-2,3.5,100,true,false,null],\"a\":{\"x\":\"y\xc3\xa9\xf0\x9f\x98\x80/\"},"
            "\"big\":18446744073709551615,\"neg\":-9223372036854775808}");
  // The number's spelling decides its stored type: 1 is an integer, while 1e2 is a float even
  // though it prints as 100. The largest uint64 does not fit int64 and must be held as unsigned,
  // not rounded to a double.
  EXPECT_TRUE((*v)["b"][0].is_number_integer());
  EXPECT_TRUE((*v)["b"][3].is_number_float());
  EXPECT_TRUE((*v)["big"].is_number_unsigned());
}

TEST(JsonParse, StringOddities) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"("\ud800x")", "\xef\xbf\xbdx"},               // unpaired high surrogate
      {R"("\udc00")", "\xef\xbf\xbd"},                 // lone low surrogate
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},       // high surrogate then a non-surrogate escape
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},                // raw invalid byte
      {R"("\b\f\n\r\t\"\\")", "\b\f\n\r\t\"\\"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Message();
    // Compares the decoded bytes themselves, so the writer's escaping plays no part in the result.
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
}

// The second "a" overwrites the value in the first slot, giving 3 ahead of "b", rather than moving
// the key to the end.
TEST(JsonParse, DuplicateKeyKeepsPositionTakesLastValue) {
  auto v = Parse(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(compact(*v), R"({"a":3,"b":2})");
}

TEST(JsonParse, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\": 1", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value at line 1, column 4"},
      {"{}\n\n  {}", "invalid character '{' after top-level value at line 3, column 3"},
      {"[1] [2]", "invalid character '[' after top-level value at line 1, column 5"},
      {"01", "invalid character '1' after top-level value at line 1, column 2"},
      {"x", "invalid character 'x' looking for beginning of value at line 1, column 1"},
      {"[1,]", "invalid character ']' looking for beginning of value at line 1, column 4"},
      {"{,}", "invalid character ',' looking for beginning of object key string at line 1, column 2"},
      {"{\"a\",}", "invalid character ',' after object key at line 1, column 5"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair at line 1, column 8"},
      {"[1 2]", "invalid character '2' after array element at line 1, column 4"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u') at line 1, column 3"},
      {"nul!", "invalid character '!' in literal null (expecting 'l') at line 1, column 4"},
      {"-x", "invalid character 'x' in numeric literal at line 1, column 2"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal at line 1, column 3"},
      {"1e+", "unexpected end of JSON input"},
      {"1eX", "invalid character 'X' in exponent of numeric literal at line 1, column 3"},
      {"\"a\tb\"", "invalid character '\\t' in string literal at line 1, column 3"},
      {"\"\\q\"", "invalid character 'q' in string escape code at line 1, column 3"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape at line 1, column 6"},
      {"'a'", "invalid character '\\'' looking for beginning of value at line 1, column 1"},
      {"1e400", "json: cannot unmarshal number 1e400 into value of type float64 at line 1, column 1"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Message(), c.want) << c.in;
  }
}

// The brackets balance, so depth is the sole reason to refuse the first text. The two sizes pin
// the limit loosely: 500 levels must be accepted and 5000 refused.
TEST(JsonParse, DeepNestingRefused) {
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  auto v = Parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().Message().find("exceeded max depth"), std::string::npos);

  std::string ok(500, '[');
  ok += std::string(500, ']');
  EXPECT_TRUE(Parse(ok).has_value());
}

// 1e-400 lies below the smallest subnormal double and becomes zero, whereas the overflowing 1e400
// in the error table is refused.
TEST(JsonParse, UnderflowReadsAsZero) {
  auto v = Parse("1e-400");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->get<double>(), 0.0);
}

TEST(JsonParseObject, NullIsEmptyOtherTypesRefused) {
  auto empty = ParseObject(" null ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->is_object());
  EXPECT_TRUE(empty->empty());

  auto arr = ParseObject("[]");
  ASSERT_FALSE(arr.has_value());
  // The message names the type alone, with no field or position, because the text was valid JSON
  // and the refusal comes after parsing.
  EXPECT_EQ(arr.error().Message(), "json: cannot unmarshal array into value of type object");

  auto obj = ParseObject(R"({"z":1,"a":2})");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(compact(*obj), R"({"z":1,"a":2})");  // the file's own order is kept
}

TEST(JsonField, CaseInsensitiveExactWins) {
  // Keys that differ in case are separate members to the reader, so all five survive parsing and
  // leave the choice to Field.
  auto v = Parse(R"({"TickCount": 1, "tickcount": 2, "tickCount": 3, "Other": "x", "OTHER": "y"})");
  ASSERT_TRUE(v.has_value());
  ASSERT_NE(Field(*v, "tickCount"), nullptr);
  EXPECT_EQ(*Field(*v, "tickCount"), 3);
  // An exact match wins although later members also match when case is ignored.
  EXPECT_EQ(*Field(*v, "TickCount"), 1);
  EXPECT_EQ(*Field(*v, "TICKCOUNT"), 3);  // no exact match: the last folded one
  EXPECT_EQ(*Field(*v, "other"), "y");
  EXPECT_EQ(Field(*v, "missing"), nullptr);
  // A key that merely begins with the name must not match.
  EXPECT_EQ(Field(*v, "tick"), nullptr);
  EXPECT_EQ(Field(ordered_json::array(), "a"), nullptr);
  EXPECT_EQ(Field(ordered_json("s"), "a"), nullptr);
}

TEST(JsonGetters, ValuesDefaultsAndNull) {
  auto v = Parse(R"({"Name": "demo", "enabled": true, "count": 7, "ratio": 0.5, "whole": 3,
                    "tags": ["a", null, "c"], "meta": {"k": 1}, "items": [1],
                    "nullName": null, "nullTags": null})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*GetString(*v, "name"), "demo");
  EXPECT_EQ(*GetBool(*v, "Enabled"), true);
  EXPECT_EQ(*GetInt64(*v, "count"), 7);
  EXPECT_EQ(*GetDouble(*v, "ratio"), 0.5);
  EXPECT_EQ(*GetDouble(*v, "whole"), 3.0);
  // The null element keeps its place as an empty string, so indexes still line up with the source
  // array. The extra parentheses here and on the object below stop the macro from splitting its
  // arguments at the commas inside the braces.
  EXPECT_EQ(*GetStringList(*v, "tags"), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(*GetObject(*v, "meta"), (ordered_json{{"k", 1}}));
  EXPECT_EQ(*GetArray(*v, "items"), ordered_json::array({1}));

  // Missing and null both leave the default.
  EXPECT_EQ(*GetString(*v, "nullName", "dflt"), "dflt");
  EXPECT_EQ(*GetString(*v, "absent"), "");
  // The defaults passed here differ from the built-in ones, so a getter that ignored its argument
  // would be caught.
  EXPECT_EQ(*GetBool(*v, "absent", true), true);
  EXPECT_EQ(*GetInt64(*v, "absent", -1), -1);
  EXPECT_EQ(*GetDouble(*v, "absent", 2.5), 2.5);
  EXPECT_TRUE(GetStringList(*v, "nullTags")->empty());
  // Without an explicit default, the getters return an empty container of the requested kind
  // rather than null, so callers can use it at once.
  EXPECT_TRUE(GetObject(*v, "absent")->is_object());
  EXPECT_TRUE(GetArray(*v, "absent")->is_array());
}

TEST(JsonGetters, WrongTypeNamesTheField) {
  auto v = Parse(R"({"name": 5, "enabled": "yes", "count": 1.5, "big": 18446744073709551615,
                    "ratio": "half", "tags": "a", "list": [1, 2], "meta": [], "items": {}})");
  ASSERT_TRUE(v.has_value());
  struct Case {
    std::string err;
    const char* want;
  };
  // GetInt64 quotes the number when it is numeric but unusable, such as 1.5 or 2^64 - 1, and names
  // just the type for a string. Both elements of "list" are wrong, and the error names the first,
  // "list[0]".
  const Case cases[] = {
      {errText(GetString(*v, "name")), R"(json: cannot unmarshal number into field "name" of type string)"},
      {errText(GetBool(*v, "enabled")), R"(json: cannot unmarshal string into field "enabled" of type bool)"},
      {errText(GetInt64(*v, "count")), R"(json: cannot unmarshal number 1.5 into field "count" of type integer)"},
      {errText(GetInt64(*v, "big")),
       R"(json: cannot unmarshal number 18446744073709551615 into field "big" of type integer)"},
      {errText(GetInt64(*v, "ratio")), R"(json: cannot unmarshal string into field "ratio" of type integer)"},
      {errText(GetDouble(*v, "ratio")), R"(json: cannot unmarshal string into field "ratio" of type number)"},
      {errText(GetStringList(*v, "tags")), R"(json: cannot unmarshal string into field "tags" of type array of strings)"},
      {errText(GetStringList(*v, "list")), R"(json: cannot unmarshal number into field "list[0]" of type string)"},
      {errText(GetObject(*v, "meta")), R"(json: cannot unmarshal array into field "meta" of type object)"},
      {errText(GetArray(*v, "items")), R"(json: cannot unmarshal object into field "items" of type array)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err, c.want);
}

}  // namespace
}  // namespace tarnwick::base::json
