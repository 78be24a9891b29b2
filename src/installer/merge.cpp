// Merges into Claude Code's JSON files. Every merge only adds what is
// missing: user keys, hook groups and servers keep their values. Running a
// merge twice with the same directories gives byte-identical files.

#include <cerrno>

#include <set>

#include "base/dirs.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/text.h"
#include "claudehome/claudehome.h"
#include "installer/internal.h"

namespace tarnwick::installer {

namespace json = base::json;

namespace {

void print(const Env& env, const std::string& text) {
  if (env.Out) (void)env.Out->Write(text);
}

std::string settingsPath(const std::string& claudeDir) { return base::Join(claudeDir, "settings.json"); }

// The "hooks" member of a settings object, or a new empty object.
ordered_json hooksOf(const ordered_json& settings) {
  auto it = settings.find("hooks");
  if (it != settings.end() && it->is_object()) return *it;
  return ordered_json::object();
}

// A value's kind as an error names it.
std::string_view kindOf(const ordered_json& v) {
  if (v.is_object()) return "an object";
  if (v.is_array()) return "a list";
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  return "a number";
}

// Whether member (named as shown) of obj is absent, null or of the kind a
// merge can add to; the error otherwise. Replacing it would lose the
// user's value for good, so the merge is refused instead.
base::Status combinable(const ordered_json& obj, std::string_view key, std::string_view shown, bool list,
                        const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null() || (list ? it->is_array() : it->is_object())) return {};
  return base::Fail(base::Errorf("%s: member %q is %s, not %s: not merged", path, shown, kindOf(*it),
                                 list ? "a list" : "an object"));
}

// An event the merge adds groups to.
bool addsTo(const ordered_json& groups) { return groups.is_array() && !groups.empty(); }

// Whether incoming's groups can be added to settings (read from path):
// "hooks" an object, and each event they go to a list (absent or null
// count as empty). Events they do not go to may hold anything.
base::Status groupsCombine(const ordered_json& settings, const ordered_json& incoming, const std::string& path) {
  TW_TRY(combinable(settings, "hooks", "hooks", false, path));
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return {};
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {
    if (addsTo(it.value())) TW_TRY(combinable(*hooks, it.key(), "hooks." + it.key(), true, path));
  }
  return {};
}

}  // namespace

Disk& diskOf(const Env& env) {
  if (env.Files != nullptr) return *env.Files;
  static const std::unique_ptr<Disk> real = NewRealDisk();
  return *real;
}

base::Result<ordered_json> readJSONObjectFile(Disk& disk, const std::string& path, std::string_view name,
                                              std::string* text) {
  if (text) text->clear();
  auto data = disk.ReadFollowing(path, kMaxConfigBytes);
  if (!data) {
    if (data.error().Errno() == ENOENT) return ordered_json::object();
    return base::Fail(data.error());
  }
  auto obj = json::ParseObject(*data);
  if (!obj) return base::Fail(base::Errorf("parse existing %s: %w", name, obj.error()));
  if (text) *text = std::move(*data);
  return std::move(*obj);
}

namespace {

// The text a JSON object file is written with: two-space indentation, keys
// sorted, HTML characters escaped. Never empty ("{}" at least), so a missing
// file is always written.
base::Result<std::string> objectFileText(const ordered_json& value, std::string_view name) {
  json::MarshalOptions mo;
  mo.indent = true;
  mo.escapeHTML = true;
  mo.sortKeys = true;
  auto text = json::Marshal(value, mo);
  if (!text) return base::Fail(base::Errorf("marshal %s: %w", name, text.error()));
  return text;
}

// Whether a file (named as the merges name it) holds a member a merge
// refuses to add to, whatever it would add: "hooks" or an event of it in
// settings.json, "mcpServers" in .claude.json.
bool holdsRefused(std::string_view name, const ordered_json& value) {
  if (name == ".claude.json") return !combinable(value, "mcpServers", "mcpServers", false, "");
  if (!combinable(value, "hooks", "hooks", false, "")) return true;
  auto hooks = value.find("hooks");
  if (hooks == value.end() || !hooks->is_object()) return false;
  for (auto it = hooks->begin(); it != hooks->end(); ++it) {
    if (!combinable(*hooks, it.key(), it.key(), true, "")) return true;
  }
  return false;
}

}  // namespace

