/*
 * Makes temporary names that carry the pid of their maker, and later reads the pid back to remove
 * what dead processes left. One family of names is built here from a target's name, the other is a
 * pid-stamped prefix that TempFile or TempDir completes. In both, the parser must mirror the
 * builder, so a change to one shape needs the same change on both sides. The cleanups are best
 * effort: an unreadable directory or a failed removal is not reported.
 */
#include "base/tempname.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/dirs.h"
#include "base/fs_detail.h"
#include "base/paths.h"
#include "base/pid.h"
#include "base/tempdir.h"

namespace tarnwick::base {

using fsdetail::lowerAlnum;

namespace {

// Twelve characters from [a-z0-9] for temporary names.
std::string randomSuffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t bits = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting for the entropy pool at early boot. The
  // clock mixed with the pid then stands in.
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<uint64_t>(::getpid()) << 32);
  }
  // The counter moves on with each call, so two calls that read the same clock value still start
  // from different bits.
  bits ^= counter.fetch_add(0x9e3779b97f4a7c15ULL);
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 12; ++i) {
    s.push_back(kAlphabet[bits % 36]);
    bits /= 36;
    // Bits that run out early would make the rest of the name all 'a'. The refill is never zero:
    // an odd constant times 7 to 18 cannot wrap to zero.
    if (bits == 0) bits = 0x2545F4914F6CDD1DULL * static_cast<uint64_t>(i + 7);
  }
  return s;
}

// Temporary names keep at most this much of the target's name, so that the
// whole name stays within NAME_MAX.
constexpr size_t kTempBaseMax = 200;
constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempRandomLen = 12;

// The cut counts bytes. Targets that agree in their first 200 bytes share a base, so a temporary
// name of one also matches the other.
std::string tempBaseOf(std::string_view target) {
  return std::string(target.substr(0, std::min(target.size(), kTempBaseMax)));
}

}  // namespace

// The pid tells the temporary file of a killed writer from one being written
// (RemoveStaleTempFiles).
std::string TempFileName(std::string_view targetName) {
  // With a ten-digit pid the longest name is 200 + 5 + 10 + 1 + 12 = 228 bytes, below the 255 of
  // NAME_MAX.
  std::string name = tempBaseOf(targetName);
  name += kTempInfix;
  name += std::to_string(::getpid());
  name += '-';
  name += randomSuffix();
  return name;
}

std::string TempPathBeside(const std::string& target) {
  std::string dir = fsdetail::rawDir(target);
  // The root already ends in a slash; a second one would double it.
  if (dir != "/") dir.push_back('/');
  return dir + TempFileName(fsdetail::rawBase(target));
}

// For target "a.json", the name "a.json.tmp-4711-" plus twelve characters from [a-z0-9] gives
// 4711. Any deviation gives nullopt, which keeps unrelated files out of the cleanup.
std::optional<int64_t> TempFileWriter(std::string_view name, std::string_view target) {
  const std::string prefix = tempBaseOf(target) + std::string(kTempInfix);
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  const size_t dash = rest.find('-');
  // At most ten digits, so the value below stays under 10^10 and cannot overflow int64_t.
  if (dash == 0 || dash == std::string_view::npos || dash > 10) return std::nullopt;
  const std::string_view pid = rest.substr(0, dash), random = rest.substr(dash + 1);
  if (random.size() != kTempRandomLen || !std::all_of(random.begin(), random.end(), lowerAlnum)) return std::nullopt;
  int64_t value = 0;
  for (char c : pid) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// This shape has a leading dot, the uncut target and no pid, so a match says nothing about whether
// the writer still runs.
bool IsFormerTempFile(std::string_view name, std::string_view target) {
  std::string prefix = ".";  // appended: "." + std::string trips GCC 12's -Wrestrict at -O3
  prefix += target;
  prefix += kTempInfix;
  if (!name.starts_with(prefix)) return false;
  const std::string_view random = name.substr(prefix.size());
  return random.size() == kTempRandomLen && std::all_of(random.begin(), random.end(), lowerAlnum);
}

void RemoveStaleTempFiles(const std::string& dir, const std::vector<std::string>& targets) {
  auto names = ReadDirNames(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    for (const std::string& target : targets) {
      auto writer = TempFileWriter(name, target);
      if (!writer) continue;
      // Only the pid is checked, so a file whose writer's pid now belongs to another process stays
      // for a later call.
      if (!IsProcessAlive(*writer)) {
        const std::string path = Join(dir, name);
        struct stat st;
        // lstat looks at the entry itself, so a link with a matching name is left alone.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(path.c_str());
      }
      // Another matching target would yield the same pid, so the first match settles this name.
      break;
    }
  }
}

// Meant as the prefix for TempFile::Create or TempDir::Create: "cap-" in process 4711 becomes
// "cap-4711-", and six random characters follow.
std::string PidTempPrefix(std::string_view prefix) {
  return std::string(prefix) + std::to_string(::getpid()) + "-";
}

std::optional<int64_t> PidTempMaker(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  // An empty rest finds no dash, and the check below returns on that before it reads rest[0].
  const size_t dash = rest.find('-');
  // A decimal pid as to_string writes it: no sign, no leading zero.
  if (dash == 0 || dash == std::string_view::npos || dash > 10 || rest[0] == '0') return std::nullopt;
  int64_t pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  // The prefix up to and including the dash, as PidTempPrefix builds it. For
  // "cap-4711-Ab3xY9.json" it is "cap-4711-", which leaves IsNamed to check the six characters and
  // the suffix.
  const std::string stamped = std::string(name.substr(0, prefix.size() + dash + 1));
  if (!TempFile::IsNamed(name, stamped, suffix)) return std::nullopt;
  return pid;
}

void RemoveStalePidTemps(std::string_view prefix, std::string_view suffix, FileType type, const std::string& dir) {
  const std::string parent = dir.empty() ? SystemTempDir() : dir;
  auto names = ReadDirNames(parent);
  if (!names) return;
  for (const std::string& name : *names) {
    auto maker = PidTempMaker(name, prefix, suffix);
    if (!maker || IsProcessAlive(*maker)) continue;
    const std::string path = Join(parent, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    // The name alone does not tell a file from a directory, so an entry of the other type is kept.
    if (type == FileType::Regular && S_ISREG(st.st_mode)) {
      (void)::unlink(path.c_str());
    } else if (type == FileType::Directory && S_ISDIR(st.st_mode)) {
      // RemoveAll never follows a link, also one put here after the lstat.
      (void)RemoveAll(path);
    }
  }
}

}  // namespace tarnwick::base
