/*
 * Checks the loop store in two ways: its functions called directly, and the Manager operations
 * that rest on them, followed by a look at the files left on disk. The first tests cover the pure
 * rules for ids, phases and execution names; the next fix the exact JSON and how strictly it is
 * read back. The later ones replace files of a started loop with directories, links, FIFOs or
 * leftovers, and check both the error given and that nothing outside the loop was changed. Tests
 * on LoopTest share its state directory, so those that loop over cases empty it before each one.
 */
#include "loop/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/format.h"
#include "base/timefmt.h"
#include "loop/test_support.h"
#include "support/runner.h"

namespace tarnwick::loop {
namespace {

using testing::LoopTest;

// Runs each id through validateID, so the rule and the text of the refusal are checked together.
TEST(LoopID, Pattern) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The explicit length 3 keeps the NUL inside "a\0b"; built from the bare literal the string
  // would end at "a" and be valid. The accented and the Japanese entries are refused because their
  // UTF-8 bytes lie outside ASCII.
  const Case cases[] = {
      {"a", true},         {"7", true},         {"A-1_b", true},    {"gen-my_skill-2", true},
      {"", false},         {"-a", false},       {"_a", false},      {"a.b", false},
      {"a/b", false},      {"a b", false},      {"..", false},      {"a\\b", false},
      {"é", false},        {"ab\xc3\xa9", false}, {"名前", false},  {std::string("a\0b", 3), false},
      {"a\n", false},
  };
  for (const auto& c : cases) {
    auto st = validateID(c.id);
    EXPECT_EQ(st.has_value(), c.valid) << base::Quote(c.id);
    // The second condition keeps error() from being called on a success when the expectation above
    // has already failed.
    if (!c.valid && !st) {
      EXPECT_EQ(st.error().Message(),
                base::Sprintf("invalid loop id %q: use letters, numbers, hyphens, or underscores", c.id));
    }
  }
}

TEST(LoopPhases, AdvanceAndRollback) {
  struct Case {
    std::string phase;
    bool complete;
    std::optional<std::string> target;  // nullopt: advancePhase
    std::string want;                   // "" with wantErr
    bool completed;
    bool wantErr;
  };
  // A row without a target goes to advancePhase, one with a target to advancePhaseWithRollback.
  // Rows with a target outside review, such as "plan" with "intake", show that the target is then
  // ignored: the answer is "execute", the normal next phase.
  const Case cases[] = {
      {"intake", false, std::nullopt, "plan", false, false},
      {"plan", true, std::nullopt, "execute", false, false},  // complete ignored outside review
      {"execute", false, std::nullopt, "verify", false, false},
      {"verify", true, std::nullopt, "review", false, false},
      {"review", false, std::nullopt, "plan", false, false},
      {"review", true, std::nullopt, "completed", true, false},
      {"completed", false, std::nullopt, "completed", true, false},
      {"Review", true, std::nullopt, "", false, true},
      {"", false, std::nullopt, "", false, true},
      {"review", false, "execute", "execute", false, false},
      {"review", false, "intake", "intake", false, false},
      {"review", false, "verify", "plan", false, false},
      {"review", false, "Execute", "plan", false, false},
      {"review", false, "", "plan", false, false},
      {"review", true, "execute", "completed", true, false},
      {"plan", false, "intake", "execute", false, false},
      {"bogus", false, "execute", "", false, true},
  };
  for (const auto& c : cases) {
    auto got = c.target ? advancePhaseWithRollback(c.phase, c.complete, *c.target)
                        : advancePhase(c.phase, c.complete);
    // Names the row in any failure below; "-" marks a row without a target, which an empty target
    // would otherwise look like.
    SCOPED_TRACE(c.phase + " complete=" + (c.complete ? "1" : "0") + " target=" + c.target.value_or("-"));
    if (c.wantErr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), base::Sprintf("unknown loop phase %q", c.phase));
      // A failed result holds no phase, so the checks after this block must not run for it.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Phase, c.want);
    EXPECT_EQ(got->Completed, c.completed);
  }
}

