// Every catalogue key that command code names literally must exist: a typo in
// a key would otherwise print the key itself to the user.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "i18n/i18n.h"

namespace tarnwick::cmd {
namespace {

// Literal first arguments of tr("...") and T("...") calls in text.
std::vector<std::string> literalKeys(const std::string& text) {
  std::vector<std::string> keys;
  for (const std::string call : {"tr(\"", "T(\""}) {
    for (size_t pos = text.find(call); pos != std::string::npos; pos = text.find(call, pos + 1)) {
      // Only whole identifiers: "tr(" but not "str(" or "Attr(".
      if (pos > 0) {
        char before = text[pos - 1];
        if (std::isalnum(static_cast<unsigned char>(before)) || before == '_') continue;
      }
      size_t start = pos + call.size();
      size_t end = text.find('"', start);
      if (end == std::string::npos) break;
      std::string key = text.substr(start, end - start);
      // Catalogue keys are dotted lower-case words.
      if (key.find('.') != std::string::npos && key.find(' ') == std::string::npos &&
          key.find('%') == std::string::npos) {
        keys.push_back(key);
      }
    }
  }
  return keys;
}

TEST(CatalogueUse, EveryLiteralKeyExists) {
  const char* src = std::getenv("TARNWICK_SOURCE_DIR");
  std::filesystem::path root = std::string(src ? src : TARNWICK_SOURCE_DIR) + "/src";
  size_t checked = 0;
  for (const char* dir : {"cmd", "generate"}) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(root / dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      const auto& p = it->path();
      if (p.extension() != ".cpp" && p.extension() != ".h") continue;
      if (p.filename().string().ends_with("_test.cpp")) continue;
      std::ifstream in(p);
      std::stringstream ss;
      ss << in.rdbuf();
      for (const std::string& key : literalKeys(ss.str())) {
        EXPECT_TRUE(i18n::Has(key)) << p.filename().string() << " uses unknown catalogue key " << key;
        ++checked;
      }
    }
  }
  // Families that have not landed yet contribute no keys; the count is for
  // the failure message only.
  SCOPED_TRACE(checked);
}

TEST(CatalogueUse, ScannerFindsCallsOnly) {
  EXPECT_EQ(literalKeys(R"(tr("a.b", x); str("c.d"); i18n::T("e.f"); tr("no key"); tr("x.%d"))"),
            (std::vector<std::string>{"a.b", "e.f"}));
}

}  // namespace
}  // namespace tarnwick::cmd
