// The harness evaluation run: dataset loading, sampling, one sandbox for all
// tasks, correctness by text form, traces and scores.json.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/rand.h"
#include "base/redact.h"
#include "base/text.h"
#include "claudehome/claudehome.h"
#include "eval/eval.h"
#include "eval/internal.h"

namespace tarnwick::eval {

namespace {

using base::Errorf;
using base::Fail;
namespace json = base::json;

// A dataset file is read whole into memory; this bounds it.
constexpr size_t kMaxDataFile = size_t{1} << 30;

// Recurses into arrays and objects, appending to one shared string. The form is made for
// comparing, not for parsing back: strings get no quotes or escapes, so the text "1" and the
// number 1 read alike, and so do ["a b"] and ["a","b"], both "[a b]".
void appendText(std::string& out, const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null:
    case ojson::value_t::discarded:
      out += "<nil>";
      return;
    case ojson::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case ojson::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
    case ojson::value_t::number_float:
      // Integers go through double as well, so 3 and 3.0 come out the same whichever way the JSON
      // spelled them.
      out += base::Sprintf("%v", v.get<double>());
      return;
    case ojson::value_t::array: {
      out += '[';
      bool first = true;
      for (const ojson& e : v) {
        if (!first) out += ' ';
        first = false;
        appendText(out, e);
      }
      out += ']';
      return;
    }
    case ojson::value_t::object: {
      // ojson keeps members in insertion order, so pointers to them are collected and sorted by
      // key: {"b":1,"a":2} gives "map[a:2 b:1]". Two objects that differ just in member order
      // therefore compare equal.
      std::vector<const ojson::object_t::value_type*> members;
      for (const auto& m : v.get_ref<const ojson::object_t&>()) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      out += "map[";
      bool first = true;
      for (const auto* m : members) {
        if (!first) out += ' ';
        first = false;
        out += m->first;
        out += ':';
        appendText(out, m->second);
      }
      out += ']';
      return;
    }
    case ojson::value_t::binary:
      out += "[]";
      return;
  }
}

}  // namespace

