// The reader of claude's result block, the pending results, the recognition
// of Claude API errors and the retry command that their message names.
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/text.h"
#include "claudehome/claudehome.h"
#include "loop/claude_internal.h"

namespace tarnwick::loop {

namespace {

// Non-overlapping occurrences of sub in s.
size_t countOf(std::string_view s, std::string_view sub) {
  // Each hit moves the search past the whole match, so hits never overlap. sub must not be empty:
  // the step would be zero and the loop would find the same place forever.
  size_t n = 0;
  for (size_t at = s.find(sub); at != std::string_view::npos; at = s.find(sub, at + sub.size())) ++n;
  return n;
}

std::string stdoutArtifact(const ExecutionRequest& req) { return base::Join(req.ExecutionDir, "stdout.txt"); }

// Any failing step ends the decode with its error, so a half-filled envelope never gets out. A
// missing key does not fail: an absent attempt reads as 0 and is refused later, when
// parseClaudeResult compares it with the request. A value of the wrong type, such as "2" for
// attempt, does fail.
base::Result<claudeResultEnvelope> decodeEnvelope(std::string_view text) {
  TW_ASSIGN(base::json::ordered_json obj, base::json::ParseObject(text));
  claudeResultEnvelope env;
  TW_ASSIGN(env.Schema, base::json::GetString(obj, "schema"));
  TW_ASSIGN(env.LoopID, base::json::GetString(obj, "loop_id"));
  TW_ASSIGN(env.Phase, base::json::GetString(obj, "phase"));
  TW_ASSIGN(env.Attempt, base::json::GetInt64(obj, "attempt"));
  TW_ASSIGN(env.Advance, base::json::GetBool(obj, "advance"));
  TW_ASSIGN(env.Complete, base::json::GetBool(obj, "complete"));
  TW_ASSIGN(env.Summary, base::json::GetString(obj, "summary"));
  TW_ASSIGN(env.NextAction, base::json::GetString(obj, "next_action"));
  TW_ASSIGN(env.RollbackTarget, base::json::GetString(obj, "rollback_target"));
  return env;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Kept in lower case because extractAPIError lowers each line before it compares. The status codes
// carry a trailing blank, and lines are trimmed first, so "code 500" at the end of a line does not
// match while "counted 500 files" does.
constexpr std::string_view kAPIErrorPatterns[] = {
    "api error:", "upstream request failed", "rate limit", "overloaded", "529 ",
    "524 ",       "503 ",                    "502 ",       "500 ",
};

}  // namespace

// An ordered object keeps its keys as inserted, so the order of these assignments is the order in
// the written JSON.
base::json::ordered_json claudeResultEnvelope::toJSON() const {
  base::json::ordered_json j = base::json::ordered_json::object();
  j["schema"] = Schema;
  j["loop_id"] = LoopID;
  j["phase"] = Phase;
  j["attempt"] = Attempt;
  j["advance"] = Advance;
  j["complete"] = Complete;
  j["summary"] = Summary;
  j["next_action"] = NextAction;
  // The one key that is left out when empty; the others are written even when they hold nothing.
  if (!RollbackTarget.empty()) j["rollback_target"] = RollbackTarget;
  return j;
}

// Cuts from the first '{' to the last '}', which drops prose and code fences but keeps nested
// objects whole. Without a usable pair the text comes back unchanged, and the JSON parser then
// reports the error. For "} then {" the last '}' is at 0 and the first '{' at 7, so nothing is
// cut.
std::string trimResultPayloadToJSONObject(std::string_view text) {
  size_t open = text.find('{');
  if (open == std::string_view::npos) return std::string(text);
  size_t close = text.rfind('}');
  if (close == std::string_view::npos || close < open) return std::string(text);
  return std::string(text.substr(open, close - open + 1));
}

// Walks the text once and tracks whether it is inside a string; only there can a backslash be
// doubled. An escape that happens to be valid stays as it is: in C:\work\new the \w becomes \\w,
// but \n still decodes to a newline.
std::string escapeInvalidJSONStringEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool inString = false;
  bool changed = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inString) {
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      continue;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (i + 1 < text.size() && std::string_view("\"/\\bfnrt").find(next) != std::string_view::npos) {
      out += c;
      out += next;
      ++i;
      continue;
    }
    if (next == 'u' && i + 5 < text.size() && isHex(text[i + 2]) && isHex(text[i + 3]) && isHex(text[i + 4]) && isHex(text[i + 5])) {
      out += "\\u";
      ++i;
      continue;
    }
    out += "\\\\";
    changed = true;
  }
  if (!changed) return std::string(text);
  return out;
}