base::Status writeJSONObjectFile(Disk& disk, const std::string& path, const ordered_json& value,
                                 std::string_view name) {
  TW_ASSIGN(std::string text, objectFileText(value, name));
  TW_TRY(disk.MakeDirsFollowing(base::Dir(path), 0755));
  // The user's file: its link is followed, never replaced; an existing file
  // keeps its mode, a new one is private (it may come to hold keys).
  return disk.WriteFollowing(path, text, 0600, WriteOptions{.sync = true});
}

base::Result<ordered_json*> Merges::Open(const std::string& path, std::string_view name) {
  if (auto it = files_.find(path); it != files_.end()) return &it->second.value;
  File f{.name = std::string(name), .before = {}, .value = {}};
  TW_ASSIGN(f.value, readJSONObjectFile(*disk_, path, name, &f.before));
  return &files_.emplace(path, std::move(f)).first->second.value;
}

std::map<std::string, base::Status> Merges::Write() {
  std::map<std::string, base::Status> done;
  std::vector<std::string> texts;
  std::vector<Disk::FileWrite> writes;
  texts.reserve(files_.size());
  for (const auto& [path, f] : files_) {
    auto text = objectFileText(f.value, f.name);
    if (!text) {
      done[path] = base::Fail(text.error());
      continue;
    }
    if (*text == f.before) continue;
    // An object no merge changed is rewritten only to lay it out in the
    // tool's form. One holding a member a merge refuses keeps the user's
    // bytes: a refused merge leaves its file as it was.
    if (holdsRefused(f.name, f.value)) {
      if (auto read = json::ParseObject(f.before); read && *read == f.value) continue;
    }
    if (auto made = disk_->MakeDirsFollowing(base::Dir(path), 0755); !made) {
      done[path] = base::Fail(made.error());
      continue;
    }
    texts.push_back(std::move(*text));
    // The user's file: its link is followed, never replaced; an existing
    // file keeps its mode, a new one is private (it may come to hold keys).
    writes.push_back(Disk::FileWrite{.Path = path, .Data = texts.back(), .Mode = 0600});
  }
  // No later step of a run relies on a merge being there after a crash: a
  // crash that forgets one leaves the scripts its groups call in place, and
  // uninstall removes only the groups and servers it finds. So the files
  // are flushed, each whole, and their directories are not.
  auto outcomes = disk_->WriteFollowingTogether(writes, WriteOptions{.sync = true, .syncName = false});
  for (size_t i = 0; i < writes.size(); ++i) done[writes[i].Path] = std::move(outcomes[i]);
  return done;
}

base::Result<std::string> jsonStringContent(std::string_view text) {
  std::string quoted = json::QuoteString(text, true);
  if (quoted.size() < 2) return base::Fail("json string encoding failed");
  return quoted.substr(1, quoted.size() - 2);
}

std::string shellQuote(std::string_view text) {
  // Appended piece by piece: GCC 12 at -O3 takes "'" + std::string for an
  // overlapping copy (-Wrestrict).
  std::string out(1, '\'');
  out += base::ReplaceAll(text, "'", "'\"'\"'");
  out += '\'';
  return out;
}

std::string sessionLogCommand(const std::string& claudeDir) {
  std::string script = base::Join(claudeDir, "tarnwick", "scripts", "session-log.mjs");
  return base::Sprintf("TARNWICK_CLAUDE_DIR=%s node %s", shellQuote(claudeDir), shellQuote(script));
}

std::string hookEntryFingerprint(const ordered_json& group) {
  if (!group.is_object()) return "";
  auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return "";
  std::string out;
  bool any = false;
  for (const auto& entry : *hooks) {
    if (!entry.is_object()) continue;
    auto cmd = entry.find("command");
    if (cmd == entry.end() || !cmd->is_string()) continue;
    if (any) out += "||";
    out += cmd->get_ref<const std::string&>();
    any = true;
  }
  return out;
}

