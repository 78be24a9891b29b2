// Sets (or, with nullopt, removes) an environment variable for one scope.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tarnwick::testsupport {

// Nested scopes on one name unwind correctly when destroyed in reverse order, since each restores
// what it found.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change below, which may invalidate getenv's pointer; a variable that was
    // unset leaves old_ empty.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tarnwick::testsupport
