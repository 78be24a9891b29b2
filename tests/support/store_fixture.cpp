/*
 * Turns a CandidateSpec into files below candidates/<name>. Add picks for each file between text
 * given verbatim, text generated from the spec, and no file at all. Problems are reported as test
 * failures, not returned, so Add can be chained regardless.
 */
#include "support/store_fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/file_write.h"
#include "base/json.h"
#include "base/paths.h"

namespace tarnwick::testsupport {

namespace {

// A failed ASSERT returns from this helper only; Add carries on with its remaining files.
void write(const std::string& path, const std::string& content) {
  auto mk = base::MkdirAll(base::Dir(path), 0755);
  ASSERT_TRUE(mk.has_value()) << path << ": " << mk.error().Message();
  auto st = base::WriteFile(path, content, 0644);
  ASSERT_TRUE(st.has_value()) << path << ": " << st.error().Message();
}

std::string marshal(const nlohmann::ordered_json& v) {
  auto text = base::json::Marshal(v, {.indent = true});
  return text ? *text : std::string("{}");
}

}  // namespace

StoreBuilder::StoreBuilder(std::string root) : root_(std::move(root)) {
  auto mk = base::MkdirAll(base::Join(root_, "candidates"), 0755);
  EXPECT_TRUE(mk.has_value()) << root_ << ": " << (mk ? "" : mk.error().Message());
}

std::string StoreBuilder::CandidateDir(const std::string& name) const {
  return base::Join(root_, "candidates", name);
}

std::string StoreBuilder::MetadataJSON(const CandidateSpec& c) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  // CandidateSpec("a") gets the id "a"; calling Id("b") changes the id while the directory stays
  // "a".
  m["id"] = c.id.empty() ? c.name : c.id;
  if (!c.parent.empty()) m["parent"] = c.parent;
  m["valid"] = c.valid;
  if (c.invalid) m["invalid"] = true;
  if (!c.createdAt.empty()) m["created_at"] = c.createdAt;
  return marshal(m);
}

std::string StoreBuilder::ScoresJSON(const CandidateSpec& c) {
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  s["harness_dir"] = "candidates/" + c.name;
  s["suite"] = "fixture";
  s["timestamp"] = "2026-01-01T00:00:00Z";
  s["samples_total"] = 10;
  s["samples_run"] = 10;
  s["samples_error"] = c.errors;
  // Add generates scores only when acc is set, so the fallback 0 matters just for direct callers.
  s["acc"] = c.acc.value_or(0);
  s["ctx_tokens_mean"] = c.ctx;
  s["wall_ms_total"] = 100;
  s["task_scores"] = nullptr;
  return marshal(s);
}

StoreBuilder& StoreBuilder::Add(const CandidateSpec& c) {
  const std::string dir = CandidateDir(c.name);
  auto mk = base::MkdirAll(dir, 0755);
  EXPECT_TRUE(mk.has_value()) << dir << ": " << (mk ? "" : mk.error().Message());
  // noMetadata wins even over metadataJSON given explicitly.
  if (!c.noMetadata) write(base::Join(dir, "metadata.json"), c.metadataJSON.value_or(MetadataJSON(c)));
  // Verbatim scores take precedence over acc; with neither, the candidate has no scores.json.
  if (c.scoresJSON) {
    write(base::Join(dir, "scores.json"), *c.scoresJSON);
  } else if (c.acc) {
    write(base::Join(dir, "scores.json"), ScoresJSON(c));
  }
  if (c.harness) write(base::Join(dir, "harness.py"), *c.harness);
  return *this;
}

}  // namespace tarnwick::testsupport
