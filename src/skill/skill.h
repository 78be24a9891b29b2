// SKILL.md documents: YAML front matter between "---" lines and a Markdown body.
// Skills are read leniently: a plain Markdown file with a "# " heading is a skill.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::skill {

// SKILL.md and agent files larger than this are refused when read.
inline constexpr size_t kMaxDocumentBytes = 8 << 20;

struct Meta {
  std::string Name;  // from the first "# " heading when the front matter has none
  std::string Description;
  std::string License;
  std::string Compatibility;
  std::map<std::string, std::string> Metadata;
  std::string AllowedTools;  // "allowed-tools"
  std::string Origin;
};

struct Document {
  Meta meta;
  std::string body;  // trimmed
};

// Splits and decodes a skill document. The only error is a front matter that
// is not valid YAML for Meta ("frontmatter YAML: ...").
base::Result<Document> Parse(std::string_view doc);

// The text of the first line that, trimmed, begins with "# "; empty when none.
std::string extractFirstHeading(std::string_view text);

// The two parts of a document that opens with front matter: the YAML between
// the opening "---" line and the first later line that is "---" followed only
// by white space, and everything after that line's line feed; both trimmed.
struct FrontMatterSplit {
  std::string frontMatter;
  std::string body;
};

// Splits a Markdown document at its front matter (the agent format uses the
// same split). Matches byte-wise, so invalid UTF-8 anywhere in the document
// does not prevent a match. nullopt when the document does not begin with
// "---", or no closing "---" line ends in a line feed, or the front matter is
// entirely missing (the closing line directly after the opening one).
std::optional<FrontMatterSplit> SplitFrontMatter(std::string_view doc);

}  // namespace tarnwick::skill
