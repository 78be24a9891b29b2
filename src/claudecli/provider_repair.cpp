// The provider repair: copies a DeepSeek or GLM configuration into the names
// Claude Code reads (env.ANTHROPIC_BASE_URL, env.ANTHROPIC_API_KEY, model).
//
// Key values pass through here only from where they were found into the
// document; no note, error or result field ever holds one.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/tempname.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "claudecli/claudecli.h"
#include "claudehome/claudehome.h"
#include "claudehome/run_lock.h"

namespace tarnwick::claudecli {

namespace {

namespace json = base::json;
using Doc = json::ordered_json;

constexpr size_t kMaxSettingsBytes = 16u << 20;

// The providers' Anthropic-compatible endpoints.
constexpr const char* kDefaultDeepSeekBaseURL = "https://api.deepseek.com/anthropic";
constexpr const char* kDefaultGLMBaseURL = "https://open.bigmodel.cn/api/anthropic";
constexpr const char* kDefaultDeepSeekModel = "deepseek-v4-pro";
constexpr const char* kDefaultGLMModel = "glm-4.5";

constexpr const char* kSourceSettingsEnv = "settings.json env";
constexpr const char* kSourceProcess = "process environment";
constexpr const char* kSourceSettingsModel = "settings.json model";

struct providerCandidate {
  std::string provider;
  std::string source;
  std::string baseURL;
  std::string apiKey;
  std::string model;
};

// A value counts only as a JSON text, trimmed; anything else reads as "".
std::string stringValue(const Doc* v) {
  if (v == nullptr || !v->is_string()) return "";
  return std::string(base::TrimSpace(v->get_ref<const std::string&>()));
}

// The member of an object by its exact name (settings keys are exact for
// Claude Code, unlike the records of the tool's own documents).
const Doc* member(const Doc& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  return it == obj.end() ? nullptr : &*it;
}

std::string firstNonEmptyString(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = base::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// firstNonEmptyString over the string values of names in map.
std::string firstOf(const Doc& map, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string v = stringValue(member(map, n));
    if (!v.empty()) return v;
  }
  return "";
}

bool anySet(const Doc& map, std::initializer_list<const char*> names) { return !firstOf(map, names).empty(); }

std::string providerFromText(std::string_view text) {
  std::string t = base::ToLowerASCII(text);
  if (base::Contains(t, "deepseek")) return "deepseek";
  if (base::Contains(t, "bigmodel") || base::Contains(t, "zhipu") || base::Contains(t, "glm")) return "glm";
  return "";
}

bool looksLikeAnthropicTierModel(std::string_view text) {
  std::string t = base::ToLowerASCII(base::TrimSpace(text));
  for (const char* tier : {"claude", "sonnet", "opus", "haiku"}) {
    if (base::Contains(t, tier)) return true;
  }
  return false;
}

bool candidateForProvider(const std::string& provider, const std::string& source, const std::string& baseURL,
                          const std::string& key, const std::string& model, providerCandidate* out) {
  if (base::TrimSpace(key).empty()) return false;
  providerCandidate c{provider, source, "", key, ""};
  if (provider == "glm") {
    c.baseURL = firstNonEmptyString({baseURL, kDefaultGLMBaseURL});
    c.model = firstNonEmptyString({model, kDefaultGLMModel});
  } else if (provider == "deepseek") {
    c.baseURL = firstNonEmptyString({baseURL, kDefaultDeepSeekBaseURL});
    c.model = firstNonEmptyString({model, kDefaultDeepSeekModel});
  } else {
    return false;
  }
  *out = std::move(c);
  return true;
}

constexpr std::initializer_list<const char*> kGLMKeys = {"GLM_API_KEY", "GLM_AUTH_TOKEN", "BIGMODEL_API_KEY",
                                                         "ZHIPUAI_API_KEY", "ZHIPU_API_KEY"};

bool candidateFromEnvMap(const std::string& source, const Doc& env, providerCandidate* out) {
  const std::string B = firstOf(env, {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_URL"});
  const std::string K = firstOf(env, {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"});
  const std::string M = firstOf(env, {"ANTHROPIC_MODEL", "CLAUDE_MODEL"});

  // A provider named by the Anthropic-style base URL or model decides first.
  std::string named = providerFromText(B + " " + M);
  if (!named.empty() && candidateForProvider(named, source, B, K, M, out)) return true;

  // A provider's own key always wins over the Anthropic-style one, so an
  // Anthropic key is never sent to another provider's endpoint.
  const std::string deepseekKey = firstOf(env, {"DEEPSEEK_API_KEY", "DEEPSEEK_AUTH_TOKEN"});
  const bool deepseekNamed = anySet(env, {"DEEPSEEK_BASE_URL", "DEEPSEEK_API_URL", "DEEPSEEK_MODEL"});
  if ((deepseekNamed && !K.empty()) || !deepseekKey.empty()) {
    *out = {"deepseek", source,
            firstNonEmptyString({firstOf(env, {"DEEPSEEK_BASE_URL", "DEEPSEEK_API_URL"}), kDefaultDeepSeekBaseURL}),
            deepseekKey.empty() ? K : deepseekKey,
            firstNonEmptyString({firstOf(env, {"DEEPSEEK_MODEL"}), M, kDefaultDeepSeekModel})};
    return true;
  }

  const std::string glmKey = firstOf(env, kGLMKeys);
  const bool glmNamed = anySet(env, {"GLM_BASE_URL", "GLM_API_URL", "GLM_MODEL", "BIGMODEL_BASE_URL",
                                     "BIGMODEL_MODEL", "ZHIPUAI_BASE_URL", "ZHIPUAI_MODEL", "ZHIPU_BASE_URL",
                                     "ZHIPU_MODEL"});
  if ((glmNamed && !K.empty()) || !glmKey.empty()) {
    *out = {"glm", source,
            firstNonEmptyString({firstOf(env, {"GLM_BASE_URL", "GLM_API_URL", "BIGMODEL_BASE_URL",
                                               "ZHIPUAI_BASE_URL", "ZHIPU_BASE_URL"}),
                                 kDefaultGLMBaseURL}),
            glmKey.empty() ? K : glmKey,
            firstNonEmptyString({firstOf(env, {"GLM_MODEL", "BIGMODEL_MODEL", "ZHIPUAI_MODEL", "ZHIPU_MODEL"}),
                                 M, kDefaultGLMModel})};
    return true;
  }
  return false;
}

bool detectProviderCandidate(const Doc& doc, const Doc& env, providerCandidate* out) {
  if (candidateFromEnvMap(kSourceSettingsEnv, env, out)) return true;

  Doc process = Doc::object();
  for (const std::string& name : claudehome::ProviderEnvNames()) {
    auto v = base::Getenv(name);
    if (!v) continue;
    std::string_view t = base::TrimSpace(*v);
    if (!t.empty()) process[name] = std::string(t);
  }
  if (candidateFromEnvMap(kSourceProcess, process, out)) return true;

  const std::string model = stringValue(member(doc, "model"));
  const std::string provider = providerFromText(model);
  if (provider.empty()) return false;
  const std::string key = firstOf(env, {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"});
  return candidateForProvider(provider, kSourceSettingsModel, "", key, model, out);
}

// The model to write: a non-tier model already in the file stays; else a
// non-tier ANTHROPIC_MODEL/CLAUDE_MODEL of the file's env; else the
// candidate's. Both come from the file, whatever the candidate's source.
std::string chooseProviderModel(const Doc& doc, const Doc& env, const providerCandidate& c) {
  const std::string current = stringValue(member(doc, "model"));
  if (!current.empty() && !looksLikeAnthropicTierModel(current)) return current;
  const std::string envModel = firstOf(env, {"ANTHROPIC_MODEL", "CLAUDE_MODEL"});
  if (!envModel.empty() && !looksLikeAnthropicTierModel(envModel)) return envModel;
  return c.model;
}

struct settingsMap {
  Doc doc = Doc::object();
  bool existed = false;
};

base::Result<settingsMap> readSettingsMap(const std::string& path) {
  settingsMap m;
  auto text = base::ReadRegularFile(path, kMaxSettingsBytes);
  if (!text) {
    if (base::IsNotExist(text.error())) return m;
    return base::Fail(base::Errorf("read settings.json: %w", text.error()));
  }
  m.existed = true;
  if (base::TrimSpace(*text).empty()) return m;
  auto doc = json::ParseObject(*text);
  if (!doc) return base::Fail(base::Errorf("parse settings.json: %w", doc.error()));
  m.doc = std::move(*doc);
  return m;
}

// Writes the old content to a backup name nobody uses yet; a second repair in
// the same second gets "-2", then "-3", and so on.
base::Result<std::string> writeBackup(const std::string& path, const std::string& content) {
  const std::string stem = path + ".bak-" + base::DashStamp(base::Now());
  for (int n = 1; n <= 1000; ++n) {
    std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
    auto st = base::CreateExclusive(name, content, 0600);
    if (st) return name;
    if (!base::HasErrno(st.error(), EEXIST)) return base::Fail(st.error());
  }
  return base::Fail(base::PathError("open", stem, EEXIST));
}

// A repair killed in the middle of its write leaves the temporary file,
// which holds the new key, beside settings.json (or beside the file that a
// link at settings.json names). Those of writers that are gone are removed
// by the next repair, whether or not it then writes.
void removeStaleSettingsTemps(const std::string& settingsPath) {
  base::RemoveStaleTempFiles(base::Dir(settingsPath), {base::Base(settingsPath)});
  if (!base::IsSymlink(settingsPath)) return;
  if (auto real = base::CanonicalPath(settingsPath)) {
    base::RemoveStaleTempFiles(base::Dir(*real), {base::Base(*real)});
  }
}

constexpr const char* kNothingToRepair = "settings.json already contains a usable provider configuration";

struct repairPlan {
  settingsMap settings;  // the document as the repair would write it
  bool changed = false;
};

// What a repair of the file as it is now would write; result gets the
// provider, its source and the changes.
base::Result<repairPlan> planRepair(const std::string& settingsPath, ProviderRepairResult& result) {
  repairPlan plan;
  TW_ASSIGN(plan.settings, readSettingsMap(settingsPath));
  Doc& doc = plan.settings.doc;

  Doc env = Doc::object();
  if (const Doc* e = member(doc, "env"); e && !e->is_null()) {
    if (!e->is_object()) return base::Fail("settings.json env must be an object");
    env = *e;
  }

  providerCandidate c;
  if (!detectProviderCandidate(doc, env, &c)) {
    return base::Fail("no DeepSeek or GLM API configuration found in environment or settings.json");
  }
  result.Provider = c.provider;
  result.Source = c.source;

  auto setEnv = [&](const char* name, const std::string& value) {
    if (base::TrimSpace(value).empty()) return;
    if (value == stringValue(member(env, name))) return;
    env[name] = value;
    plan.changed = true;
    result.Changes.push_back(base::Sprintf("set env.%s", name));
  };
  setEnv("ANTHROPIC_BASE_URL", c.baseURL);
  setEnv("ANTHROPIC_API_KEY", c.apiKey);

  const std::string model = chooseProviderModel(doc, env, c);
  if (!base::TrimSpace(model).empty() && model != stringValue(member(doc, "model"))) {
    doc["model"] = model;
    plan.changed = true;
    result.Changes.push_back(base::Sprintf("set %s", "model"));
  }
  doc["env"] = env;
  return plan;
}

// The repair as the run lock lets it write: the file is read again, for one
// of install, uninstall or another repair may have changed it while this
// run looked or waited.
base::Status repairLocked(const std::string& settingsPath, ProviderRepairResult& result) {
  result = ProviderRepairResult{};
  result.SettingsPath = settingsPath;
  TW_ASSIGN(repairPlan plan, planRepair(settingsPath, result));
  if (!plan.changed) {
    result.Changes.push_back(kNothingToRepair);
    return {};
  }

  if (plan.settings.existed) {
    auto current = base::ReadRegularFile(settingsPath, kMaxSettingsBytes);
    if (!current) return base::Fail(base::Errorf("read settings for backup: %w", current.error()));
    auto backup = writeBackup(settingsPath, *current);
    if (!backup) return base::Fail(base::Errorf("write settings backup: %w", backup.error()));
    result.BackupPath = *backup;
  }

  auto text =
      json::Marshal(plan.settings.doc, {.indent = true, .escapeHTML = true, .finalNewline = true, .sortKeys = true});
  if (!text) return base::Fail(base::Errorf("encode repaired settings: %w", text.error()));

  // The file now holds a key: whatever mode it had, it becomes 0600 before the
  // new content arrives (the atomic write keeps an existing file's mode).
  if (plan.settings.existed && ::chmod(settingsPath.c_str(), 0600) != 0 && errno != ENOENT) {
    return base::Fail(
        base::Errorf("write repaired settings: %w", base::PathError("chmod", settingsPath, errno)));
  }
  if (auto st = base::WriteFileAtomic(settingsPath, *text, 0600); !st) {
    return base::Fail(base::Errorf("write repaired settings: %w", st.error()));
  }
  result.Changed = true;
  return {};
}

}  // namespace

base::Status RepairNonInteractiveProviderSettings(const std::string& settingsPath, ProviderRepairResult* out,
                                                  std::chrono::milliseconds lockWait) {
  ProviderRepairResult scratch;
  ProviderRepairResult& result = out ? *out : scratch;
  result = ProviderRepairResult{};
  result.SettingsPath = settingsPath;
  if (base::TrimSpace(settingsPath).empty()) return base::Fail("settings path is empty");
  removeStaleSettingsTemps(settingsPath);

  TW_ASSIGN(repairPlan plan, planRepair(settingsPath, result));
  if (!plan.changed) {
    result.Changes.push_back(kNothingToRepair);
    return {};
  }

  const std::string claudeDir = base::Dir(settingsPath);
  if (auto st = base::MkdirAll(claudeDir, 0755); !st) {
    return base::Fail(base::Errorf("create settings directory: %w", st.error()));
  }
  // install and uninstall rewrite the same settings.json under this lock of
  // its Claude directory; a repair in between would lose their hook groups
  // or they its keys. Taken only to write.
  TW_ASSIGN(claudehome::RunLock lock,
            claudehome::RunLock::Take(claudehome::RealRunLockSteps(), claudeDir, lockWait));
  const base::Status repaired = repairLocked(settingsPath, result);
  // The tool's own directory left behind fails the repair, as it fails an
  // install.
  const base::Status released = lock.Release();
  if (!repaired) return repaired;
  if (!released) return base::Fail(base::Errorf("tarnwick: %w", released.error()));
  return {};
}

}  // namespace tarnwick::claudecli
