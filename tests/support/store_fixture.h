// Builds experience stores for tests: candidates/<name>/ with metadata.json,
// an optional scores.json and an optional harness.py, as the outside
// optimizer writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tarnwick::testsupport {

struct CandidateSpec {
  CandidateSpec() = default;
  explicit CandidateSpec(std::string n) : name(std::move(n)) {}

  // Chainable setters: CandidateSpec("a").CreatedAt("...").Scores(0.5, 100).
  CandidateSpec& Id(std::string v) { id = std::move(v); return *this; }
  CandidateSpec& Parent(std::string v) { parent = std::move(v); return *this; }
  CandidateSpec& Valid(bool v) { valid = v; return *this; }
  CandidateSpec& MarkedInvalid() { invalid = true; return *this; }
  CandidateSpec& CreatedAt(std::string v) { createdAt = std::move(v); return *this; }
  CandidateSpec& Scores(double a, double c, int64_t e = 0) { acc = a; ctx = c; errors = e; return *this; }
  CandidateSpec& Harness(std::string v) { harness = std::move(v); return *this; }
  CandidateSpec& Metadata(std::string v) { metadataJSON = std::move(v); return *this; }
  CandidateSpec& ScoresText(std::string v) { scoresJSON = std::move(v); return *this; }
  CandidateSpec& NoMetadata() { noMetadata = true; return *this; }

  std::string name;  // directory below candidates/
  std::string id;    // metadata id; empty: the name
  std::string parent;
  bool valid = true;
  bool invalid = false;  // written only when true
  // RFC 3339 text (or anything else, to test refusals); empty: key left out.
  std::string createdAt;
  // Given: scores.json with this accuracy, ctx and errors.
  std::optional<double> acc;
  double ctx = 0;
  int64_t errors = 0;
  std::optional<std::string> harness;       // harness.py content
  std::optional<std::string> metadataJSON;  // written instead of the generated metadata.json
  std::optional<std::string> scoresJSON;    // written instead of the generated scores.json
  bool noMetadata = false;                  // no metadata.json at all
};

class StoreBuilder {
 public:
  // The store lives at root (created when missing).
  explicit StoreBuilder(std::string root);

  const std::string& Root() const { return root_; }
  std::string CandidateDir(const std::string& name) const;

  // Writes one candidate; fails the current test when a file cannot be written.
  StoreBuilder& Add(const CandidateSpec& c);

  // The generated files, for tests that compare against them.
  static std::string MetadataJSON(const CandidateSpec& c);
  static std::string ScoresJSON(const CandidateSpec& c);

 private:
  std::string root_;
};

}  // namespace tarnwick::testsupport