TEST(LoopStore, ExecutionIDs) {
  EXPECT_EQ(executionIDFor(0, "intake", 1), "0001-intake-01");
  EXPECT_EQ(executionIDFor(2, "plan", 2), "0003-plan-02");
  // Both numbers are wider than their padding, and neither is cut.
  EXPECT_EQ(executionIDFor(12344, "review", 123), "12345-review-123");
}

TEST_F(LoopTest, FreshStateFileIsGolden) {
  auto m = manager();
  StartOptions opts;
  opts.Goal = "ship <it> & test";
  State s = start(*m, "demo", opts);

  auto text = base::ReadFile(m->statePath("demo"));
  ASSERT_TRUE(text);
  // One text serves both createdAt and updatedAt, so the test also requires that a new loop gets
  // the same time for both.
  const std::string t = base::FormatRFC3339Nano(s.CreatedAt);
  // Optional keys such as lastError and lastTickAt must be absent, not empty, and the text must
  // end in a newline. The comparison covers each byte, so a new key or a changed order shows up
  // here.
  const std::string golden = "{\n"
                             "  \"id\": \"demo\",\n"
                             "  \"goal\": \"ship \\u003cit\\u003e \\u0026 test\",\n"
                             "  \"pattern\": \"sequential\",\n"
                             "  \"executor\": \"mock\",\n"
                             "  \"workDir\": \"" + workDir + "\",\n"
                             "  \"status\": \"running\",\n"
                             "  \"phase\": \"intake\",\n"
                             "  \"tickCount\": 0,\n"
                             "  \"phaseAttempt\": 0,\n"
                             "  \"stopRequested\": false,\n"
                             "  \"lastOutcome\": \"Loop created.\",\n"
                             "  \"nextAction\": \"Run the next tick to move into planning.\",\n"
                             "  \"createdAt\": \"" + t + "\",\n"
                             "  \"updatedAt\": \"" + t + "\"\n"
                             "}\n";
  EXPECT_EQ(*text, golden);

  // The goal reads back unchanged.
  EXPECT_EQ(stored(*m, "demo").Goal, "ship <it> & test");

  struct stat st;
  ASSERT_EQ(::stat(m->statePath("demo").c_str(), &st), 0);
  // Compared without regard to the umask, unlike the event log below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(m->heartbeatPath("demo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(m->eventsPath("demo").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The log is created with the requested 0644 less what the umask takes away: a umask of 027
  // leaves 0640.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

  auto hb = base::ReadFile(m->heartbeatPath("demo"));
  ASSERT_TRUE(hb);
  EXPECT_EQ(*hb, "{\n  \"id\": \"demo\",\n  \"status\": \"running\",\n  \"phase\": \"intake\",\n"
                 "  \"tickCount\": 0,\n  \"updatedAt\": \"" + t + "\"\n}\n");
  auto ev = base::ReadFile(m->eventsPath("demo"));
  ASSERT_TRUE(ev);
  // Unlike the other two files, an event is one line without indentation or spaces.
  EXPECT_EQ(*ev, "{\"time\":\"" + t + "\",\"type\":\"loop.started\",\"message\":\"Loop created and ready for "
                 "execution.\",\"status\":\"running\",\"phase\":\"intake\",\"tickCount\":0}\n");

  // A start makes both directories, even though nothing is in them yet.
  for (const char* sub : {"artifacts", "checkpoints"}) {
    auto names = base::ReadDirNames(base::Join(m->loopDir("demo"), sub));
    ASSERT_TRUE(names) << sub;
    EXPECT_TRUE(names->empty()) << sub;
  }
  // No marker and no temporary file is left behind.
  auto names = base::ReadDirNames(m->loopDir("demo"));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"artifacts", "checkpoints", "events.jsonl", "heartbeat.json",
                                               "state.json"}));
}

