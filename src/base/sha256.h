// SHA-256 digests as lower-case hex text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::base {

std::string Sha256Hex(std::string_view data);

// The digest of a file's content, read in chunks.
Result<std::string> Sha256File(const std::string& path);

// Incremental hashing: Update any number of times, then Final once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The hex digest of everything given so far; the hasher then starts over.
  std::string Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::base