// True only when neither marker occurs. Output with a single stray marker is not missing a block,
// yet it has no structured one either.
bool isMissingResultBlock(std::string_view output) {
  return output.find(kResultBeginMarker) == std::string_view::npos &&
         output.find(kResultEndMarker) == std::string_view::npos;
}

// Counts the markers but does not look at their order; parseClaudeResult does that.
bool hasStructuredResultBlock(std::string_view output) {
  return countOf(output, kResultBeginMarker) == 1 && countOf(output, kResultEndMarker) == 1;
}

// Checks run from the outside in: markers, JSON, schema, loop id, phase, attempt. The first
// failure sets err and returns with result and envelope still at their defaults. malformed is set
// only when the JSON cannot be decoded, not for bad markers or a block that answers another
// request.
parsedClaudeResult parseClaudeResult(std::string_view output, const ExecutionRequest& req) {
  parsedClaudeResult p;
  size_t begins = countOf(output, kResultBeginMarker);
  size_t ends = countOf(output, kResultEndMarker);
  if (begins != 1 || ends != 1) {
    p.err = base::Errorf(
        "expected exactly one structured result block, found %d begin marker(s) and %d end marker(s); stdout "
        "artifact: %s",
        begins, ends, stdoutArtifact(req));
    return p;
  }
  size_t begin = output.find(kResultBeginMarker) + kResultBeginMarker.size();
  size_t end = output.find(kResultEndMarker);
  // Also keeps end - begin below from wrapping around, as both are unsigned.
  if (end < begin) {
    p.err = base::Error("structured result block markers are malformed");
    return p;
  }
  std::string_view payload = base::TrimSpace(output.substr(begin, end - begin));
  if (payload.empty()) {
    p.err = base::Error("structured result block is empty");
    return p;
  }
  std::string object = trimResultPayloadToJSONObject(payload);

  auto env = decodeEnvelope(object);
  if (!env) {
    // Saved now because env is overwritten by the second decode, and the final message names both
    // errors.
    base::Error first = env.error();
    std::string repaired = escapeInvalidJSONStringEscapes(object);
    // Nothing was escaped, so a second decode would only fail in the same way.
    if (repaired == object) {
      p.err = base::Errorf("parse structured result: %w", first);
      p.malformed = true;
      return p;
    }
    env = decodeEnvelope(repaired);
    if (!env) {
      p.err = base::Errorf("parse structured result: %w; lenient parse after escaping invalid backslashes: %v",
                           first, env.error());
      p.malformed = true;
      return p;
    }
  }

  if (env->Schema != kResultSchema) {
    p.err = base::Errorf("unexpected result schema %q", env->Schema);
    return p;
  }
  // The texts go into state.json, events.jsonl, result.json and the next
  // prompts: secret values are masked. The prompt was masked the same way,
  // so an id that holds a secret's value reached claude masked, and claude
  // answers with the id as it was shown: that answer names this loop too.
  const base::Redactor secrets = claudehome::StandardRedactor();
  if (env->LoopID.empty() || env->LoopID == req.LoopID || env->LoopID == secrets.Redact(req.LoopID)) {
    // An empty or masked id is replaced by the request's own, so later users of the envelope see
    // one spelling.
    env->LoopID = req.LoopID;
  } else {
    p.err = base::Errorf("result loop_id %q does not match %q", env->LoopID, req.LoopID);
    return p;
  }
  if (env->Phase != req.Phase) {
    p.err = base::Errorf("result phase %q does not match %q", env->Phase, req.Phase);
    return p;
  }
  // Refuses an answer that belongs to an earlier attempt of the same phase.
  if (env->Attempt != req.PhaseAttempt) {
    p.err = base::Errorf("result attempt %d does not match %d", env->Attempt, req.PhaseAttempt);
    return p;
  }
  // Masked before the copies below, so that result and envelope hold the same masked texts.
  env->Summary = secrets.Redact(env->Summary);
  env->NextAction = secrets.Redact(env->NextAction);
  p.result.Advance = env->Advance;
  p.result.Complete = env->Complete;
  p.result.Summary = env->Summary;
  p.result.NextAction = env->NextAction;
  p.result.RollbackTarget = env->RollbackTarget;
  // The move comes last because the lines above still read from env.
  p.envelope = std::move(*env);
  return p;
}