TEST_F(LoopTest, EveryFieldRoundTripsAndOptionalKeysAppear) {
  State s;
  s.ID = "x";
  s.Executor = "claude";
  s.ExecutorBinary = "/opt/claude";
  s.Status = "running";
  s.Phase = "verify";
  // Larger than 32 bits can hold, so a narrowing anywhere on the way out or back would show.
  s.TickCount = 9000000000LL;
  s.PhaseAttempt = 3;
  s.StopRequested = true;
  s.SuperpowersEnabled = true;
  s.OMCEnabled = true;
  s.LastExecutionID = "0004-verify-03";
  s.LastError = "boom";
  s.LastOutcome = "o";
  s.NextAction = "n";
  // The 5 nanoseconds are lost if the time is stored at any coarser precision.
  s.CreatedAt = base::FromUnix(1700000000, 5);
  // 120000000 nanoseconds are 0.12 seconds. The text drops the trailing zeros and ends in
  // "21.12Z".
  s.UpdatedAt = base::FromUnix(1700000001, 120000000);
  s.LastTickAt = base::FromUnix(1700000001, 120000000);
  s.LastDiffReport = "fix <this>";
  s.VerifyExecutorSeparate = true;

  auto text = base::json::Marshal(stateToJSON(s), {.indent = true});
  ASSERT_TRUE(text);
  std::vector<std::string> keys;
  // Kept in a variable because items() refers to the object; called on a temporary inside the loop
  // header it would refer to a destroyed one.
  const auto encoded = stateToJSON(s);
  for (auto& [k, v] : encoded.items()) keys.push_back(k);
  // Each optional field is set above, so this is the complete key list in file order. A field
  // added to stateToJSON has to be added here as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "goal", "pattern", "executor", "executorBinary", "workDir",
                                             "status", "phase", "tickCount", "phaseAttempt", "stopRequested",
                                             "superpowersEnabled", "omcEnabled", "lastExecutionId", "lastError",
                                             "lastOutcome", "nextAction", "createdAt", "updatedAt", "lastTickAt",
                                             "lastDiffReport", "verifyExecutorSeparate"}));
  EXPECT_NE(text->find("\"updatedAt\": \"2023-11-14T22:13:21.12Z\""), std::string::npos);

  auto back = stateFromJSON(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->ExecutorBinary, s.ExecutorBinary);
  EXPECT_EQ(back->TickCount, s.TickCount);
  EXPECT_EQ(back->CreatedAt, s.CreatedAt);
  EXPECT_EQ(back->UpdatedAt, s.UpdatedAt);
  ASSERT_TRUE(back->LastTickAt);
  EXPECT_EQ(*back->LastTickAt, *s.LastTickAt);
  EXPECT_EQ(back->LastDiffReport, s.LastDiffReport);
  EXPECT_TRUE(back->StopRequested && back->SuperpowersEnabled && back->OMCEnabled && back->VerifyExecutorSeparate);
}

TEST_F(LoopTest, StateReadLenientlyAndRefusedOnWrongTypes) {
  auto m = manager();
  const std::string dir = m->loopDir("x");
  ASSERT_TRUE(base::MkdirAll(dir, 0755));

  // Keys in any letter case, unknown keys ignored, missing createdAt is the
  // zero time, written back as year 1.
  ASSERT_TRUE(base::WriteFile(m->statePath("x"),
                              R"({"ID":"x","STATUS":"running","Phase":"plan","extra":[1,2],"tickcount":2})", 0600));
  auto s = loadState(*m, "x");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Status, "running");
  EXPECT_EQ(s->Phase, "plan");
  EXPECT_EQ(s->TickCount, 2);
  EXPECT_TRUE(s->CreatedAt.IsZero());
  EXPECT_FALSE(s->LastTickAt);
  // Saving the state just read shows how the missing time is written back: a text that can be
  // parsed again, not an empty one.
  ASSERT_TRUE(save(*m, "x", *s));
  auto text = base::ReadFile(m->statePath("x"));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"createdAt\": \"0001-01-01T00:00:00Z\""), std::string::npos) << *text;

  struct Bad {
    std::string content;
    std::string wantPrefix;
  };
  // In turn: a number given as text, a time that is not RFC 3339, text after the object, and a
  // value that is no object at all.
  const Bad bad[] = {
      {R"({"id":"x","tickCount":"2"})", "parse loop state for \"x\": "},
      {R"({"id":"x","createdAt":"yesterday"})", "parse loop state for \"x\": "},
      {R"({"id":"x"} trailing)", "parse loop state for \"x\": "},
      {"[]", "parse loop state for \"x\": "},
  };
  for (const auto& b : bad) {
    ASSERT_TRUE(base::WriteFile(m->statePath("x"), b.content, 0600));
    auto r = loadState(*m, "x");
    ASSERT_FALSE(r) << b.content;
    // Only the prefix is compared, since the rest is the decoder's own wording.
    EXPECT_TRUE(base::HasPrefix(r.error().Message(), b.wantPrefix)) << r.error().Message();
  }

  auto missing = loadState(*m, "nothere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "loop \"nothere\" not found");

  // A directory in place of state.json is a read failure, not "not found".
  ASSERT_TRUE(base::MkdirAll(m->statePath("dirstate"), 0755));
  // Something does exist at the path, so the error must not take the branch for a missing file.
  auto unreadable = loadState(*m, "dirstate");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(base::HasPrefix(unreadable.error().Message(), "read loop state: ")) << unreadable.error().Message();
}

