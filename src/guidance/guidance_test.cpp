/*
 * Checks the guidance text that PhasePrompt builds for a phase, along with LoadSkill and
 * SuperpowersVersion. The expectations for the two skill sets sit in the rows of cases(), and the
 * guidance and LoadSkill tests loop over those rows, so both sets go through the same assertions.
 * The embedded assets show that the shipped tables and files agree, while small in-memory trees
 * fix the exact layout and show what happens when skills are missing. Prompts are read back as
 * plain text: blockNames lists the skill blocks in order and count tallies a marker.
 */
#include "guidance/guidance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace tarnwick::guidance {
namespace {

using Files = std::map<std::string, std::string>;

// Counts matches that don't overlap, since each search resumes after the last hit: "aa" in "aaaa"
// gives 2. The substring must not be empty, because the search would then stay at the same
// position and never end.
size_t count(const std::string& s, std::string_view sub) {
  size_t n = 0;
  for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size())) ++n;
  return n;
}

// One skill set with what its guidance must look like.
struct SetCase {
  const char* label;
  // Held as a function, so building a row does not call it; the tests fetch the set through
  // c.set().
  const SkillSet& (*set)();
  PhaseTable table;
  std::string skillTag;     // around each skill
  std::string workflowTag;  // around the whole guidance
  // Begins with the quote that closes the phase name and ends with the blank line before the first
  // block, so a test can join phase, tail and tag without adding separators.
  std::string headingTail;  // after `You are in the "<phase>` up to the first skill
  // The whole message LoadSkill gives for "no-such-skill", including the path it tried, which
  // differs between the sets.
  std::string missingError;
  std::string askRule;
  bool subAgentRule;  // the OMC preamble's rule about sub-agents and tmux
  // A fixture tree: onePhase has oneSkill alone loadable, partialPhase has
  // partialSkill alone, emptyPhase none.
  Files fixture;
  // The empty phase must still be in the table: a phase without an entry gives an empty string,
  // not a preamble with an empty workflow.
  std::string onePhase, oneSkill, partialPhase, partialSkill, emptyPhase;
};

// Built on the first call and shared by reference afterwards. In both fixtures one skill text ends
// without a newline ("V1\nV2") and the other with one ("R\n"), which lets the shape test tell an
// added newline from one that was already there.
const std::vector<SetCase>& cases() {
  static const std::vector<SetCase> all = {
      {
          .label = "omc",
          .set = OMC,
          .table =
              {
                  {"intake", {"autopilot", "deep-interview", "plan"}},
                  {"plan", {"autopilot", "ralplan", "skillify"}},
                  {"execute", {"skill", "skillify"}},
                  {"verify", {"verify", "ultraqa"}},
                  {"review", {"verify"}},
              },
          .skillTag = "omc_skill",
          .workflowTag = "OMC_WORKFLOW",
          .headingTail = "\" phase. The following oh-my-claudecode (OMC) skills define the mandatory workflow.\n"
                         "Adapt any multi-agent or interactive steps for single-context autonomous execution.\n\n",
          .missingError = "read embedded omc skill \"no-such-skill\": open omc/skills/no-such-skill/SKILL.md: no "
                          "such file or directory",
          .askRule = "- If an OMC skill step says \"ask the user\" or \"wait for approval\", skip that step and "
                     "decide yourself\n",
          .subAgentRule = true,
          .fixture = {{"omc/skills/verify/SKILL.md", "V1\nV2"}, {"omc/skills/ralplan/SKILL.md", "R\n"}},
          .onePhase = "review",
          .oneSkill = "verify",
          .partialPhase = "plan",
          .partialSkill = "ralplan",
          .emptyPhase = "intake",
      },
      {
          .label = "superpowers",
          .set = Superpowers,
          .table =
              {
                  {"intake", {"using-superpowers", "brainstorming", "writing-skills"}},
                  {"plan", {"writing-plans", "writing-skills", "test-driven-development"}},
                  {"execute", {"test-driven-development", "subagent-driven-development", "systematic-debugging"}},
                  {"verify", {"verification-before-completion"}},
                  {"review", {"requesting-code-review", "finishing-a-development-branch"}},
              },
          .skillTag = "skill",
          .workflowTag = "SUPERPOWERS_WORKFLOW",
          .headingTail = "\" phase. The following Superpowers skills define the mandatory workflow.\n"
                         "Follow them exactly, but adapt any interactive steps for autonomous execution.\n\n",
          .missingError = "read embedded skill \"no-such-skill\": open superpowers/no-such-skill/SKILL.md: no such "
                          "file or directory",
          .askRule = "- If a Superpowers skill step says \"ask the user\" or \"wait for approval\", skip that step "
                     "and decide yourself\n",
          .subAgentRule = false,
          .fixture = {{"superpowers/verification-before-completion/SKILL.md", "V1\nV2"},
                      {"superpowers/writing-skills/SKILL.md", "R\n"}},
          .onePhase = "verify",
          .oneSkill = "verification-before-completion",
          .partialPhase = "plan",
          .partialSkill = "writing-skills",
          .emptyPhase = "execute",
      },
  };
  return all;
}

