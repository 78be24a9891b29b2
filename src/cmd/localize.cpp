#include "cmd/localize.h"

#include <cstdlib>

#include "cmd/cmd.h"
#include "i18n/i18n.h"

namespace tarnwick::cmd {

namespace {

// Whether the display language's texts were put into the tree.
bool applied = false;

std::string flagKey(std::string_view prefix, std::string_view flagName) {
  std::string key = std::string(prefix) + ".flag.";
  for (char c : flagName) key += c == '-' ? '_' : c;
  return key;
}

// Flags named by the plain rule under prefix.
std::vector<FlagText> plain(std::string_view prefix, std::initializer_list<std::string_view> flags) {
  std::vector<FlagText> out;
  for (std::string_view f : flags) out.push_back({std::string(f), flagKey(prefix, f)});
  return out;
}

std::vector<FlagText> operator+(std::vector<FlagText> a, const std::vector<FlagText>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void apply(cli::Command& base, const HelpTexts& rule) {
  cli::Command* c = &base;
  for (const std::string& name : rule.path) {
    c = commandByName(*c, name);
    if (!c) return;  // a family that is not part of this build
  }
  if (!rule.shortKey.empty()) c->SetShort(tr(rule.shortKey));
  if (!rule.longKey.empty()) c->SetLong(tr(rule.longKey));
  for (const FlagText& f : rule.flags) setFlagUsage(*c, f.flag, f.key);
}

}  // namespace

std::string scanLangFlag(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--lang") {
      if (i + 1 < args.size()) return args[i + 1];
      continue;
    }
    if (a.size() > 7 && a.starts_with("--lang=")) return a.substr(7);
  }
  return {};
}

void initLocale(const std::vector<std::string>& args) {
  std::string lang = i18n::Init(scanLangFlag(args));
  // A failure to export is ignored: children then resolve on their own.
  (void)::setenv("TARNWICK_LANG", lang.c_str(), 1);
  applyTranslations();
}

cli::Command* commandByName(cli::Command& parent, std::string_view name) { return parent.Find(name); }

void setFlagUsage(cli::Command& command, std::string_view flagName, std::string_view key) {
  cli::Flag* f = command.Flags().Lookup(flagName);
  if (!f) f = command.PersistentFlags().Lookup(flagName);
  if (f) f->SetUsage(tr(key));
}

const std::vector<HelpTexts>& translationRules() {
  static const std::vector<HelpTexts> rules = [] {
    std::vector<HelpTexts> r;
    r.push_back({{}, "root.short", "root.long", plain("root", {"verbose", "version", "lang"})});
    r.push_back({{"generate"}, "generate.short", "generate.long",
                 plain("generate", {"desc", "skills-dir", "claude-bin", "skip-verify", "timeout", "no-superpowers",
                                    "max-iterations", "loop-state-dir", "test-skill", "qa-cycles", "early-exit",
                                    "force", "no-omc", "adversarial", "no-adversarial", "adversarial-required",
                                    "no-brainstorm-probe", "brainstorm-probe-timeout", "brainstorm-probe-workers",
                                    "brainstorm-confirm", "no-brainstorm-confirm", "final-gate-repair-cycles",
                                    "no-real-task", "real-task-workdir", "real-task-rounds", "real-task-timeout",
                                    "no-real-task-bash", "no-real-task-edits"})});
    r.push_back({{"improve"}, "improve.short", "improve.long",
                 plain("improve", {"desc", "skills-dir", "claude-bin", "max-iterations", "loop-state-dir", "no-omc",
                                   "logs", "max-log-bytes", "skip-verify"})});
    r.push_back({{"install"}, "install.short", "install.long",
                 plain("install", {"component", "dry-run", "claude-dir", "superpowers", "omc", "no-omc", "skill-logs"})});
    r.push_back({{"list"}, "list.short", "list.long", plain("list", {"type", "installed", "path"})});
    r.push_back({{"create"}, "create.short", "create.long", plain("create", {"path"})});
    r.push_back({{"uninstall"}, "uninstall.short", "uninstall.long",
                 plain("uninstall", {"dry-run"}) + std::vector<FlagText>{{"claude-dir", "uninstall.flag.dir"}}});
    r.push_back({{"doctor"}, "doctor.short", "doctor.long", {{"claude-dir", "doctor.flag.dir"}}});
    r.push_back({{"validate"}, "validate.short", "validate.long", {}});
    r.push_back({{"test"}, "test.short", "test.long", {}});
    r.push_back({{"info"}, "info.short", "info.long", {}});
    r.push_back({{"verify"}, "verify.short", "verify.long",
                 plain("verify", {"suite"}) + std::vector<FlagText>{{"keep-workdir", "verify.flag.keep"}}});
    r.push_back({{"version"}, "version.short", "", {}});
    // loop: its persistent flags, the short help of six sub-commands, and the
    // flags of start and run, all under the prefix "loop". The "skill" branch
    // keeps its English texts.
    r.push_back({{"loop"}, "loop.short", "loop.long", plain("loop", {"state-dir", "claude-bin"})});
    for (std::string_view sub : {"start", "status", "tick", "run", "stop", "resume"}) {
      r.push_back({{"loop", std::string(sub)}, "loop." + std::string(sub) + ".short", "", {}});
    }
    r.push_back({{"loop", "start"}, "", "", plain("loop", {"goal", "pattern", "executor", "work-dir", "superpowers"})});
    r.push_back({{"loop", "run"}, "", "", plain("loop", {"max-iterations", "interval-ms"})});
    return r;
  }();
  return rules;
}

const std::vector<HelpTexts>& evalTranslationRules() {
  static const std::vector<HelpTexts> rules = [] {
    std::vector<HelpTexts> r;
    r.push_back({{"eval"}, "eval.short", "eval.long", {}});
    r.push_back({{"eval", "validate"}, "eval.validate.short", "eval.validate.long",
                 plain("eval", {"unsafe", "python"}) + std::vector<FlagText>{{"timeout", "eval.flag.validate_timeout"}}});
    r.push_back({{"eval", "run"}, "eval.run.short", "eval.run.long",
                 plain("eval", {"suite", "out", "samples", "seed", "unsafe", "python"}) +
                     std::vector<FlagText>{{"timeout", "eval.flag.run_timeout"}}});
    r.push_back({{"eval", "ls"}, "eval.ls.short", "eval.ls.long", plain("eval", {"store", "pareto", "top"})});
    r.push_back({{"eval", "diff"}, "eval.diff.short", "eval.diff.long", plain("eval", {"store"})});
    return r;
  }();
  return rules;
}

void applyTranslations() {
  applied = true;
  for (const HelpTexts& rule : translationRules()) apply(BuiltRoot(), rule);
  applyEvalTranslations();
}

bool translationsApplied() { return applied; }

void applyEvalTranslations() {
  if (!commandByName(BuiltRoot(), "eval")) return;
  for (const HelpTexts& rule : evalTranslationRules()) apply(BuiltRoot(), rule);
}

}  // namespace tarnwick::cmd
