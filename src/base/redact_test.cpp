#include "base/redact.h"

#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_write.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/rand.h"
#include "base/tempdir.h"
#include "base/text.h"

namespace tarnwick::base {
namespace {

// Sets variables for one test and restores them afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void Set(const std::string& name, const std::string& value) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Redactor, SecretNames) {
  for (const char* name : {"SERVICE_API_KEY", "SERVICE_AUTH_TOKEN", "GITHUB_TOKEN", "CLIENT_SECRET",
                           "DB_PASSWORD", "other_api_key", "PROXY_AUTH_TOKEN"}) {
    EXPECT_TRUE(IsSecretName(name)) << name;
  }
  for (const char* name : {"SERVICE_MODEL", "SERVICE_BASE_URL", "MAX_OUTPUT_TOKENS", "TOKEN",
                           "API_KEY", "SECRET_HOLDER", "SERVICE_CUSTOM_HEADERS", "PASSWORD_FILE", ""}) {
    EXPECT_FALSE(IsSecretName(name)) << name;
  }
}

TEST(Redactor, MasksTheSecretsOfTheEnvironmentOnly) {
  EnvGuard env;
  struct Case {
    const char* name;
    const char* value;
    bool secret;
  } cases[] = {
      {"TW_REDACT_TEST_API_KEY", "  sk-ant-marker-0001\n", true},  // surrounding blanks are not part of it
      {"TW_REDACT_TEST_AUTH_TOKEN", "marker-token-0002", true},
      {"TW_REDACT_TEST_TOKEN", "marker-token-0003", true},
      {"TW_REDACT_TEST_SECRET", "marker-secret-04", true},
      {"TW_REDACT_TEST_PASSWORD", "hunter2-is-long", true},
      {"TW_REDACT_TEST_SHORT_API_KEY", "sk-short", true},  // exactly eight characters
      {"TW_REDACT_TEST_SHORTER_API_KEY", "sk-shrt", false},  // seven: too short to be a key
      {"TW_REDACT_TEST_MODEL", "sonnet", false},
      {"TW_REDACT_TEST_LONG_MODEL", "glm-4.5-air-long-name", false},
      {"TW_REDACT_TEST_BASE_URL", "https://proxy.example.test/v1", false},
      {"TW_REDACT_TEST_MAX_OUTPUT_TOKENS", "81920000", false},
      {"TW_REDACT_UNRELATED", "plain-visible-value", false},
  };
  std::string text = "start";
  for (const auto& c : cases) {
    env.Set(c.name, c.value);
    text.append(" <").append(TrimSpace(c.value)).append(">");
  }
  const std::string out = Redactor::FromEnvironment().Redact(text);
  for (const auto& c : cases) {
    std::string shown = "<";
    shown.append(TrimSpace(c.value)).append(">");
    EXPECT_EQ(out.find(shown) == std::string::npos, c.secret) << c.name << ": " << out;
  }
  EXPECT_EQ(out.find("<[redacted]>"), 6u) << out;
}

TEST(Redactor, LongerValueWinsAndShortValuesStay) {
  Redactor r;
  r.Add("sk-abc-12");
  r.Add("sk-abc-12345");
  r.Add("sk-abc-12");  // duplicate
  r.Add("1234567");    // too short to be a secret
  r.Add("   ");
  EXPECT_EQ(r.Values(), (std::vector<std::string>{"sk-abc-12345", "sk-abc-12"}));
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"key=sk-abc-12345!", "key=[redacted]!"},
      {"sk-abc-12 sk-abc-12345 sk-abc-1", "[redacted] [redacted] sk-abc-1"},
      {"sk-abc-12sk-abc-12", "[redacted][redacted]"},
      {"exit status 1234567", "exit status 1234567"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.Redact(c.in), c.want) << c.in;
    std::string text = c.in;
    r.RedactInPlace(text);
    EXPECT_EQ(text, c.want) << c.in;
  }
}