base::Status getTime(const ojson& obj, std::string_view name, base::Time* out) {
  const ojson* v = json::Field(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(json::TypeError(*v, name, "time"));
  TW_ASSIGN(*out, base::ParseRFC3339(v->get_ref<const std::string&>()));
  return {};
}

namespace {

// Reads one element of "task_scores", the reverse of what RunScores::ToJSON writes per task. A
// null element is accepted and gives a blank score; index serves to name the element in a type
// error.
base::Result<TaskScore> parseTaskScore(const ojson& v, size_t index) {
  TaskScore t;
  // Set to null up front, so missing or null metrics stay null and are written back as null.
  t.Metrics = nullptr;
  if (v.is_null()) return t;
  const std::string field = base::Sprintf("task_scores[%d]", static_cast<int64_t>(index));
  if (!v.is_object()) return Fail(json::TypeError(v, field, "object"));
  TW_ASSIGN(t.TaskID, json::GetString(v, "task_id"));
  TW_ASSIGN(t.Correct, json::GetBool(v, "correct"));
  // Normalized like the values a live run holds, so scores read from a file and scores just
  // computed have numbers and member order in the same shape.
  if (const ojson* o = json::Field(v, "output")) t.Output = normalizeValue(*o);
  if (const ojson* l = json::Field(v, "label")) t.Label = normalizeValue(*l);
  if (const ojson* m = json::Field(v, "metrics"); m && !m->is_null()) {
    if (!m->is_object()) return Fail(json::TypeError(*m, "metrics", "object"));
    t.Metrics = normalizeValue(*m);
  }
  TW_ASSIGN(t.ErrorMessage, json::GetString(v, "error"));
  return t;
}

// The context tokens of one task as the run counts them: truncated toward
// zero, clamped to the integer range.
int64_t truncatedTokens(double v) {
  // NaN passes neither range check below and has no integer value, so it must be caught before the
  // cast.
  if (std::isnan(v)) return 0;
  constexpr double kMax = 9.2233720368547748e18;  // 2^63, not representable as int64
  // Casting a double outside the int64 range is undefined behaviour, so both ends are clamped
  // first. Within the range 123.9 becomes 123 and -1.5 becomes -1.
  if (v >= kMax) return std::numeric_limits<int64_t>::max();
  if (v <= -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(v));
}

// A part of the harness's answer as it is kept: its texts and its member
// names masked (a harness may return a key as a name), the members still
// sorted by name.
void maskAnswer(const base::Redactor& redactor, ojson& value) {
  // normalizeValue rebuilds the whole value, so that cost is paid just when the redactor's call
  // returns true.
  if (redactor.RedactJSONInPlace(value)) value = normalizeValue(value);
}

// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which end was passed: max + 1 stays at max, min + -1 stays at min.
int64_t addSaturating(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Values

ojson normalizeValue(const ojson& value) {
  // Builds a new value recursively: {"b":2,"a":[1]} becomes {"a":[1.0],"b":2.0}. Integers beyond
  // 2^53 may be rounded to a neighbouring double, for example 9007199254740993 to
  // 9007199254740992. Strings, booleans, null and existing doubles are copied as they are.
  switch (value.type()) {
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
      return ojson(value.get<double>());
    case ojson::value_t::array: {
      ojson out = ojson::array();
      for (const ojson& e : value) out.push_back(normalizeValue(e));
      return out;
    }
    case ojson::value_t::object: {
      std::vector<const ojson::object_t::value_type*> members;
      for (const auto& m : value.get_ref<const ojson::object_t&>()) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      ojson out = ojson::object();
      // The object keeps insertion order, so adding the members in sorted order is what leaves
      // them sorted.
      for (const auto* m : members) out[m->first] = normalizeValue(m->second);
      return out;
    }
    default:
      return value;
  }
}

// Run judges a task correct when this form of the output equals that of the label, so a harness
// answering "true" matches the label true, and 1.0 matches 1.
std::string textForm(const ojson& value) {
  std::string out;
  appendText(out, value);
  return out;
}

// On false, out is left untouched, so a caller that ignores the result must have initialized it.
// Booleans and numeric strings do not count as numbers.
bool toFloat64(const ojson& value, double* out) {
  if (!value.is_number()) return false;
  *out = value.get<double>();
  return true;
}

// ---------------------------------------------------------------------------
// Files

base::Status writeJSON(const std::string& path, const ojson& value) {
  // Replaced whole, so the optimizer never reads half a score file; no flush
  // to stable storage is asked of it.
  return json::WriteArtifact(path, value,
                             {.marshal = {.indent = true, .escapeHTML = true, .finalNewline = false},
                              .mode = 0644,
                              .durability = base::Durability::Unsynced});
}

// ---------------------------------------------------------------------------
// Dataset

base::Result<std::vector<ojson>> readDataFile(const std::string& path) {
  TW_ASSIGN(std::string content, base::ReadRegularFile(path, kMaxDataFile));
  // A view into content, which must stay alive and unchanged while trimmed is in use.
  std::string_view trimmed = base::TrimSpace(content);
  std::vector<ojson> records;
  // A blank file is no error; it just adds no records.
  if (trimmed.empty()) return records;
  // The first non-blank character picks the format, not the file extension. Anything but "[" is
  // read line by line, so an object spread over several lines is refused: its first line does not
  // parse alone.
  if (trimmed.front() == '[') {
    auto doc = json::Parse(content);
    if (!doc) return Fail(Errorf("json array parse: %w", doc.error()));
    for (const ojson& e : *doc) {
      // A null element still counts as a record, as an empty object, so the records after it keep
      // their positions and with them their generated task ids.
      if (e.is_null()) {
        records.push_back(ojson::object());
      } else if (e.is_object()) {
        records.push_back(normalizeValue(e));
      } else {
        return Fail(Errorf("json array parse: %w",
                           base::Error(base::Sprintf("json: cannot unmarshal %s into value of type object",
                                                     json::TypeName(e)))));
      }
    }
    return records;
  }
  const std::vector<std::string> lines = base::Split(trimmed, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = base::TrimSpace(lines[i]);
    if (line.empty() || base::HasPrefix(line, "//")) continue;
    auto obj = json::ParseObject(line);
    if (!obj) return Fail(Errorf("line %d: %w", static_cast<int64_t>(i + 1), obj.error()));
    records.push_back(normalizeValue(*obj));
  }
  return records;
}

void selectRecords(std::vector<ojson>& records, int64_t samples, int64_t seed) {
  // A request for as many records as there are, or more, returns here before the shuffle, so the
  // full set keeps its dataset order whatever the seed. The cast is valid because values of zero
  // or less were ruled out first.
  if (samples <= 0 || static_cast<uint64_t>(samples) >= records.size()) return;
  // The sample depends on the order the records arrive in as well as on the seed. With 100 records
  // and samples 10, a nonzero seed gives ten shuffled picks, while seed 0 gives the first ten as
  // loaded.
  if (seed != 0) base::Shuffle(records, static_cast<uint64_t>(seed));
  records.resize(static_cast<size_t>(samples));
}

// Joins the records of the accepted files into one list. One unreadable or malformed file fails
// the whole load, whereas a directory without matching files succeeds with an empty list.
base::Result<std::vector<ojson>> loadDataset(const Suite& suite) {
  const std::string& dir = suite.Dataset.Path;
  if (dir.empty()) return Fail(base::Error("suite dataset.path is empty"));
  auto names = base::ReadDirNames(dir);
  if (!names) return Fail(Errorf("read dataset dir %s: %w", dir, names.error()));
  std::vector<ojson> records;
  for (const std::string& name : *names) {
    const std::string path = base::Join(dir, name);
    // A symbolic link is not a directory here: it is read through.
    if (auto info = base::Lstat(path); info && info->IsDir()) continue;
    const auto& include = suite.Dataset.Include;
    // Include entries are plain name endings, not patterns: "train.jsonl" also accepts
    // "old_train.jsonl". The extension check below still applies, so an entry cannot let in
    // another file type.
    auto matches = [&](const std::string& inc) { return base::HasSuffix(name, inc); };
    if (!include.empty() && std::none_of(include.begin(), include.end(), matches)) continue;
    if (!base::HasSuffix(name, ".json") && !base::HasSuffix(name, ".jsonl")) continue;
    auto got = readDataFile(path);
    if (!got) return Fail(Errorf("read %s: %w", path, got.error()));
    for (auto& r : *got) records.push_back(std::move(r));
  }
  return records;
}

// ---------------------------------------------------------------------------
// Traces

std::string traceFileName(std::string_view taskID) {
  // Works per decoded character, not per byte, so "a/é" becomes "a__.jsonl" with one underscore
  // for the two-byte letter. The mapping is not one-to-one: "a/b" and "a:b" share a name, and a
  // later trace takes the place of the earlier one.
  std::string name;
  for (size_t i = 0; i < taskID.size();) {
    size_t len = 1;
    char32_t r = base::DecodeRune(taskID, i, &len);
    const bool keep =
        (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' || r == '_';
    // The narrowing cast is reached just for kept characters, which are all ASCII.
    name += keep ? static_cast<char>(r) : '_';
    i += len;
  }
  return name + ".jsonl";
}

base::Status writeTrace(const std::string& tracesDir, const std::string& taskID, const SandboxResult& result) {
  const json::MarshalOptions compact{.escapeHTML = false, .sortKeys = true};
  std::string content;
  // Lines are gathered in memory, so an entry that cannot be marshalled returns an error before
  // the file is touched.
  auto addLine = [&](const ojson& v) -> base::Status {
    auto text = json::Marshal(v, compact);
    if (!text) return Fail(text.error());
    content += *text;
    content += '\n';
    return {};
  };
  if (!result.Trace.empty()) {
    for (const ojson& entry : result.Trace) TW_TRY(addLine(entry));
  } else {
    // A task without trace entries still leaves one line, so its answer can be found on disk.
    ojson summary = ojson::object();
    summary["metrics"] = result.Metrics;
    summary["output"] = result.Output;
    summary["task_id"] = taskID;
    TW_TRY(addLine(summary));
  }
  // The traces directory is also the harness's working directory: whatever
  // it planted at the name (a link, a FIFO, a file with more links), like an
  // earlier run's trace, is replaced, never opened. A name still free, as in
  // a fresh output directory, is simply created.
  const std::string path = base::Join(tracesDir, traceFileName(taskID));
  // Success and every error but EEXIST return here; a name already taken is the one case that goes
  // on to the atomic replacement.
  if (auto st = base::WriteNewFile(path, content, 0666); st || !base::HasErrno(st.error(), EEXIST)) return st;
  return base::WriteFileAtomicNoFollow(path, content, 0666, base::Durability::Unsynced);
}

// ---------------------------------------------------------------------------
// Scores

ojson RunScores::ToJSON() const {
  // Members keep the order in which they are assigned here. The names must match those
  // ParseRunScores and parseTaskScore look up.
  ojson o = ojson::object();
  o["harness_dir"] = HarnessDir;
  o["suite"] = Suite;
  o["timestamp"] = base::FormatRFC3339Nano(Timestamp);
  o["samples_total"] = SamplesTotal;
  o["samples_run"] = SamplesRun;
  o["samples_error"] = SamplesError;
  o["acc"] = Accuracy;
  o["ctx_tokens_mean"] = ContextTokens;
  o["wall_ms_total"] = WallMsTotal;
  // An empty list is stored as null, not [], and ParseRunScores reads null back as an empty list.
  if (TaskScores.empty()) {
    o["task_scores"] = nullptr;
  } else {
    ojson list = ojson::array();
    for (const TaskScore& t : TaskScores) {
      ojson s = ojson::object();
      s["task_id"] = t.TaskID;
      s["correct"] = t.Correct;
      s["output"] = t.Output;
      // A null label and an empty error are left out, while output and metrics are written even
      // when null.
      if (!t.Label.is_null()) s["label"] = t.Label;
      s["metrics"] = t.Metrics;
      if (!t.ErrorMessage.empty()) s["error"] = t.ErrorMessage;
      list.push_back(std::move(s));
    }
    o["task_scores"] = std::move(list);
  }
  return o;
}

base::Result<RunScores> ParseRunScores(std::string_view text, TaskList tasks) {
  TW_ASSIGN(ojson doc, json::ParseObject(text));
  RunScores s;
  TW_ASSIGN(s.HarnessDir, json::GetString(doc, "harness_dir"));
  TW_ASSIGN(s.Suite, json::GetString(doc, "suite"));
  TW_TRY(getTime(doc, "timestamp", &s.Timestamp));
  TW_ASSIGN(s.SamplesTotal, json::GetInt64(doc, "samples_total"));
  TW_ASSIGN(s.SamplesRun, json::GetInt64(doc, "samples_run"));
  TW_ASSIGN(s.SamplesError, json::GetInt64(doc, "samples_error"));
  TW_ASSIGN(s.Accuracy, json::GetDouble(doc, "acc"));
  TW_ASSIGN(s.ContextTokens, json::GetDouble(doc, "ctx_tokens_mean"));
  TW_ASSIGN(s.WallMsTotal, json::GetInt64(doc, "wall_ms_total"));
  // Read in place (GetArray would copy the whole list); the same checks.
  const ojson* list = json::Field(doc, "task_scores");
  if (list == nullptr || list->is_null()) return s;
  if (!list->is_array()) return Fail(json::TypeError(*list, "task_scores", "array"));
  for (size_t i = 0; i < list->size(); ++i) {
    // Each element is parsed even when the caller does not keep the list, so a malformed entry
    // fails the call in either mode.
    TW_ASSIGN(TaskScore t, parseTaskScore((*list)[i], i));
    if (tasks == TaskList::Keep) s.TaskScores.push_back(std::move(t));
  }
  return s;
}

// ---------------------------------------------------------------------------
// The run

base::Result<RunScores> Run(const base::Context& ctx, const std::string& harnessDir, const RunOptions& options,
                            const Suite& suite) {
  // Directories, dataset and configuration are prepared before the runner starts, so a bad dataset
  // fails without launching Python. Then the tasks go one at a time through a single sandbox, and
  // the scores are written after the last one. A failed task is recorded and the loop goes on; an
  // ended context or an interrupt abandons the run.
  const std::string outDir = options.OutDir.empty() ? base::Join(harnessDir, "eval_out") : options.OutDir;
  if (auto st = base::MkdirAll(outDir, 0755); !st) return Fail(Errorf("create output dir: %w", st.error()));
  const std::string tracesDir = base::Join(outDir, "traces");
  // The harness works in the output directory, so "traces" must be a real
  // directory, not a link it left there.
  if (auto st = base::MkdirAllNoFollow(outDir, "traces", 0755); !st) {
    return Fail(Errorf("create traces dir: %w", st.error()));
  }

  auto loaded = loadDataset(suite);
  if (!loaded) return Fail(Errorf("load dataset: %w", loaded.error()));
  std::vector<ojson> records = std::move(*loaded);
  selectRecords(records, options.Samples, options.Seed);

  // The configuration is read only when the suite gives command.args as a
  // list; a value that is not a JSON object leaves it empty.
  ojson config = ojson::object();
  if (suite.Command.HasArgs()) {
    if (auto it = suite.Metadata.find("harness_config"); it != suite.Metadata.end()) {
      if (auto parsed = json::Parse(it->second); parsed && parsed->is_object()) config = normalizeValue(*parsed);
    }
  }

  // One runner serves all tasks, so what the harness learns from an update can carry over to later
  // tasks.
  auto sandbox = NewSandbox(ctx, base::Join(harnessDir, "harness.py"), config, options.Sandbox);
  if (!sandbox) return Fail(Errorf("start sandbox: %w", sandbox.error()));
  Sandbox& sb = **sandbox;  // closed by its destructor on every way out
  base::WriterPtr warnings = options.Warnings ? options.Warnings : base::Stderr();

  RunScores scores;
  scores.HarnessDir = harnessDir;
  scores.Suite = suite.Name;
  scores.Timestamp = base::Now();
  // Counted after sampling, so this is the size of the sample, not of the dataset.
  scores.SamplesTotal = static_cast<int64_t>(records.size());
  // What the harness answers is kept and shown masked; only the comparison
  // with the label sees it as it came.
  const base::Redactor redactor = claudehome::StandardRedactor();
  // A steady clock is immune to changes of the system time. NewSandbox returns once the process
  // has started, so the harness's import, done in the runner, can still fall within the first
  // task's time.
  const auto started = std::chrono::steady_clock::now();

  int64_t tokenSum = 0;
  int64_t correct = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    // Err() converts to false once the context has ended, hence the negated test. Traces of
    // finished tasks stay on disk, but no scores.json is written.
    if (auto err = ctx.Err(); !err) return Fail(err.error());
    if (base::InterruptReceived()) return Fail(base::Error("interrupted"));
    const ojson& record = records[i];
    std::string taskID;
    // A missing, empty or non-string "__id" falls back to the position in the sample: index 3
    // becomes "task_0003".
    if (auto it = record.find("__id"); it != record.end() && it->is_string()) taskID = it->get<std::string>();
    if (taskID.empty()) taskID = base::Sprintf("task_%04d", static_cast<int64_t>(i));
    ojson label;
    if (auto it = record.find("__label"); it != record.end()) label = *it;

    auto result = sb.RunTask(ctx, taskID, record, outDir);
    ++scores.SamplesRun;
    TaskScore score;
    score.TaskID = taskID;
    score.Label = label;
    // Two kinds of failure meet here: RunTask itself failing (a timeout, a closed runner) and an
    // answer that carries an error. Either way the task stays in the list with its masked message
    // and gets no trace file.
    if (!result || !result->Error.empty()) {
      ++scores.SamplesError;
      score.ErrorMessage = redactor.Redact(result ? result->Error : result.error().Message());
    } else {
      double tokens = 0;
      if (result->Metrics.is_object()) {
        if (auto it = result->Metrics.find("context_tokens"); it != result->Metrics.end() && toFloat64(*it, &tokens)) {
          tokenSum = addSaturating(tokenSum, truncatedTokens(tokens));
        }
      }
      // Must come before the move and the masking below: result is emptied by the one, and a
      // masked output could no longer match its label. A task without a label is not compared.
      if (!label.is_null()) score.Correct = textForm(result->Output) == textForm(label);
      SandboxResult kept = std::move(*result);
      kept.TaskID = taskID;
      maskAnswer(redactor, kept.Output);
      maskAnswer(redactor, kept.Metrics);
      for (ojson& entry : kept.Trace) maskAnswer(redactor, entry);
      // Written before the next task is sent, so however the run ends, every
      // answer read so far has its trace on disk.
      if (auto st = writeTrace(tracesDir, taskID, kept); !st) {
        (void)warnings->Write(
            redactor.Redact(base::Sprintf("warn: write trace for %s: %v\n", taskID, st.error())));
      }
      score.Output = std::move(kept.Output);
      score.Metrics = std::move(kept.Metrics);
      // SendUpdate just queues the message; it goes out with the next task, or in Close after the
      // last one. Failed and unlabelled tasks send no update.
      if (!label.is_null()) (void)sb.SendUpdate(taskID, record, label);
    }
    if (score.Correct) ++correct;
    scores.TaskScores.push_back(std::move(score));
  }
  const auto loopTime = std::chrono::steady_clock::now() - started;
  scores.WallMsTotal = std::chrono::duration_cast<std::chrono::milliseconds>(loopTime).count();
  // Guards against 0/0 for an empty dataset, which would give NaN, a value JSON cannot hold.
  if (scores.SamplesRun > 0) {
    // Failed tasks count in the divisor: 10 run, 2 failed and 6 correct gives 0.6, not 0.75. The
    // token mean is diluted in the same way, since a failed task adds no tokens.
    scores.Accuracy = static_cast<double>(correct) / static_cast<double>(scores.SamplesRun);
    scores.ContextTokens = static_cast<double>(tokenSum) / static_cast<double>(scores.SamplesRun);
  }
  // The interrupt handler kills the runner before the tool dies: the tasks
  // that failed of it are no results, and an interrupted run writes no score
  // file.
  if (base::InterruptReceived()) return Fail(base::Error("interrupted"));
  // Written before Close, whose status is dropped, so a runner that is slow to stop or ends badly
  // cannot cost the run its scores.
  if (auto st = writeJSON(base::Join(outDir, "scores.json"), scores.ToJSON()); !st) {
    return Fail(Errorf("write scores.json: %w", st.error()));
  }
  (void)sb.Close();
  return scores;
}

}  // namespace tarnwick::eval
