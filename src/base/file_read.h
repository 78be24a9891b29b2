// Reading files whole or in part. Every failure is a PathError in the form
// "<op> <path>: <errno text>" and carries the errno.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "base/error.h"

namespace tarnwick::base {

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

// What fd gives until its end, where holding more than maxBytes is
// "read <path>: file too large (limit <maxBytes> bytes)" (EFBIG): a regular
// file larger than that is refused before a byte is read, and from anything
// else (a pipe, a file that grows) at most maxBytes + 1 bytes are ever held.
// Short reads and EINTR are read past; a failed read is "read <path>: ...".
// path only names the file in errors.
Result<std::string> ReadFdLimited(int fd, size_t maxBytes, const std::string& path);
// The same, with what fstat said of fd just now.
Result<std::string> ReadFdLimited(int fd, size_t maxBytes, const std::string& path, const struct stat& st);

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

}  // namespace tarnwick::base