TEST_F(LoopTest, IdentityCheckComparesStoredID) {
  auto m = manager();
  start(*m, "a");
  // The directory is still named "a" while the state in it claims to be "b".
  rewrite(*m, "a", [](State& s) { s.ID = std::string("b"); });
  // The braces run all four operations before the first check, so each must refuse the loop
  // without help from the others.
  for (auto r : {m->Load("a"), m->Tick("a"), m->Resume("a"), m->Stop("a")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->Message(), "loop \"a\" failed identity check");
  }
}

TEST_F(LoopTest, PersistSurvivesHeartbeatAndEventFailures) {
  auto m = manager();
  start(*m, "p");
  // Directories in place of the heartbeat and the event log.
  ASSERT_TRUE(base::Remove(m->heartbeatPath("p")));
  // A rename cannot put a file in place of a directory, so the heartbeat write fails; the
  // directory at the log's name makes the append fail in the same way.
  ASSERT_TRUE(base::MkdirAll(m->heartbeatPath("p"), 0755));
  ASSERT_TRUE(base::Remove(m->eventsPath("p")));
  ASSERT_TRUE(base::MkdirAll(m->eventsPath("p"), 0755));

  LoopResult r = m->Tick("p");
  ASSERT_TRUE(r.ok()) << r.error->Message();
  // The tick counts in full: the state has moved from intake to plan although neither side file
  // could be written.
  EXPECT_EQ(stored(*m, "p").Phase, "plan");
  EXPECT_EQ(stored(*m, "p").TickCount, 1);
}

TEST_F(LoopTest, FailedSaveWritesNothingElse) {
  auto m = manager();
  start(*m, "f");
  // Taken before the failure, to compare the heartbeat byte for byte afterwards.
  auto heartbeat = base::ReadFile(m->heartbeatPath("f"));
  ASSERT_TRUE(heartbeat);
  const size_t eventsBefore = events(*m, "f").size();
  // A non-empty directory in place of state.json: the rename cannot replace it.
  ASSERT_TRUE(base::Remove(m->statePath("f")));
  ASSERT_TRUE(base::MkdirAll(base::Join(m->statePath("f"), "x"), 0755));
  State s;
  s.ID = "f";
  s.Status = "running";
  s.Phase = "plan";
  s.UpdatedAt = base::Now();
  // persist is called directly because a tick would first have to load state.json, which is now a
  // directory.
  auto st = persist(*m, "f", s, eventFor(s, "x", "y"));
  ASSERT_FALSE(st);
  // The system's error number marks this as a failed write, so writeJSONAtomic adds the "replace"
  // prefix with the path.
  EXPECT_TRUE(base::HasPrefix(st.error().Message(), "replace " + m->statePath("f") + ": "))
      << st.error().Message();
  EXPECT_EQ(base::ReadFile(m->heartbeatPath("f")).value_or("<unreadable>"), *heartbeat);
  EXPECT_EQ(events(*m, "f").size(), eventsBefore);
  // No temporary file is left beside the target.
  auto names = base::ReadDirNames(m->loopDir("f"));
  ASSERT_TRUE(names);
  // Names of temporary files contain ".tmp-", so finding none shows that the failed write removed
  // its own.
  for (const auto& n : *names) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
}

