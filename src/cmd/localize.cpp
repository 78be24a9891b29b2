/*
 * Swaps the declared help of the command tree for catalogue texts in the display language, driven
 * by constant tables instead of code for each command. initLocale scans the raw arguments for a
 * language, lets i18n resolve it, exports the result to child processes and then walks the tables.
 * Each rule follows its path from the root and sets help texts and flag usages, passing over
 * commands that the tree does not hold. The language has to be resolved before the texts are
 * fetched, and the tree has to be built before they are put in. The eval family has a table and an
 * entry point of its own, so it can be translated separately.
 */
#include "cmd/localize.h"

#include <cstdlib>

#include "cmd/cmd.h"
#include "i18n/i18n.h"

namespace tarnwick::cmd {

namespace {

// Whether the display language's texts were put into the tree.
bool applied = false;

// "generate" and "skills-dir" give "generate.flag.skills_dir". Only the flag name has its dashes
// replaced; the prefix is taken as it is.
std::string flagKey(std::string_view prefix, std::string_view flagName) {
  std::string key = std::string(prefix) + ".flag.";
  for (char c : flagName) key += c == '-' ? '_' : c;
  return key;
}

void apply(cli::Command& base, const HelpTexts& rule) {
  cli::Command* c = &base;
  for (std::string_view name : rule.path) {
    // The path array has two slots and unused ones are empty. The root rule has both empty, so the
    // loop ends at once and c stays on the root.
    if (name.empty()) break;
    c = commandByName(*c, name);
    if (!c) return;  // a family that is not part of this build
  }
  // An empty key leaves the present text alone. This lets a second rule for the same command, as
  // for "loop start", add flag usages without undoing the short help set by the first.
  if (!rule.shortKey.empty()) c->SetShort(tr(rule.shortKey));
  if (!rule.longKey.empty()) c->SetLong(tr(rule.longKey));
  for (const auto& [flag, key] : flagKeys(rule)) setFlagUsage(*c, flag, key);
}

// The rules are constant data: building them at every start-up cost more
// than applying the few that find their command.
constexpr std::string_view kRootFlags[] = {"verbose", "version", "lang"};
// These must match the declared flag names exactly: setFlagUsage passes over a name it cannot
// find, so a misspelt one would simply keep its declared usage.
constexpr std::string_view kGenerateFlags[] = {
    "desc", "skills-dir", "claude-bin", "skip-verify", "timeout", "no-superpowers", "max-iterations",
    "loop-state-dir", "test-skill", "qa-cycles", "early-exit", "force", "no-omc", "adversarial",
    "no-adversarial", "adversarial-required", "no-brainstorm-probe", "brainstorm-probe-timeout",
    "brainstorm-probe-workers", "brainstorm-confirm", "no-brainstorm-confirm", "final-gate-repair-cycles",
    "no-real-task", "real-task-workdir", "real-task-rounds", "real-task-timeout", "no-real-task-bash",
    "no-real-task-edits"};
constexpr std::string_view kImproveFlags[] = {"desc",   "skills-dir", "claude-bin",    "max-iterations", "loop-state-dir",
                                              "no-omc", "logs",       "max-log-bytes", "skip-verify"};
constexpr std::string_view kInstallFlags[] = {"component", "dry-run", "claude-dir", "superpowers",
                                              "omc",       "no-omc",  "skill-logs"};
constexpr std::string_view kListFlags[] = {"type", "installed", "path"};
constexpr std::string_view kPathFlag[] = {"path"};
constexpr std::string_view kDryRunFlag[] = {"dry-run"};
// Flags whose catalogue key does not follow the plain scheme, which would give
// "uninstall.flag.claude_dir" here.
constexpr FlagText kUninstallFlags[] = {{"claude-dir", "uninstall.flag.dir"}};
constexpr FlagText kDoctorFlags[] = {{"claude-dir", "doctor.flag.dir"}};
constexpr std::string_view kSuiteFlag[] = {"suite"};
constexpr FlagText kVerifyFlags[] = {{"keep-workdir", "verify.flag.keep"}};
constexpr std::string_view kLoopFlags[] = {"state-dir", "claude-bin"};
constexpr std::string_view kLoopStartFlags[] = {"goal", "pattern", "executor", "work-dir", "superpowers"};
constexpr std::string_view kLoopRunFlags[] = {"max-iterations", "interval-ms"};

// loop: its persistent flags, the short help of six sub-commands, and the
// flags of start and run, all under the prefix "loop". The "skill" branch
// keeps its English texts.
constexpr HelpTexts kRules[] = {
    {{}, "root.short", "root.long", "root", kRootFlags, {}},
    {{"generate"}, "generate.short", "generate.long", "generate", kGenerateFlags, {}},
    {{"improve"}, "improve.short", "improve.long", "improve", kImproveFlags, {}},
    {{"install"}, "install.short", "install.long", "install", kInstallFlags, {}},
    {{"list"}, "list.short", "list.long", "list", kListFlags, {}},
    {{"create"}, "create.short", "create.long", "create", kPathFlag, {}},
    {{"uninstall"}, "uninstall.short", "uninstall.long", "uninstall", kDryRunFlag, kUninstallFlags},
    {{"doctor"}, "doctor.short", "doctor.long", "", {}, kDoctorFlags},
    {{"validate"}, "validate.short", "validate.long", "", {}, {}},
    {{"test"}, "test.short", "test.long", "", {}, {}},
    {{"info"}, "info.short", "info.long", "", {}, {}},
    {{"verify"}, "verify.short", "verify.long", "verify", kSuiteFlag, kVerifyFlags},
    {{"version"}, "version.short", "", "", {}, {}},
    {{"loop"}, "loop.short", "loop.long", "loop", kLoopFlags, {}},
    {{"loop", "start"}, "loop.start.short", "", "", {}, {}},
    {{"loop", "status"}, "loop.status.short", "", "", {}, {}},
    {{"loop", "tick"}, "loop.tick.short", "", "", {}, {}},
    {{"loop", "run"}, "loop.run.short", "", "", {}, {}},
    {{"loop", "stop"}, "loop.stop.short", "", "", {}, {}},
    {{"loop", "resume"}, "loop.resume.short", "", "", {}, {}},
    {{"loop", "start"}, "", "", "loop", kLoopStartFlags, {}},
    {{"loop", "run"}, "", "", "loop", kLoopRunFlags, {}},
};

constexpr std::string_view kEvalValidateFlags[] = {"unsafe", "python"};
// validate and run both have a --timeout but share the prefix "eval", so the plain scheme would
// give them one key, "eval.flag.timeout". Explicit keys let each have its own text.
constexpr FlagText kEvalValidateOther[] = {{"timeout", "eval.flag.validate_timeout"}};
constexpr std::string_view kEvalRunFlags[] = {"suite", "out", "samples", "seed", "unsafe", "python"};
constexpr FlagText kEvalRunOther[] = {{"timeout", "eval.flag.run_timeout"}};
constexpr std::string_view kEvalLsFlags[] = {"store", "pareto", "top"};
constexpr std::string_view kEvalDiffFlags[] = {"store"};

constexpr HelpTexts kEvalRules[] = {
    {{"eval"}, "eval.short", "eval.long", "", {}, {}},
    {{"eval", "validate"}, "eval.validate.short", "eval.validate.long", "eval", kEvalValidateFlags, kEvalValidateOther},
    {{"eval", "run"}, "eval.run.short", "eval.run.long", "eval", kEvalRunFlags, kEvalRunOther},
    {{"eval", "ls"}, "eval.ls.short", "eval.ls.long", "eval", kEvalLsFlags, {}},
    {{"eval", "diff"}, "eval.diff.short", "eval.diff.long", "eval", kEvalDiffFlags, {}},
};

}  // namespace

// Works on the raw arguments, without knowing which options take a value, so a "--lang" that is
// really the value of another option is taken as the flag. A "--lang" in last place has no value
// and counts as absent.
std::string scanLangFlag(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--lang") {
      if (i + 1 < args.size()) return args[i + 1];
      continue;
    }
    // "--lang=" is seven characters, so the size test skips an empty value and the scan goes on to
    // later arguments; "--lang=en" yields "en".
    if (a.size() > 7 && a.starts_with("--lang=")) return a.substr(7);
  }
  return {};
}

