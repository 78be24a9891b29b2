// File-system helpers over POSIX calls. Every failure is a PathError in the
// form "<op> <path>: <errno text>" and carries the errno.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarnwick::base {

enum class FileType { Regular, Directory, Symlink, Other };

struct FileInfo {
  FileType type = FileType::Other;
  mode_t perm = 0;  // permission bits with setuid/setgid/sticky (mode & 07777)
  uint64_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;

  bool IsDir() const { return type == FileType::Directory; }
  bool IsRegular() const { return type == FileType::Regular; }
  bool IsSymlink() const { return type == FileType::Symlink; }
  // Modification time in nanoseconds since the epoch.
  int64_t MtimeNanos() const { return mtimeSec * 1000000000LL + mtimeNsec; }
};

// stat(2), following symbolic links; lstat(2), not following them.
Result<FileInfo> Stat(const std::string& path);
Result<FileInfo> Lstat(const std::string& path);

// Follow symbolic links: false when the path cannot be examined.
bool Exists(const std::string& path);
bool IsDir(const std::string& path);
bool IsRegular(const std::string& path);
// True when the path itself is a symbolic link (dangling ones included).
bool IsSymlink(const std::string& path);

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);
// The first maxBytes bytes of a file (all of it when shorter).
Result<std::string> ReadFileLimit(const std::string& path, size_t maxBytes);

// A document the tool reads (settings, manifest, skill files, suites, check
// targets): opened without blocking, so a FIFO cannot hang the tool; it must
// be a regular file after symbolic links are followed ("read <path>: not a
// regular file", or "is a directory"), and it may hold at most maxBytes bytes
// ("read <path>: file too large (limit <maxBytes> bytes)"), so a device or a
// runaway file cannot exhaust memory. Errors carry the errno (ENOENT for a
// missing file; EINVAL, EISDIR and EFBIG for the refusals above). With
// FinalLink::Refuse a symbolic link at path is "open <path>: ..." (ELOOP) and
// is never followed: for the files of trees a model or a cloned repository
// can write into, which are read as they are written.
enum class FinalLink { Follow, Refuse };
Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes, FinalLink link = FinalLink::Follow);

// The first limit bytes of a regular file, and whether the file held more.
// Opened without blocking, so a FIFO cannot hang the reader; anything but a
// regular file (after links, unless refused) is "read <path>: not a regular
// file" (EINVAL). With FinalLink::Refuse a symbolic link at path is
// "open <path>: ..." (ELOOP) and is never followed. At most limit + 1 bytes
// are ever held, however large the file.
struct FilePrefix {
  std::string Data;
  bool Truncated = false;
};
Result<FilePrefix> ReadFilePrefix(const std::string& path, size_t limit, FinalLink link = FinalLink::Follow);

// Creates or truncates path and writes data; mode (less the umask) applies to
// a new file only.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Whether a written file is flushed to stable storage. Unsynced still never
// shows a reader a part of the file (the rename or link is atomic); only a
// crash of the whole machine may lose the new content, leaving the old one.
enum class Durability { Synced, Unsynced };

// Replaces path so that readers see the old or the new content, never a part.
// The data goes to a temporary file beside the target, is synced (unless
// Unsynced) and renamed over it; the temporary file is removed on every
// failure. An existing target keeps its permission bits; a new one gets mode
// less the umask. When path is a symbolic link (also a chain of them, or a
// dangling one), the file it points to is replaced and the link stays.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       Durability durability = Durability::Synced);

// Creates path with data only when nothing is at path yet (not even a
// dangling symbolic link); fails with EEXIST otherwise. The file appears
// complete: it is written under a temporary name and linked into place, so no
// reader sees it empty or half written. Synced flushes the file before it is
// linked into place (the directory is never flushed).
Status CreateExclusive(const std::string& path, std::string_view data, mode_t mode,
                       Durability durability = Durability::Synced);