// The inside of the JSON string literal a writer makes of text.
std::string inside(const std::string& literal) { return literal.substr(1, literal.size() - 2); }
// nlohmann's writer: \b \f and lower-case \u00XX; non-ASCII as it is, or as
// \uXXXX (UTF-16 pairs above U+FFFF) with ensure_ascii, as Python writes it.
std::string nlohmannForm(const std::string& text, bool ensureASCII) {
  return inside(json::ordered_json(text).dump(-1, ' ', ensureASCII));
}
// A form whose \u escapes have upper-case hex digits (Java's writers).
std::string upperHex(const std::string& form) {
  std::string out = form;
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != '\\') continue;
    if (out[i + 1] == 'u') {
      for (size_t k = i + 2; k < i + 6 && k < out.size(); ++k) out[k] = static_cast<char>(std::toupper(out[k]));
    }
    ++i;  // the escaped character is not the start of another escape
  }
  return out;
}
// A form with "/" escaped as "\/" (PHP's writer).
std::string slashEscaped(const std::string& form) { return ReplaceAll(form, "/", "\\/"); }
// A form with each of chars (ASCII) as \u00XX.
std::string htmlEscaped(const std::string& form, std::string_view chars, bool upper) {
  std::string out;
  for (char c : form) {
    if (chars.find(c) == std::string_view::npos) {
      out += c;
      continue;
    }
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out += "\\u00";
    out += digits[(c >> 4) & 0xF];
    out += digits[c & 0xF];
  }
  return out;
}
// Gson's default writer: non-ASCII as it is but U+2028 and U+2029, and
// < > & = ' as lower-case \u00XX.
std::string gsonForm(const std::string& text) {
  const std::string lineSeps = ReplaceAll(ReplaceAll(nlohmannForm(text, false), "\u2028", "\\u2028"), "\u2029", "\\u2029");
  return htmlEscaped(lineSeps, "<>&='", false);
}
// .NET's default writer: everything but printable ASCII as upper-case
// \uXXXX, and " + ' < > & ` as \u00XX too.
std::string dotnetForm(const std::string& text) {
  return htmlEscaped(ReplaceAll(upperHex(nlohmannForm(text, true)), "\\\"", "\\u0022"), "<>&'+`", true);
}

