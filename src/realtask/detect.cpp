// Choosing the project directory of the real-task trial.
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/text.h"
#include "claudehome/claudehome.h"
#include "realtask/internal.h"

// Scores are sums of doubles compared against fixed thresholds
// (0.6 + 0.08 + 0.1 + 0.12 is 0.8999999999999999, below 0.9); reassociation
// by fast-math would change decisions.
#ifdef __FAST_MATH__
#error "the real-task scores must be computed without -ffast-math"
#endif

namespace tarnwick::realtask {

namespace {

// Bounds the walk over a big tree. The counts become approximate past it, which does no harm
// because the score only asks for more than 5 sources and more than 10 files.
constexpr size_t kSummaryCap = 2000;
constexpr size_t kMaxMarkers = 12;
constexpr size_t kMaxTopDirs = 12;
constexpr size_t kMaxSamples = 16;

constexpr std::array<std::string_view, 15> kSourceExtensions = {
    ".c", ".h", ".cpp", ".hpp", ".cc", ".hh", ".go", ".py", ".js", ".ts", ".java", ".cs", ".swift", ".rs", ".kt"};
// Compared with exact case against file names at any depth, not just in the root. A .git directory
// is skipped before this test, so ".git" counts as a marker only when it is a file, as in a linked
// worktree.
constexpr std::array<std::string_view, 9> kMarkerNames = {
    ".git", "go.mod", "package.json", "pyproject.toml", "requirements.txt", "CMakeLists.txt", "pom.xml",
    "Cargo.toml", "Makefile"};
// Kept in lower case, because shouldSkipSummaryDir lowers the name first: "Build" is skipped like
// "build".
constexpr std::array<std::string_view, 8> kSummarySkipDirs = {".git",   "dist",      "venv",   ".venv",
                                                              "build",  "target",    ".tarnwick", "node_modules"};

// Top-level directories of the system; /root is handled apart (it may be the
// user's home).
constexpr std::array<std::string_view, 9> kSystemTopDirs = {"bin", "boot", "dev",  "etc", "proc",
                                                            "sbin", "sys", "usr", "var"};

// Drive-letter paths as users write them in task descriptions. Latin-1 so
// that a stray invalid byte in the description cannot stop the match.
const RE2& drivePathPattern() {
  // Built on first use, which the language makes thread-safe for a static local, and never
  // deleted, so it stays usable during shutdown.
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(R"(([A-Za-z]:[/\\][^\s"'<>|]+))", opts);
  }();
  return *re;
}

bool contains(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

std::string_view trimLeftSet(std::string_view s, std::string_view set) {
  while (!s.empty() && contains(set, s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimRightSet(std::string_view s, std::string_view set) {
  while (!s.empty() && contains(set, s.back())) s.remove_suffix(1);
  return s;
}

// Compares whole path components: "/root2" starts with "/root" but is not within it, since the
// next character is not a slash. Both paths must be cleaned, without a trailing slash. An empty
// dir contains nothing.
bool within(std::string_view path, std::string_view dir) {
  if (dir.empty()) return false;
  if (dir == "/") return true;
  return path == dir || (base::HasPrefix(path, dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// The rules on one absolute, cleaned form of a path.
std::string safetyOf(const std::string& path, const std::string& skillDir, const std::string& home) {
  // Matches the skill directory itself, not what lies below it. It is tested first, so this more
  // specific reason wins over the general ones.
  if (!skillDir.empty() && samePath(path, skillDir)) return "selected directory is the generated skill directory";
  if (path == "/") return "root directory";
  if (!path.empty() && path[0] == '/') {
    std::string_view rest = std::string_view(path).substr(1);
    // For "/usr/local/x" this is "usr". For "/etc" no further slash is found and the whole rest is
    // taken.
    std::string_view top = rest.substr(0, rest.find('/'));
    // The prefix test covers lib, lib32, lib64 and whatever other top-level name starts with those
    // letters.
    const bool system = std::find(kSystemTopDirs.begin(), kSystemTopDirs.end(), top) != kSystemTopDirs.end() ||
                        base::HasPrefix(top, "lib");
    if (system) return "system directory";
    // "/root/app" passes only if the home directory contains it, for example when home is "/root".
    // With an unknown, empty home it is refused.
    if (top == "root" && !within(path, home)) return "system directory";
  }
  // A plain substring test, so skills below a project are refused as well as those in the user's
  // home.
  if (base::Contains(path, ".claude/skills")) return "Claude skills directory";
  return "";
}

std::string absOrSelf(std::string_view path) {
  // A failure is not reported: the path is used as given, and callers go on with a possibly
  // relative one.
  auto abs = base::Abs(path);
  return abs ? *abs : std::string(path);
}

// Walks depth-first and adds up into the one shared summary, so the limits apply to the whole tree
// and not to each directory. A directory that cannot be listed adds nothing beyond its own count.
void walkSummary(const std::string& dir, const std::string& rel, bool atRoot, DirectorySummary& s) {
  auto names = base::ReadDirNames(dir);
  if (!names) return;
  for (const auto& name : *names) {
    const std::string full = dir == "/" ? "/" + name : dir + "/" + name;
    const std::string relPath = rel.empty() ? name : rel + "/" + name;
    // Lstat does not follow links, so a link to a directory is counted as a file and never
    // entered. That keeps the walk inside the tree and free of cycles.
    auto info = base::Lstat(full);
    if (!info) continue;
    if (info->IsDir()) {
      // Comes before the counter, so a skipped directory is missing from DirCount and
      // TopDirectories too.
      if (shouldSkipSummaryDir(name)) continue;
      ++s.DirCount;
      if (atRoot && s.TopDirectories.size() < kMaxTopDirs) s.TopDirectories.push_back(name);
      // Past the cap every further directory is still counted once, but
      // not entered.
      if (static_cast<size_t>(s.FileCount + s.DirCount) > kSummaryCap) continue;
      // Entered only while files and directories together are within the cap. Files are checked
      // against the cap on their own, so with 1500 files and 600 directories no further directory
      // is entered, yet the files of open directories are still counted.
      walkSummary(full, relPath, false, s);
      continue;
    }
    ++s.FileCount;
    if (s.MarkerFiles.size() < kMaxMarkers &&
        std::find(kMarkerNames.begin(), kMarkerNames.end(), name) != kMarkerNames.end()) {
      s.MarkerFiles.push_back(name);
    }
    const std::string ext = base::ToLowerASCII(base::Ext(name));
    if (!ext.empty() && std::find(kSourceExtensions.begin(), kSourceExtensions.end(), ext) != kSourceExtensions.end()) {
      ++s.SourceFiles;
    }
    // Samples keep the path relative to the root, whereas markers above keep the bare name.
    if (s.SampleFiles.size() < kMaxSamples) s.SampleFiles.push_back(relPath);
    // Past the cap every further file is counted and ends its directory.
    if (static_cast<size_t>(s.FileCount) > kSummaryCap) return;
  }
}

DetectionResult withSchema(DetectionResult r) {
  r.Schema = kDetectionSchema;
  return r;
}

}  // namespace

// Sort key, lowest first. It sets the order in which candidates are listed for claude and decides
// ties in bestSafeCandidate. An unknown source sorts last.
int candidateRank(std::string_view source) {
  if (source == "explicit") return 0;
  if (source == "cwd") return 1;
  if (source == "description") return 2;
  if (source == "git-root") return 3;
  return 10;
}

// Makes two passes over the text: drive-letter paths first, then words that start like a Unix
// path. The result is therefore not in reading order across the two kinds, and duplicates stay in;
// collectCandidates removes them.
std::vector<std::string> extractPaths(std::string_view description) {
  std::vector<std::string> drive;
  re2::StringPiece input(description.data(), description.size());
  re2::StringPiece match;
  // Each call finds the leftmost match and consumes the input up to its end,
  // so matches never overlap.
  while (RE2::FindAndConsume(&input, drivePathPattern(), &match)) {
    std::string_view m(match.data(), match.size());
    // The pattern runs up to a blank, a quote, an angle bracket or a bar, so it takes sentence
    // punctuation along: "C:\work\app)." is trimmed to "C:\work\app".
    drive.emplace_back(trimRightSet(m, ".,;:)]}"));
  }

  std::vector<std::string> words;
  for (const auto& field : base::Fields(description)) {
    constexpr std::string_view kEnds = "\"',;:()[]{}<>";
    constexpr std::string_view kRightEnds = "\"',;:()[]{}<>.";
    // The dot is trimmed only on the right, because on the left it belongs to "./" and "../".
    // "(./src)." becomes "./src".
    std::string_view w = trimRightSet(trimLeftSet(field, kEnds), kRightEnds);
    // A relative path without such a start, like "src/app", is not recognised: too many ordinary
    // words contain a slash.
    if (base::HasPrefix(w, "/") || base::HasPrefix(w, "./") || base::HasPrefix(w, "../")) words.emplace_back(w);
  }
  drive.insert(drive.end(), words.begin(), words.end());
  return drive;
}

bool shouldSkipSummaryDir(std::string_view name) {
  const std::string lower = base::ToLowerASCII(name);
  return std::find(kSummarySkipDirs.begin(), kSummarySkipDirs.end(), lower) != kSummarySkipDirs.end();
}

DirectorySummary summarizeDirectory(const std::string& root) {
  DirectorySummary s;
  walkSummary(root, "", true, s);
  s.GitRoot = gitRoot(root);
  return s;
}

std::string normalizePathKey(std::string_view path) {
  // Paths are case-sensitive here: the key is the cleaned path itself.
  return base::Clean(path);
}

// Compares names, not files: both sides are made absolute and cleaned, but links are not resolved,
// so a link and its target differ here.
bool samePath(std::string_view a, std::string_view b) {
  return normalizePathKey(absOrSelf(a)) == normalizePathKey(absOrSelf(b));
}

// Returns the reason for refusing a path, or "" if no rule objects. The rules run twice, on the
// path as written and on its resolved form: a link /work/x that points to /etc/x passes the first
// time and is refused as a system directory the second time.
std::string candidateSafety(const std::string& path, const std::string& skillDir) {
  std::string home = base::HomeDir();
  if (!home.empty()) home = base::Clean(absOrSelf(home));
  const std::string cleaned = base::Clean(path);
  std::string risk = safetyOf(cleaned, skillDir, home);
  if (!risk.empty()) return risk;
  // A symbolic link (anywhere along the path) must not lead into what the
  // rules refuse.
  auto canonical = base::CanonicalPath(cleaned);
  // A path that cannot be resolved gets no objection here. Existence is a separate matter, kept in
  // the candidate's Exists, so users of a candidate must test both.
  if (!canonical || *canonical == cleaned) return "";
  // Home and the skill directory have to be resolved too, because comparing a resolved path with
  // an unresolved one would miss a match. If resolving fails, the given form is used.
  std::string canonicalHome = home;
  if (!home.empty()) {
    if (auto h = base::CanonicalPath(home)) canonicalHome = *h;
  }
  std::string canonicalSkill = skillDir;
  if (!skillDir.empty()) {
    if (auto sk = base::CanonicalPath(skillDir)) canonicalSkill = *sk;
  }
  risk = safetyOf(*canonical, canonicalSkill, canonicalHome);
  return risk;
}

WorkdirCandidate buildCandidate(const std::string& path, const std::string& source, const std::string& skillDir) {
  WorkdirCandidate c;
  c.Path = path;
  c.Source = source;
  auto info = base::Stat(path);
  // Stat follows links, so a link to a directory counts as existing, while a plain file does not.
  c.Exists = info && info->IsDir();
  c.Risk = candidateSafety(path, skillDir);
  c.Safe = c.Risk.empty();
  // The tree is walked even for a directory that was refused, so its summary is available beside
  // its risk.
  if (c.Exists) c.Summary = summarizeDirectory(path);
  return c;
}

// Gathers seeds first and builds the candidates afterwards, so a directory named several times is
// judged and walked just once.
std::vector<WorkdirCandidate> collectCandidates(const std::string& description, const std::string& invocationDir,
                                                const std::string& explicitDir, const std::string& skillDir) {
  std::vector<candidateSeed> seeds;
  auto add = [&](std::string_view raw, const char* source) {
    std::string_view t = trimRightSet(trimLeftSet(raw, "\"'"), "\"'");
    t = base::TrimSpace(t);
    if (t.empty()) return;
    seeds.push_back({base::Clean(absOrSelf(t)), source});
  };
  // The order of these calls decides the label of a duplicate, since the first seed with a path
  // wins. Started at the top of a repository, the cwd and git-root seeds collapse into one
  // candidate labelled "cwd", and deterministicWorkdir can then see a list of one.
  add(invocationDir, "cwd");
  add(explicitDir, "explicit");
  for (const auto& p : extractPaths(description)) add(p, "description");
  if (std::string top = gitRoot(invocationDir); !top.empty()) add(top, "git-root");

  std::vector<WorkdirCandidate> out;
  std::vector<std::string> keys;
  for (const auto& seed : seeds) {
    std::string key = normalizePathKey(seed.path);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    out.push_back(buildCandidate(seed.path, seed.source, skillDir));
  }
  // Stable, so paths from the description keep their order of extraction among themselves.
  std::stable_sort(out.begin(), out.end(), [](const WorkdirCandidate& a, const WorkdirCandidate& b) {
    return candidateRank(a.Source) < candidateRank(b.Source);
  });
  return out;
}

bool descriptionMentionsCurrent(std::string_view description) {
  // A substring test, so "currently" counts as well. Only the English word needs lowering.
  return base::Contains(base::ToLowerASCII(description), "current") || base::Contains(description, "当前") ||
         base::Contains(description, "本项目") || base::Contains(description, "当前项目");
}

// Zero means unusable; a usable candidate has at least 0.45. A current directory with a Git root,
// a marker, 6 sources and 11 files gets 0.6 + 0.08 + 0.1 + 0.12 + 0.05, about 0.95; mentioning
// "current" would lift it to 1.05, which is cut to 0.99. The same directory from another source
// ends near 0.8.
double candidateScore(std::string_view description, const WorkdirCandidate& c) {
  if (!c.Exists || !c.Safe) return 0;
  double score = c.Source == "cwd" ? 0.6 : 0.45;
  if (!c.Summary.GitRoot.empty()) score += 0.08;
  if (!c.Summary.MarkerFiles.empty()) score += 0.1;
  if (c.Summary.SourceFiles > 5) score += 0.12;
  if (c.Summary.FileCount > 10) score += 0.05;
  if (c.Source == "cwd" && descriptionMentionsCurrent(description)) score += 0.1;
  if (score > 0.99) score = 0.99;
  return score;
}

// Decides without claude when the current directory is clearly a project. Candidates from other
// sources are never chosen here; no value means that the question is still open.
std::optional<DetectionResult> deterministicWorkdir(const std::string& description,
                                                    const std::vector<WorkdirCandidate>& candidates) {
  for (const auto& c : candidates) {
    if (c.Source != "cwd" || !c.Exists || !c.Safe) continue;
    const double score = candidateScore(description, c);
    DetectionResult r;
    r.Schema = kDetectionSchema;
    r.Confidence = score;
    r.Candidates = candidates;
    if (score >= 0.9) {
      r.SelectedWorkdir = c.Path;
      r.Reason = "current directory has strong project markers";
      return r;
    }
    // The size counts unusable candidates too, so a missing path in the description already rules
    // this case out. A lone directory with a Git root and a marker scores about 0.78 and is taken;
    // with a second candidate beside it, the decision is left open.
    if (candidates.size() == 1 && score >= 0.7) {
      r.SelectedWorkdir = c.Path;
      r.Reason = "current directory is the only safe candidate";
      return r;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

int bestSafeCandidate(const std::vector<WorkdirCandidate>& candidates) {
  int best = -1;
  double bestScore = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    // Scored with an empty description, so the bonus for mentioning the current directory plays no
    // part.
    const double score = candidateScore("", candidates[i]);
    if (score <= 0) continue;
    // Strictly greater, so on a tie the earlier candidate stays, which is the one with the better
    // rank. The result is -1 when none is usable.
    if (best < 0 || score > bestScore) {
      best = static_cast<int>(i);
      bestScore = score;
    }
  }
  return best;
}

std::string stripCodeFences(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (!base::HasPrefix(t, "```")) return std::string(t);
  std::vector<std::string> lines = base::Split(t, "\n");
  // Needs an opening fence, at least one line of content and a closing fence. A reply that does
  // not fit comes back trimmed but otherwise unchanged, and decoding decides about it.
  if (lines.size() < 3 || !base::HasPrefix(base::TrimSpace(lines.back()), "```")) return std::string(t);
  std::vector<std::string> inner(lines.begin() + 1, lines.end() - 1);
  return std::string(base::TrimSpace(base::Join(inner, std::string_view("\n"))));
}

std::string buildDetectionPrompt(const std::string& description, const std::vector<WorkdirCandidate>& candidates) {
  json::ordered_json list = json::ordered_json::array();
  for (const auto& c : candidates) list.push_back(toJSON(c));
  std::string prompt;
  prompt += "You are tarnwick's real task directory detector.\n\n";
  // The limit to the list is only a request to the model; validateDetectionResult enforces it on
  // the answer.
  prompt +=
      "Choose the directory where Claude Code should execute the user's real task after the skill is generated. "
      "Only select a path from the candidate list. If no candidate is safe or clear, set needs_user_input=true.\n\n";
  prompt += "User description:\n";
  prompt += description;
  prompt += "\n\nCandidates:\n";
  prompt += marshalIndented(list, false);
  prompt += "\n\nReturn raw JSON only:\n";
  prompt +=
      "{\n"
      "  \"schema\": \"tarnwick.real-task-detection/v1\",\n"
      "  \"selected_workdir\": \"path from candidates or empty\",\n"
      "  \"confidence\": 0.0,\n"
      "  \"reason\": \"short reason\",\n"
      "  \"needs_user_input\": false,\n"
      "  \"question\": \"\"\n"
      "}\n";
  return std::string(base::TrimSpace(prompt));
}

base::Result<DetectionResult> detectWorkdirWithClaude(const base::Context& ctx, const std::string& description,
                                                      const std::string& invocationDir,
                                                      const std::string& claudeBin, base::Duration timeout,
                                                      const std::vector<WorkdirCandidate>& candidates) {
  if (timeout <= base::Duration::zero()) timeout = 45 * base::kSecond;
  const std::string prompt = buildDetectionPrompt(description, candidates);
  // Choosing from a list needs no tools: the run gets none.
  TW_ASSIGN(std::string answer,
            invokeClaude(ctx, claudeBin, prompt, invocationDir, timeout, std::vector<std::string>{}));
  // The answer is parsed as claude wrote it (the chosen path is compared with
  // the candidates); the texts kept and shown of it are masked.
  const base::Redactor secrets = claudehome::StandardRedactor();
  auto decoded = decodeDetectionResult(stripCodeFences(answer));
  if (!decoded) {
    // The wrapped error can quote parts of the answer, so it is masked as well.
    return base::Fail(secrets.RedactError(base::Errorf("parse Claude workdir detection: %w", decoded.error())));
  }
  DetectionResult checked = validateDetectionResult(std::move(*decoded), candidates);
  checked.Reason = secrets.Redact(checked.Reason);
  checked.Question = secrets.Redact(checked.Question);
  return checked;
}

// Turns claude's answer into one that keeps the caller's rules: a selection counts only if it
// names a listed, existing, safe candidate with enough confidence. Otherwise NeedsUserInput is
// set. SelectedWorkdir may then still hold what claude wrote, so callers must look at
// NeedsUserInput first.
DetectionResult validateDetectionResult(DetectionResult answer, const std::vector<WorkdirCandidate>& candidates) {
  answer.Schema = kDetectionSchema;
  answer.Candidates = candidates;
  if (answer.NeedsUserInput) return answer;
  if (base::TrimSpace(answer.SelectedWorkdir).empty()) {
    answer.NeedsUserInput = true;
    answer.Question = "Claude did not select a real task directory.";
    return answer;
  }
  for (const auto& c : candidates) {
    if (!samePath(c.Path, answer.SelectedWorkdir)) continue;
    // The limit is inclusive: 0.8 is accepted, 0.79 leads to a question.
    if (c.Exists && c.Safe && answer.Confidence >= 0.8) {
      // Takes over the candidate's spelling, so "/work/app/" becomes "/work/app".
      answer.SelectedWorkdir = c.Path;
    } else {
      answer.NeedsUserInput = true;
      // A question that claude supplied is kept here, unlike in the two cases where no listed
      // directory was named.
      if (answer.Question.empty()) {
        answer.Question = "The selected real task directory is not confident enough to use automatically.";
      }
    }
    return answer;
  }
  answer.NeedsUserInput = true;
  answer.Question = "Claude selected a directory outside the candidate list.";
  return answer;
}

// Tries the sources of a decision in falling order of certainty: the explicit directory, the score
// rules, claude, and last the current directory as a fallback. Each step runs only if the ones
// before it gave no result.
DetectionResult DetectWorkdir(const base::Context& ctx, const std::string& description,
                              const std::string& invocationDir, const std::string& explicitDir,
                              const std::string& skillDir, const std::string& claudeBin,
                              base::Duration timeout) {
  std::vector<WorkdirCandidate> candidates = collectCandidates(description, invocationDir, explicitDir, skillDir);
  DetectionResult r;
  r.Schema = kDetectionSchema;
  if (candidates.empty()) {
    r.NeedsUserInput = true;
    r.Question = "No real task directory candidates were found.";
    return r;
  }
  r.Candidates = candidates;

  // An explicit directory is final: if it cannot be used the user is asked, and no other directory
  // is put in its place.
  if (!explicitDir.empty()) {
    for (const auto& c : candidates) {
      // Matched by path and not by source, because an explicit directory equal to the current one
      // carries the label "cwd".
      if (samePath(c.Path, explicitDir) && c.Exists && c.Safe) {
        r.SelectedWorkdir = c.Path;
        r.Confidence = 1.0;
        r.Reason = "explicit real task workdir";
        return r;
      }
    }
    r.Confidence = 0;
    r.Reason = "explicit real task workdir is unavailable or unsafe";
    r.NeedsUserInput = true;
    r.Question = "The explicit real task directory could not be used.";
    return r;
  }

  if (auto decided = deterministicWorkdir(description, candidates)) return withSchema(std::move(*decided));

  if (!base::TrimSpace(claudeBin).empty()) {
    auto picked = detectWorkdirWithClaude(ctx, description, invocationDir, claudeBin, timeout, candidates);
    // A failed run or an undecodable answer is dropped, and the fallback below takes over. An
    // answer that asks for user input does count as a result and is returned.
    if (picked) return withSchema(std::move(*picked));
  }

  const int best = bestSafeCandidate(candidates);
  // Only the current directory may be used unasked. If a directory from the description scores
  // about 0.75 and a bare current directory 0.6, the best one is not "cwd" and the user is asked.
  if (best >= 0 && candidates[static_cast<size_t>(best)].Source == "cwd") {
    r.SelectedWorkdir = candidates[static_cast<size_t>(best)].Path;
    // A fixed figure, not the computed score.
    r.Confidence = 0.75;
    r.Reason = "using current directory as the best safe fallback";
    return r;
  }
  r.Confidence = 0.4;
  r.Reason = "could not confidently identify the real task directory";
  r.NeedsUserInput = true;
  r.Question = "Please provide the real task directory.";
  return r;
}

}  // namespace tarnwick::realtask
