// Environment variables changed for one scope: each Set or Unset notes the
// variable's value first, and the destructor puts every noted variable back
// (set to its old value, or unset when it had none), latest change first.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::testsupport {

class ScopedEnv {
 public:
  using Value = std::optional<std::string>;  // nullopt: unset

  ScopedEnv() = default;
  ScopedEnv(const std::string& name, Value value) { Set(name, std::move(value)); }
  ScopedEnv(std::initializer_list<std::pair<std::string, Value>> vars) {
    for (const auto& [name, value] : vars) Set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  void Set(const std::string& name, Value value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? Value(old) : std::nullopt);
    apply(name, value);
  }
  void Unset(const std::string& name) { Set(name, std::nullopt); }

 private:
  static void apply(const std::string& name, const Value& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::vector<std::pair<std::string, Value>> saved_;
};

}  // namespace tarnwick::testsupport
