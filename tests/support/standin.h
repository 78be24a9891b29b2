// In-process tests that run the stand-in claude (tests/standin/claude): a
// fresh temporary HOME, TMPDIR and work directory, a call-record directory, a
// scenario file, the language pinned to English, no ANTHROPIC_* key, and PATH
// led by a directory whose python3 is the real interpreter (the stand-in
// starts through /usr/bin/env python3, and the python3 on PATH may be a slow
// shim). Every variable it changes is restored on destruction.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/tempdir.h"
#include "base/writer.h"

namespace tarnwick::testsupport {

class StandinEnv {
 public:
  StandinEnv();
  ~StandinEnv();
  StandinEnv(const StandinEnv&) = delete;
  StandinEnv& operator=(const StandinEnv&) = delete;

  const std::string& Root() const { return root_.Path(); }
  std::string Home() const { return Root() + "/home"; }
  std::string Tmp() const { return Root() + "/tmp"; }
  std::string Work() const { return Root() + "/work"; }
  std::string RecordDir() const { return Root() + "/calls"; }
  // The stand-in program.
  static std::string Claude();

  // Writes the scenario (a JSON text) and points the stand-in at it.
  void SetScenario(const std::string& json);
  // Sets (nullopt: removes) a variable for the rest of the test.
  void SetEnv(const std::string& name, const std::optional<std::string>& value);

  // The call records in call order.
  std::vector<base::json::ordered_json> Calls() const;
  // The entries of TMPDIR whose names begin with prefix.
  std::vector<std::string> TmpEntries(const std::string& prefix) const;

 private:
  void remember(const std::string& name);
  base::TempDir root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// True once pid is no longer a running process: no /proc entry, or a zombie
// (a reparented grandchild may wait for a reaper that never comes). Polls up
// to `waitMs` milliseconds, since a SIGKILL takes effect asynchronously.
bool ProcessGone(int64_t pid, int waitMs = 3000);

// Makes this test process the subreaper of everything it starts: what the
// tool leaves behind becomes the test's own child instead of init's, so a
// process left running stays in sight, and one left as a zombie is never
// reaped out of sight (ProcessReaped then sees it).
void AdoptOrphans();

// True when no process pid exists any more: it ended and was reaped.
bool ProcessReaped(int64_t pid);

// The processes named by call records (each stand-in and its grandchild)
// that are not gone (ProcessGone), as "pid N, grandchild_pid M"; empty when
// none is left.
std::string ProcessesLeft(const std::vector<base::json::ordered_json>& calls);

// A live output writer that cancels ctx once the output written to it holds
// text: the handshake for a test that ends a run after the child is known to
// have got that far (the stand-in starts its grandchild and records the call
// before it answers), however slowly the machine started it. With
// End::Expire, ctx runs out of time at that moment instead
// (base::ExpireForTesting): a time limit that starts on the handshake.
class CancelOnOutput : public base::Writer {
 public:
  enum class End { Cancel, Expire };
  CancelOnOutput(base::Context ctx, std::string text, End end = End::Cancel)
      : ctx_(std::move(ctx)), text_(std::move(text)), end_(end) {}
  base::Status Write(std::string_view data) override;

 private:
  base::Context ctx_;
  const std::string text_;
  const End end_;
  std::mutex mu_;
  std::string seen_;
};

}  // namespace tarnwick::testsupport
