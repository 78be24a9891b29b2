/*
 * Chooses the display language and puts the help texts of the command tree into it. The language
 * flag is searched for in the raw arguments, because the help has to be translated before the
 * parser could report the flag. The result is exported for child processes, and then the tree
 * under the root is walked and each known command and flag gets its text by key. Commands must be
 * registered before that walk; one that is absent is skipped.
 */
#include "cmd/i18n.h"

#include <cstdlib>

#include "cmd/cmd.h"
#include "i18n/i18n.h"

namespace tarnwick::cmd {

namespace {

// Dashes in the flag name become underscores: "generate" and "real-task-workdir" give
// "generate.flag.real_task_workdir".
std::string flagKey(std::string_view prefix, std::string_view flagName) {
  std::string key = std::string(prefix) + ".flag.";
  for (char c : flagName) key += c == '-' ? '_' : c;
  return key;
}

void setShort(cli::Command& c, std::string_view prefix) { c.SetShort(tr(std::string(prefix) + ".short")); }
void setLong(cli::Command& c, std::string_view prefix) { c.SetLong(tr(std::string(prefix) + ".long")); }

// Short help, long help and the named flags (by the plain key rule).
void translate(cli::Command& c, std::string_view prefix, bool withLong,
               std::initializer_list<std::string_view> flags) {
  setShort(c, prefix);
  if (withLong) setLong(c, prefix);
  for (std::string_view f : flags) setFlagUsage(c, f, flagKey(prefix, f));
}

}  // namespace

// The first --lang with a value wins, and an empty result leaves the choice to i18n::Init.
// Arguments after "--" are operands and are not searched.
std::string scanLangFlag(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--lang") {
      // The next argument is taken as the value whatever it looks like. A --lang at the very end
      // has none and is passed over.
      if (i + 1 < args.size()) return args[i + 1];
      continue;
    }
    // The prefix is seven characters long, so the size test passes over "--lang=" without a value,
    // and a later --lang can still count.
    if (a.size() > 7 && a.starts_with("--lang=")) return a.substr(7);
  }
  return {};
}

void initLocale(const std::vector<std::string>& args) {
  // The language must be settled before applyTranslations, whose texts are looked up in it. Init
  // returns the language it settled on, which may come from elsewhere than the flag, and that is
  // what children inherit.
  std::string lang = i18n::Init(scanLangFlag(args));
  // A failure to export is ignored: children then resolve on their own.
  (void)::setenv("TARNWICK_LANG", lang.c_str(), 1);
  applyTranslations();
}

cli::Command* commandByName(cli::Command& parent, std::string_view name) { return parent.Find(name); }

void setFlagUsage(cli::Command& command, std::string_view flagName, std::string_view key) {
  // The command's own flags are tried before its persistent ones, so callers need not know how a
  // flag was registered. An unknown name is ignored without a message: a misspelled flag simply
  // keeps the text it was registered with.
  cli::Flag* f = command.Flags().Lookup(flagName);
  if (!f) f = command.PersistentFlags().Lookup(flagName);
  if (f) f->SetUsage(tr(key));
}