// A secret as a settings file or a program gives it: as it is, as the inside
// of a JSON string in the spelling of each common writer, and that text
// quoted once more. Each form is masked whole, and only the secret.
TEST(Redactor, ASecretIsMaskedInEachJSONSpelling) {
  const std::string escapes = "pa\\ss\"word99";                    // \ and "
  const std::string unicode = "cl\u00e9-secr\u00e8te-\u2713-\U0001F511";  // BMP and above U+FFFF
  const std::string mixed = "k\\\u00e9\"y<&>/\t\b\x01\x7f-\u2713\u2028\U0001F511-mix";
  const std::string html = "k3y=a'b\"c+d<e&f>g\u00e9";  // what HTML-safe writers escape
  Redactor r;
  for (const auto& v : {escapes, unicode, mixed, html}) r.Add(v);
  struct Row {
    const char* form;  // how the writer spells it
    std::string text;  // the secret so spelled
  };
  const std::vector<Row> rows = {
      {"as it is", escapes},
      {"as it is, non-ASCII", unicode},
      {"as it is, mixed", mixed},
      {"JSON-escaped", R"(pa\\ss\"word99)"},
      {"nlohmann", nlohmannForm(escapes, false)},
      {"\\u-escaped, as Python writes it", R"(cl\u00e9-secr\u00e8te-\u2713-\ud83d\udd11)"},
      {"\\u-escaped, upper-case hex", R"(cl\u00E9-secr\u00E8te-\u2713-\uD83D\uDD11)"},
      {"\\u-escaped by nlohmann", nlohmannForm(unicode, true)},
      {"non-ASCII as it is in a JSON string", nlohmannForm(unicode, false)},
      {"mixed, as Python writes it", R"(k\\\u00e9\"y<&>/\t\b\u0001\u007f-\u2713\u2028\ud83d\udd11-mix)"},
      {"mixed, upper-case hex", upperHex(nlohmannForm(mixed, true))},
      {"mixed, nlohmann keeping non-ASCII", nlohmannForm(mixed, false)},
      {"mixed, our writer (HTML-safe)", inside(json::QuoteString(mixed, true))},
      {"mixed, our writer", inside(json::QuoteString(mixed, false))},
      {"mixed, slash escaped", slashEscaped(nlohmannForm(mixed, true))},
      {"JSON-escaped, quoted again", R"(pa\\\\ss\\\"word99)"},
      {"mixed, quoted again", inside(json::ordered_json(nlohmannForm(mixed, true)).dump(-1, ' ', true))},
      {"HTML-sensitive, as it is", html},
      {"HTML-sensitive, JSON-escaped", R"(k3y=a'b\"c+d<e&f>g\u00e9)"},
      {"HTML-sensitive, as Gson writes it", R"(k3y\u003da\u0027b\"c+d\u003ce\u0026f\u003eg)" "\u00e9"},
      {"HTML-sensitive, as .NET writes it", R"(k3y=a\u0027b\u0022c\u002Bd\u003Ce\u0026f\u003Eg\u00E9)"},
      {"HTML-sensitive, as Go writes it", R"(k3y=a'b\"c+d\u003ce\u0026f\u003eg)" "\u00e9"},
      {"HTML-sensitive, as Gson writes it, quoted again", R"(k3y\\u003da\\u0027b\\\"c+d\\u003ce\\u0026f\\u003eg)" "\u00e9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    const std::string text = "{\"SECRET\":\"" + row.text + "\",\"OTHER\":\"visible\\\\value\"}";
    EXPECT_EQ(r.Redact(text), "{\"SECRET\":\"[redacted]\",\"OTHER\":\"visible\\\\value\"}") << text;
    std::string inPlace = text;
    r.RedactInPlace(inPlace);
    EXPECT_EQ(inPlace, r.Redact(text));
  }
  // Another text, a form cut short and a value too short to be a secret stay
  // as they are, in every spelling.
  Redactor shortOne;
  shortOne.Add("a\\b\"c\u00e9");  // six characters
  EXPECT_TRUE(shortOne.Values().empty());
  for (const std::string text : {R"(pa\\ss\"word98)", R"(pa\\ss\"wor)", R"(cl\u00e9-secr\u00e8te-\u2713-\ud83d)"}) {
    EXPECT_EQ(r.Redact(text), text);
  }
  // A cut that falls inside a spelled form loses its start too.
  EXPECT_EQ(r.RedactCut(R"(tail pa\\ss\"wo)"), "tail [redacted]");
}

// Over seeded random secrets of the characters writers spell differently,
// each writer's form of the secret, set in text, is masked whole and the
// text around it stays.
TEST(Redactor, EveryWritersSpellingOfRandomSecretsIsMasked) {
  const std::vector<std::string> alphabet = {"a",  "k",  "7",    "-",    "\\",   "\"",     "/",      "<",
                                             "&",  "=",  "'",    "+",    "`",    "\n",     "\t",     "\b",
                                             "\f", "\x01", "\x7f", "\u00e9", "\u2713", "\u2028", "\U0001F511"};
  SplitMix64 rng(20260417);
  for (int round = 0; round < 300; ++round) {
    std::string secret;
    const size_t n = Redactor::kMinLength + rng.Below(9);
    for (size_t i = 0; i < n; ++i) secret += alphabet[rng.Below(alphabet.size())];
    if (TrimSpace(secret) != secret) secret = "a" + secret + "a";  // Add trims: keep the ends inside
    Redactor r;
    r.Add(secret);
    const std::string forms[] = {
        secret,
        nlohmannForm(secret, false),
        nlohmannForm(secret, true),
        upperHex(nlohmannForm(secret, true)),
        inside(json::QuoteString(secret, true)),
        inside(json::QuoteString(secret, false)),
        slashEscaped(nlohmannForm(secret, false)),
        inside(json::ordered_json(nlohmannForm(secret, true)).dump(-1, ' ', true)),
        inside(json::QuoteString(inside(json::QuoteString(secret, true)), true)),
        gsonForm(secret),
        dotnetForm(secret),
    };
    for (const std::string& form : forms) {
      const std::string text = "XX " + form + " XX";
      ASSERT_EQ(r.Redact(text), "XX [redacted] XX") << "round " << round << ": " << text;
    }
  }
}

TEST(Redactor, SettingsEnvSecrets) {
  auto tmp = TempDir::Create("redact-test-");
  ASSERT_TRUE(tmp.has_value());
  const std::string path = Join(tmp->Path(), "settings.json");
  ASSERT_TRUE(WriteFile(path,
                        R"({"model":"visible-model","Env":{"MY_TOKEN":"tok-secret-1","TIMEOUT":600000,)"
                        R"("MAX_OUTPUT_TOKENS":"8192","SERVICE_MODEL":"claude-visible-model",)"
                        R"("SERVICE_BASE_URL":"https://visible.example.test","NUM_TOKEN":12345678901,)"
                        R"("FLAG":true,"NESTED":{"a":"nested-visible"}}})",
                        0600));
  Redactor r;
  r.AddSettingsFile(path);
  r.AddSettingsFile(Join(tmp->Path(), "missing.json"));  // adds nothing, no failure
  EXPECT_EQ(r.Values(), std::vector<std::string>{"tok-secret-1"});
  EXPECT_EQ(r.Redact("tok-secret-1 600000 8192 true nested-visible claude-visible-model https://visible.example.test"),
            "[redacted] 600000 8192 true nested-visible claude-visible-model https://visible.example.test");

  ASSERT_TRUE(WriteFile(path, "{not json", 0600));
  Redactor broken;
  broken.AddSettingsFile(path);
  EXPECT_TRUE(broken.Values().empty());
}

TEST(Redactor, ACutTextLosesAStartedValueToo) {
  Redactor r;
  r.Add("sk-ant-0123456789");
  struct Case {
    const char* in;
    const char* cut;    // RedactCut
    const char* whole;  // Redact
  } cases[] = {
      {"key sk-ant-0123", "key [redacted]", "key sk-ant-0123"},
      {"key sk-a", "key [redacted]", "key sk-a"},
      // Fewer than kMinCutTail bytes of it: nothing to tell it from text.
      {"key sk-", "key sk-", "key sk-"},
      {"key sk-ant-0123456789", "key [redacted]", "key [redacted]"},
      {"sk-ant-0123456789 sk-ant-01", "[redacted] [redacted]", "[redacted] sk-ant-01"},
      {"key sk-ant-X", "key sk-ant-X", "key sk-ant-X"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.RedactCut(c.in), c.cut) << c.in;
    EXPECT_EQ(r.Redact(c.in), c.whole) << c.in;
  }
}

// A harness or a model may return a key as a member name: names are masked
// like values, at any depth, members keep their places, and names that
// become equal keep the first member's value.
TEST(Redactor, JSONMemberNamesAreMaskedLikeValues) {
  Redactor r;
  r.Add("tok-secret-9");
  r.Add("key-other-77");
  struct Case {
    const char* in;
    const char* out;
    bool renamed;
  };
  const Case cases[] = {
      {R"({"a":"tok-secret-9","b":[1,"x"]})", R"({"a":"[redacted]","b":[1,"x"]})", false},
      {R"({"z":1,"tok-secret-9":2,"a":3})", R"({"z":1,"[redacted]":2,"a":3})", true},
      {R"({"x-tok-secret-9-y":{"tok-secret-9":"tok-secret-9"}})", R"({"x-[redacted]-y":{"[redacted]":"[redacted]"}})",
       true},
      {R"([{"k":[{"tok-secret-9":true}]}])", R"([{"k":[{"[redacted]":true}]}])", true},
      {R"({"tok-secret-9":1,"key-other-77":2,"[redacted]":3,"c":4})", R"({"[redacted]":1,"c":4})", true},
      {R"("tok-secret-9")", R"("[redacted]")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    json::ordered_json v = json::ordered_json::parse(c.in);
    EXPECT_EQ(r.RedactJSON(v).dump(), c.out);
    EXPECT_EQ(r.RedactJSONInPlace(v), c.renamed);
    EXPECT_EQ(v.dump(), c.out);
  }
  // A map keyed in byte order keeps the first name in that order.
  const json::sorted_json sorted = json::sorted_json::parse(R"({"tok-secret-9":1,"key-other-77":2})");
  EXPECT_EQ(r.RedactJSON(sorted).dump(), R"({"[redacted]":2})");
  // Nothing collected: nothing changes.
  json::ordered_json v = json::ordered_json::parse(R"({"tok-secret-9":1})");
  EXPECT_FALSE(Redactor().RedactJSONInPlace(v));
  EXPECT_EQ(v.dump(), R"({"tok-secret-9":1})");
}

// Cutting a text at SafeCut and masking both sides alone hides every value,
// also one that spans the first choice or that the text only begins.
TEST(Redactor, SafeCutSplitsNoValue) {
  Redactor r;
  r.Add("0123456789");  // 10 bytes, the longest
  r.Add("abcdefgh");    // 8 bytes
  struct Case {
    std::string text;
    size_t cut;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"short", 0},
      {"xxxxxxxxxxxxxxxxxxxx", 11},          // 20 bytes: a value begun at 11 could go on
      {"xxxxxxxxx0123456789x", 9},           // the longest value spans 11: cut before it
      {"xxxxxxabcdefghxxxxxx", 6},           // so does the shorter one
      {"xxxxxxxxxxxxxxxxxxx0123456789", 19},  // a whole value at the end stays after the cut
      {"xxx0123456789abcdefghxx", 13},       // 23 bytes: the cut (14) inside abcdefgh moves to its start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t cut = r.SafeCut(c.text);
    EXPECT_EQ(cut, c.cut);
    if (cut == 0) continue;
    const std::string joined = r.Redact(std::string_view(c.text).substr(0, cut)) + "|" +
                               r.Redact(std::string_view(c.text).substr(cut));
    EXPECT_EQ(joined.find("0123456789"), std::string::npos) << joined;
    EXPECT_EQ(joined.find("abcdefgh"), std::string::npos) << joined;
  }
  EXPECT_EQ(Redactor().SafeCut("anything"), 8u);
  // Values overlapping one another back to the start leave no place.
  Redactor periodic;
  periodic.Add("aaaaaaaa");
  EXPECT_EQ(periodic.SafeCut(std::string(40, 'a')), 0u);
}

TEST(Redactor, ErrorsAndJSONStrings) {
  Redactor r;
  r.Add("tok-secret-9");
  const Error sentinel = Error::Sentinel("deadline");
  Error err = sentinel.Wrap("claude said tok-secret-9");
  Error masked = r.RedactError(err);
  EXPECT_EQ(masked.Message(), "claude said [redacted]: deadline");
  EXPECT_TRUE(Is(masked, sentinel));
  Error plain("nothing to hide");
  EXPECT_EQ(r.RedactError(plain).Cause(), nullptr);

  json::ordered_json doc = {{"tok-secret-9", "x tok-secret-9"},
                            {"list", {"tok-secret-9", 7, true}},
                            {"nested", {{"a", {{"b", "tok-secret-9!"}}}}}};
  EXPECT_EQ(r.RedactStrings(doc).dump(),
            R"({"tok-secret-9":"x [redacted]","list":["[redacted]",7,true],"nested":{"a":{"b":"[redacted]!"}}})");
}

}  // namespace
}  // namespace tarnwick::base
