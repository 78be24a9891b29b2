#include "skill/skill.h"

#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "base/yaml.h"

namespace tarnwick::skill {

namespace {

// White space as the front-matter rule knows it: \s of the pattern
// ^---\s*\n(.*?)\n---\s*\n(.*)$ in dot-all mode, which SplitFrontMatter
// follows by hand (no regex is compiled, and the body is never scanned).
bool isRuleSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Where the body begins when a closing "---" line starts at the line feed at
// q: the closing line is "---" and white space holding a line feed, and the
// body begins after the last line feed of that white space. npos otherwise.
size_t bodyAfterClosing(std::string_view doc, size_t q) {
  if (doc.compare(q, 4, "\n---") != 0) return std::string_view::npos;
  size_t body = std::string_view::npos;
  for (size_t j = q + 4; j < doc.size() && isRuleSpace(doc[j]); ++j) {
    if (doc[j] == '\n') body = j + 1;
  }
  return body;
}

struct Parts {
  std::string_view front;
  std::string_view body;
};

// The untrimmed parts, as the pattern's first match would capture them: the
// white space after the opening "---" is taken up to its last line feed that
// still leaves a closing line after it, and the front matter ends at the
// first closing line from there.
std::optional<Parts> splitParts(std::string_view doc) {
  if (!doc.starts_with("---")) return std::nullopt;
  size_t wsEnd = 3;
  while (wsEnd < doc.size() && isRuleSpace(doc[wsEnd])) ++wsEnd;
  // The front matter may begin after any line feed of that white space.
  size_t last = doc.substr(0, wsEnd).rfind('\n');
  if (last == std::string_view::npos || last < 3) return std::nullopt;
  const size_t front = last + 1;
  for (size_t q = doc.find('\n', front); q != std::string_view::npos; q = doc.find('\n', q + 1)) {
    if (size_t body = bodyAfterClosing(doc, q); body != std::string_view::npos) {
      return Parts{doc.substr(front, q - front), doc.substr(body)};
    }
  }
  // No closing line after the last line feed. Before it lies only white
  // space, so the one closing line left is the one that starts at that line
  // feed itself; the front matter then begins after the line feed before it.
  size_t body = bodyAfterClosing(doc, last);
  if (body == std::string_view::npos) return std::nullopt;
  size_t prev = doc.substr(0, last).rfind('\n');
  if (prev == std::string_view::npos || prev < 3) return std::nullopt;
  return Parts{doc.substr(prev + 1, last - prev - 1), doc.substr(body)};
}

base::Result<Meta> decodeMeta(std::string_view yaml) {
  TW_ASSIGN(base::YamlDoc doc, base::ParseYaml(yaml));
  const base::YamlNode& root = doc.Root();
  TW_TRY(root.ExpectMap());
  Meta m;
  TW_ASSIGN(m.Name, root.Get("name").Text());
  TW_ASSIGN(m.Description, root.Get("description").Text());
  TW_ASSIGN(m.License, root.Get("license").Text());
  TW_ASSIGN(m.Compatibility, root.Get("compatibility").Text());
  TW_ASSIGN(m.Metadata, root.Get("metadata").TextMap());
  TW_ASSIGN(m.AllowedTools, root.Get("allowed-tools").Text());
  TW_ASSIGN(m.Origin, root.Get("origin").Text());
  return m;
}

}  // namespace

std::optional<FrontMatterSplit> SplitFrontMatter(std::string_view doc) {
  std::optional<Parts> parts = splitParts(doc);
  if (!parts) return std::nullopt;
  return FrontMatterSplit{std::string(base::TrimSpace(parts->front)), std::string(base::TrimSpace(parts->body))};
}

std::string extractFirstHeading(std::string_view text) {
  for (const std::string& raw : base::Split(text, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (base::HasPrefix(line, "# ")) return std::string(line.substr(2));
  }
  return "";
}

base::Result<Document> Parse(std::string_view doc) {
  Document out;
  if (auto split = SplitFrontMatter(doc)) {
    auto meta = decodeMeta(split->frontMatter);
    if (!meta) return base::Fail(base::Errorf("frontmatter YAML: %w", meta.error()));
    out.meta = std::move(*meta);
    out.body = std::move(split->body);
    if (out.meta.Name.empty()) out.meta.Name = extractFirstHeading(out.body);
    return out;
  }
  // A plain Markdown document is still a skill, named by its first heading.
  out.body = std::string(base::TrimSpace(doc));
  out.meta.Name = extractFirstHeading(out.body);
  return out;
}

}  // namespace tarnwick::skill
