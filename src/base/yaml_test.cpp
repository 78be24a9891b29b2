/*
 * Checks the typed YAML reader two ways: fixed documents pin down kinds, positions, getter
 * results, limits and exact error messages, and a comparison suite holds ParseYaml to the reading
 * yaml-cpp alone gives. In the comparison each text goes through both entry points, each result is
 * flattened to one string holding kinds, scalar texts, keys and positions or the error, and the
 * two strings must match. The texts are hand-written documents, files found under
 * TARNWICK_SOURCE_DIR, line-by-line changes of these, and documents generated from seeds. Because
 * ParseYaml hands unusual documents to yaml-cpp, the suite also counts the texts read without it;
 * otherwise it could end up comparing the library with itself. The comparison tests need that
 * environment variable set, or their minimum counts fail.
 */
#include "base/yaml.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/rand.h"
#include "base/text.h"

namespace tarnwick::base {
namespace {

// A parse failure is recorded with the text and the message, but the test goes on with a default
// YamlDoc. Its root is an absent node, so later getters return defaults and produce ordinary
// mismatches instead of dereferencing a missing value.
YamlDoc mustParse(const std::string& text) {
  auto doc = ParseYaml(text);
  EXPECT_TRUE(doc.has_value()) << text << "\n=> " << (doc ? "" : doc.error().Message());
  return doc ? *doc : YamlDoc();
}

// Turns a success into the marker "<no error>", so a getter that accepts a value it ought to
// refuse shows up as a readable string mismatch and error() is not called on a success.
template <typename R>
std::string errText(const R& r) {
  return r.has_value() ? std::string("<no error>") : r.error().Message();
}

// Comparing the marshalled text rather than the JSON value keeps 1 and "1" apart and also pins the
// member order. A marshalling failure becomes a text that no expected value equals.
std::string jsonText(const nlohmann::ordered_json& v) {
  auto r = json::Marshal(v);
  return r ? *r : "<error: " + r.error().Message() + ">";
}

TEST(Yaml, FalseZeroQuotedZeroNullAbsentToldApart) {
  const YamlDoc doc = mustParse(
      "flag: false\n"
      "zero: 0\n"
      "quoted: \"0\"\n"
      "tilde: ~\n"
      "empty:\n"
      "word: null\n");
  const YamlNode& root = doc.Root();
  struct Case {
    const char* key;
    YamlKind kind;
    const char* json;
  };
  // The missing key gives the same JSON as the three nulls, so only the kind column tells absent
  // from null.
  const Case cases[] = {
      {"flag", YamlKind::Bool, "false"},   {"zero", YamlKind::Int, "0"},      {"quoted", YamlKind::Text, "\"0\""},
      {"tilde", YamlKind::Null, "null"},   {"empty", YamlKind::Null, "null"}, {"word", YamlKind::Null, "null"},
      {"missing", YamlKind::Absent, "null"},
  };
  for (const auto& c : cases) {
    const YamlNode n = root.Get(c.key);
    EXPECT_EQ(n.Kind(), c.kind) << c.key;
    EXPECT_EQ(jsonText(ToJson(n)), c.json) << c.key;
  }

  EXPECT_TRUE(root.Get("flag").HasValue());
  EXPECT_TRUE(root.Get("tilde").Present());
  EXPECT_FALSE(root.Get("tilde").HasValue());
  EXPECT_FALSE(root.Get("missing").Present());

  // Each default differs from the stored value: Bool(true) must give false and Int(7) must give 0.
  // A getter that took false or zero for "not set" would return the default and fail here.
  EXPECT_EQ(*root.Get("flag").Bool(true), false);
  EXPECT_EQ(*root.Get("zero").Int(7), 0);
  EXPECT_EQ(*root.Get("quoted").Text(), "0");
  // Null and absent give the default.
  EXPECT_EQ(*root.Get("tilde").Bool(true), true);
  EXPECT_EQ(*root.Get("empty").Int(7), 7);
  EXPECT_EQ(*root.Get("missing").Text("dflt"), "dflt");
  // A quoted text is never a bool or a number.
  EXPECT_EQ(errText(root.Get("quoted").Bool()), "yaml: line 3, column 9: key \"quoted\": expected a bool, found a text");
  // The column is that of the opening quote: "quoted: " takes eight columns, so the value starts
  // at column 9.
  EXPECT_EQ(errText(root.Get("quoted").Int()),
            "yaml: line 3, column 9: key \"quoted\": expected an integer, found a text");
  EXPECT_EQ(errText(root.Get("zero").Bool()), "yaml: line 2, column 7: key \"zero\": expected a bool, found an integer");
}

TEST(Yaml, ListPresenceTriState) {
  // An empty list is a value while a key with nothing after it is null. TextList() gives an empty
  // list for both and for a missing key, so a caller who cares about the difference has to ask
  // HasValue() or IsNull() first.
  const YamlDoc doc = mustParse("a:\n  given: []\n  nulled:\n");
  const YamlNode a = doc.Root().Get("a");
  EXPECT_TRUE(a.Get("given").HasValue());
  EXPECT_TRUE(a.Get("given").TextList()->empty());
  EXPECT_TRUE(a.Get("nulled").IsNull());
  EXPECT_TRUE(a.Get("nulled").TextList()->empty());
  EXPECT_FALSE(a.Get("missing").Present());
  EXPECT_TRUE(a.Get("missing").TextList()->empty());
}

TEST(Yaml, WrongKindNamesTheKey) {
  // The layout matters, because the expectations below name lines and columns of this text; adding
  // or moving a line means renumbering them.
  const YamlDoc doc = mustParse(
      "entrypoint:\n"
      "  kind: python\n"
      "  command: python run.py\n"
      "  script: [a, b]\n"
      "record: just text\n"
      "checks:\n"
      "  - id: one\n"
      "  - id: {x: 1}\n"
      "env:\n"
      "  A: 1\n"
      "  B: [x]\n"
      "codes: [0, \"1\"]\n"
      "count: 1.5\n"
      "ratio: high\n");
  const YamlNode root = doc.Root();
  const YamlNode ep = root.Get("entrypoint");
  EXPECT_EQ(errText(ep.Get("command").TextList()),
            "yaml: line 3, column 12: key \"entrypoint.command\": expected a list of texts, found a text");
  EXPECT_EQ(errText(ep.Get("script").Text()),
            "yaml: line 4, column 11: key \"entrypoint.script\": expected a text, found a list");
  EXPECT_EQ(errText(root.Get("record").ExpectMap()),
            "yaml: line 5, column 9: key \"record\": expected a mapping, found a text");
  auto checks = root.Get("checks").List();
  ASSERT_TRUE(checks.has_value());
  ASSERT_EQ(checks->size(), 2u);
  EXPECT_EQ(*(*checks)[0].Get("id").Text(), "one");
  // Nodes from List() carry their index in the path, so the failure names checks[1].id and not
  // just id. The column is that of the opening brace, after the eight columns of "  - id: ".
  EXPECT_EQ(errText((*checks)[1].Get("id").Text()),
            "yaml: line 8, column 9: key \"checks[1].id\": expected a text, found a mapping");
  // When one member has the wrong kind, the error names and locates that member, env.B, not the
  // mapping the getter was called on. IntList() below does the same with codes[1].
  EXPECT_EQ(errText(root.Get("env").TextMap()),
            "yaml: line 11, column 6: key \"env.B\": expected a text, found a list");
  EXPECT_EQ(errText(root.Get("codes").IntList()),
            "yaml: line 12, column 12: key \"codes[1]\": expected an integer, found a text");
  EXPECT_EQ(errText(root.Get("count").Int()),
            "yaml: line 13, column 8: key \"count\": expected an integer, found a float");
  EXPECT_EQ(errText(root.Get("ratio").Float()),
            "yaml: line 14, column 8: key \"ratio\": expected a number, found a text");
  // A block collection has no opening bracket, so its position is that of its first entry: the
  // first dash of checks, on the line after the key. For env below it is the first key.
  EXPECT_EQ(errText(root.Get("checks").TextMap()),
            "yaml: line 7, column 3: key \"checks\": expected a mapping of texts, found a list");
  EXPECT_EQ(errText(root.Get("env").List()), "yaml: line 10, column 3: key \"env\": expected a list, found a mapping");
}

TEST(Yaml, PlainScalarsAcceptedAsTextKeepSourceText) {
  // Each value here has a reading that would lose its spelling: 1.50 as a number would come back
  // as 1.5, 0x1F as 31, and the twenty nines do not fit int64. The word off is no bool in the core
  // schema, so it is plain text.
  const YamlDoc doc = mustParse(
      "version: 1.50\n"
      "hex: 0x1F\n"
      "yes_word: true\n"
      "big: 99999999999999999999\n"
      "tags: [1.0, false, x, ~]\n"
      "env: {PORT: 8080, DEBUG: off}\n"
      "literal: |\n"
      "  line one\n"
      "  line two\n"
      "folded: >\n"
      "  a\n"
      "  b\n");
  const YamlNode root = doc.Root();
  EXPECT_EQ(*root.Get("version").Text(), "1.50");
  EXPECT_EQ(*root.Get("hex").Text(), "0x1F");
  EXPECT_EQ(*root.Get("yes_word").Text(), "true");
  EXPECT_EQ(*root.Get("big").Text(), "99999999999999999999");
  // The null item keeps its place as an empty text, so the positions of the other items do not
  // shift.
  EXPECT_EQ(*root.Get("tags").TextList(), (std::vector<std::string>{"1.0", "false", "x", ""}));
  EXPECT_EQ(*root.Get("env").TextMap(), (std::map<std::string, std::string>{{"DEBUG", "off"}, {"PORT", "8080"}}));
  EXPECT_EQ(*root.Get("literal").Text(), "line one\nline two\n");
  EXPECT_EQ(root.Get("literal").Kind(), YamlKind::Text);
  // Folding joins the two lines with a blank and keeps one final line feed, whereas the literal
  // block above keeps each line break.
  EXPECT_EQ(*root.Get("folded").Text(), "a b\n");
}

TEST(Yaml, CoreSchemaResolution) {
  struct Case {
    const char* scalar;
    YamlKind kind;
    const char* json;
  };
  // The rows pair close neighbours on either side of a rule: "-0x1" is text because only decimal
  // integers take a sign, "1e" is text because the exponent has no digits, and 0o17 is 1*8 + 7 =
  // 15. The three largest integers step through the JSON number types: 9223372036854775807 fits
  // int64, 18446744073709551615 needs an unsigned, and 100000000000000000000 is left to a float
  // though its kind stays Int.
  const Case cases[] = {
      {"1", YamlKind::Int, "1"},
      {"1.0", YamlKind::Float, "1"},  // a float; JSON writes it without ".0"
      {"\"1\"", YamlKind::Text, "\"1\""},
      {"'1'", YamlKind::Text, "\"1\""},
      {"true", YamlKind::Bool, "true"},
      {"True", YamlKind::Bool, "true"},
      {"FALSE", YamlKind::Bool, "false"},
      {"tRue", YamlKind::Text, "\"tRue\""},
      {"yes", YamlKind::Text, "\"yes\""},
      {"\"true\"", YamlKind::Text, "\"true\""},
      {"~", YamlKind::Null, "null"},
      {"Null", YamlKind::Null, "null"},
      {"nULL", YamlKind::Text, "\"nULL\""},
      {"\"~\"", YamlKind::Text, "\"~\""},
      {"+12", YamlKind::Int, "12"},
      {"-7", YamlKind::Int, "-7"},
      {"0o17", YamlKind::Int, "15"},
      {"0x1f", YamlKind::Int, "31"},
      {"-0x1", YamlKind::Text, "\"-0x1\""},
      {"0b101", YamlKind::Text, "\"0b101\""},
      {"1_000", YamlKind::Text, "\"1_000\""},
      {"1e3", YamlKind::Float, "1000"},
      {"1.5", YamlKind::Float, "1.5"},
      {".5", YamlKind::Float, "0.5"},
      {"-1.", YamlKind::Float, "-1"},
      {"2.5E-3", YamlKind::Float, "0.0025"},
      {"1e", YamlKind::Text, "\"1e\""},
      {".", YamlKind::Text, "\".\""},
      {"9223372036854775807", YamlKind::Int, "9223372036854775807"},
      {"-9223372036854775808", YamlKind::Int, "-9223372036854775808"},
      {"18446744073709551615", YamlKind::Int, "18446744073709551615"},
      {"0xFFFFFFFFFFFFFFFF", YamlKind::Int, "18446744073709551615"},
      {"100000000000000000000", YamlKind::Int, "100000000000000000000"},
      {"!!str 1", YamlKind::Text, "\"1\""},
      {"!!int \"12\"", YamlKind::Int, "12"},
      {"!!float 1", YamlKind::Float, "1"},
      {"!!bool \"false\"", YamlKind::Bool, "false"},
      {"!custom 12", YamlKind::Text, "\"12\""},
  };
  for (const auto& c : cases) {
    // Each scalar is read as the value of a one-key mapping, for instance "v: 0o17". The text has
    // to be valid after "v: ", which is why the quoted rows bring their own quotes.
    const YamlDoc doc = mustParse(std::string("v: ") + c.scalar + "\n");
    const YamlNode v = doc.Root().Get("v");
    EXPECT_EQ(v.Kind(), c.kind) << c.scalar;
    EXPECT_EQ(jsonText(ToJson(v)), c.json) << c.scalar;
  }
}

TEST(Yaml, ToJsonTypes) {
  const YamlDoc doc = mustParse("a: 1\nb: 1.0\nc: \"1\"\nd: true\ne: ~\n");
  const auto j = ToJson(doc.Root());
  EXPECT_TRUE(j["a"].is_number_integer());
  EXPECT_TRUE(j["b"].is_number_float());
  EXPECT_TRUE(j["c"].is_string());
  EXPECT_TRUE(j["d"].is_boolean());
  EXPECT_TRUE(j["e"].is_null());
  // Numeric equality across integer and float, as comparisons need.
  EXPECT_EQ(j["a"], j["b"]);
  // Numbers compare by value across integer and float, but a number never equals a text, so the
  // quoted "1" stays different from 1.
  EXPECT_NE(j["a"], j["c"]);

  const YamlDoc special = mustParse("inf: .inf\nninf: -.Inf\nnan: .NaN\n");
  // JSON text has no way to write infinity or NaN, so these checks look at the doubles inside the
  // value instead of marshalling it.
  const auto s = ToJson(special.Root());
  EXPECT_TRUE(std::isinf(s["inf"].get<double>()) && s["inf"].get<double>() > 0);
  EXPECT_TRUE(std::isinf(s["ninf"].get<double>()) && s["ninf"].get<double>() < 0);
  EXPECT_TRUE(std::isnan(s["nan"].get<double>()));
}

TEST(Yaml, ToJsonKeepsOrderAndKeyTexts) {
  const YamlDoc doc = mustParse(
      "z: 1\n"
      "a: [x, {q: 2, b: 3}]\n"
      "1: one\n"
      "null: n\n"
      "\"quoted key\": q\n"
      "m: {}\n"
      "l: []\n");
  // Keys stay texts whatever they look like: the plain keys 1 and null become "1" and "null" and
  // are not typed as values would be. The order is that of the document, not sorted.
  EXPECT_EQ(jsonText(ToJson(doc.Root())),
            R"({"z":1,"a":["x",{"q":2,"b":3}],"1":"one","null":"n","quoted key":"q","m":{},"l":[]})");
  EXPECT_EQ(doc.Root().Keys(), (std::vector<std::string>{"z", "a", "1", "null", "quoted key", "m", "l"}));
  auto entries = doc.Root().Entries();
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[1].second.Path(), "a");
  // Paths grow as nodes are reached: the entry a, its second item, then that item's member b give
  // "a[1].b".
  EXPECT_EQ(entries[1].second.Items()[1].Get("b").Path(), "a[1].b");
  EXPECT_EQ(*doc.Root().Get("1").Text(), "one");
}

TEST(Yaml, IntAndFloatGetters) {
  // The large values sit on the edges: min is the lowest int64, over is 2^63 and so one past the
  // highest, and hexover is a 1 followed by sixteen hexadecimal zeros, which is 2^64.
  const YamlDoc doc = mustParse(
      "thousand: 1e3\n"
      "two: 2.0\n"
      "min: -9223372036854775808\n"
      "over: 9223372036854775808\n"
      "hexover: 0x10000000000000000\n"
      "oct: 0o777\n"
      "one: 1\n"
      "half: .5\n"
      "flag: true\n");
  const YamlNode r = doc.Root();
  EXPECT_EQ(*r.Get("thousand").Int(), 1000);
  EXPECT_EQ(*r.Get("two").Int(), 2);
  EXPECT_EQ(*r.Get("min").Int(), std::numeric_limits<int64_t>::min());
  // 0o777 is 7*64 + 7*8 + 7 = 511.
  EXPECT_EQ(*r.Get("oct").Int(), 511);
  EXPECT_EQ(errText(r.Get("over").Int()),
            "yaml: line 4, column 7: key \"over\": integer 9223372036854775808 is out of range");
  EXPECT_EQ(errText(r.Get("hexover").Int()),
            "yaml: line 5, column 10: key \"hexover\": integer 0x10000000000000000 is out of range");
  EXPECT_EQ(*r.Get("one").Float(), 1.0);
  EXPECT_EQ(*r.Get("half").Float(), 0.5);
  // Int() refuses this value, yet Float() takes it, since a double reaches far beyond int64 and
  // holds 2^64 exactly as a power of two.
  EXPECT_EQ(*r.Get("hexover").Float(), 18446744073709551616.0);
  EXPECT_EQ(errText(r.Get("flag").Float()), "yaml: line 9, column 7: key \"flag\": expected a number, found a bool");
}

TEST(Yaml, PositionsAndAbsentNodes) {
  const YamlDoc doc = mustParse("top:\n  inner:   value\n");
  const YamlNode inner = doc.Root().Get("top").Get("inner");
  EXPECT_EQ(inner.Line(), 2);
  // Two blanks, "inner:" and three more blanks fill eleven columns, so the value starts at column
  // 12.
  EXPECT_EQ(inner.Column(), 12);
  // An absent key reports the position of the mapping it was looked up in.
  const YamlNode missing = doc.Root().Get("top").Get("nope");
  EXPECT_EQ(missing.Path(), "top.nope");
  EXPECT_EQ(missing.Line(), 2);
  EXPECT_EQ(missing.Column(), 3);
  // Looking into a scalar finds nothing rather than failing.
  EXPECT_FALSE(inner.Get("deeper").Present());
  EXPECT_EQ(inner.Get("deeper").Path(), "top.inner.deeper");
}

TEST(Yaml, EmptyDocumentIsNull) {
  // No text, blank lines, a lone comment and an explicit null must all read as a null root, which
  // counts as an empty record: ExpectMap() succeeds and a lookup gives an absent node.
  for (const char* text : {"", "\n", "# only a comment\n", "~\n"}) {
    const YamlDoc doc = mustParse(text);
    EXPECT_TRUE(doc.Root().IsNull()) << text;
    EXPECT_TRUE(doc.Root().ExpectMap().has_value());
    EXPECT_FALSE(doc.Root().Get("name").Present());
  }
  auto scalarRoot = mustParse("just text\n");
  // The root has an empty path, so the message says "document" where it would otherwise name a
  // key.
  EXPECT_EQ(errText(scalarRoot.Root().ExpectMap()),
            "yaml: line 1, column 1: document: expected a mapping, found a text");
}

TEST(Yaml, SyntaxAndStructureErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"a: [1, 2\n", "yaml: line 2, column 1: end of sequence flow not found"},
      {"a: 1\nb: 2\na: 3\n", "yaml: line 3, column 1: mapping key \"a\" already defined at line 1"},
      {"? [1, 2]\n: x\n", "yaml: line 1, column 3: mapping key must be a scalar"},
      {"v: !!int abc\n", "yaml: line 1, column 4: cannot read \"abc\" as !!int"},
      {"a: b: c\n", "yaml: line 1, column 5: illegal map value"},
  };
  for (const auto& c : cases) {
    auto doc = ParseYaml(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().Message(), c.want) << c.text;
  }
}