TEST_F(LoopTest, StopRequestFile) {
  auto m = manager();
  start(*m, "s");
  EXPECT_FALSE(hasStopSignal(*m, "s"));
  ASSERT_TRUE(requestStop(*m, "s"));
  EXPECT_TRUE(hasStopSignal(*m, "s"));
  auto text = base::ReadFile(m->stopSignalPath("s"));
  ASSERT_TRUE(text);
  auto v = base::json::Parse(*text);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (auto& [k, val] : v->items()) keys.push_back(k);
  // Listed in the order written, as the parsed object keeps it.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "requestedAt"}));
  EXPECT_EQ((*v)["id"], "s");
  EXPECT_TRUE(base::ParseRFC3339((*v)["requestedAt"].get<std::string>()));
  struct stat st;
  ASSERT_EQ(::stat(m->stopSignalPath("s").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Applying it to a completed loop only removes the request.
  rewrite(*m, "s", [](State& s) {
    s.Status = "completed";
    s.Phase = "completed";
  });
  // Counted after the rewrite, so that any event added by applying the stop would be noticed.
  const size_t eventsBefore = events(*m, "s").size();
  auto applied = applyStopRequestLocked(*m, "s", stored(*m, "s"));
  ASSERT_FALSE(applied);
  EXPECT_TRUE(base::Is(applied.error(), ErrLoopCompleted()));
  EXPECT_EQ(applied.error().Message(), "loop is already completed: \"s\"");
  // The call fails and yet removes the request: a stop that can no longer take effect must not
  // stay waiting.
  EXPECT_FALSE(hasStopSignal(*m, "s"));
  EXPECT_EQ(events(*m, "s").size(), eventsBefore);
  EXPECT_EQ(stored(*m, "s").Status, "completed");
}

// Every entry of dir with its content ("<dir>/" for a directory), to show
// that nothing was written there.
std::map<std::string, std::string> listing(const std::string& dir) {
  // A directory that cannot be listed gives an empty map, and a file that cannot be read gives
  // "?". Neither equals the listings the tests expect, so such a failure is not mistaken for
  // "unchanged".
  std::map<std::string, std::string> out;
  auto names = base::ReadDirNames(dir);
  if (!names) return out;
  for (const auto& n : *names) {
    const std::string p = base::Join(dir, n);
    out[n] = base::IsDir(p) ? "<dir>/" : base::ReadFile(p).value_or("?");
  }
  return out;
}

TEST_F(LoopTest, ALinkPlantedAtALoopFileIsNeverWrittenThrough) {
  // Small lock times keep the row with a planted .lock, which ends in "is busy", from slowing the
  // test down.
  lockTiming() = LockTiming{100 * base::kMillisecond, 10 * base::kMillisecond};
  struct Case {
    std::string file;
    std::string op;     // "tick" or "stop"
    std::string error;  // the operation's error; empty when it succeeds
  };
  const Case cases[] = {
      {"state.json", "tick", ""},
      {"heartbeat.json", "tick", ""},
      {"events.jsonl", "tick", ""},
      {"stop.request", "stop", ""},
      // A marker that is a link holds no owner and is not old: the loop is
      // busy, and the link is neither followed nor replaced.
      {".lock", "tick", "loop \"p\" is busy"},
      {".runner", "tick", "loop \"p\" already has an active runner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto m = manager();
    // Each row starts from a new loop, since the one before left its files changed or its loop
    // stopped.
    ASSERT_TRUE(base::RemoveAll(stateDir));
    start(*m, "p");
    const std::string outside = base::Join(root, "outside");
    ASSERT_TRUE(base::RemoveAll(outside));
    ASSERT_TRUE(base::MkdirAll(outside, 0755));
    const std::string victim = base::Join(outside, "victim");
    const std::string path = base::Join(m->loopDir("p"), c.file);
    // The victim holds what was there, so a state read through the link
    // still decodes.
    const std::string before = base::ReadFile(path).value_or("precious\n");
    ASSERT_TRUE(base::WriteFile(victim, before, 0600));
    (void)base::Remove(path);
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);

    LoopResult r = c.op == "tick" ? m->Tick("p") : m->Stop("p");
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error->Message();
      // The link itself must be gone: the name holds a regular file now or, for stop.request,
      // nothing once the stop has been applied.
      EXPECT_FALSE(base::IsSymlink(path));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->Message(), c.error);
      EXPECT_TRUE(base::IsSymlink(path));
    }
    // Comparing the whole directory also catches a temporary file made beside the link's target,
    // not only a change to the victim.
    EXPECT_EQ(listing(outside), (std::map<std::string, std::string>{{"victim", before}}));
  }
}