// ---- Files in trees a model or a cloned repository can write into (a loop
// directory, a real-task round, a skill's kit files). Nothing is ever written
// through a planted link. The rule: a file the tool replaces or appends to
// replaces a symbolic link found at its name by a regular file of its own
// (what the link pointed to is never opened); a file created only when
// missing (CreateExclusive) counts a link as present and leaves it; a
// directory the tool makes or writes into must be a real directory, and a
// link in its place is an error naming it.

// Creates path with data only when nothing is at path yet (not even a
// dangling symbolic link or a FIFO); fails with EEXIST otherwise. Cheaper than
// CreateExclusive, but a reader may see the file before it is complete. A
// failed write removes what was created.
Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode);

// As WriteFileAtomic, except that a final symbolic link is never followed:
// the rename replaces whatever entry is at path (a link, a FIFO, a file with
// further hard links) by the new file. The new file always gets mode less the
// umask and the writer's owner: neither the bits nor the owner of a file
// planted at path carry over. A directory at path is an error. Synced flushes
// the file and then its directory.
Status WriteFileAtomicNoFollow(const std::string& path, std::string_view data, mode_t mode,
                               Durability durability = Durability::Synced);

// Appends data to fd, a regular file open with O_APPEND. A write that falls
// short (a full disk, a size limit) is followed by one for the rest, which
// completes it or tells why it cannot be. When the append fails, the bytes it
// did write are cut off again, so the file ends where it ended before: a
// JSON-lines file stays at its last whole line. (Bytes that another appender
// wrote after them cannot be kept apart and stay.) Errors are
// "write <path>: <errno text>".
Status AppendWhole(int fd, std::string_view data, const std::string& path);

// A file opened for appending without blocking and without following a final
// link. Each Write is one write(2) unless the disk fills up, so the lines of
// concurrent appenders never interleave.
class AppendFile {
 public:
  // Opens path, creating it (mode less the umask) when missing. A symbolic
  // link at path is removed from path and replaced by a new empty file (what
  // it pointed to is never opened). A regular file with more than one hard
  // link is replaced by a copy of its content, then appended to: the name
  // keeps its history and the other names keep their file unwritten. The copy
  // gets mode less the umask, but never a permission bit the file it copies
  // lacked. A FIFO or any other non-regular file is
  // "open <path>: not a regular file" (EINVAL).
  static Result<AppendFile> Open(const std::string& path, mode_t mode);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Whether Open made the file (so the caller may start it with a header).
  bool Created() const { return created_; }
  // Appends all of data as AppendWhole does: on failure the file is left
  // as it was before the call.
  Status Write(std::string_view data);
  Status Close();

 private:
  AppendFile(std::string path, int fd, bool created) : path_(std::move(path)), fd_(fd), created_(created) {}
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
};

// Makes root/rel a directory. root is trusted and made as MkdirAll makes it,
// symbolic links included; every element of rel below it must be a real
// directory — found by lstat or made here with mode — and a symbolic link
// there is "mkdir <path>: is a symbolic link" (ELOOP), never followed. rel is
// relative; a ".." element in it is EINVAL.
Status MkdirAllNoFollow(const std::string& root, std::string_view rel, mode_t mode);

// The temporary files of WriteFileAtomic, WriteFileAtomicNoFollow and
// CreateExclusive lie beside their target, named after it:
// "<target>.tmp-<writer pid>-<12 of [a-z0-9]>" (a target name longer than 200
// bytes is cut to 200). The writer's process id, when name is a temporary
// file of target; nullopt otherwise.
std::optional<int64_t> TempFileWriter(std::string_view name, std::string_view target);

// Removes from dir the temporary files of the named targets whose writer is
// no longer alive (IsProcessAlive): what a killed writer left behind. Only
// regular files are removed; every error is ignored.
void RemoveStaleTempFiles(const std::string& dir, const std::vector<std::string>& targets);

