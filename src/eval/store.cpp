// The experience store: candidates written by the outside optimizer, read
// here for listing, the Pareto frontier and the diff of two candidates.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "eval/eval.h"
#include "eval/internal.h"

namespace tarnwick::eval {

namespace {

using base::Errorf;
using base::Fail;
namespace json = base::json;

// These three limits are byte counts: 4 << 20 is 4194304, or 4 MiB, and the others come to 256 MiB
// and 16 MiB. Each is handed to ReadRegularFile as the limit for one file, not for a whole
// candidate.
constexpr size_t kMaxMetadataFile = size_t{4} << 20;
constexpr size_t kMaxScoresFile = size_t{256} << 20;
// Besides harness.py in Diff, this limit applies to every regular file that SnapshotSkill copies,
// so changing it affects both.
constexpr size_t kMaxHarnessFile = size_t{16} << 20;

// Any getter that fails ends the parse with its error, so a half-filled CandidateMeta is never
// returned. The valid and invalid flags are read as two separate values and are not reconciled
// here.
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

// Sets or clears flags in a candidate's metadata.json, keeping every other
// key where it stands. The file is the optimizer's: it is read and replaced
// only when it is a regular file inside the store, never through a link.
base::Status updateMeta(const std::string& root, const std::string& name, bool setValid) {
  // The name is checked before it becomes part of a path, because the join below would otherwise
  // accept a name that leads out of candidates/.
  if (!base::ValidComponentName(name)) return Fail(Errorf("invalid candidate name %q", name));
  const std::string path = base::Join(root, "candidates", name, "metadata.json");
  // Lstat describes a link itself rather than its target, so a metadata.json that is a link fails
  // the IsRegular test below.
  auto info = base::Lstat(path);
  if (!info) return Fail(Errorf("read metadata.json: %w", info.error()));
  if (!info->IsRegular()) return Fail(Errorf("read metadata.json: %s is not a regular file", path));
  TW_ASSIGN(std::string text, base::ReadRegularFile(path, kMaxMetadataFile));
  auto doc = json::ParseObject(text);
  if (!doc) return Fail(Errorf("parse metadata.json: %w", doc.error()));
  // The two directions are not mirror images. Marking valid also removes "invalid", while marking
  // invalid leaves "valid" as it stands, so a candidate marked valid and then invalid carries both
  // flags as true.
  if (setValid) {
    (*doc)["valid"] = true;
    doc->erase("invalid");
  } else {
    (*doc)["invalid"] = true;
  }
  // The whole new text is built before the file is touched, so a failure to marshal leaves
  // metadata.json as it was.
  TW_ASSIGN(std::string out, json::Marshal(*doc, {.indent = true, .finalNewline = true}));
  if (auto st = base::WriteFileAtomic(path, out, 0644); !st) {
    return Fail(Errorf("write metadata.json: %w", st.error()));
  }
  return {};
}

// True when o is at least as good as c on both axes, with higher accuracy and fewer context tokens
// being better, and strictly better on one. Accuracy 0.9 at 100 tokens dominates 0.9 at 120. Two
// equal scores do not dominate each other, which keeps ties on the frontier.
bool dominates(const RunScores& o, const RunScores& c) {
  return o.Accuracy >= c.Accuracy && o.ContextTokens <= c.ContextTokens &&
         (o.Accuracy > c.Accuracy || o.ContextTokens < c.ContextTokens);
}

}  // namespace

// The candidates directory is made before the Store is handed out, so Candidates() has a directory
// to read even when nothing has been written yet.
base::Result<Store> NewStore(const std::string& root) {
  if (auto st = base::MkdirAll(base::Join(root, "candidates"), 0755); !st) {
    return Fail(Errorf("create store: %w", st.error()));
  }
  return Store{root};
}

// Metadata is required and scores are not: an unreadable or unparsable metadata.json fails the
// whole load. Callers must therefore test rec.Scores before using it.
base::Result<CandidateRecord> loadCandidate(const std::string& dir) {
  CandidateRecord rec;
  rec.Dir = dir;
  auto meta = base::ReadRegularFile(base::Join(dir, "metadata.json"), kMaxMetadataFile);
  if (!meta) return Fail(Errorf("read metadata.json: %w", meta.error()));
  auto parsed = parseMeta(*meta);
  if (!parsed) return Fail(Errorf("parse metadata.json: %w", parsed.error()));
  rec.Meta = std::move(*parsed);
  // Scores are optional: a missing or broken file leaves the candidate unscored.
  // Only the summary is kept, so a store of many candidates is held in memory
  // that grows with the candidates, not with their tasks.
  if (auto text = base::ReadRegularFile(base::Join(dir, "scores.json"), kMaxScoresFile)) {
    if (auto scores = ParseRunScores(*text, TaskList::Check)) rec.Scores = std::move(*scores);
  }
  return rec;
}

// One bad entry does not fail the listing: anything that is not a real directory, links included,
// and any candidate that loadCandidate rejects is left out without an error. Only a failure to
// read the candidates directory itself is returned.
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
  // Oldest first. The stable sort keeps candidates with equal creation times in the order
  // ReadDirNames gave them.
  std::stable_sort(out.begin(), out.end(), [](const CandidateRecord& a, const CandidateRecord& b) {
    return a.Meta.CreatedAt < b.Meta.CreatedAt;
  });
  return out;
}