// A file planted at a loop file's name lends the file written there neither
// its mode nor its owner, and a hard link planted as the event log is not
// appended through.
TEST_F(LoopTest, AFilePlantedAtALoopFileGivesItNothing) {
  // Only root may give a file to another user. Without that right the owner check below still
  // runs, but only the mode has been altered.
  const bool privileged = ::geteuid() == 0;
  for (const char* file : {"state.json", "heartbeat.json", "stop.request"}) {
    SCOPED_TRACE(file);
    auto m = manager();
    ASSERT_TRUE(base::RemoveAll(stateDir));
    start(*m, "p");
    const std::string path = base::Join(m->loopDir("p"), file);
    // A start does not make stop.request, so a file is put there to be replaced.
    if (!base::Exists(path)) {
      ASSERT_TRUE(base::WriteFile(path, "{}", 0600));
    }
    // Wider than the 0600 the store uses, so a write that reused the planted file or copied its
    // mode would be seen.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    if (privileged) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    // A tick writes the state and the heartbeat but not a stop request, so that file needs its own
    // call.
    if (std::string(file) == "stop.request") {
      ASSERT_TRUE(requestStop(*m, "p"));
    } else {
      LoopResult r = m->Tick("p");
      ASSERT_TRUE(r.ok()) << r.error->Message();
    }
    struct stat st;
    // lstat looks at the name itself, so a link left there could not pass for the file it points
    // to.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }

  auto m = manager();
  ASSERT_TRUE(base::RemoveAll(stateDir));
  start(*m, "p");
  const std::string events = m->eventsPath("p");
  // The everyday case: a tick appends its line to the log there.
  auto firstRead = base::ReadFile(events);
  ASSERT_TRUE(firstRead.has_value());
  const std::string first = *firstRead;
  ASSERT_TRUE(m->Tick("p").ok());
  auto twoRead = base::ReadFile(events);
  ASSERT_TRUE(twoRead.has_value());
  const std::string two = *twoRead;
  ASSERT_TRUE(base::HasPrefix(two, first));
  // Trimming removes the last newline, which would otherwise count as one more, empty line:
  // "a\nb\n" gives 2.
  auto lines = [](const std::string& text) { return base::Split(base::TrimSpace(text), "\n").size(); };
  // Measured instead of written down, so the check further on holds however many events a tick
  // logs.
  const size_t perTick = lines(two) - lines(first);
  EXPECT_GE(perTick, 1u);

  const std::string outside = base::Join(root, "outside.jsonl");
  ASSERT_TRUE(base::WriteFile(outside, "precious\n", 0644));
  ASSERT_TRUE(base::Remove(events));
  // Both names now stand for one file, so an append through either would change the other.
  ASSERT_EQ(::link(outside.c_str(), events.c_str()), 0);
  LoopResult r = m->Tick("p");
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(base::ReadFile(outside).value_or("<unreadable>"), "precious\n");
  auto log = base::ReadFile(events);
  ASSERT_TRUE(log);
  // A copy of what the name held, then this tick's lines; never written
  // through to the other name.
  EXPECT_TRUE(base::HasPrefix(*log, "precious\n")) << *log;
  // One line for "precious" and then what a single tick adds.
  EXPECT_EQ(lines(*log), 1 + perTick) << *log;
  // The first tick above brought the count to 1, so this one records 2.
  EXPECT_TRUE(base::Contains(*log, "\"tickCount\":2")) << *log;
  struct stat st;
  ASSERT_EQ(::lstat(events.c_str(), &st), 0);
  // One link means the log is a new file, no longer shared with the outside name.
  EXPECT_EQ(st.st_nlink, 1u);

  // A linked log larger than an event log may be is never read for the copy:
  // the event line fails with an error naming it, the tick goes on, and both
  // names keep the one file as it was (a sparse one here, so the test needs
  // no disk for it).
  ASSERT_TRUE(base::Remove(outside));
  // The outside name was removed first because link() refuses one that exists. It now shares the
  // loop's current log.
  ASSERT_EQ(::link(events.c_str(), outside.c_str()), 0);
  // One byte over the limit: 64 << 20 is 67108864, so the file is 67108865 bytes long.
  ASSERT_EQ(::truncate(events.c_str(), static_cast<off_t>(kEventsFileLimit) + 1), 0);
  ASSERT_EQ(::lstat(events.c_str(), &st), 0);
  const ino_t linked = st.st_ino;
  // Called directly, because persist drops the failure of an event line and a tick would not show
  // it.
  auto big = appendEvent(*m, "p", eventFor(stored(*m, "p"), "x", "y"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "open events log: read " + events + ": file too large (limit " +
                                       std::to_string(kEventsFileLimit) + " bytes)");
  EXPECT_TRUE(base::HasErrno(big.error(), EFBIG));
  LoopResult after = m->Tick("p");
  ASSERT_TRUE(after.ok()) << after.error->Message();
  ASSERT_EQ(::lstat(events.c_str(), &st), 0);
  // The same inode, two links and the old size together show that the log was neither replaced nor
  // appended to.
  EXPECT_EQ(st.st_ino, linked);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kEventsFileLimit) + 1);
}

