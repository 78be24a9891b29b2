// `info <name>`: one embedded component's metadata and the full text of its
// file, found by exact name or, failing that, by a unique substring.
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "registry/registry.h"

namespace tarnwick::cmd {

namespace {

// Labels are padded to five characters, not bytes, so the colons line up
// in both languages.
std::string infoLine(std::string_view labelKey, std::string_view value) {
  return base::Sprintf("%-5s: %s\n", tr(labelKey), value);
}

// Gathers the metadata in one buffer and appends the file's text, so a normal run does a single
// write. Lines for description, model and tools appear just when there is something to show.
base::Status showComponent(cli::Command& cmd, const registry::Component& c) {
  std::string out = infoLine("info.name", c.Name);
  out += infoLine("info.type", registry::TypeName(c.Type));
  if (!c.Description.empty()) out += infoLine("info.desc", c.Description);
  if (c.Extra.is_object()) {
    // Extra is free-form JSON, so the type is checked before the value is read: a model that is a
    // number is left out instead of making get_ref throw.
    auto model = c.Extra.find("model");
    if (model != c.Extra.end() && model->is_string() && !model->get_ref<const std::string&>().empty()) {
      out += infoLine("info.model", model->get_ref<const std::string&>());
    }
    auto tools = c.Extra.find("tools");
    if (tools != c.Extra.end() && tools->is_array() && !tools->empty()) {
      std::vector<std::string> list;
      for (const auto& t : *tools) {
        // Entries that are not strings are dropped: ["Read", 3, "Bash"] prints as "Read, Bash".
        if (t.is_string()) list.push_back(t.get<std::string>());
      }
      out += infoLine("info.tools", base::Join(list, ", "));
    }
  }
  out += infoLine("info.path", c.EmbedPath);
  out += "\n";

  auto text = registry::ReadFile(c.EmbedPath);
  if (!text) {
    // The metadata gathered so far goes out before the error, so the user still sees which
    // component and path could not be read.
    TW_TRY(cmd.Out()->Write(out));
    return base::Fail(base::Errorf("read component: %w", text.error()));
  }
  out += *text;
  out += "\n";
  return cmd.Out()->Write(out);
}

base::Status runInfo(cli::Command& cmd, const cli::Args& args) {
  const auto& loaded = registry::LoadComponents();
  if (!loaded) return base::Fail(base::Errorf("load registry: %w", loaded.error()));
  const registry::Registry& reg = *loaded;
  const std::string& name = args.at(0);

  // An exact name wins even when it is also part of longer names: with "plan" and "planner"
  // embedded, "plan" shows the first and does not count as ambiguous.
  if (const registry::Component* c = reg.Find(name)) return showComponent(cmd, *c);

  const std::string want = base::ToLowerASCII(name);
  std::vector<registry::Component> hits;
  for (auto& c : reg.All()) {
    // Both sides are lowered, so the fallback ignores ASCII case. hits holds components of its
    // own, which keeps them valid for showComponent.
    if (base::Contains(base::ToLowerASCII(c.Name), want)) hits.push_back(std::move(c));
  }
  if (hits.empty()) return base::Fail(tr("info.not_found", name));
  if (hits.size() == 1) return showComponent(cmd, hits[0]);

  // Several matches are not an error: the candidates are listed with their type, which tells equal
  // names apart, and the command succeeds if the write does.
  std::string out = tr("info.multiple_matches", name) + "\n";
  for (const auto& c : hits) out += base::Sprintf("  [%s] %s\n", registry::TypeName(c.Type), c.Name);
  return cmd.Out()->Write(out);
}

}  // namespace

void RegisterInfo(cli::Command& root) {
  root.AddCommand({
      .Use = "info <name>",
      .Short = "Show details about an embedded HRD component",
      .Long = "Display the full content and metadata of an embedded component by name.",
      .Args = cli::ExactArgs(1),
      .RunE = runInfo,
  });
}

}  // namespace tarnwick::cmd
