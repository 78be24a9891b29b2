// A second process for the loop's cross-process tests. Each command acts on a
// loop directory through the loop library and talks to the test only through
// files (handshakes) and its exit status and output:
//
//   hold-lock  <state dir> <id> <ready file> <release file>
//   hold-lease <state dir> <id> <ready file> <release file>
//       take the state lock / runner lease, create <ready file>, keep the
//       marker until <release file> exists, then release it.
//   count <state dir> <id> <counter file> <cycles>
//       <cycles> times, under the state lock: read the decimal number in
//       <counter file>, add one, write it back in place. A busy lock is
//       retried, so exactly <cycles> increments are made.
//   plant <loop dir> <stop file>
//       until <stop file> exists, keep creating .lock in <loop dir> holding
//       the id of a dead process whenever no .lock is there; prints how many
//       were planted.
//   rewrite <state dir> <id> <writes> <ready file>
//       <writes> times, under the state lock, rewrite state.json with a
//       goal of a different length; <ready file> after the first write.
//   tick <state dir> <id> <started file> <release file>
//       one Tick of the loop with an executor that creates <started file>
//       and waits for <release file>, then advances; prints the status,
//       phase and error.
//
// Exit status 0 on success, 1 on failure (the error on stderr), 2 on misuse.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/timefmt.h"
#include "loop/loop.h"
#include "loop/markers.h"
#include "loop/store.h"

namespace loop = tarnwick::loop;
namespace base = tarnwick::base;

namespace {

// A handshake: waits until path exists, for at most a minute.
bool awaitFile(const std::string& path) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!base::Exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool touch(const std::string& path) { return base::WriteFile(path, "", 0644).has_value(); }

int fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}

loop::Manager managerFor(const std::string& stateDir) {
  loop::Manager m;
  m.StateDir = stateDir;
  m.resolver = loop::NewStaticExecutorResolver();
  return m;
}

int holdMarker(bool lease, const std::vector<std::string>& a) {
  loop::Manager m = managerFor(a[0]);
  auto step = [&]() -> loop::LoopResult {
    if (!touch(a[2])) return {loop::State{}, base::Error("create ready file")};
    if (!awaitFile(a[3])) return {loop::State{}, base::Error("release file never appeared")};
    return {};
  };
  loop::LoopResult r = lease ? loop::withRunnerLease(m, a[1], step) : loop::withLock(m, a[1], step);
  if (!r.ok()) return fail(r.error->Message());
  return 0;
}

int count(const std::vector<std::string>& a) {
  loop::Manager m = managerFor(a[0]);
  const std::string& counter = a[2];
  const int cycles = std::atoi(a[3].c_str());
  for (int done = 0; done < cycles;) {
    loop::LoopResult r = loop::withLock(m, a[1], [&]() -> loop::LoopResult {
      auto text = base::ReadFile(counter);
      if (!text) return {loop::State{}, text.error()};
      long long n = std::atoll(text->c_str());
      // Written in place, not atomically: only the lock keeps two
      // increments from overlapping.
      auto st = base::WriteFile(counter, std::to_string(n + 1), 0644);
      if (!st) return {loop::State{}, st.error()};
      return {};
    });
    if (r.ok()) {
      ++done;
    } else if (r.error->Message().find("is busy") == std::string::npos) {
      return fail(r.error->Message());
    }
    std::this_thread::yield();
  }
  return 0;
}

int plant(const std::vector<std::string>& a) {
  const std::string lock = base::Join(a[0], ".lock");
  // Above any pid_max the kernel allows, so never a live process.
  const std::string dead = "2147483646\n";
  long planted = 0;
  while (!base::Exists(a[1])) {
    if (base::CreateExclusive(lock, dead, 0644)) ++planted;
    std::this_thread::yield();
  }
  std::printf("%ld\n", planted);
  return 0;
}

int rewrite(const std::vector<std::string>& a) {
  loop::Manager m = managerFor(a[0]);
  const std::string& id = a[1];
  const int writes = std::atoi(a[2].c_str());
  for (int i = 0; i < writes; ++i) {
    loop::LoopResult r = loop::withLock(m, id, [&]() -> loop::LoopResult {
      auto s = loop::loadStateChecked(m, id);
      if (!s) return {loop::State{}, s.error()};
      // Lengths vary widely so that a torn read could not parse.
      s->Goal = std::string(static_cast<size_t>(1 + (i * 7919) % 65536), "ab<&"[i % 4]);
      s->UpdatedAt = base::Now();
      auto st = loop::save(m, id, *s);
      if (!st) return {loop::State{}, st.error()};
      return {};
    });
    if (!r.ok()) return fail(r.error->Message());
    if (i == 0 && !touch(a[3])) return fail("create ready file");
  }
  return 0;
}

class HandshakeExecutor : public loop::Executor {
 public:
  HandshakeExecutor(std::string started, std::string release)
      : started_(std::move(started)), release_(std::move(release)) {}
  base::Result<loop::ExecutionResult> Execute(const base::Context&, const loop::ExecutionRequest& req) override {
    if (!touch(started_)) return base::Fail("create started file");
    if (!awaitFile(release_)) return base::Fail("release file never appeared");
    loop::ExecutionResult r;
    r.Advance = true;
    r.Summary = base::Sprintf("Handshake executor finished %s.", req.Phase);
    return r;
  }

 private:
  std::string started_, release_;
};

class HandshakeResolver : public loop::ExecutorResolver {
 public:
  explicit HandshakeResolver(loop::ExecutorPtr e) : exec_(std::move(e)) {}
  base::Result<loop::ResolvedExecutor> Resolve(const std::string&) override {
    return loop::ResolvedExecutor{"handshake", exec_};
  }

 private:
  loop::ExecutorPtr exec_;
};

int tick(const std::vector<std::string>& a) {
  loop::Manager m;
  m.StateDir = a[0];
  m.resolver = std::make_shared<HandshakeResolver>(std::make_shared<HandshakeExecutor>(a[2], a[3]));
  loop::LoopResult r = m.Tick(a[1]);
  std::printf("status=%s phase=%s error=%s\n", r.state.Status.c_str(), r.state.Phase.c_str(),
              r.ok() ? "" : r.error->Message().c_str());
  return r.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  const std::vector<std::string> a(argv + 2, argv + argc);
  auto need = [&](size_t n) { return a.size() == n; };
  if (cmd == "hold-lock" && need(4)) return holdMarker(false, a);
  if (cmd == "hold-lease" && need(4)) return holdMarker(true, a);
  if (cmd == "count" && need(4)) return count(a);
  if (cmd == "plant" && need(2)) return plant(a);
  if (cmd == "rewrite" && need(4)) return rewrite(a);
  if (cmd == "tick" && need(4)) return tick(a);
  std::fprintf(stderr, "usage: tw_loop_helper hold-lock|hold-lease|count|plant|rewrite|tick ...\n");
  return 2;
}
