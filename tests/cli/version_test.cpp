/*
 * Runs the built binary through a shell with standard error discarded, then checks that its output
 * is exactly the version line compiled into the test and its wait status is 0.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

std::string runVersion(const char* arg, int* status) {
  std::string cmd = std::string(TARNWICK_BIN) + " " + arg + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 256> buf{};
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  *status = pclose(p);
  return out;
}

TEST(Version, PrintsVersionLine) {
  int status = -1;
  EXPECT_EQ(runVersion("version", &status), "tarnwick version " TARNWICK_VERSION_TEXT "\n");
  EXPECT_EQ(status, 0);
}

}  // namespace