TEST_F(LoopTest, ALinkInPlaceOfALoopDirectoryIsRefused) {
  struct Case {
    std::string dir;  // relative to the loop directory; "" is the loop directory
    std::string error;
  };
  // The prefix tells which step met the link. The loop directory is refused before anything else,
  // the two inner ones only when the directory for the execution is made.
  const Case cases[] = {
      {"", "create loop directory: mkdir " + base::Join(stateDir, "p") + ": is a symbolic link"},
      {"artifacts", "create execution directory: mkdir " + base::Join(stateDir, "p", "artifacts") +
                        ": is a symbolic link"},
      {"artifacts/executions", "create execution directory: mkdir " +
                                   base::Join(stateDir, "p", "artifacts", "executions") + ": is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto m = manager();
    ASSERT_TRUE(base::RemoveAll(stateDir));
    start(*m, "p");
    ASSERT_TRUE(m->Tick("p").ok());  // makes artifacts/executions
    const std::string outside = base::Join(root, "outside");
    // The name must be free, since the directory is renamed to it below.
    ASSERT_TRUE(base::RemoveAll(outside));
    const std::string dir = c.dir.empty() ? m->loopDir("p") : base::Join(m->loopDir("p"), c.dir);
    // The directory moves out of the loop and a link to it takes its place.
    ASSERT_TRUE(base::Rename(dir, outside));
    ASSERT_EQ(::symlink(outside.c_str(), dir.c_str()), 0);
    // The moved directory keeps its contents, so following the link would work unnoticed but for
    // this comparison.
    const auto before = listing(outside);

    LoopResult r = m->Tick("p");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->Message(), c.error);
    EXPECT_EQ(listing(outside), before);
    EXPECT_TRUE(base::IsSymlink(dir));
  }
}

