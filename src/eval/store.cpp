// The experience store: candidates written by the outside optimizer, read
// here for listing, the Pareto frontier and the diff of two candidates.
#include <algorithm>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "eval/eval.h"
#include "eval/internal.h"

namespace tarnwick::eval {

namespace {

using base::Errorf;
using base::Fail;
namespace json = base::json;

constexpr size_t kMaxMetadataFile = size_t{4} << 20;
constexpr size_t kMaxScoresFile = size_t{256} << 20;
constexpr size_t kMaxHarnessFile = size_t{16} << 20;

base::Result<CandidateMeta> parseMeta(std::string_view text) {
  TW_ASSIGN(ojson doc, json::ParseObject(text));
  CandidateMeta m;
  TW_ASSIGN(m.ID, json::GetString(doc, "id"));
  TW_ASSIGN(m.Parent, json::GetString(doc, "parent"));
  TW_ASSIGN(m.Rationale, json::GetString(doc, "rationale"));
  TW_ASSIGN(m.Valid, json::GetBool(doc, "valid"));
  TW_ASSIGN(m.Invalid, json::GetBool(doc, "invalid"));
  TW_TRY(getTime(doc, "created_at", &m.CreatedAt));
  return m;
}

bool dominates(const RunScores& o, const RunScores& c) {
  return o.Accuracy >= c.Accuracy && o.ContextTokens <= c.ContextTokens &&
         (o.Accuracy > c.Accuracy || o.ContextTokens < c.ContextTokens);
}

}  // namespace

base::Result<Store> NewStore(const std::string& root) {
  if (auto st = base::MkdirAll(base::Join(root, "candidates"), 0755); !st) {
    return Fail(Errorf("create store: %w", st.error()));
  }
  return Store{root};
}

base::Result<CandidateRecord> loadCandidate(const std::string& dir) {
  CandidateRecord rec;
  rec.Dir = dir;
  auto meta = readDocument(base::Join(dir, "metadata.json"), kMaxMetadataFile);
  if (!meta) return Fail(Errorf("read metadata.json: %w", meta.error()));
  auto parsed = parseMeta(*meta);
  if (!parsed) return Fail(Errorf("parse metadata.json: %w", parsed.error()));
  rec.Meta = std::move(*parsed);
  // Scores are optional: a missing or broken file leaves the candidate unscored.
  if (auto text = readDocument(base::Join(dir, "scores.json"), kMaxScoresFile)) {
    if (auto scores = ParseRunScores(*text)) rec.Scores = std::move(*scores);
  }
  return rec;
}

base::Result<std::vector<CandidateRecord>> Store::Candidates() const {
  const std::string dir = base::Join(Root, "candidates");
  auto names = base::ReadDirNames(dir);
  if (!names) return Fail(Errorf("read candidates dir: %w", names.error()));
  std::vector<CandidateRecord> out;
  for (const std::string& name : *names) {
    const std::string path = base::Join(dir, name);
    auto info = base::Lstat(path);
    if (!info || !info->IsDir()) continue;
    if (auto rec = loadCandidate(path)) out.push_back(std::move(*rec));
  }
  std::stable_sort(out.begin(), out.end(), [](const CandidateRecord& a, const CandidateRecord& b) {
    return a.Meta.CreatedAt < b.Meta.CreatedAt;
  });
  return out;
}

std::vector<CandidateRecord> paretoFilter(const std::vector<CandidateRecord>& candidates) {
  std::vector<CandidateRecord> out;
  for (const CandidateRecord& c : candidates) {
    const bool dominated = std::any_of(candidates.begin(), candidates.end(), [&](const CandidateRecord& o) {
      return o.Meta.ID != c.Meta.ID && o.Scores && c.Scores && dominates(*o.Scores, *c.Scores);
    });
    if (!dominated) out.push_back(c);
  }
  return out;
}

base::Result<std::vector<CandidateRecord>> Store::ParetoFrontier() const {
  TW_ASSIGN(std::vector<CandidateRecord> all, Candidates());
  std::vector<CandidateRecord> kept;
  for (auto& c : all) {
    if (c.IsValid() && c.Scores) kept.push_back(std::move(c));
  }
  return paretoFilter(kept);
}

std::string unifiedDiff(std::string_view a, std::string_view b, std::string_view labelA, std::string_view labelB) {
  const std::vector<std::string> la = base::Split(a, "\n");
  const std::vector<std::string> lb = base::Split(b, "\n");
  std::string out = base::Sprintf("--- %s\n+++ %s\n", labelA, labelB);
  const size_t n = std::max(la.size(), lb.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& x = i < la.size() ? la[i] : std::string();
    const std::string& y = i < lb.size() ? lb[i] : std::string();
    if (x == y) continue;
    if (i < la.size()) out += "- " + x + "\n";
    if (i < lb.size()) out += "+ " + y + "\n";
  }
  return out;
}

base::Result<std::string> Store::Diff(const std::string& a, const std::string& b) const {
  // Names address one directory below candidates/; nothing else is read.
  for (const std::string& name : {a, b}) {
    if (!base::ValidComponentName(name)) return Fail(Errorf("invalid candidate name %q", name));
  }
  const std::string dir = base::Join(Root, "candidates");
  auto ca = loadCandidate(base::Join(dir, a));
  if (!ca) return Fail(Errorf("load candidate %s: %w", a, ca.error()));
  auto cb = loadCandidate(base::Join(dir, b));
  if (!cb) return Fail(Errorf("load candidate %s: %w", b, cb.error()));
  auto ha = readDocument(base::Join(ca->Dir, "harness.py"), kMaxHarnessFile);
  if (!ha) return Fail(Errorf("read harness.py for %s: %w", a, ha.error()));
  auto hb = readDocument(base::Join(cb->Dir, "harness.py"), kMaxHarnessFile);
  if (!hb) return Fail(Errorf("read harness.py for %s: %w", b, hb.error()));

  std::string out = base::Sprintf("=== code diff: %s → %s ===\n", a, b);
  out += unifiedDiff(*ha, *hb, a + "/harness.py", b + "/harness.py");
  if (ca->Scores && cb->Scores) {
    const RunScores& sa = *ca->Scores;
    const RunScores& sb = *cb->Scores;
    out += "\n=== score delta ===\n";
    out += base::Sprintf("  acc:       %+.4f  (%s: %.4f → %s: %.4f)\n", sb.Accuracy - sa.Accuracy, a, sa.Accuracy, b,
                         sb.Accuracy);
    out += base::Sprintf("  ctx_tokens: %+.1f  (%s: %.1f → %s: %.1f)\n", sb.ContextTokens - sa.ContextTokens, a,
                         sa.ContextTokens, b, sb.ContextTokens);
  }
  return out;
}

}  // namespace tarnwick::eval
