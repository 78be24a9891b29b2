/*
 * Builds the usage and help text of a command and supplies the built-in completion and help
 * commands. HelpText puts the description in front of UsageText, which joins the use line,
 * examples, sub-commands and two flag tables laid out by flagUsages; PrintHelp writes the result
 * to the command's output. InitDefaults works on the root whichever command it is called on, and
 * the help command it adds walks the tree by name and ends in PrintHelp when the topic is found.
 */
#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "cli/cli.h"

namespace tarnwick::cli {

namespace {

constexpr size_t kMinNamePadding = 11;

std::string trimTrailingSpace(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Flag lines sorted by name: "  -v, --verbose" or "      --lang string",
// usage texts aligned three blanks after the longest, and the default shown
// when it is not the type's zero value.
std::string flagUsages(std::vector<Flag*> flags) {
  // The vector is the function's own copy, so sorting leaves the caller's order alone.
  std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->Name() < b->Name(); });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (Flag* f : flags) {
    if (f->IsHidden()) continue;
    // Six blanks stand in for "  -v, ", which keeps the "--" of both forms in one column.
    std::string left = f->Shorthand() ? base::Sprintf("  -%c, --%s", f->Shorthand(), f->Name())
                                      : "      --" + f->Name();
    std::string type = f->TypeName();
    if (!type.empty()) left += " " + type;
    std::string usage = f->Usage();
    if (!f->DefaultIsZero()) {
      usage += f->Type() == FlagType::String ? base::Sprintf(" (default %q)", f->DefaultText())
                                             : " (default " + f->DefaultText() + ")";
    }
    // Hidden flags were skipped above and so do not widen the column. With "  -v, --verbose" (15)
    // and "      --lang string" (19), width is 19 and the first gets 4 + 3 blanks.
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  for (auto& [left, usage] : lines) {
    out += left + std::string(width - left.size() + 3, ' ') + usage + "\n";
  }
  return out;
}

}  // namespace

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + spec_.Use : spec_.Use;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::UsageText() {
  std::string s = "Usage:";
  if (Runnable()) s += "\n  " + UseLine();
  bool subs = hasAvailableSubCommands();
  if (subs) s += "\n  " + CommandPath() + " [command]";
  if (!spec_.Example.empty()) s += "\n\nExamples:\n" + spec_.Example;
  if (subs) {
    size_t pad = kMinNamePadding;
    // pad must reach the longest name printed: pad - name.size() is unsigned and would wrap below
    // zero. A six-letter name with pad 11 gets five blanks plus the fixed one.
    for (const auto& c : children_) pad = std::max(pad, c->Name().size());
    s += "\n\nAvailable Commands:";
    for (Command* c : Commands()) {
      // The help command is listed even when isAvailable turns it down.
      if (!c->isAvailable() && c->Name() != "help") continue;
      std::string name = c->Name();
      s += "\n  " + name + std::string(pad - name.size(), ' ') + " " + c->ShortHelp();
    }
  }
  std::vector<Flag*> declared, inherited;
  // Hidden flags are dropped before the emptiness tests below, so no heading appears over an empty
  // table.
  for (Flag* f : DeclaredFlags()) {
    if (!f->IsHidden()) declared.push_back(f);
  }
  for (Flag* f : InheritedFlags()) {
    if (!f->IsHidden()) inherited.push_back(f);
  }
  // flagUsages ends in a newline and the next section opens with two; trimming keeps a single
  // blank line between them.
  if (!declared.empty()) s += "\n\nFlags:\n" + trimTrailingSpace(flagUsages(declared));
  if (!inherited.empty()) s += "\n\nGlobal Flags:\n" + trimTrailingSpace(flagUsages(inherited));
  if (subs) s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  return s + "\n";
}

std::string Command::HelpText() {
  std::string text = spec_.Long.empty() ? spec_.Short : spec_.Long;
  std::string out;
  text = trimTrailingSpace(text);
  if (!text.empty()) out = text + "\n\n";
  // A command that neither runs nor has children shows its description alone.
  if (Runnable() || !children_.empty()) out += UsageText();
  return out;
}

base::Status Command::PrintHelp() { return Out()->Write(HelpText()); }

void Command::InitDefaults() {
  Command& root = Root();
  // An existing command of this name is kept, which also stops a repeated call from adding a
  // second one.
  if (!root.Find("completion")) {
    std::string rootName = root.Name();
    Command& completion = root.AddCommand({
        .Use = "completion",
        .Short = "Generate the autocompletion script for the specified shell",
        .Long = base::Sprintf("Generate the autocompletion script for %s for the specified shell.\n"
                              "See each sub-command's help for details on how to use the generated script.\n",
                              rootName),
    });
    struct Shell {
      const char* name;
      const char* howto;
      std::string (Command::*make)();
    };
    const Shell shells[] = {
        {"bash", "\tsource <(%s completion bash)\n", &Command::BashCompletion},
        {"zsh", "\tsource <(%s completion zsh)\n", &Command::ZshCompletion},
        {"fish", "\t%s completion fish | source\n", &Command::FishCompletion},
    };
    for (const Shell& sh : shells) {
      // Copied out because the handler runs after sh and the shells array are gone.
      auto make = sh.make;
      completion.AddCommand({
          .Use = sh.name,
          .Short = base::Sprintf("Generate the autocompletion script for %s", sh.name),
          .Long = base::Sprintf("Generate the autocompletion script for the %s shell.\n\n"
                                "To load completions in your current shell session:\n\n",
                                sh.name) +
                  base::Sprintf(sh.howto, rootName),
          .Args = NoArgs(),
          .RunE = [make](Command& cmd, const Args&) -> base::Status {
            return cmd.Out()->Write((cmd.Root().*make)());
          },
      });
    }
  }
  if (!root.Find("help")) {
    std::string rootName = root.Name();
    root.AddCommand({
        .Use = "help [command]",
        .Short = "Help about any command",
        .Long = base::Sprintf("Help provides help for any command in the application.\n"
                              "Simply type %s help [path to command] for full details.",
                              rootName),
        .RunE = [](Command& cmd, const Args& args) -> base::Status {
          Command* target = &cmd.Root();
          for (const std::string& word : args) {
            Command* next = target->Find(word);
            if (!next) {
              // No parent means target is still the root, so the first word matched nothing. A
              // later miss stops at the deepest match instead: "help create bogus" prints the help
              // of create.
              if (!target->parent_) {
                std::string topics;
                for (size_t i = 0; i < args.size(); ++i) topics += (i ? " `" : "`") + args[i] + "`";
                TW_TRY(cmd.Out()->Write("Unknown help topic [" + topics + "]\n"));
                return cmd.Out()->Write(cmd.Root().UsageText());
              }
              break;
            }
            target = next;
          }
          return target->PrintHelp();
        },
    });
  }
  root.ensureHelpFlag();
}

}  // namespace tarnwick::cli
