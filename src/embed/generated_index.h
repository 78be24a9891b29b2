// Layout of the index the build generates from assets/.
#pragma once

#include <cstddef>

namespace tarnwick::embed::generated {

struct IndexEntry {
  const char* path;
  size_t pathLen;
  bool isDir;
  size_t offset;
  size_t size;
  const char* sha256;  // lower-case hex of a file's content; "" for a directory
};

const char* Blob();
extern const IndexEntry kIndex[];
extern const size_t kIndexSize;

}  // namespace tarnwick::embed::generated