void initLocale(const std::vector<std::string>& args) {
  // What Init returns is exported, not the raw flag, so children get the resolved language even
  // when no --lang was given.
  std::string lang = i18n::Init(scanLangFlag(args));
  // A failure to export is ignored: children then resolve on their own.
  (void)::setenv("TARNWICK_LANG", lang.c_str(), 1);
  // Comes after Init because tr fetches the texts in the language set there.
  applyTranslations();
}

cli::Command* commandByName(cli::Command& parent, std::string_view name) { return parent.Find(name); }

void setFlagUsage(cli::Command& command, std::string_view flagName, std::string_view key) {
  // Own flags are searched first, so when a command declares the same name in both sets, just the
  // own one changes.
  cli::Flag* f = command.Flags().Lookup(flagName);
  if (!f) f = command.PersistentFlags().Lookup(flagName);
  if (f) f->SetUsage(tr(key));
}

std::span<const HelpTexts> translationRules() { return kRules; }

std::span<const HelpTexts> evalTranslationRules() { return kEvalRules; }

// The keys are returned as strings because the plain ones are put together here; the flag names
// stay views into the rule's tables.
std::vector<std::pair<std::string_view, std::string>> flagKeys(const HelpTexts& rule) {
  std::vector<std::pair<std::string_view, std::string>> out;
  for (std::string_view f : rule.plainFlags) out.emplace_back(f, flagKey(rule.flagPrefix, f));
  for (const FlagText& f : rule.flags) out.emplace_back(f.flag, std::string(f.key));
  return out;
}

void applyTranslations() {
  applied = true;
  // Setting a text replaces the one before, so a second run after a change of language switches
  // the whole set of covered texts.
  for (const HelpTexts& rule : translationRules()) apply(BuiltRoot(), rule);
  applyEvalTranslations();
}

bool translationsApplied() { return applied; }

void applyEvalTranslations() {
  // Without an eval command every rule below would be passed over anyway; this test saves the
  // lookups.
  if (!commandByName(BuiltRoot(), "eval")) return;
  for (const HelpTexts& rule : evalTranslationRules()) apply(BuiltRoot(), rule);
}

}  // namespace tarnwick::cmd