// Builds, for a depth of 3, "[[[x]]]", so the depth is exactly the number of nested lists.
std::string nestedLists(int depth) { return std::string(depth, '[') + "x" + std::string(depth, ']') + "\n"; }

std::string nestedMaps(int depth) {
  std::string s;
  // Each line is a key two columns further in than the one above, so every line opens one more
  // mapping and the last key has a null value. The text grows with the square of the depth.
  for (int i = 0; i < depth; ++i) s += std::string(static_cast<size_t>(i) * 2, ' ') + "k:\n";
  return s;
}

TEST(Yaml, DepthLimit) {
  EXPECT_TRUE(ParseYaml(nestedLists(kYamlMaxDepth)).has_value());
  EXPECT_TRUE(ParseYaml(nestedMaps(kYamlMaxDepth)).has_value());
  // One level past the limit must fail where the limit itself passed above, which pins the
  // boundary for both flow lists and block mappings.
  for (const std::string& text : {nestedLists(kYamlMaxDepth + 1), nestedMaps(kYamlMaxDepth + 1)}) {
    auto doc = ParseYaml(text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_NE(doc.error().Message().find("nested deeper than 64 levels"), std::string::npos) << doc.error().Message();
  }
  // Far deeper than yaml-cpp's own guard: refused, not a crash.
  for (const std::string& text : {nestedLists(5000), nestedMaps(700)}) {
    auto deep = ParseYaml(text);
    ASSERT_FALSE(deep.has_value());
    EXPECT_NE(deep.error().Message().find("nested deeper than 64 levels"), std::string::npos)
        << deep.error().Message();
  }
}

TEST(Yaml, SelfReferencingAliasRefused) {
  // The list contains itself, so copying it out would never end; the depth limit is what stops it,
  // hence the message about nesting and not one about aliases.
  auto doc = ParseYaml("a: &x [*x]\n");
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().Message().find("nested deeper than"), std::string::npos) << doc.error().Message();
}