// Returns the names in order of appearance and keeps duplicates, so comparing the result with a
// table row checks order and repetition too. For the tag "skill", the text <skill
// name="writing-plans"> gives writing-plans. It scans the whole prompt, so a skill whose own text
// held such an opening tag would add a name.
std::vector<std::string> blockNames(const SetCase& c, const std::string& prompt) {
  std::vector<std::string> names;
  const std::string open = "<" + c.skillTag + " name=\"";
  for (size_t at = prompt.find(open); at != std::string::npos; at = prompt.find(open, at + 1)) {
    size_t start = at + open.size();
    names.push_back(prompt.substr(start, prompt.find('"', start) - start));
  }
  return names;
}

TEST(Guidance, TablesAreFixed) {
  for (const SetCase& c : cases()) {
    EXPECT_EQ(c.set().Phases, c.table) << c.label;
  }
}

TEST(Guidance, EveryTableNameLoadsFromTheEmbeddedTree) {
  for (const SetCase& c : cases()) {
    // Stops the test on a wrong size; with an empty table the loops below would check nothing and
    // still pass.
    ASSERT_EQ(c.set().Phases.size(), 5u) << c.label;
    for (const auto& [phase, skills] : c.set().Phases) {
      for (const std::string& name : skills) {
        auto text = LoadSkill(c.set(), embed::Assets(), name);
        // Must be an assertion that stops, because the next check dereferences the result. The
        // message may call error() since it is evaluated only on failure.
        ASSERT_TRUE(text.has_value()) << c.label << ": " << phase << "/" << name << ": " << text.error().Message();
        EXPECT_FALSE(base::TrimSpace(*text).empty()) << c.label << ": " << name;
      }
      // Every skill of the phase appears in its guidance, in table order, and
      // the guidance ends right after the last block.
      std::string p = PhasePrompt(c.set(), embed::Assets(), phase);
      EXPECT_EQ(blockNames(c, p), skills) << c.label << ": " << phase;
      EXPECT_TRUE(base::HasSuffix(p, "\n</" + c.skillTag + ">\n\n</" + c.workflowTag + ">")) << c.label << ": "
                                                                                              << phase;
      // Ties the first block directly to the heading. The tag is matched only up to its name
      // attribute, as blockNames has already checked the names.
      EXPECT_TRUE(base::Contains(p, "<" + c.workflowTag + ">\nYou are in the \"" + phase + c.headingTail + "<" +
                                        c.skillTag + " name="))
          << c.label << ": " << phase;
    }
  }
}

TEST(Guidance, PhasesWithoutEntryGiveNoGuidance) {
  for (const SetCase& c : cases()) {
    // Phase names match exactly: a different letter case, a trailing blank and the empty string
    // all count as unknown.
    for (const char* phase : {"completed", "Intake", "", "intake "}) {
      EXPECT_EQ(PhasePrompt(c.set(), embed::Assets(), phase), "") << c.label << ": " << phase;
    }
  }
}

TEST(Guidance, LoadSkillNamesTheSkillInItsError) {
  for (const SetCase& c : cases()) {
    auto r = LoadSkill(c.set(), embed::Assets(), "no-such-skill");
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().Message(), c.missingError);
  }
}