TEST_F(LoopTest, SpecialFilesInPlaceOfStateOrEventsGiveAClearError) {
  auto m = manager();
  start(*m, "p");
  const std::string state = m->statePath("p");
  // Kept so that the loop can be made usable again for the second half of the test.
  auto keptRead = base::ReadFile(state);
  ASSERT_TRUE(keptRead.has_value());
  const std::string kept = *keptRead;
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
    // Removes the regular file in the first round and the FIFO in the second.
    ASSERT_TRUE(base::Remove(state));
    if (fifo) {
      ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink("/dev/zero", state.c_str()), 0);
    }
    const std::string want = "read loop state: read " + state + ": not a regular file";
    // An operation that opened the FIFO in the ordinary way would wait for a writer, and one
    // reading /dev/zero would find no end. Each has to notice the kind of file first.
    for (LoopResult r : {m->Load("p"), m->Tick("p"), m->Run("p", 1, {}), m->Stop("p"), m->Resume("p")}) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->Message(), want);
    }
    // Still the special file: none of the failed operations has written a new state over it.
    EXPECT_FALSE(base::IsRegular(state));
  }
  ASSERT_TRUE(base::Remove(state));
  // From here on the state is valid again and only the event log is out of order.
  ASSERT_TRUE(base::WriteFile(state, kept, 0600));

  // An event log that is a FIFO is refused without waiting for a reader; the
  // tick goes on, as for any failed event line.
  const std::string events = m->eventsPath("p");
  ASSERT_TRUE(base::Remove(events));
  ASSERT_EQ(::mkfifo(events.c_str(), 0644), 0);
  State s = stored(*m, "p");
  auto st = appendEvent(*m, "p", eventFor(s, "x", "y"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open events log: open " + events + ": not a regular file");
  LoopResult tick = m->Tick("p");
  ASSERT_TRUE(tick.ok()) << tick.error->Message();
  EXPECT_EQ(tick.state.TickCount, 1);
  auto info = base::Lstat(events);
  ASSERT_TRUE(info);
  // The FIFO is still in place, so the tick neither replaced nor removed it.
  EXPECT_EQ(info->type, base::FileType::Other);
}

TEST_F(LoopTest, TemporaryFilesOfDeadWritersAreRemovedByTheNextLockHolder) {
  auto m = manager();
  start(*m, "p");
  const std::string dir = m->loopDir("p");
  const std::string suffix = "-abcdefghij01";
  std::vector<std::string> dead, kept;
  // The same five names that atomicallyWrittenLoopFiles lists; a name added there belongs here
  // too.
  for (const char* target : {"state.json", "heartbeat.json", "stop.request", ".lock", ".runner"}) {
    dead.push_back(std::string(target) + ".tmp-" + std::to_string(testsupport::DeadPid()) + suffix);
  }
  // A writer still alive, a file named like a temporary one of no loop file,
  // and the older form without a pid are left alone.
  kept.push_back("state.json.tmp-" + std::to_string(::getpid()) + suffix);
  kept.push_back("notes.tmp-" + std::to_string(testsupport::DeadPid()) + suffix);
  kept.push_back(".state.json.tmp" + suffix);
  for (const auto& n : dead) ASSERT_TRUE(base::WriteFile(base::Join(dir, n), "{", 0600));
  for (const auto& n : kept) ASSERT_TRUE(base::WriteFile(base::Join(dir, n), "{", 0600));

  // Any operation that takes the state lock would do; a tick is used here.
  ASSERT_TRUE(m->Tick("p").ok());
  for (const auto& n : dead) EXPECT_FALSE(base::Exists(base::Join(dir, n))) << n;
  for (const auto& n : kept) EXPECT_TRUE(base::Exists(base::Join(dir, n))) << n;
}

TEST_F(LoopTest, InvalidIDTouchesNoFile) {
  auto m = manager();
  const std::string bad = "a.b";
  // Includes Start and RequestRepair, so each operation is shown to check the id before it does
  // anything else.
  for (auto r : {m->Start(bad, {}), m->Load(bad), m->Tick(bad), m->Run(bad, 1, {}), m->Stop(bad), m->Resume(bad),
                 m->RequestRepair(bad, "fix", "")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->Message(), "invalid loop id \"a.b\": use letters, numbers, hyphens, or underscores");
  }
  // Not even the state directory was made: the id is refused before any path is built from it, and
  // manager() alone creates nothing.
  EXPECT_FALSE(base::Exists(stateDir));
}

}  // namespace
}  // namespace tarnwick::loop