// Compares each candidate with all the others, so the work grows with the square of their number,
// and keeps the input order. With A at 0.9 and 100 tokens, B at 0.8 and 50, and C at 0.8 and 120,
// A removes C, while A and B both stay.
std::vector<CandidateRecord> paretoFilter(const std::vector<CandidateRecord>& candidates) {
  std::vector<CandidateRecord> out;
  for (const CandidateRecord& c : candidates) {
    const bool dominated = std::any_of(candidates.begin(), candidates.end(), [&](const CandidateRecord& o) {
      // Records sharing an ID never remove one another. An unscored candidate neither dominates
      // nor is dominated, so it would pass through; ParetoFrontier drops those beforehand.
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
    // Filtering comes before the comparison so that a candidate that is not valid cannot push a
    // valid one off the frontier. It also guarantees that every record returned has Scores, which
    // refreshPareto relies on.
    if (c.IsValid() && c.Scores) kept.push_back(std::move(c));
  }
  return paretoFilter(kept);
}

// Lines are compared by position, with no search for matching runs and no hunk headers. For "x",
// "y" against "x", "z", "y" the output is "- y", "+ z", "+ y": one inserted line shifts everything
// after it.
std::string unifiedDiff(std::string_view a, std::string_view b, std::string_view labelA, std::string_view labelB) {
  const std::vector<std::string> la = base::Split(a, "\n");
  const std::vector<std::string> lb = base::Split(b, "\n");
  std::string out = base::Sprintf("--- %s\n+++ %s\n", labelA, labelB);
  const size_t n = std::max(la.size(), lb.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& x = i < la.size() ? la[i] : std::string();
    const std::string& y = i < lb.size() ? lb[i] : std::string();
    if (x == y) continue;
    // The size tests keep the shorter text from printing empty lines past its end.
    if (i < la.size()) out += "- " + x + "\n";
    if (i < lb.size()) out += "+ " + y + "\n";
  }
  return out;
}

// The arguments are directory names, not the IDs held in the metadata. Both candidates need
// loadable metadata and a harness.py, or the call fails.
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
  auto ha = base::ReadRegularFile(base::Join(ca->Dir, "harness.py"), kMaxHarnessFile);
  if (!ha) return Fail(Errorf("read harness.py for %s: %w", a, ha.error()));
  auto hb = base::ReadRegularFile(base::Join(cb->Dir, "harness.py"), kMaxHarnessFile);
  if (!hb) return Fail(Errorf("read harness.py for %s: %w", b, hb.error()));

  std::string out = base::Sprintf("=== code diff: %s → %s ===\n", a, b);
  out += unifiedDiff(*ha, *hb, a + "/harness.py", b + "/harness.py");
  // The score section appears only if both sides are scored. Deltas are b minus a with an explicit
  // sign: accuracy 0.80 to 0.85 prints +0.0500, and 1200 to 1000 tokens prints -200.0, where the
  // negative number is the improvement.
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

base::Status Store::MarkValid(const std::string& name) const {
  if (auto st = updateMeta(Root, name, true); !st) return Fail(Errorf("mark %s valid: %w", name, st.error()));
  return {};
}

base::Status Store::MarkInvalid(const std::string& name) const {
  if (auto st = updateMeta(Root, name, false); !st) return Fail(Errorf("mark %s invalid: %w", name, st.error()));
  return {};
}

base::Status Store::SnapshotSkill(const std::string& skillDir) const {
  // The work sits in a lambda so that each early return, whatever its cause, gets the same
  // "snapshot skill" prefix at the single check below.
  auto snapshot = [&]() -> base::Status {
    const std::string src = base::Clean(skillDir);
    auto top = base::Lstat(src);
    if (!top) return Fail(top.error());
    if (!top->IsDir()) return Fail(Errorf("%s is not a directory", src));
    if (!base::IsRegular(base::Join(src, "SKILL.md"))) return Fail(Errorf("%s holds no SKILL.md", src));
    const std::string parent = base::Join(Root, "snapshots");
    // The parent must exist first, since the plain mkdir used for dest creates only the last path
    // component.
    TW_TRY(base::MkdirAll(parent, 0755));
    const std::string dest = base::Join(parent, base::Base(src) + "-" + base::CompactStamp(base::Now()));
    // A snapshot is never added to or overwritten: a second one in the same
    // second is refused.
    if (::mkdir(dest.c_str(), 0755) != 0) return Fail(base::PathError("mkdir", dest, errno));
    // The walk has to reach a directory before its contents, because each target is created inside
    // a directory made by an earlier step.
    return base::Walk(src, [&](const std::string& path, base::FileType type) -> base::Result<base::WalkAction> {
      // The top directory is already there as dest, so creating it again would fail.
      if (path == src) return base::WalkAction::Continue;
      TW_ASSIGN(std::string rel, base::Rel(src, path));
      const std::string target = base::Join(dest, rel);
      // Only directories and regular files are copied; links and other kinds match neither branch
      // and are passed over.
      if (type == base::FileType::Directory) {
        if (::mkdir(target.c_str(), 0755) != 0) return Fail(base::PathError("mkdir", target, errno));
      } else if (type == base::FileType::Regular) {
        TW_ASSIGN(std::string data, base::ReadRegularFile(path, kMaxHarnessFile));
        auto info = base::Lstat(path);
        // The mask keeps just the read, write and execute bits, so mode 04755 is passed on as
        // 0755. If the file can no longer be examined, 0644 is used.
        TW_TRY(base::CreateExclusive(target, data, info ? (info->perm & 0777) : 0644));
      }
      return base::WalkAction::Continue;
    });
  };
  if (auto st = snapshot(); !st) return Fail(Errorf("snapshot skill %s: %w", skillDir, st.error()));
  return {};
}

base::Status Store::refreshPareto() const {
  auto frontier = ParetoFrontier();
  if (!frontier) return Fail(Errorf("refresh pareto: %w", frontier.error()));
  // Starting from an explicit array makes an empty frontier come out as an empty list.
  ojson list = ojson::array();
  for (const CandidateRecord& c : *frontier) {
    ojson entry = ojson::object();
    // The name is the candidate's directory name, the form Diff and the Mark methods take; the id
    // comes from its metadata and may differ.
    entry["name"] = base::Base(c.Dir);
    entry["id"] = c.Meta.ID;
    // Scores is read without a test because ParetoFrontier returns only scored candidates.
    entry["acc"] = c.Scores->Accuracy;
    entry["ctx_tokens"] = c.Scores->ContextTokens;
    list.push_back(std::move(entry));
  }
  auto text = json::Marshal(list, {.indent = true, .finalNewline = true});
  if (!text) return Fail(Errorf("refresh pareto: %w", text.error()));
  if (auto st = base::WriteFileAtomic(base::Join(Root, "pareto.json"), *text, 0644); !st) {
    return Fail(Errorf("refresh pareto: %w", st.error()));
  }
  return {};
}

}  // namespace tarnwick::eval