TEST(Yaml, AliasExpansionLimited) {
  // Each level repeats the previous one ten times: 10^7 nodes from a few
  // hundred bytes.
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 6; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    text += std::string("l") + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    // Only the node limit can trip here: the text is short and nests only a few levels. The
    // scalars of l0 to l5 alone add up to 10 + 100 + ... + 1000000 = 1111110, already past
    // 1048576.
    for (int k = 0; k < 10; ++k) text += (k ? ", " : "") + prev;
    text += "]\n";
  }
  auto doc = ParseYaml(text);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().Message(), "yaml: document expands to more than 1048576 nodes");

  // A modest alias is expanded normally.
  auto ok = ParseYaml("base: &b {x: 1}\nuse: *b\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok->Root().Get("use").Get("x").Int(), 1);
}

TEST(Yaml, SizeLimit) {
  const std::string head = "a: ";
  // Three bytes of head, 1048572 of value and one line feed make exactly 1048576 bytes.
  std::string exact = head + std::string(kYamlMaxBytes - head.size() - 1, 'x') + "\n";
  ASSERT_EQ(exact.size(), kYamlMaxBytes);
  auto ok = ParseYaml(exact);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Root().Get("a").Scalar().size(), kYamlMaxBytes - head.size() - 1);

  // The extra byte starts a comment on a new line, so the document would still be valid YAML and
  // nothing but its size can be the reason for refusing it.
  auto big = ParseYaml(exact + "#");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "yaml: document of 1048577 bytes is larger than the limit of 1048576 bytes");
}

