/*
 * Turns the text of an agent file into its metadata and body. Parse splits off the front matter,
 * has decodeMeta read it as YAML into a Meta, then refuses an empty name, model or tools list.
 * Description and color may stay empty.
 */
#include "agent/agent.h"

#include "base/format.h"
#include "base/yaml.h"
#include "skill/skill.h"

namespace tarnwick::agent {

namespace {

base::Result<Meta> decodeMeta(std::string_view yaml) {
  TW_ASSIGN(base::YamlDoc doc, base::ParseYaml(yaml));
  const base::YamlNode& root = doc.Root();
  TW_TRY(root.ExpectMap());
  Meta m;
  TW_ASSIGN(m.Name, root.Get("name").Text());
  TW_ASSIGN(m.Description, root.Get("description").Text());
  // A single text ("Read, Grep") is the wrong kind: tools must be a list.
  TW_ASSIGN(m.Tools, root.Get("tools").TextList());
  TW_ASSIGN(m.Model, root.Get("model").Text());
  TW_ASSIGN(m.Color, root.Get("color").Text());
  return m;
}

}  // namespace

base::Result<Document> Parse(std::string_view doc) {
  auto split = skill::SplitFrontMatter(doc);
  if (!split) return base::Fail("agent file must start with YAML frontmatter (--- ... ---)");
  auto meta = decodeMeta(split->frontMatter);
  if (!meta) return base::Fail(base::Errorf("frontmatter YAML: %w", meta.error()));
  // The first gap found is the one reported: with both model and tools absent, the error names
  // model. An absent tools key and an empty list end in the same message.
  if (meta->Name.empty()) return base::Fail("agent frontmatter missing required field: name");
  if (meta->Model.empty()) return base::Fail("agent frontmatter missing required field: model");
  if (meta->Tools.empty()) return base::Fail("agent frontmatter missing required field: tools");
  return Document{std::move(*meta), std::move(split->body)};
}

}  // namespace tarnwick::agent