// Whether name is a temporary file that the atomic writers of earlier
// releases left beside target: "." + target + ".tmp-" + 12 of [a-z0-9], with
// no writer pid. Whether its writer lives cannot be told, so only a caller
// holding a lock that every such writer also held may remove one.
bool IsFormerTempFile(std::string_view name, std::string_view target);

// Creates path and any missing parents with mode (less the umask). An
// existing directory is success; an existing non-directory is ENOTDIR.
Status MkdirAll(const std::string& path, mode_t mode);

// The entry names of a directory, without "." and "..", sorted by bytes.
Result<std::vector<std::string>> ReadDirNames(const std::string& path);

enum class WalkAction {
  Continue,
  // On a directory: do not descend into it. On anything else: skip the
  // remaining entries of the directory that holds it.
  SkipDir,
  // End the walk; Walk returns success.
  Stop,
};

// path is root joined with the entry's relative path (root itself first);
// type is the entry's own type (a symbolic link is reported as Symlink and
// never followed). An error returned by the callback ends the walk and is
// returned by Walk.
using WalkFunc = std::function<Result<WalkAction>(const std::string& path, FileType type)>;

// Depth-first walk in per-directory byte order of names: a directory's entry
// is visited before its content, and "api" with all it holds comes before
// "api-design". Symbolic links are never followed, the root included. A
// directory that cannot be read ends the walk with its error.
Status Walk(const std::string& root, const WalkFunc& fn);

// Removes path and, for a directory, everything below it, never following
// symbolic links. A missing path is success. A path whose last element is
// "." or ".." is refused with EINVAL before anything is touched.
Status RemoveAll(const std::string& path);

// Removes one file, symbolic link or empty directory.
Status Remove(const std::string& path);

// rename(2).
Status Rename(const std::string& from, const std::string& to);

// Copies the content of a regular file; dst gets the permission bits of src.
Status CopyFile(const std::string& src, const std::string& dst);

// As CopyFile (src followed when it is a link), except that dst is created
// only when nothing is at dst yet (EEXIST otherwise, a dangling link
// included; no link at dst is ever followed), gets exactly the permission
// bits of src, and is removed again when the copy fails.
Status CopyNewFile(const std::string& src, const std::string& dst);

// $TMPDIR when set and not empty, else "/tmp".
std::string SystemTempDir();

// Temporary files and directories made in a directory that many runs share
// (TMPDIR) carry their maker's process id after the caller's prefix, so that
// what a killed run left behind can be told from what a live run is using:
// PidTempPrefix(prefix) is prefix + "<pid>-", to be given to TempFile::Create
// or TempDir::Create, which add six random characters (and the suffix).
std::string PidTempPrefix(std::string_view prefix);

// The maker's process id when name (a base name) is one that
// TempFile::Create(PidTempPrefix(prefix), suffix) or
// TempDir::Create(PidTempPrefix(prefix)) makes; nullopt otherwise.
std::optional<int64_t> PidTempMaker(std::string_view name, std::string_view prefix, std::string_view suffix);

// Removes from dir (SystemTempDir() when empty) the entries named by
// PidTempPrefix(prefix) and suffix whose maker is no longer alive
// (IsProcessAlive): only regular files when type is Regular, only real
// directories, with all they hold, when it is Directory. Symbolic links are
// never followed nor removed; every error is ignored. A reused pid keeps its
// entries until it ends too.
void RemoveStalePidTemps(std::string_view prefix, std::string_view suffix, FileType type,
                           const std::string& dir = "");

// Temporary files and directories are registered with the interrupt handler
// (InstallInterruptForwarding) from their creation until this object removes
// or releases them, so a tool that dies of SIGINT, SIGTERM or SIGHUP leaves
// none of them behind.