TEST(Yaml, NodesOutliveTheirDocument) {
  // The node is declared outside the block so that it survives the YamlDoc. It shares ownership of
  // the document's data, so its text must still be readable after doc is destroyed.
  YamlNode name;
  {
    const YamlDoc doc = mustParse("name: kept\n");
    name = doc.Root().Get("name");
  }
  EXPECT_EQ(*name.Text(), "kept");
}

}  // namespace
}  // namespace tarnwick::base

namespace tarnwick::base {
namespace {

// The whole tree as text: kinds, scalar texts, keys and every position.
void dumpNode(const YamlNode& n, std::string& out) {
  // The kind is written as its enum number. For the document "a: 1" the whole dump is
  // 7@1:1[]{a=4@1:4[1];}, a mapping at 1:1 whose member a is an integer at 1:4 with source text 1.
  out += std::to_string(static_cast<int>(n.Kind())) + "@" + std::to_string(n.Line()) + ":" +
         std::to_string(n.Column()) + "[" + std::string(n.Scalar()) + "]";
  if (n.IsMap()) {
    out += "{";
    // Entries() and Items() keep document order, so two trees that differ only in order give
    // different dumps.
    for (const auto& [key, value] : n.Entries()) {
      out += key + "=";
      dumpNode(value, out);
      out += ";";
    }
    out += "}";
  }
  if (n.IsList()) {
    out += "(";
    for (const YamlNode& item : n.Items()) {
      dumpNode(item, out);
      out += ";";
    }
    out += ")";
  }
}

std::string reading(const Result<YamlDoc>& doc) {
  // The message is part of the result, so for an invalid document both readers must refuse it with
  // the same words and the same position.
  if (!doc) return "error: " + doc.error().Message();
  std::string out;
  dumpNode(doc->Root(), out);
  return out;
}

// Every document the tool's own trees hold: YAML files and front matter.
struct SourceDoc {
  std::string path;
  std::string text;
  // A file the tool itself reads: front matter, a contract or a suite.
  bool ours;
};

std::vector<SourceDoc> corpus() {
  std::vector<SourceDoc> docs;
  const char* src = std::getenv("TARNWICK_SOURCE_DIR");
  // Without the variable the result is empty and nothing fails here; the callers notice through
  // their minimum document counts.
  if (src == nullptr) return docs;
  for (const char* top : {"assets", "tests/fixtures"}) {
    (void)Walk(Join(src, top), [&](const std::string& path, FileType type) -> Result<WalkAction> {
      if (type != FileType::Regular) return WalkAction::Continue;
      const bool yaml = HasSuffix(path, ".yaml") || HasSuffix(path, ".yml");
      if (!yaml && !HasSuffix(path, ".md")) return WalkAction::Continue;
      auto text = ReadFile(path);
      // A file that cannot be read is left out and the walk goes on.
      if (!text) return WalkAction::Continue;
      if (yaml) {
        const bool ours = HasSuffix(path, ".contract.yaml") || path.find("/evals/") != std::string::npos;
        // Other YAML files are collected too, since the comparison can use any document; the ours
        // flag only matters to the test that demands reading without the library.
        docs.push_back({path, *text, ours});
      } else if (text->starts_with("---\n")) {
        // The search starts after the opening "---" line, and the cut leaves out the line feed
        // before the closing one. For "---\nname: a\n---\n" the match is at 11, so seven bytes
        // from offset 4 give "name: a" with no final line feed.
        const size_t end = text->find("\n---", 4);
        if (end != std::string::npos) docs.push_back({path, text->substr(4, end - 4), true});
      }
      return WalkAction::Continue;
    });
  }
  return docs;
}

// Small changes of a document, line by line: each may leave the common
// shape, make the document invalid, or keep it readable in a new way.
std::vector<std::string> variants(const std::string& doc) {
  // A final line feed yields a last empty line, so "a\n" splits into "a" and "", and joining the
  // lines with line feeds gives back the same text byte for byte.
  std::vector<std::string> lines;
  for (size_t at = 0;;) {
    const size_t nl = doc.find('\n', at);
    lines.push_back(doc.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  auto join = [](const std::vector<std::string>& ls) {
    std::string out;
    for (size_t i = 0; i < ls.size(); ++i) out += (i ? "\n" : "") + ls[i];
    return out;
  };
  std::vector<std::string> out;
  // Each change copies the whole document, so only the first 40 lines are varied to bound the work
  // on long files.
  const size_t limit = std::min<size_t>(lines.size(), 40);
  for (size_t i = 0; i < limit; ++i) {
    const std::string line = lines[i];
    // Replaces line i in a fresh copy of the lines, so each variant differs from the original in
    // that one line and changes do not pile up.
    auto with = [&](std::string changed) {
      auto ls = lines;
      ls[i] = std::move(changed);
      out.push_back(join(ls));
    };
    with(" " + line);
    with("  " + line);
    if (!line.empty() && line[0] == ' ') with(line.substr(1));
    with(line + " # note");
    with(line + ":");
    with(line + " x: y");
    with(line + "  ");
    with("");
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) {
      for (const char* v : {"", "'q''t'", "\"d q\"", "\"a\\nb\"", "|", "|-", ">", "[a, b]", "{a: b}", "&x v", "*x",
                            "!!str 1", "~", "null", "- z", "-1", "a # b", "a#b", "x:y", "'open", "@x", "? k"}) {
        // Keeps everything through the first ": " and swaps what follows. For "a: 1" the colon is
        // at 1, so three characters stay and the value "|" gives "a: |", which turns the lines
        // below into block text or an error.
        with(line.substr(0, colon + 2) + v);
      }
    }
    // Repeating the line gives a duplicate key in a mapping but simply one more item in a
    // sequence.
    auto ls = lines;
    ls.insert(ls.begin() + static_cast<long>(i), line);
    out.push_back(join(ls));
  }
  return out;
}

TEST(YamlReaders, TheCommonShapeReadsAsYamlCppReadsIt) {
  std::vector<std::string> docs = {
      "a: 1\nb:\nc:\n  - x\n  - y: 2\n    z: \"q\"\nd:\n- e\ne: |\n  l1\n\n  l2\n\nf: |-\n  t\ng: 'it''s' # c\nh:   \nk: v\n",
      "- a\n- \n- - b\n  - c\n-\n  k: v\n",
      "a: 1\nb:",
      "a: |\n  x",
      "a: |\n  x\n\n\n",
      "x: |\n  a\n  \n    b\n   \ny: 1\n",
      "a:\n# c\n\n  # d\nb: 2 # e\n",
      "a: # c\n  b: 1\n",
      "a:\n  b:\n  c: 1\nd: x\n",
      "名: v\n",
      "a:\n  - 名字: v\n    b: 1\n",
      "a: b, c]\nd: x}\ne: http://h:80/p\nf: a :b\n",
      "a: |\n  # not a comment\n  b\n# a comment\nc: 1\n",
      "a:\n  - |\n    block\n  - x\n",
      "a: true\nb: 0x1F\nc: 1.5e3\nd: .inf\ne: ~\nf: NULL\ng: '1'\n",
      "key:\n    deeper: 1\n  shallower: 2\n",
      "a: 1\na: 2\n",
      "a: b: c\n",
      "a: 'x' y\n",
      "  a: 1\n",
      "a:\tb\n",
      "- a\nb: 1\n",
      // A null that ends the input on a line of blanks or a comment.
      "a:\n    b:\n   ",
      "a:\n  - x\n  -\n #",
      "- - \n  ",
  };
  // Remembers where the hand-written documents end, because all of those are varied but only some
  // of the collected ones.
  const size_t handWritten = docs.size();
  for (const auto& doc : corpus()) docs.push_back(doc.text);
  // The hand-written list holds 25 documents, so this fails when the corpus is empty.
  ASSERT_GT(docs.size(), 40u) << "TARNWICK_SOURCE_DIR must name the source tree";
  size_t simple = 0;
  for (size_t d = 0; d < docs.size(); ++d) {
    const std::string& doc = docs[d];
    // Every document as it is; the changes of the hand-written ones and of
    // one in eight of the others, which keeps the run short.
    std::vector<std::string> all;
    if (d < handWritten || d % 8 == 0) all = variants(doc);
    all.push_back(doc);
    for (const auto& text : all) {
      const std::string want = reading(yaml_detail::ParseWithLibrary(text));
      EXPECT_EQ(reading(ParseYaml(text)), want) << "document:\n" << text;
      // Counts changed texts as well as the originals. ParseYaml agrees trivially on a text it
      // passes to yaml-cpp, so only the ones counted here compare two different readers.
      if (yaml_detail::ReadsWithoutLibrary(text)) ++simple;
    }
  }
  // The comparison means something only when the common shape is common.
  EXPECT_GT(simple, docs.size());
}

// Random documents from a small grammar of the shapes where the two readings
// could part: block mappings and sequences nested at even and odd steps,
// compact "- k: v" and "- - x" entries, null values, plain, quoted, flow and
// block scalars, comments, blank and whitespace-only lines between entries
// and after the last one, with or without a final line feed; now and then a
// tab, CRLF line ends or a marker the fast reader leaves to the library. A
// document is a function of its seed alone.
class RandomDocument {
 public:
  explicit RandomDocument(uint64_t seed) : rng_(seed) {}

  // Call once per object: the lines collect in lines_, which is not cleared. Structure comes
  // first, then damage: entries, trailing noise and a shifted line are made as lines, while the
  // marker, the tab and the CRLF ends are applied to the joined text.
  std::string make() {
    if (chance(20)) lines_.push_back(noise());
    // Out of 20 draws, 12 give a mapping, 7 a sequence and 1 a lone scalar at the root.
    const uint64_t root = rng_.Below(20);
    const int indent = chance(5) ? static_cast<int>(rng_.Below(3)) : 0;
    if (root < 12) {
      mapping(std::string(static_cast<size_t>(indent), ' '), indent, 0);
    } else if (root < 19) {
      sequence(std::string(static_cast<size_t>(indent), ' '), indent, 0);
    } else {
      lines_.push_back(scalar());
    }
    // What follows the last entry: nothing, or blanks, comments or both,
    // each line of its own width.
    for (uint64_t n = rng_.Below(3); n > 0; --n) lines_.push_back(noise());
    // Now and then one line shifted by a column, out of line with its
    // neighbours.
    if (chance(10)) {
      // Each of the three root shapes adds at least one line, so there is a line to choose from
      // here.
      std::string& line = lines_[rng_.Below(lines_.size())];
      if (line.starts_with(' ') && chance(50)) {
        line.erase(0, 1);
      } else {
        line.insert(0, 1, ' ');
      }
    }
    std::string doc;
    for (size_t i = 0; i < lines_.size(); ++i) doc += (i ? "\n" : "") + lines_[i];
    if (chance(50)) doc += '\n';
    if (chance(3)) doc = "---\n" + doc;
    if (chance(3)) {
      // Looks for the first blank at or after a random offset. The offset may equal the length,
      // and then nothing is found and the document stays as it is.
      const size_t sp = doc.find(' ', rng_.Below(doc.size() + 1));
      if (sp != std::string::npos) doc[sp] = '\t';
    }
    if (chance(3)) {
      std::string crlf;
      // This runs last, so the line end after an added "---" is converted too.
      for (char c : doc) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      doc = std::move(crlf);
    }
    return doc;
  }

 private:
  bool chance(uint64_t percent) { return rng_.Below(100) < percent; }

  // Takes the array by reference so that its length is deduced; entries can be added to an option
  // list without changing a count.
  template <size_t N>
  const char* pick(const char* const (&options)[N]) {
    return options[rng_.Below(N)];
  }

  // The blanks between "key:" or "-" and a value on the same line.
  std::string gap() { return std::string(chance(80) ? 1 : 2 + rng_.Below(2), ' '); }

  // The upper bound is included: spaces(8) gives 0 to 8 blanks.
  std::string spaces(uint64_t upTo) { return std::string(static_cast<size_t>(rng_.Below(upTo + 1)), ' '); }

  // A line with no content: empty, blanks, or a comment at any indentation.
  std::string noise() {
    static const char* const comments[] = {"#", "# c", "#x: 1", "# é名", "#- a"};
    std::string line = spaces(8);
    if (chance(50)) line += pick(comments);
    return line;
  }

  void push(std::string line) {
    // Blanks at the end of a line must not change a plain value, but they do belong to the text of
    // a literal block, and both kinds of line pass through here.
    if (chance(10)) line += spaces(3);
    lines_.push_back(std::move(line));
    if (chance(15)) lines_.push_back(noise());
  }

  // Mostly scalars the fast reader reads; now and then one it leaves to the
  // library, or one neither reading accepts.
  std::string scalar() {
    static const char* const common[] = {
        "x",     "two words", "1",        "-7",    "0x1F",   "1.5e3",      ".inf",          "true",
        "False", "~",         "null",     "NULL",  "'q''t'", "\"d\\\"q\"", "\"a\\nb\"",     "''",
        "\"\"",  "a # b",     "a#b",      "x:y",   "-1.",    "a  #b",      "http://h:80/p", "[a, b]",
        "[]",    "[1, ~, x]", "[ a ,b ]", "[a,b]", "[ ]",    "é名",        "\"x\\/y\\\\\"", "x\u0085y",
        "\u00a0"};
    static const char* const odd[] = {"\"\\u00e9\"", "'open", "{a: b}", "&x v", "*x",  "!!str 1", "a: b", "@x",
                                      "'x' y",       "- z",   "? k",    "a:",   ": x", "%x",      "> x",  "[a, [b]]"};
    return chance(95) ? pick(common) : pick(odd);
  }

  // The text after "key:" or "-" when the value stays on the line.
  std::string tailAfterHead() {
    static const char* const tails[] = {"", " ", " # c", "  #"};
    // A # opens a comment only at the start of a line or after a blank, so the rare "#x" turns
    // "a:" into the plain text "a:#x" with no key in it.
    return chance(95) ? pick(tails) : "#x";
  }

  // The value of an entry whose line starts with head, which stands at
  // column indent (the entry's collection's); inMap for a mapping's value.
  void value(std::string head, int indent, int depth, bool inMap) {
    // Shapes 6 to 9 are the nested collections. From depth 3 on the draw stops at 5, which leaves
    // null, a scalar or a block scalar, so the recursion between value(), mapping() and sequence()
    // ends.
    const uint64_t shape = rng_.Below(depth < 3 ? 10 : 6);
    if (shape < 2) {
      push(head + tailAfterHead());  // null
    } else if (shape < 5) {
      push(head + gap() + scalar() + (chance(15) ? " # c" : ""));
    } else if (shape == 5) {
      static const char* const headers[] = {"|", "|-", "| # c"};
      static const char* const oddHeaders[] = {"|+", ">", "|2", "|-1"};
      push(head + gap() + (chance(85) ? pick(headers) : pick(oddHeaders)));
      // The block's text stands one to three columns further in than its entry, as a block scalar
      // has to be indented more than its parent.
      const int body = indent + 1 + static_cast<int>(rng_.Below(3));
      for (uint64_t n = 1 + rng_.Below(3); n > 0; --n) {
        // A line of blanks only, which may be narrower than the text or up to two columns wider.
        // Blanks beyond the block's indentation are content, so the width changes the result.
        if (chance(25)) lines_.push_back(spaces(static_cast<uint64_t>(body) + (chance(80) ? 0 : 2)));
        const size_t deeper = chance(20) ? 2 : 0;
        // Inside a literal block these are plain content, although elsewhere they would be a
        // comment, a mapping or a list item. Lines indented two columns deeper keep those two
        // blanks in the value.
        push(std::string(static_cast<size_t>(body) + deeper, ' ') + pick({"line", "# not a comment", "a: b", "- x"}));
      }
    } else if (shape < 8 || inMap) {
      // A collection on the lines below, or a list at the mapping's own
      // indentation.
      push(head + tailAfterHead());
      // YAML lets a list under a key start at the key's own column, as in "a:\n- x". A mapping
      // there would only add more keys to the outer one, so this case goes to sequence() below.
      const bool sameIndent = inMap && chance(25);
      const int step = sameIndent ? 0 : 1 + static_cast<int>(rng_.Below(4));
      const int below = indent + step;
      const std::string lead(static_cast<size_t>(below), ' ');
      if (sameIndent || chance(45)) {
        sequence(lead, below, depth + 1);
      } else {
        mapping(lead, below, depth + 1);
      }
    } else {
      // "- k: v" or "- - x": a collection starting on the entry's line.
      const std::string lead = head + gap();
      // The byte length serves as the column here: this branch is reached only for list entries,
      // whose head consists of blanks and dashes. With "-" and one blank the inner collection
      // stands at column 2, and its later lines are padded to match, as in "- a: x\n  b: y".
      const int at = static_cast<int>(lead.size());
      if (chance(60)) {
        mapping(lead, at, depth + 1);
      } else {
        sequence(lead, at, depth + 1);
      }
    }
  }

  // A block mapping at column indent whose first line starts with lead.
  void mapping(std::string lead, int indent, int depth) {
    static const char* const keys[] = {"a", "b", "key", "名", "k-1", "x.y", "_", "1", "true", "k\u00a0"};
    static const char* const oddKeys[] = {"null", "~", "\"q k\"", "'s'", "a b", "? q", "[k]"};
    std::vector<std::string> used;
    for (uint64_t n = 1 + rng_.Below(3); n > 0; --n) {
      std::string key = chance(95) ? pick(keys) : pick(oddKeys);
      // Repeated keys are mostly made distinct, a second "a" becoming "az". The rest stay
      // duplicates, so the duplicate-key error and its position are compared as well.
      if (chance(97)) {
        while (std::find(used.begin(), used.end(), key) != used.end()) key += "z";
      }
      used.push_back(key);
      value(lead + key + ":", indent, depth, true);
      // Only the first entry may share its line with an outer dash. The following ones start on
      // lines of their own, padded with blanks to the same column.
      lead = std::string(static_cast<size_t>(indent), ' ');
    }
  }

  // A block sequence at column indent whose first line starts with lead.
  void sequence(std::string lead, int indent, int depth) {
    for (uint64_t n = 1 + rng_.Below(3); n > 0; --n) {
      // A null item needs no special case: value() may add nothing after the dash.
      value(lead + "-", indent, depth, false);
      lead = std::string(static_cast<size_t>(indent), ' ');
    }
  }

  SplitMix64 rng_;
  // Lines without their line ends; make() puts the line feeds in when it joins them, so a line can
  // be inserted or shifted without regard to its neighbours.
  std::vector<std::string> lines_;
};

TEST(YamlReaders, RandomDocumentsReadAsYamlCppReadsThem) {
  constexpr uint64_t kDocuments = 20000;
  size_t simple = 0, failed = 0;
  for (uint64_t seed = 1; seed <= kDocuments; ++seed) {
    const std::string text = RandomDocument(seed).make();
    const std::string want = reading(yaml_detail::ParseWithLibrary(text));
    const std::string got = reading(ParseYaml(text));
    EXPECT_EQ(got, want) << "seed " << seed << ", document " << Quote(text);
    // Stops after five mismatches, since one difference between the readers tends to repeat over
    // many seeds and each failure prints a whole document.
    if (got != want && ++failed == 5) break;  // enough to go on
    if (yaml_detail::ReadsWithoutLibrary(text)) ++simple;
  }
  // More than 5000 of the 20000 documents have to be read without yaml-cpp, or the generator has
  // drifted away from the shape this test is about.
  EXPECT_GT(simple, kDocuments / 4);
}

TEST(YamlReaders, TheToolsOwnDocumentsNeedNoLibrary) {
  const std::string contract =
      "schema: tarnwick.contract/v1\nname: demo\ndescription: 描述。\nentrypoint:\n  kind: python\n"
      "inputs:\n  - name: input_dir\n    required: true\n";
  // Ends without a line feed, just as corpus() cuts front matter out of a file.
  const std::string frontMatter = "name: demo\ndescription: |\n  面向 demo 的 skill。\nlicense: MIT";
  // The values look like syntax but are plain scalars: "--input-dir" begins with a dash that no
  // blank follows, and the braces of "${input_dir}" come after a dollar sign, so they open no flow
  // mapping.
  const std::string suite = "expected_exit_codes:\n  - 0\ncommand:\n  args:\n    - --input-dir\n    - ${input_dir}\n";
  for (const auto& text : {contract, frontMatter, suite}) EXPECT_TRUE(yaml_detail::ReadsWithoutLibrary(text)) << text;
  size_t ours = 0;
  for (const auto& doc : corpus()) {
    if (!doc.ours) continue;
    ++ours;
    // Stricter than the comparison tests, where falling back to yaml-cpp is allowed: a single file
    // of this group that needs the library fails, and its path is printed.
    EXPECT_TRUE(yaml_detail::ReadsWithoutLibrary(doc.text)) << doc.path;
  }
  EXPECT_GT(ours, 20u) << "TARNWICK_SOURCE_DIR must name the source tree";
}

}  // namespace
}  // namespace tarnwick::base
