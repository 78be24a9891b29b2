/*
 * Checks how claude's output is turned into a result, a pending result or an error message, mostly
 * with tables of inputs and exact expected texts. request() and block() make a matching pair: a
 * request for loop "demo", phase "plan", attempt 2, and output that wraps a JSON text in the two
 * markers. A test then bends one side of that pair to reach one check of the parser. The tests on
 * masking set an environment variable before they call the parser, because it builds its redactor
 * during the call. Smaller tests cover the helpers for escapes, trimming, API errors, shell
 * quoting and the next action.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "loop/claude_internal.h"
#include "loop/executors.h"
#include "support/env.h"

namespace tarnwick::loop {
namespace {

// The JSON in the tests has to repeat these defaults, phase "plan" and attempt 2, to get past the
// last checks. ExecutionDir is a fixed text that does not follow the arguments; it matters only
// for messages that name the stdout artifact.
ExecutionRequest request(const std::string& phase = "plan", int64_t attempt = 2) {
  ExecutionRequest r;
  r.LoopID = "demo";
  r.LoopDir = "/s/demo";
  r.Phase = phase;
  r.PhaseAttempt = attempt;
  r.ExecutionDir = "/s/demo/artifacts/executions/0002-plan-02";
  return r;
}

// The leading "notes" line and the line breaks around the JSON show in each use that text outside
// the markers is ignored and that the payload is trimmed.
std::string block(const std::string& json) {
  return "notes\nTARNWICK_RESULT_BEGIN\n" + json + "\nTARNWICK_RESULT_END\n";
}

// The rows follow the order of the checks in parseClaudeResult, and each row passes the checks
// before the one it is meant to fail. "end before begin" has exactly one marker of each kind, for
// example, so it gets past the count and fails on the order.
TEST(ParseClaudeResult, DecisionsInOrder) {
  // The ExecutionDir of request() joined with stdout.txt, as the parser writes it into the message
  // on marker counts.
  const std::string S = "/s/demo/artifacts/executions/0002-plan-02/stdout.txt";
  struct Case {
    const char* label;
    std::string out;
    std::string wantErr;   // empty: success
    // True where the JSON itself cannot be decoded, even after the repair of backslashes.
    bool malformed = false;
  };
  // Markers are counted as plain substrings, so the one inside "xTARNWICK_RESULT_ENDx" makes two
  // end markers with that of block(). Several rows leave loop_id out and still reach the phase or
  // attempt check, which shows that a missing id is accepted. Ids and phases are compared with
  // their letter case: "DEMO" and "Plan" are refused.
  const std::vector<Case> cases = {
      {"no marker", "just text",
       "expected exactly one structured result block, found 0 begin marker(s) and 0 end marker(s); stdout "
       "artifact: " + S},
      {"two begin markers", "rule names TARNWICK_RESULT_BEGIN\n" + block("{}"),
       "expected exactly one structured result block, found 2 begin marker(s) and 1 end marker(s); stdout "
       "artifact: " + S},
      {"markers counted inside other words", "xTARNWICK_RESULT_ENDx" + block("{}"),
       "expected exactly one structured result block, found 1 begin marker(s) and 2 end marker(s); stdout "
       "artifact: " + S},
      {"end before begin", "TARNWICK_RESULT_END {} TARNWICK_RESULT_BEGIN",
       "structured result block markers are malformed"},
      {"empty block", "TARNWICK_RESULT_BEGIN \n\t TARNWICK_RESULT_END", "structured result block is empty"},
      {"not JSON", block("advance: yes"), "parse structured result: ", true},
      {"attempt as text", block(R"({"schema":"tarnwick.loop.result/v1","phase":"plan","attempt":"2"})"),
       "parse structured result: json: cannot unmarshal string into field \"attempt\"", true},
      {"bad escape that the repair cannot save",
       block(R"({"schema":"tarnwick.loop.result/v1","summary":"C:\x" "attempt":2})"),
       "parse structured result: ", true},
      {"wrong schema", block(R"({"schema":"tarnwick.loop.result/v2","phase":"plan","attempt":2})"),
       "unexpected result schema \"tarnwick.loop.result/v2\""},
      {"other loop", block(R"({"schema":"tarnwick.loop.result/v1","loop_id":"x","phase":"plan","attempt":2})"),
       "result loop_id \"x\" does not match \"demo\""},
      {"loop id in capitals", block(R"({"schema":"tarnwick.loop.result/v1","loop_id":"DEMO","phase":"plan","attempt":2})"),
       "result loop_id \"DEMO\" does not match \"demo\""},
      {"other phase", block(R"({"schema":"tarnwick.loop.result/v1","phase":"Plan","attempt":2})"),
       "result phase \"Plan\" does not match \"plan\""},
      {"previous attempt", block(R"({"schema":"tarnwick.loop.result/v1","phase":"plan","attempt":1})"),
       "result attempt 1 does not match 2"},
      {"missing attempt reads as zero", block(R"({"schema":"tarnwick.loop.result/v1","phase":"plan"})"),
       "result attempt 0 does not match 2"},
      {"valid", block(R"({"schema":"tarnwick.loop.result/v1","loop_id":"demo","phase":"plan","attempt":2,"advance":true})"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    parsedClaudeResult p = parseClaudeResult(c.out, request());
    if (c.wantErr.empty()) {
      // The message is read only when the expectation fails, which is when err holds a value.
      EXPECT_FALSE(p.err.has_value()) << p.err->Message();
      continue;
    }
    // ASSERT rather than EXPECT, since the lines below dereference err.
    ASSERT_TRUE(p.err.has_value());
    // For malformed rows only the start is compared, as the rest of the message comes from the
    // JSON parser. The other rows must match in full.
    EXPECT_TRUE(base::HasPrefix(p.err->Message(), c.wantErr)) << p.err->Message();
    if (!c.malformed) {
      EXPECT_EQ(p.err->Message(), c.wantErr);
    }
    EXPECT_EQ(p.malformed, c.malformed);
  }
}

// One block with many harmless deviations at once: prose and a code fence around the object, keys
// in other letter case, an empty loop id, an unknown key and a path with single backslashes. The
// first decode fails on \w, the repair doubles it and the \s, and the second decode succeeds.
TEST(ParseClaudeResult, ToleratesProseFencesKeyCaseAndWindowsPaths) {
  std::string out =
      "Done.\nTARNWICK_RESULT_BEGIN\nHere it is:\n```json\n"
      R"({"SCHEMA":"tarnwick.loop.result/v1","Loop_ID":"","phase":"review","attempt":2,"advance":true,)"
      R"("complete":false,"summary":"wrote C:\work\skill and \u00e9","next_action":"","rollback_target":"execute","extra":[1]})"
      "\n```\nTARNWICK_RESULT_END\ntrailing";
  // The block names the phase "review", so the request has to name it too; the attempt stays at
  // the default 2.
  parsedClaudeResult p = parseClaudeResult(out, request("review"));
  ASSERT_FALSE(p.err.has_value()) << p.err->Message();
  EXPECT_TRUE(p.result.Advance);
  EXPECT_FALSE(p.result.Complete);
  EXPECT_EQ(p.result.Summary, "wrote C:\\work\\skill and \xc3\xa9");
  EXPECT_EQ(p.result.RollbackTarget, "execute");
  EXPECT_EQ(p.envelope.LoopID, "demo");  // the empty id is filled in
  EXPECT_EQ(p.envelope.Attempt, 2);
}

// The texts of the block go into state.json, events.jsonl and result.json:
// a key value in them is masked.
TEST(ParseClaudeResult, KeyValuesInTheTextsAreMasked) {
  testsupport::ScopedTestHome home;
  // Has to be set before parseClaudeResult runs, as the redactor is made inside that call.
  testsupport::ScopedEnv env("ANTHROPIC_AUTH_TOKEN", "tok-result-0123456789");
  std::string out = block(
      R"({"schema":"tarnwick.loop.result/v1","loop_id":"demo","phase":"plan","attempt":2,"advance":true,)"
      R"("complete":false,"summary":"token tok-result-0123456789 works","next_action":"drop tok-result-0123456789"})");
  parsedClaudeResult p = parseClaudeResult(out, request());
  ASSERT_FALSE(p.err.has_value()) << p.err->Message();
  EXPECT_EQ(p.result.Summary, "token [redacted] works");
  EXPECT_EQ(p.result.NextAction, "drop [redacted]");
  // The envelope is checked as well as the result, because each holds its own copy of the texts.
  EXPECT_EQ(p.envelope.Summary, "token [redacted] works");
  EXPECT_EQ(p.envelope.NextAction, "drop [redacted]");
}

// claude is shown the prompt masked: a loop id that holds a secret's value
// reaches it as "[redacted]-reset", and that answer names the loop as well as
// the id itself. Any other id, masked or not, is still refused, and an id
// without a secret must match exactly.
TEST(ParseClaudeResult, TheLoopIdMayBeNamedAsTheMaskedPromptShowedIt) {
  testsupport::ScopedTestHome home;
  testsupport::ScopedEnv env("DB_PASSWORD", "changeme");
  struct Case {
    const char* label;
    std::string loopID;  // of the request
    std::string given;   // in the block
    std::string wantErr; // empty: accepted
  };
  // The whole id is compared, not a part: masking "changeme-reset" gives "[redacted]-reset", so
  // "[redacted]" alone is refused. For "demo-reset" masking changes nothing, so the two accepted
  // spellings are one and the same.
  const std::vector<Case> cases = {
      {"raw id", "changeme-reset", "changeme-reset", ""},
      {"id as the prompt showed it", "changeme-reset", "[redacted]-reset", ""},
      {"the mask alone", "changeme-reset", "[redacted]", "result loop_id \"[redacted]\" does not match \"changeme-reset\""},
      {"another masked id", "changeme-reset", "[redacted]-other", "result loop_id \"[redacted]-other\" does not match \"changeme-reset\""},
      {"no secret in the id: exact", "demo-reset", "demo-reset", ""},
      {"no secret in the id: another", "demo-reset", "demo-resets", "result loop_id \"demo-resets\" does not match \"demo-reset\""},
      {"no secret in the id: a mask", "demo-reset", "[redacted]-reset", "result loop_id \"[redacted]-reset\" does not match \"demo-reset\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ExecutionRequest req = request();
    // Only the id differs from the defaults. Phase and attempt still match the block, so a refusal
    // can come only from the id check.
    req.LoopID = c.loopID;
    // The given id is pasted into the JSON without escaping, so a new row must not use quotes or
    // backslashes in it.
    parsedClaudeResult p = parseClaudeResult(
        block(R"({"schema":"tarnwick.loop.result/v1","loop_id":")" + c.given + R"(","phase":"plan","attempt":2,"advance":true})"),
        req);
    if (!c.wantErr.empty()) {
      ASSERT_TRUE(p.err.has_value());
      EXPECT_EQ(p.err->Message(), c.wantErr);
      // The block was valid JSON; it merely named another loop.
      EXPECT_FALSE(p.malformed);
      continue;
    }
    ASSERT_FALSE(p.err.has_value()) << p.err->Message();
    EXPECT_TRUE(p.result.Advance);
    EXPECT_EQ(p.envelope.LoopID, c.loopID);  // the loop's own id, masked where it is kept
  }
}

// After the repair \q is a literal backslash and a q, but the comma before the closing brace is
// still an error, so both decodes fail.
TEST(ParseClaudeResult, MalformedAfterRepairNamesBothErrors) {
  // The repair doubles the stray backslash, but the text stays broken.
  parsedClaudeResult p = parseClaudeResult(block(R"({"summary":"a\q", })"), request());
  ASSERT_TRUE(p.err.has_value());
  EXPECT_TRUE(p.malformed);
  // This text is added only when a second decode was tried, so it proves that the repair took
  // place.
  EXPECT_TRUE(base::Contains(p.err->Message(), "; lenient parse after escaping invalid backslashes: "))
      << p.err->Message();
}

TEST(EscapeInvalidJSONStringEscapes, DoublesOnlyInvalidBackslashesInsideStrings) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"({"a":"C:\work\new"})", R"({"a":"C:\\work\new"})"},  // \n is a valid escape and stays
      {R"({"a":"\q\"\/\\\b\f\n\r\t"})", R"({"a":"\\q\"\/\\\b\f\n\r\t"})"},
      {R"({"a":"\u00e9 \u12"})", R"({"a":"\u00e9 \\u12"})"},
      {R"({"a":"x"} \q)", R"({"a":"x"} \q)"},  // outside strings nothing changes
      {R"({"a":"tail\)", R"({"a":"tail\\)"},  // a backslash at the very end
      {R"({"a":"ok"})", R"({"a":"ok"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeInvalidJSONStringEscapes(c.in), c.want) << c.in;
  }
}

// The nested object shows why the last '}' is used: stopping at the first would cut off the outer
// brace. The other two inputs have no '{' followed by a '}' and come back unchanged.
TEST(TrimResultPayloadToJSONObject, KeepsFirstOpenToLastClose) {
  EXPECT_EQ(trimResultPayloadToJSONObject("```json\n{\"a\":{\"b\":1}}\n```"), "{\"a\":{\"b\":1}}");
  EXPECT_EQ(trimResultPayloadToJSONObject("no object"), "no object");
  EXPECT_EQ(trimResultPayloadToJSONObject("} then {"), "} then {");
}

TEST(MarkerChecks, MissingAndStructured) {
  EXPECT_TRUE(isMissingResultBlock("nothing"));
  // A lone end marker is enough for the block not to count as missing.
  EXPECT_FALSE(isMissingResultBlock("TARNWICK_RESULT_END"));
  // The markers need no lines of their own, and the payload is not looked at.
  EXPECT_TRUE(hasStructuredResultBlock("TARNWICK_RESULT_BEGIN{}TARNWICK_RESULT_END"));
  EXPECT_FALSE(hasStructuredResultBlock("TARNWICK_RESULT_BEGIN TARNWICK_RESULT_BEGIN TARNWICK_RESULT_END"));
}

// Both pending results must leave Advance and Complete false, as a true value would move the loop
// on without an answer from claude.
TEST(PendingResults, TextsNameThePhaseAndTheStdoutArtifact) {
  const std::string S = "/s/demo/artifacts/executions/0002-plan-02/stdout.txt";
  pendingResult m = pendingMissingResultBlockResult(request());
  EXPECT_FALSE(m.result.Advance);
  EXPECT_FALSE(m.result.Complete);
  EXPECT_EQ(m.result.Summary,
            "Claude output was missing structured result block; keeping plan phase pending for retry. See " + S);
  EXPECT_EQ(m.result.NextAction,
            "Retry the plan phase. If this repeats, inspect " + S + " and check local Claude hooks/settings.");
  EXPECT_EQ(m.envelope.Schema, "tarnwick.loop.result/v1");
  EXPECT_EQ(m.envelope.LoopID, "demo");
  EXPECT_EQ(m.envelope.Phase, "plan");
  EXPECT_EQ(m.envelope.Attempt, 2);
  // Result and envelope have to carry the same summary, since both are filled from one text.
  EXPECT_EQ(m.envelope.Summary, m.result.Summary);

  pendingResult b = pendingMalformedResultBlockResult(base::Error("parse structured result: bad"), request());
  EXPECT_EQ(b.result.Summary,
            "Claude printed an unusable structured result block (parse structured result: bad); keeping plan "
            "phase pending for retry. See " + S);
  EXPECT_EQ(b.result.NextAction,
            "Retry the plan phase. If this repeats, inspect the malformed result block in " + S + ".");
}

// The expected JSON lists the keys in the order in which toJSON adds them. The unset fields show
// the rule on empty values: next_action is written as "", while rollback_target does not appear.
TEST(EnvelopeJSON, KeyOrderAndRollbackLeftOutWhenEmpty) {
  claudeResultEnvelope e;
  e.Schema = "tarnwick.loop.result/v1";
  e.LoopID = "demo";
  e.Phase = "plan";
  e.Attempt = 1;
  e.Summary = "<ok> & done";
  auto text = base::json::Marshal(e.toJSON(), {.indent = true, .finalNewline = true});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n  \"schema\": \"tarnwick.loop.result/v1\",\n  \"loop_id\": \"demo\",\n  \"phase\": \"plan\",\n"
            "  \"attempt\": 1,\n  \"advance\": false,\n  \"complete\": false,\n"
            "  \"summary\": \"\\u003cok\\u003e \\u0026 done\",\n  \"next_action\": \"\"\n}\n");
  e.RollbackTarget = "execute";
  // The closing brace belongs to the expected text: it pins rollback_target as the last key.
  EXPECT_TRUE(base::Contains(*base::json::Marshal(e.toJSON()), "\"next_action\":\"\",\"rollback_target\":\"execute\"}"));
}

TEST(ExtractAPIError, FirstMatchingLineOfStdoutThenStderr) {
  struct Case {
    std::string out, err, want;
  };
  // In the fourth row both streams hold a match and stdout wins. "code 500" fails because its line
  // ends right after the digits. In the last row the split at the newline leaves a carriage
  // return, which the trim removes.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"all fine\n", "warning: slow\n", ""},
      {"", "  API Error: 529 {\"type\":\"overloaded_error\"}  \n", "API Error: 529 {\"type\":\"overloaded_error\"}"},
      {"hit the RATE LIMIT today\n", "API Error: x", "hit the RATE LIMIT today"},
      {"line\nUpstream request failed: reset\n", "", "Upstream request failed: reset"},
      {"counted 500 files\n", "", "counted 500 files"},  // a plain substring test
      {"code 500\n", "", ""},                            // the status codes need their trailing blank
      {"Server Overloaded\r\n", "", "Server Overloaded"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractAPIError(c.out, c.err), c.want) << c.out << "|" << c.err;
  }
}

TEST(FormatClaudeAPIError, QuotaOrTransientWithTheRetryCommand) {
  EXPECT_EQ(formatClaudeAPIError("demo", "/s/demo", "API Error: 529 overloaded"),
            "Claude API error (transient — retry with 'tarnwick loop --state-dir /s run demo'): API Error: 529 "
            "overloaded");
  // The two spellings of the daily limit, each in a letter case that matches only after lowering.
  // The message still quotes the line as it came. The loop directory "demo" has no parent to name,
  // so the command carries no --state-dir.
  for (const char* line : {"Daily Usage Limit Exceeded for org", "error: DAILY_LIMIT_EXCEEDED"}) {
    EXPECT_EQ(formatClaudeAPIError("demo", "demo", line),
              std::string("Claude API quota exceeded (retry after quota resets or switch accounts, then run "
                          "'tarnwick loop run demo'): ") +
                  line);
  }
}

TEST(FormatLoopRetryCommand, QuotesWithPOSIXSingleQuotes) {
  struct Case {
    std::string id, loopDir, want;
  };
  // The last part of loopDir is dropped and the loop is named by its id alone. An empty directory,
  // "demo" and "./demo" all lead to the short command. The other rows put a blank, a quote or a
  // shell expansion into the parent, and the whole path is then quoted as one argument.
  const std::vector<Case> cases = {
      {"demo", "", "tarnwick loop run demo"},
      {"demo", "demo", "tarnwick loop run demo"},
      {"demo", "./demo", "tarnwick loop run demo"},
      {"demo", "/work/.claude/loops/demo", "tarnwick loop --state-dir /work/.claude/loops run demo"},
      {"demo", "/tmp/a b/demo", "tarnwick loop --state-dir '/tmp/a b' run demo"},
      {"demo", "/tmp/it's/demo", "tarnwick loop --state-dir '/tmp/it'\\''s' run demo"},
      {"demo", "/tmp/$(rm -rf ~)/demo", "tarnwick loop --state-dir '/tmp/$(rm -rf ~)' run demo"},
      {"demo", "/tmp/\"q\"/demo", "tarnwick loop --state-dir '/tmp/\"q\"' run demo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatLoopRetryCommand(c.id, c.loopDir), c.want) << c.loopDir;
  }
  EXPECT_EQ(shellQuoteArg(""), "''");
  // Uses every punctuation character that may stay unquoted, so dropping one from the list in
  // shellQuoteArg fails here.
  EXPECT_EQ(shellQuoteArg("a-b_c.d/e:f,g@h%i+j=k"), "a-b_c.d/e:f,g@h%i+j=k");
  // The tab is kept as a raw character inside the quotes, not turned into an escape.
  EXPECT_EQ(shellQuoteArg("tab\there"), "'tab\there'");
  EXPECT_EQ(shellQuoteArg("`x`;y|z*"), "'`x`;y|z*'");
}

TEST(DefaultNextAction, TextOfTheFollowingPhase) {
  struct Case {
    std::string phase;
    bool complete;
    std::string want;
  };
  // Each text describes the phase that follows: "plan" yields the action for executing. For
  // "review" the flag decides between finishing and a new round of planning, while for "intake"
  // both values give the same text. Phase names are compared with their letter case, so "Review"
  // falls through to the general text.
  const std::vector<Case> cases = {
      {"intake", false, "Gather requirements and create an execution plan."},
      {"intake", true, "Gather requirements and create an execution plan."},
      {"plan", false, "Implement the current plan."},
      {"execute", false, "Run checks and validate the output."},
      {"verify", true, "Review results and decide whether the loop can finish."},
      {"review", true, "Loop completed."},
      {"review", false, "Gather requirements and create an execution plan."},
      {"completed", false, "Loop completed."},
      {"Review", true, "Continue the loop."},  // an unknown phase stands for itself
      {"other", false, "Continue the loop."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextActionForPhase(c.phase, c.complete), c.want) << c.phase << " " << c.complete;
  }
}

}  // namespace
}  // namespace tarnwick::loop
