// Benchmark driver: takes the workspace snapshot of the directory given as
// its argument, exactly as an execution round does, and prints the document.
#include <cstdio>
#include <string>

#include "realtask/internal.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tw_bench_snapshot <dir>\n");
    return 2;
  }
  const auto snap = tarnwick::realtask::captureSnapshot(argv[1]);
  const std::string text = tarnwick::realtask::snapshotText(snap);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return snap.files.empty() ? 1 : 0;
}
