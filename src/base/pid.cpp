#include "base/pid.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tarnwick::base {

namespace {

// The start of a small file of /proc (at most cap bytes), or "" when it
// cannot be read.
std::string readProcFile(const std::string& path, size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  while (text.size() < cap) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// /proc/sys/kernel/pid_max, or the kernel's upper limit when it cannot be read.
int64_t maxPid() {
  constexpr int64_t kLimit = 4194304;
  const std::string text = readProcFile("/proc/sys/kernel/pid_max", 31);
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  return end != text.c_str() && v > 0 ? v : kLimit;
}

// Appends the blank-separated decimal ids of a children file.
void readChildrenFile(const std::string& path, std::vector<pid_t>& out) {
  const std::string text = readProcFile(path, SIZE_MAX);
  pid_t v = 0;
  bool inNumber = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      v = v * 10 + (c - '0');
      inNumber = true;
    } else {
      if (inNumber && v > 0) out.push_back(v);
      v = 0;
      inNumber = false;
    }
  }
  if (inNumber && v > 0) out.push_back(v);
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z', ...), or 0 when
// the process is gone.
char processState(pid_t pid) {
  const std::string text = readProcFile("/proc/" + std::to_string(pid) + "/stat", 511);
  // The command name may hold blanks and parentheses: the state follows the last ')'.
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return 0;
  return text[paren + 2];
}

// A signal is delivered when the process next runs: until it has stopped it
// could still reap a child. Waits a little for that; a process stuck in the
// kernel is read as it is.
void awaitStopped(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    const char state = processState(pid);
    if (state == 0 || state == 'T' || state == 't' || state == 'Z' || state == 'X') return;
    ::usleep(i < 20 ? 50 : 500);
  }
}

}  // namespace

bool IsProcessAlive(int64_t pid) {
  if (pid < 1 || pid > maxPid()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  if (pid < 1) return out;
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(taskDir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    readChildrenFile(taskDir + "/" + e->d_name + "/children", out);
  }
  ::closedir(d);
  return out;
}

void KillTree(pid_t root) {
  if (root < 1) return;
  std::vector<pid_t> tree{root};
  // Breadth first; the list only grows, so an index walks it. The bound
  // keeps a fork bomb from making this endless: what is beyond it still
  // dies with the group kill or is adopted and killed later.
  constexpr size_t kMaxProcesses = 1 << 16;
  for (size_t i = 0; i < tree.size() && tree.size() < kMaxProcesses; ++i) {
    ::kill(tree[i], SIGSTOP);
    awaitStopped(tree[i]);
    for (pid_t child : ChildrenOf(tree[i])) tree.push_back(child);
  }
  for (pid_t p : tree) ::kill(p, SIGKILL);
}

}  // namespace tarnwick::base