ordered_json deduplicateHookEntries(const ordered_json& existing, const ordered_json& incoming) {
  ordered_json result = ordered_json::array();
  std::vector<std::string> seen;
  auto known = [&](const std::string& fp) {
    for (const auto& s : seen)
      if (s == fp) return true;
    return false;
  };
  if (existing.is_array()) {
    for (const auto& group : existing) {
      result.push_back(group);
      std::string fp = hookEntryFingerprint(group);
      if (!fp.empty()) seen.push_back(std::move(fp));
    }
  }
  if (incoming.is_array()) {
    for (const auto& group : incoming) {
      std::string fp = hookEntryFingerprint(group);
      if (!fp.empty() && known(fp)) continue;
      result.push_back(group);
      if (!fp.empty()) seen.push_back(std::move(fp));
    }
  }
  return result;
}

void mergeHooks(const std::string& claudeDir, const InstallOptions& options, const Env& env) {
  if (options.DryRun) {
    print(env, base::Sprintf("  [dry-run] would merge hooks into %s (skipped: HRD hooks not disk-installed)\n",
                             settingsPath(claudeDir)));
  }
}

base::Status mergeMCP(const std::string& claudeDir, const InstallOptions& options, const Env& env, Merges& into) {
  auto raw = env.Tree->ReadFile("mcp-configs/mcp-servers.json");
  if (!raw) return base::Fail(base::Errorf("read embedded mcp-servers.json: %w", raw.error()));
  auto embedded = json::ParseObject(*raw);
  if (!embedded) return base::Fail(base::Errorf("parse mcp-servers.json: %w", embedded.error()));
  auto servers = embedded->find("mcpServers");
  if (servers == embedded->end() || !servers->is_object()) return {};

  const std::string path = claudehome::MCPConfigPath(claudeDir);
  TW_ASSIGN(ordered_json * config, into.Open(path, ".claude.json"));
  TW_TRY(combinable(*config, "mcpServers", "mcpServers", false, path));
  if (options.DryRun) {
    print(env, base::Sprintf("  [dry-run] would merge %d MCP servers into %s\n", servers->size(), path));
    return {};
  }
  ordered_json existing = ordered_json::object();
  if (auto it = config->find("mcpServers"); it != config->end() && it->is_object()) existing = *it;
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    if (!existing.contains(it.key())) existing[it.key()] = it.value();
  }
  (*config)["mcpServers"] = std::move(existing);
  return {};
}

