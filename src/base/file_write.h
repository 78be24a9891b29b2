// Writing files: plain, atomic, exclusive, appends and copies. Every failure
// is a PathError in the form "<op> <path>: <errno text>" and carries the
// errno. The temporary files of the atomic writers are named as tempname.h
// says.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tarnwick::base {

// Writes all of data to fd: a write that takes part of it (a pipe, a signal)
// is followed by one for the rest, and EINTR is retried. 0 when all of it
// was written, else the errno of the failing write (EIO for a write that
// took nothing without saying why). The errno form, not a Status, so that a
// caller names the file as it knows it.
int WriteAll(int fd, std::string_view data);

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
  // lacked; a file over copyLimit bytes (its kind's size limit) is never read
  // for the copy, but left as it is and refused with
  // "read <path>: file too large (limit <copyLimit> bytes)" (EFBIG). A FIFO
  // or any other non-regular file is "open <path>: not a regular file"
  // (EINVAL).
  static Result<AppendFile> Open(const std::string& path, mode_t mode, size_t copyLimit);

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

// Copies the content of a regular file; dst gets the permission bits of src.
Status CopyFile(const std::string& src, const std::string& dst);

}  // namespace tarnwick::base
