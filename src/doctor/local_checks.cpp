// Checks of the Claude directory that start no program.

#include <cstdint>
#include <string>

#include "base/cleanup.h"
#include "base/dirs.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "base/tempname.h"
#include "base/text.h"
#include "doctor/internal.h"

namespace tarnwick::doctor {

namespace {

// Settings files are small; a larger file is reported, not read.
constexpr size_t kMaxSettingsBytes = 16u << 20;

constexpr const char* kWritableSuggestion = "检查目录权限或改用 --skills-dir 指定可写目录。";

}  // namespace

Check checkSettingsJSON(const std::string& claudeDir) {
  const char* id = "settings-json";
  const char* name = "settings.json valid";
  const std::string path = base::Join(claudeDir, "settings.json");
  auto text = base::ReadRegularFile(path, kMaxSettingsBytes);
  if (!text) {
    if (base::IsNotExist(text.error())) {
      return passed(id, name, "settings.json not found; OAuth-only Claude setups may still work");
    }
    return failed(id, name, text.error().Message());
  }
  if (auto doc = base::json::Parse(*text); !doc) {
    return failed(id, name, base::Sprintf("%s: %v", path, doc.error()),
                  {"config", "修复 settings.json 语法后再运行 generate。"});
  }
  return passed(id, name, path);
}

Check checkHookPlaceholders(const std::string& claudeDir) {
  const char* id = "omc-hook-placeholders";
  const char* name = "OMC hook placeholders resolved";
  auto text = base::ReadRegularFile(base::Join(claudeDir, "settings.json"), kMaxSettingsBytes);
  if (!text) {
    if (base::IsNotExist(text.error())) return passed(id, name, "settings.json not found");
    return failed(id, name, text.error().Message());
  }
  for (const char* placeholder : {"$CLAUDE_PLUGIN_ROOT", "${CLAUDE_PLUGIN_ROOT}"}) {
    if (base::Contains(*text, placeholder)) {
      return failed(id, name, std::string("settings.json still contains ") + placeholder,
                    {"config", "重新运行 tarnwick install --component omc 修复 OMC hook 路径。"});
    }
  }
  return passed(id, name, "no unresolved CLAUDE_PLUGIN_ROOT placeholder");
}

Check checkDirWritable(const std::string& id, const std::string& name, const std::string& dir) {
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return failed(id, name, st.error().Message(), {"config", kWritableSuggestion});
  }
  // Whatever sits at the probe's name is replaced, never written through: a
  // symbolic link planted there cannot make the check truncate another file.
  const std::string probe = base::Join(dir, ".tarnwick-doctor-write-test");
  // A doctor killed while writing the probe left its temporary file behind.
  base::RemoveStaleTempFiles(dir, {".tarnwick-doctor-write-test"});
  (void)base::Remove(probe);
  // An interrupt while the probe exists removes it as well.
  struct Registration {
    uint64_t token;
    ~Registration() { base::ForgetOnInterrupt(token); }
  } registration{base::RemoveOnInterrupt(probe)};
  if (auto st = base::CreateExclusive(probe, "ok", 0644); !st) {
    return failed(id, name, st.error().Message(), {"config", kWritableSuggestion});
  }
  (void)base::Remove(probe);
  return passed(id, name, dir);
}

}  // namespace tarnwick::doctor