// The names listed here must match the registered flags, and a key must exist for each. A flag
// added to a command but not to its list keeps its registered usage text in either language.
void applyTranslations() {
  cli::Command& root = RootCommand();
  translate(root, "root", true, {"verbose", "version", "lang"});

  if (cli::Command* c = commandByName(root, "generate")) {
    translate(*c, "generate", true,
              {"desc", "skills-dir", "claude-bin", "skip-verify", "timeout", "no-superpowers",
               "max-iterations", "loop-state-dir", "test-skill", "qa-cycles", "early-exit", "force",
               "no-omc", "adversarial", "no-adversarial", "adversarial-required", "no-brainstorm-probe",
               "brainstorm-probe-timeout", "brainstorm-probe-workers", "brainstorm-confirm",
               "no-brainstorm-confirm", "final-gate-repair-cycles", "no-real-task", "real-task-workdir",
               "real-task-rounds", "real-task-timeout", "no-real-task-bash", "no-real-task-edits"});
  }
  if (cli::Command* c = commandByName(root, "improve")) {
    translate(*c, "improve", true,
              {"desc", "skills-dir", "claude-bin", "max-iterations", "loop-state-dir", "no-omc", "logs",
               "max-log-bytes", "skip-verify"});
  }
  if (cli::Command* c = commandByName(root, "install")) {
    translate(*c, "install", true,
              {"component", "dry-run", "claude-dir", "superpowers", "omc", "no-omc", "skill-logs"});
  }
  if (cli::Command* c = commandByName(root, "list")) translate(*c, "list", true, {"type", "installed", "path"});
  if (cli::Command* c = commandByName(root, "create")) translate(*c, "create", true, {"path"});
  if (cli::Command* c = commandByName(root, "uninstall")) {
    translate(*c, "uninstall", true, {"dry-run"});
    // Set apart from the list because the key is shorter than the plain rule would make it:
    // "uninstall.flag.dir", not "uninstall.flag.claude_dir".
    setFlagUsage(*c, "claude-dir", "uninstall.flag.dir");
  }
  if (cli::Command* c = commandByName(root, "doctor")) {
    translate(*c, "doctor", true, {});
    setFlagUsage(*c, "claude-dir", "doctor.flag.dir");
  }
  for (std::string_view name : {"validate", "test", "info"}) {
    if (cli::Command* c = commandByName(root, name)) translate(*c, name, true, {});
  }
  if (cli::Command* c = commandByName(root, "verify")) {
    translate(*c, "verify", true, {"suite"});
    setFlagUsage(*c, "keep-workdir", "verify.flag.keep");
  }
  // The only command translated without a long text, so no "version.long" is looked up.
  if (cli::Command* c = commandByName(root, "version")) translate(*c, "version", false, {});

  if (cli::Command* loop = commandByName(root, "loop")) {
    translate(*loop, "loop", true, {"state-dir", "claude-bin"});
    for (std::string_view name : {"start", "status", "tick", "run", "stop", "resume"}) {
      // Subcommands of loop get a short text alone, under keys such as "loop.start.short".
      if (cli::Command* c = commandByName(*loop, name)) setShort(*c, "loop." + std::string(name));
    }
    if (cli::Command* c = commandByName(*loop, "start")) {
      for (std::string_view f : {"goal", "pattern", "executor", "work-dir", "superpowers"}) {
        // Flags of the subcommands use the parent's prefix, so work-dir of start is found under
        // "loop.flag.work_dir", not "loop.start.flag.work_dir".
        setFlagUsage(*c, f, flagKey("loop", f));
      }
    }
    if (cli::Command* c = commandByName(*loop, "run")) {
      for (std::string_view f : {"max-iterations", "interval-ms"}) setFlagUsage(*c, f, flagKey("loop", f));
    }
  }

  applyEvalTranslations();
}

// Command texts have keys of their own, such as "eval.run.short", while flag texts share
// "eval.flag.", so store has the same text in ls and diff.
void applyEvalTranslations() {
  cli::Command* eval = commandByName(RootCommand(), "eval");
  if (!eval) return;
  translate(*eval, "eval", true, {});
  if (cli::Command* c = commandByName(*eval, "validate")) {
    translate(*c, "eval.validate", true, {});
    setFlagUsage(*c, "unsafe", "eval.flag.unsafe");
    setFlagUsage(*c, "python", "eval.flag.python");
    // Both validate and run have a timeout flag; separate keys let the two be described
    // differently under the shared prefix.
    setFlagUsage(*c, "timeout", "eval.flag.validate_timeout");
  }
  if (cli::Command* c = commandByName(*eval, "run")) {
    translate(*c, "eval.run", true, {});
    for (std::string_view f : {"suite", "out", "samples", "seed", "unsafe", "python"}) {
      setFlagUsage(*c, f, flagKey("eval", f));
    }
    setFlagUsage(*c, "timeout", "eval.flag.run_timeout");
  }
  if (cli::Command* c = commandByName(*eval, "ls")) {
    translate(*c, "eval.ls", true, {});
    for (std::string_view f : {"store", "pareto", "top"}) setFlagUsage(*c, f, flagKey("eval", f));
  }
  if (cli::Command* c = commandByName(*eval, "diff")) {
    translate(*c, "eval.diff", true, {});
    setFlagUsage(*c, "store", "eval.flag.store");
  }
}

}  // namespace tarnwick::cmd