base::Result<ordered_json> omcIncomingHooks(const embed::Tree& tree, const std::string& omcDir) {
  auto raw = tree.ReadFile("omc/hooks/hooks.json");
  if (!raw) return base::Fail(base::Errorf("read embedded omc hooks.json: %w", raw.error()));
  auto encoded = jsonStringContent(shellQuote(omcDir));
  if (!encoded) return base::Fail(base::Errorf("escape omc install path for hooks.json: %w", encoded.error()));

  // The commands name the plug-in root as a shell word, usually the quoted
  // "$CLAUDE_PLUGIN_ROOT". The quoted forms (their double quotes, escaped in
  // the JSON text, included) are replaced first, then the bare ones, each by
  // the single-quoted directory, so the command runs for any directory name.
  // One pass, so a directory name that itself holds the placeholder is
  // never rewritten again.
  static constexpr std::string_view kTokens[] = {"\\\"$CLAUDE_PLUGIN_ROOT\\\"", "\\\"${CLAUDE_PLUGIN_ROOT}\\\"",
                                                 "$CLAUDE_PLUGIN_ROOT", "${CLAUDE_PLUGIN_ROOT}"};
  std::string text;
  text.reserve(raw->size());
  for (size_t i = 0; i < raw->size();) {
    bool replaced = false;
    for (std::string_view token : kTokens) {
      if (raw->substr(i, token.size()) == token) {
        text += *encoded;
        i += token.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) text += (*raw)[i++];
  }
  auto rewritten = json::ParseObject(text);
  if (!rewritten) return base::Fail(base::Errorf("parse rewritten omc hooks.json: %w", rewritten.error()));
  auto incoming = rewritten->find("hooks");
  if (incoming == rewritten->end() || !incoming->is_object()) return ordered_json(nullptr);
  return *incoming;
}

ordered_json skillLogIncomingHooks(const std::string& claudeDir) {
  ordered_json entry = ordered_json::object();
  entry["type"] = "command";
  entry["command"] = sessionLogCommand(claudeDir);
  entry["timeout"] = 120;
  ordered_json group = ordered_json::object();
  group["matcher"] = "*";
  group["hooks"] = ordered_json::array({entry});
  ordered_json incoming = ordered_json::object();
  incoming["SessionEnd"] = ordered_json::array({group});
  return incoming;
}

std::vector<HookGroupRecord> missingGroups(const ordered_json& settings, const ordered_json& incoming) {
  std::vector<HookGroupRecord> missing;
  // A merge that is refused adds none.
  if (!incoming.is_object() || !groupsCombine(settings, incoming, "settings.json")) return missing;
  ordered_json hooks = hooksOf(settings);
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {
    if (!it.value().is_array()) continue;
    std::set<std::string> seen;
    if (auto ex = hooks.find(it.key()); ex != hooks.end() && ex->is_array()) {
      for (const auto& g : *ex) seen.insert(hookEntryFingerprint(g));
    }
    for (const auto& g : it.value()) {
      std::string fp = hookEntryFingerprint(g);
      if (fp.empty() || !seen.insert(fp).second) continue;
      missing.push_back({it.key(), std::move(fp)});
    }
  }
  return missing;
}

namespace {

// Adds incoming's groups to settings.json as deduplicateHookEntries does;
// added gets each group it adds.
base::Status mergeGroups(const std::string& claudeDir, const ordered_json& incoming, const InstallOptions& options,
                         const Env& env, Merges& into, std::string_view notice, std::vector<HookGroupRecord>* added) {
  const std::string path = settingsPath(claudeDir);
  TW_ASSIGN(ordered_json * settings, into.Open(path, "settings.json"));
  TW_TRY(groupsCombine(*settings, incoming, path));
  if (options.DryRun) {
    print(env, base::Sprintf(std::string(notice), path));
    return {};
  }
  std::vector<HookGroupRecord> missing = missingGroups(*settings, incoming);
  ordered_json hooks = hooksOf(*settings);
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {
    if (!addsTo(it.value())) continue;
    ordered_json existing = ordered_json::array();
    if (auto ex = hooks.find(it.key()); ex != hooks.end() && ex->is_array()) existing = *ex;
    hooks[it.key()] = deduplicateHookEntries(existing, it.value());
  }
  (*settings)["hooks"] = std::move(hooks);
  if (added) added->insert(added->end(), missing.begin(), missing.end());
  return {};
}

}  // namespace

base::Status mergeOMCHooks(const std::string& claudeDir, const std::string& omcDir, const InstallOptions& options,
                           const Env& env, Merges& into, std::vector<HookGroupRecord>* added) {
  TW_ASSIGN(ordered_json incoming, omcIncomingHooks(*env.Tree, omcDir));
  if (!incoming.is_object()) return {};
  return mergeGroups(claudeDir, incoming, options, env, into, "  [dry-run] would merge OMC hooks into %s\n", added);
}

base::Status mergeSkillLogHooks(const std::string& claudeDir, const InstallOptions& options, const Env& env,
                                Merges& into, std::vector<HookGroupRecord>* added) {
  return mergeGroups(claudeDir, skillLogIncomingHooks(claudeDir), options, env, into,
                     "  [dry-run] would merge skill log hook into %s\n", added);
}

bool settingsHasCommand(const std::string& settingsPath, std::string_view text) {
  auto data = base::ReadRegularFile(settingsPath, kMaxConfigBytes);
  if (!data) return false;
  auto settings = json::ParseObject(*data);
  if (!settings) return false;
  auto hooks = settings->find("hooks");
  if (hooks == settings->end() || !hooks->is_object()) return false;
  for (const auto& [event, groups] : hooks->items()) {
    (void)event;
    if (!groups.is_array()) continue;
    for (const auto& group : groups) {
      if (!group.is_object()) continue;
      auto entries = group.find("hooks");
      if (entries == group.end() || !entries->is_array()) continue;
      for (const auto& entry : *entries) {
        if (!entry.is_object()) continue;
        auto cmd = entry.find("command");
        if (cmd != entry.end() && cmd->is_string() && base::Contains(cmd->get_ref<const std::string&>(), text))
          return true;
      }
    }
  }
  return false;
}

}  // namespace tarnwick::installer