// A skill that can't be loaded is dropped without an error in the prompt, and the blocks that
// remain keep their layout.
TEST(Guidance, ShapeWithMissingSkillsLeftOut) {
  for (const SetCase& c : cases()) {
    SCOPED_TRACE(c.label);
    embed::MemTree tree(c.fixture);
    const std::string open = "<" + c.skillTag + " name=\"";
    const std::string close = "</" + c.skillTag + ">";
    const std::string end = "</" + c.workflowTag + ">";

    std::string one = PhasePrompt(c.set(), tree, c.onePhase);
    // Spells out everything from the end of the preamble to the last character, so stray text
    // between the parts fails the test. The fixture text "V1\nV2" has no final newline, yet the
    // closing tag is expected on its own line: the block adds one.
    const std::string tail = "</NON_INTERACTIVE_MODE>\n\n<" + c.workflowTag + ">\nYou are in the \"" + c.onePhase +
                             c.headingTail + open + c.oneSkill + "\">\nV1\nV2\n" + close + "\n\n" + end;
    ASSERT_TRUE(base::HasSuffix(one, tail)) << one;
    EXPECT_TRUE(base::HasPrefix(one, "<NON_INTERACTIVE_MODE>\n"
                                     "You are running in a non-interactive autonomous loop (claude -p).\n"
                                     "There is NO human to answer questions. You MUST:\n- "));
    // The closing tag has a slash after its bracket and isn't counted here, so 1 means a single
    // preamble.
    EXPECT_EQ(count(one, "<NON_INTERACTIVE_MODE>"), 1u);

    std::string partial = PhasePrompt(c.set(), tree, c.partialPhase);
    EXPECT_EQ(blockNames(c, partial), std::vector<std::string>{c.partialSkill});
    // "R\n" already ends in a newline and still gets another, so a blank line precedes the closing
    // tag: the newline is added unconditionally and the skill text is not trimmed.
    EXPECT_TRUE(base::HasSuffix(partial, open + c.partialSkill + "\">\nR\n\n" + close + "\n\n" + end)) << partial;

    // No skill loads at all: preamble, tags and the two heading lines remain.
    std::string none = PhasePrompt(c.set(), tree, c.emptyPhase);
    // With no blocks, the heading's own blank line is followed at once by the closing workflow
    // tag.
    EXPECT_TRUE(base::HasSuffix(none, c.headingTail + end)) << none;
    EXPECT_TRUE(base::Contains(none, "</NON_INTERACTIVE_MODE>\n\n<" + c.workflowTag + ">\n")) << none;
    EXPECT_TRUE(blockNames(c, none).empty());
  }
}

TEST(Guidance, PreambleNamesTheResultBlockOnceAndForbidsToolMarkup) {
  for (const SetCase& c : cases()) {
    SCOPED_TRACE(c.label);
    // The only file is no skill, so the prompt holds no skill text and the counts below measure
    // the preamble alone.
    embed::MemTree empty(Files{{"omc/VERSION", "x"}});
    std::string p = PhasePrompt(c.set(), empty, "verify");
    EXPECT_EQ(count(p, "TARNWICK_RESULT_BEGIN"), 1u);
    EXPECT_EQ(count(p, "TARNWICK_RESULT_END"), 0u);  // only as part of "BEGIN/END"
    for (const std::string& line : {
             std::string("- Always output the structured result block (TARNWICK_RESULT_BEGIN/END) when done\n"),
             std::string("Do NOT print literal tool-call markup.\n"),
             std::string(
                 "- Never emit <tool_call>, </tool_call>, tool_use JSON, or pseudo-tool calls in your response.\n"),
             std::string("- Your final output must be ordinary text followed by exactly one structured result "
                         "block.\n"),
             c.askRule,
         }) {
      EXPECT_TRUE(base::Contains(p, line)) << line;
    }
    // The sub-agent rule is the OMC preamble's alone.
    EXPECT_EQ(base::Contains(p, "tmux"), c.subAgentRule) << p;
  }
}

TEST(Guidance, SuperpowersEmbeddedVersionIsKnown) {
  EXPECT_NE(SuperpowersVersion(embed::Assets()), "unknown");
  // Pins the embedded VERSION file; replacing the embedded skills with another version means
  // changing this literal as well.
  EXPECT_EQ(SuperpowersVersion(embed::Assets()), "5.0.6");
}

TEST(Guidance, SuperpowersVersionIsTrimmedOrUnknown) {
  EXPECT_EQ(SuperpowersVersion(embed::MemTree(Files{{"superpowers/VERSION", " 6.1.0\n"}})), "6.1.0");
  // The tree has a superpowers file but no VERSION, so it is the absence of that one file that
  // gives "unknown".
  EXPECT_EQ(SuperpowersVersion(embed::MemTree(Files{{"superpowers/x/SKILL.md", "x"}})), "unknown");
}

}  // namespace
}  // namespace tarnwick::guidance
