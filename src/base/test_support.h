// The fixture of the file units' tests (header only; not part of the library).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/paths.h"
#include "base/tempdir.h"

namespace tarnwick::base::fstest {

// A fresh directory per test, with the umask pinned to 022.
class Fs : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    auto t = TempDir::Create("fs-test-");
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    tmp_.emplace(std::move(*t));
    dir = tmp_->Path();
  }

  std::string P(std::string_view rel) const { return Join(dir, rel); }

  mode_t perm(const std::string& path) const {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Names in d that look like leftovers of an atomic write.
  std::vector<std::string> leftovers(const std::string& d) const {
    std::vector<std::string> out;
    auto names = ReadDirNames(d);
    EXPECT_TRUE(names.has_value()) << d;
    if (!names) return out;
    for (const auto& n : *names) {
      if (n.find(".tmp-") != std::string::npos) out.push_back(n);
    }
    return out;
  }

  std::optional<TempDir> tmp_;
  std::string dir;
};

}  // namespace tarnwick::base::fstest
