// The hook groups uninstall takes out of the settings files: those a run
// recorded as merged, and those whose commands run a script it removes.

#include <set>

#include "base/format.h"
#include "base/paths.h"
#include "installer/internal.h"
#include "installer/record.h"

namespace tarnwick::installer {

namespace {

bool isSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
         c == '\'' || c == '"' || c == '`' || c == '<' || c == '>' || c == '=';
}

// Whether form occurs in command as a whole word: followed by the end or a
// separator, and, when bare, preceded by the start or a separator.
bool occursAsWord(std::string_view command, std::string_view form, bool bare) {
  for (size_t at = command.find(form); at != std::string_view::npos; at = command.find(form, at + 1)) {
    size_t end = at + form.size();
    bool endOK = end == command.size() || isSeparator(command[end]);
    bool startOK = !bare || at == 0 || isSeparator(command[at - 1]);
    if (endOK && startOK) return true;
  }
  return false;
}

bool groupRunsRemoved(const ordered_json& group, const std::vector<std::string>& removed,
                      const std::vector<std::string>& scriptDirs) {
  if (!group.is_object()) return false;
  auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return false;
  for (const auto& entry : *hooks) {
    if (!entry.is_object()) continue;
    auto cmd = entry.find("command");
    if (cmd != entry.end() && cmd->is_string() &&
        commandRunsRemoved(cmd->get_ref<const std::string&>(), removed, scriptDirs)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> scriptDirsOf(const std::string& dir) {
  return {base::Join(dir, "omc"), base::Join(dir, "tarnwick", "scripts")};
}

}  // namespace

std::vector<std::string> scriptsAmong(const std::string& dir, const std::vector<std::string>& removed) {
  std::vector<std::string> scripts;
  for (const auto& p : removed) {
    for (const auto& d : scriptDirsOf(dir)) {
      if (lexicallyInside(d, p)) {
        scripts.push_back(p);
        break;
      }
    }
  }
  return scripts;
}

base::Status removeHookGroups(Disk& disk, const std::string& dir, const std::string& path,
                              const std::vector<std::string>& scripts, const std::vector<HookGroupRecord>& merged,
                              bool recorded) {
  const std::vector<std::string> scriptDirs = scriptDirsOf(dir);
  if (scripts.empty() && merged.empty()) return {};
  TW_ASSIGN(Node node, disk.LookFollowing(path));
  if (node.leadsTo == Node::Missing) return {};
  TW_ASSIGN(std::string text, disk.ReadFollowing(path, kMaxConfigBytes));
  auto parsed = base::json::ParseObject(text);
  if (!parsed) {
    // A file that does not parse as JSON runs no hook: Claude Code cannot
    // read it either. So with no merge of the tool's in it, the scripts may
    // go and the file stays as it is. One the tool merged into must lose
    // its groups before the scripts go, or they are called once the user
    // mends the file. (A file that cannot be read at all, too large or an
    // I/O error, fails above: Claude Code may still read it.)
    if (!recorded) return {};
    return base::Fail(base::Errorf("parse existing settings.json: %w", parsed.error()));
  }
  ordered_json& settings = *parsed;
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return {};

  std::multiset<HookGroupRecord> pending(merged.begin(), merged.end());
  bool changed = false;
  ordered_json kept = ordered_json::object();
  for (auto it = hooks->begin(); it != hooks->end(); ++it) {
    if (!it.value().is_array()) {
      kept[it.key()] = it.value();
      continue;
    }
    ordered_json groups = ordered_json::array();
    for (const auto& g : it.value()) {
      auto rec = pending.find(HookGroupRecord{it.key(), hookEntryFingerprint(g)});
      if (rec != pending.end()) {
        pending.erase(rec);
        changed = true;
      } else if (groupRunsRemoved(g, scripts, scriptDirs)) {
        changed = true;
      } else {
        groups.push_back(g);
      }
    }
    if (!groups.empty() || it.value().empty()) kept[it.key()] = std::move(groups);
  }
  if (!changed) return {};
  if (kept.empty()) settings.erase("hooks");
  else settings["hooks"] = std::move(kept);
  return writeJSONObjectFile(disk, path, settings, "settings.json");
}


std::vector<HookGroupRecord> groupsOfEarlierRelease(Disk& disk, const std::string& dir, const std::string& path,
                                                    const Manifest& m) {
  std::vector<HookGroupRecord> found;
  if (m.HasDirs) return found;
  const std::string spelled = m.SpelledAs.empty() ? dir : m.SpelledAs;
  std::set<std::string> listed(m.Files.begin(), m.Files.end());
  for (const auto& [p, digest] : m.Sha256) listed.insert(p);
  std::vector<std::string> scripts;
  for (const auto& p : scriptsAmong(dir, {listed.begin(), listed.end()})) {
    if (auto place = PlaceOf(dir, p)) scripts.push_back(base::Join(spelled, *place));
  }
  if (scripts.empty()) return found;
  auto settings = readJSONObjectFile(disk, path, "settings.json");
  if (!settings) return found;
  auto hooks = settings->find("hooks");
  if (hooks == settings->end() || !hooks->is_object()) return found;
  const std::vector<std::string> scriptDirs = scriptDirsOf(spelled);
  for (auto it = hooks->begin(); it != hooks->end(); ++it) {
    if (!it.value().is_array()) continue;
    for (const auto& g : it.value()) {
      if (groupRunsRemoved(g, scripts, scriptDirs)) found.push_back({it.key(), hookEntryFingerprint(g)});
    }
  }
  return found;
}

bool commandRunsRemoved(std::string_view command, const std::vector<std::string>& removed,
                        const std::vector<std::string>& scriptDirs) {
  for (const auto& p : removed) {
    if (occursAsWord(command, p, true) || occursAsWord(command, shellQuote(p), false)) return true;
    for (const auto& d : scriptDirs) {
      if (!lexicallyInside(d, p)) continue;
      std::string_view rest = std::string_view(p).substr(d.size());
      if (occursAsWord(command, shellQuote(d) + std::string(rest), false) ||
          occursAsWord(command, "\"" + d + "\"" + std::string(rest), false)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace tarnwick::installer
