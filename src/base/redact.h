// Masking of secret values in text the tool prints, logs or writes into a
// report: the values of the provider variables, of every ANTHROPIC_* variable
// and of the "env" entries of a Claude Code settings file.
//
// Masking works on values, not on names: a Redactor collects the values it
// must hide and replaces every occurrence of one in a text by kRedacted, so a
// key is hidden also where a child program echoed it inside a message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tarnwick::base {

// What a masked value becomes.
inline constexpr std::string_view kRedacted = "[redacted]";

// The 25 provider variables (Anthropic-style, DeepSeek, GLM, BigModel,
// ZhipuAI and Zhipu base URLs, keys and models), in the order the provider
// search reads them.
const std::vector<std::string>& ProviderEnvNames();

class Redactor {
 public:
  // Values trimmed of white space shorter than this are not collected: no
  // usable secret is that short, and masking "1" would garble every text.
  static constexpr size_t kMinLength = 4;

  // A redactor that knows the values of ProviderEnvNames and of every
  // ANTHROPIC_* variable of the process environment.
  static Redactor FromEnvironment();

  // The redactor of everything the tool prints, logs, writes from logs,
  // model output or artefacts, or forwards into a prompt: FromEnvironment
  // plus the env entries of ~/.claude/settings.json (none when the home
  // directory is unknown). Built anew at each call, so it knows the values
  // of the environment and the settings as they are now.
  static Redactor Standard();

  // Collects one value (trimmed; blank or short ones and the words true,
  // false and null are ignored).
  void Add(std::string_view value);
  // Collects the values of the members of an "env" object: texts, and
  // numbers in their JSON form. Anything else (and a non-object) adds nothing.
  void AddEnvObject(const json::ordered_json& env);
  // Collects the "env" entries of the settings file at path (key matched
  // without regard to letter case). A file that is missing, unreadable or not
  // JSON adds nothing.
  void AddSettingsFile(const std::string& path);

  // text with every occurrence of a collected value replaced by kRedacted.
  // Where two values overlap at one place, the longer one is masked.
  std::string Redact(std::string_view text) const;

  // Redact for a text cut from a longer one: a tail of at least kMinLength
  // bytes that is the start of a collected value is masked too, since the cut
  // may have fallen inside a secret.
  std::string RedactCut(std::string_view text) const;

  // err itself when its message holds no collected value; else an error with
  // the masked message that keeps err as its cause (sentinels stay findable).
  Error RedactError(const Error& err) const;

  // value with every string inside it masked, at any depth; object keys and
  // other values stay.
  template <typename JSON>
  JSON RedactStrings(const JSON& value) const {
    if (value.is_string()) return JSON(Redact(value.template get_ref<const std::string&>()));
    if (!value.is_array() && !value.is_object()) return value;
    JSON out = value;
    for (auto& item : out) item = RedactStrings(item);
    return out;
  }

  const std::vector<std::string>& Values() const { return values_; }

 private:
  std::string redact(std::string_view text, bool cut) const;
  // True when tail is a proper prefix of a collected value.
  bool startsAValue(std::string_view tail) const;

  std::vector<std::string> values_;  // longest first, no duplicates
};

}  // namespace tarnwick::base
