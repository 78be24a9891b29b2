#include <string>
#include <vector>

#include "base/file_read.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/text.h"
#include "claudecli/claudecli.h"
#include "claudehome/claudehome.h"

namespace tarnwick::claudecli {

namespace {

namespace json = base::json;

// A settings file far larger than this is not a Claude Code settings file.
constexpr size_t kMaxSettingsBytes = 16u << 20;

// The part of settings.json the decision reads. Only presence matters: the
// values are never copied out of here.
struct settingsFile {
  json::ordered_json Env = json::ordered_json::object();
  json::ordered_json APIKeyHelper;  // null when absent
  json::ordered_json Model;
};

// A settings value is configured when present and not null, and, for a text,
// not blank. Numbers, booleans, objects and lists count whatever they hold.
bool nonEmptyAny(const json::ordered_json* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_string()) return !base::TrimSpace(v->get_ref<const std::string&>()).empty();
  return true;
}

bool envConfigured(const settingsFile& s, std::string_view key) {
  return nonEmptyAny(json::Field(s.Env, key));
}

bool hasAPIKeyConfig(const settingsFile& s) {
  return envConfigured(s, "ANTHROPIC_API_KEY") || envConfigured(s, "ANTHROPIC_AUTH_TOKEN") ||
         nonEmptyAny(&s.APIKeyHelper);
}

bool hasUsefulRuntimeConfig(const settingsFile& s) {
  if (nonEmptyAny(&s.Model)) return true;
  for (const char* key : {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_URL", "API_TIMEOUT_MS",
                          "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"}) {
    if (envConfigured(s, key)) return true;
  }
  return false;
}

bool processConfigured(const char* name) {
  auto v = base::Getenv(name);
  return v && !base::TrimSpace(*v).empty();
}

bool hasProcessAPIKeyConfig() {
  return processConfigured("ANTHROPIC_API_KEY") || processConfigured("ANTHROPIC_AUTH_TOKEN");
}

// Claude Code's own settings, whatever --claude-dir a command was given.
std::string defaultSettingsPath() { return claudehome::OwnSettingsPath(); }

// Reads and decodes the settings; false when the path is empty, the file is
// not a readable regular file or its JSON does not decode as the record.
bool readSettings(const std::string& path, settingsFile& out) {
  if (path.empty()) return false;
  auto text = base::ReadRegularFile(path, kMaxSettingsBytes);
  if (!text) return false;
  auto doc = json::ParseObject(*text);
  if (!doc) return false;
  settingsFile s;
  if (const auto* env = json::Field(*doc, "env"); env && !env->is_null()) {
    if (!env->is_object()) return false;
    s.Env = *env;
  }
  if (const auto* v = json::Field(*doc, "apiKeyHelper")) s.APIKeyHelper = *v;
  if (const auto* v = json::Field(*doc, "model")) s.Model = *v;
  out = std::move(s);
  return true;
}

}  // namespace

std::vector<std::string> NonInteractiveAuthArgsForSettings(const std::string& settingsPath) {
  settingsFile settings;
  bool read = readSettings(settingsPath, settings);
  bool processKey = hasProcessAPIKeyConfig();
  bool fileKey = read && hasAPIKeyConfig(settings);
  if (!processKey && !fileKey) return {};
  std::vector<std::string> args = {"--bare"};
  if (read && (fileKey || (processKey && hasUsefulRuntimeConfig(settings)))) {
    args.push_back("--settings");
    args.push_back(settingsPath);
  }
  return args;
}

std::vector<std::string> NonInteractiveAuthArgs() {
  return NonInteractiveAuthArgsForSettings(defaultSettingsPath());
}

}  // namespace tarnwick::claudecli
