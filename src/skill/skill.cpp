#include "skill/skill.h"

#include <re2/re2.h>

#include "base/format.h"
#include "base/text.h"
#include "base/yaml.h"

namespace tarnwick::skill {

namespace {

// Latin-1 mode: each byte is one character, so a document holding invalid
// UTF-8 still matches (in UTF-8 mode one bad byte makes the match fail).
const RE2& frontMatterPattern() {
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    return new RE2(R"((?s)^---\s*\n(.*?)\n---\s*\n(.*)$)", opts);
  }();
  return *re;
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
  re2::StringPiece front, body;
  if (!RE2::FullMatch(re2::StringPiece(doc.data(), doc.size()), frontMatterPattern(), &front, &body)) {
    return std::nullopt;
  }
  return FrontMatterSplit{std::string(base::TrimSpace(std::string_view(front.data(), front.size()))),
                          std::string(base::TrimSpace(std::string_view(body.data(), body.size())))};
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