namespace {

// Puts the same two texts into result and envelope. Advance and Complete are left at their
// defaults, so the loop stays in its phase. The strings are copied into result first and only then
// moved into the envelope.
pendingResult pendingWith(const ExecutionRequest& req, std::string summary, std::string next) {
  pendingResult p;
  p.result.Summary = summary;
  p.result.NextAction = next;
  p.envelope.Schema = std::string(kResultSchema);
  p.envelope.LoopID = req.LoopID;
  p.envelope.Phase = req.Phase;
  p.envelope.Attempt = req.PhaseAttempt;
  p.envelope.Summary = std::move(summary);
  p.envelope.NextAction = std::move(next);
  return p;
}

}  // namespace

pendingResult pendingMissingResultBlockResult(const ExecutionRequest& req) {
  std::string s = stdoutArtifact(req);
  return pendingWith(
      req,
      base::Sprintf("Claude output was missing structured result block; keeping %s phase pending for retry. See %s",
                    req.Phase, s),
      base::Sprintf("Retry the %s phase. If this repeats, inspect %s and check local Claude hooks/settings.",
                    req.Phase, s));
}

// Quotes the parse error in the summary, so the reason is visible without opening the stdout
// artifact.
pendingResult pendingMalformedResultBlockResult(const base::Error& parseErr, const ExecutionRequest& req) {
  std::string s = stdoutArtifact(req);
  return pendingWith(
      req,
      base::Sprintf(
          "Claude printed an unusable structured result block (%v); keeping %s phase pending for retry. See %s",
          parseErr, req.Phase, s),
      base::Sprintf("Retry the %s phase. If this repeats, inspect the malformed result block in %s.", req.Phase,
                    s));
}

// Searches all of output before errors, so a match in stdout wins over one in stderr. Returns the
// trimmed line in its original letter case, or an empty string when no line matches.
std::string extractAPIError(std::string_view output, std::string_view errors) {
  for (std::string_view text : {output, errors}) {
    for (const std::string& raw : base::Split(text, "\n")) {
      std::string_view line = base::TrimSpace(raw);
      if (line.empty()) continue;
      std::string lower = base::ToLowerASCII(line);
      for (std::string_view pattern : kAPIErrorPatterns) {
        if (lower.find(pattern) != std::string::npos) return std::string(line);
      }
    }
  }
  return "";
}

std::string formatClaudeAPIError(const std::string& loopID, const std::string& loopDir, const std::string& line) {
  std::string retry = formatLoopRetryCommand(loopID, loopDir);
  std::string lower = base::ToLowerASCII(line);
  // Both spellings of the daily limit are tested in lower case. Any other line gets the transient
  // text, which advises a plain retry.
  if (base::Contains(lower, "daily_limit_exceeded") || base::Contains(lower, "daily usage limit exceeded")) {
    return base::Sprintf(
        "Claude API quota exceeded (retry after quota resets or switch accounts, then run '%s'): %s", retry, line);
  }
  return base::Sprintf("Claude API error (transient — retry with '%s'): %s", retry, line);
}

std::string formatLoopRetryCommand(const std::string& loopID, const std::string& loopDir) {
  // The state directory is the parent of the loop's directory: /s/demo gives /s. A bare "demo"
  // gives ".", and the flag is then left out.
  std::string stateDir = loopDir.empty() ? "" : std::string(base::TrimSpace(base::Dir(loopDir)));
  if (loopDir.empty() || stateDir.empty() || stateDir == ".") {
    return "tarnwick loop run " + shellQuoteArg(loopID);
  }
  return "tarnwick loop --state-dir " + shellQuoteArg(stateDir) + " run " + shellQuoteArg(loopID);
}

std::string shellQuoteArg(std::string_view text) {
  // Without the quotes an empty argument would vanish from the command line.
  if (text.empty()) return "''";
  bool plain = true;
  for (char c : text) {
    // A list of characters that need no quoting; anything else, including blanks, '$', '~' and
    // non-ASCII bytes, makes the whole argument quoted.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);
  // Appended piece by piece: GCC 12 at -O3 takes "'" + std::string for an
  // overlapping copy (-Wrestrict).
  std::string out(1, '\'');
  // A single quote cannot stand inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  out += base::ReplaceAll(text, "'", "'\\''");
  out += '\'';
  return out;
}

}  // namespace tarnwick::loop