// A fresh directory (mode 0700) named prefix + six random characters inside
// parent (SystemTempDir() when empty). Removed with everything in it when the
// object is destroyed, unless Release() or Keep() was called.
class TempDir {
 public:
  static Result<TempDir> Create(std::string_view prefix = "tarnwick-", const std::string& parent = "");

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& Path() const { return path_; }
  // Keeps the directory on destruction and on an interrupt; returns its path.
  std::string Release();
  // Keeps the directory on destruction and after the tool has ended, but an
  // interrupt still removes it: for scratch space that a finished run leaves
  // for inspection and an interrupted one does not. Returns its path.
  std::string Keep();
  // Removes the directory now.
  Status Remove();

 private:
  TempDir(std::string path, uint64_t token) : path_(std::move(path)), interruptToken_(token) {}
  void forgetOnInterrupt();
  std::string path_;
  uint64_t interruptToken_ = 0;
};

// A directory this process made for itself with an exclusive mkdir, which
// the interrupt handler removes with everything in it until the directory is
// declared filled: a command interrupted while it fills a directory it made
// leaves none of it behind, and a directory that was there before is never
// claimed. A claim let go is removed when it is still empty (rmdir): a fill
// that failed before it began leaves nothing either, and a filled one stays.
class DirClaim {
 public:
  // mkdir(dir, mode) (less the umask), registered for removal in one step:
  // an interrupt never finds the directory made but not yet registered.
  // Anything at dir already, a dangling link included, is
  // "mkdir <dir>: file exists" (EEXIST); every failure has its errno.
  static Result<DirClaim> Make(const std::string& dir, mode_t mode);
  // The claim at dir is filled: from now on the directory outlives an
  // interrupt and the claim. Whoever fills it may say so without holding the
  // claim; no claim at dir: nothing happens.
  static void Filled(const std::string& dir);

  DirClaim() = default;
  DirClaim(DirClaim&& other) noexcept;
  DirClaim& operator=(DirClaim&& other) noexcept;
  DirClaim(const DirClaim&) = delete;
  DirClaim& operator=(const DirClaim&) = delete;
  ~DirClaim();

  const std::string& Path() const { return dir_; }

 private:
  explicit DirClaim(std::string dir) : dir_(std::move(dir)) {}
  void release();
  std::string dir_;
};

// A fresh file (mode 0600) named prefix + six random characters + suffix
// inside parent (SystemTempDir() when empty), open for reading and writing.
// Closed and removed on destruction unless Release() was called.
class TempFile {
 public:
  static Result<TempFile> Create(std::string_view prefix = "tarnwick-", std::string_view suffix = "",
                                 const std::string& parent = "");
  // Whether name (a base name) is one that Create(prefix, suffix) makes, so
  // that what a killed run left behind can be found again.
  static bool IsNamed(std::string_view name, std::string_view prefix, std::string_view suffix);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& Path() const { return path_; }
  // The open descriptor, -1 after Close().
  int Fd() const { return fd_; }
  Status Write(std::string_view data);
  Status Close();
  // Closes the descriptor and keeps the file on destruction and on an
  // interrupt; returns its path.
  std::string Release();
  // Closes and removes the file now (a file already gone is no error).
  Status Remove();

 private:
  TempFile(std::string path, int fd, uint64_t token) : path_(std::move(path)), fd_(fd), interruptToken_(token) {}
  void reset();
  std::string path_;
  int fd_ = -1;
  uint64_t interruptToken_ = 0;
};

// $HOME; empty means the home directory is unknown.
std::string HomeDir();

// The variable that moves Claude Code's own directory away from ~/.claude.
inline constexpr const char* kClaudeConfigDirVar = "CLAUDE_CONFIG_DIR";

// True when $CLAUDE_CONFIG_DIR is set and not empty.
bool ClaudeConfigDirSet();

// The Claude directory: given when it is not empty (as given); else the one
// Claude Code itself reads, $CLAUDE_CONFIG_DIR when set and not empty (made
// absolute), else <home>/.claude. Empty when nothing is given, the variable
// is unset or empty and the home directory is unknown.
std::string ClaudeDir(std::string_view given = {});

// The current directory.
Result<std::string> Getwd();

}  // namespace tarnwick::base
