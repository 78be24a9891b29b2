// The command tree and flag parser.
//
// A tree of Commands, each a static record (usage line whose first word is the
// name, short and long help, example, argument rule, handler, local and
// persistent flags). Execute finds the command named by the words of the
// command line, parses its flags (its own, its persistent ones and those its
// ancestors declare persistent; before or after the command words, mixed with
// positional words), checks the argument rule and required flags, and runs the
// handler. Help ("-h"/"--help" on every command, the "help" command) goes to
// the output writer with status 0; errors go to the error writer as
// "Error: <message>" followed by the failing command's usage.
//
// Flag syntax: --name=value, --name value, -x value, -xvalue, -x=value,
// grouped switches (-vq), --switch=false, and "--" ends the flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/writer.h"

namespace tarnwick::cli {

class Command;

// ---------------------------------------------------------------------------
// Flags

enum class FlagType { Bool, String, Int, Int64, Duration, StringArray };

class Flag {
 public:
  using Value = std::variant<bool, std::string, int64_t, std::chrono::nanoseconds, std::vector<std::string>>;

  Flag(std::string name, FlagType type, Value def, std::string usage);

  const std::string& Name() const { return name_; }
  FlagType Type() const { return type_; }
  char Shorthand() const { return shorthand_; }
  const std::string& Usage() const { return usage_; }
  bool IsRequired() const { return required_; }
  bool IsHidden() const { return hidden_; }
  // Whether the command line set the flag.
  bool Changed() const { return changed_; }

  // Builders, chainable after a FlagSet definition.
  Flag& Short(char shorthand);
  Flag& Required();
  Flag& Hidden();
  void SetUsage(std::string usage) { usage_ = std::move(usage); }

  bool BoolValue() const;
  const std::string& StringValue() const;
  int64_t IntValue() const;  // Int and Int64
  std::chrono::nanoseconds DurationValue() const;
  const std::vector<std::string>& StringsValue() const;

  // Parses and stores one occurrence; the error text is the value's own
  // ("parsing \"abc\": invalid syntax"), the parser adds the flag name.
  base::Status Set(std::string_view text);
  // Back to the default, not changed.
  void Reset();

  // The type word shown in help ("string", "int", ...; empty for a switch).
  std::string TypeName() const;
  // The default as help shows it, and whether it is the type's zero value.
  std::string DefaultText() const;
  bool DefaultIsZero() const;

 private:
  std::string name_;
  FlagType type_;
  Value def_;
  Value value_;
  std::string usage_;
  char shorthand_ = 0;
  bool required_ = false;
  bool hidden_ = false;
  bool changed_ = false;
};

// The flags one command declares in one scope (local or persistent). Flags
// are kept in declaration order; help lists them sorted by name.
class FlagSet {
 public:
  Flag& Bool(std::string name, bool def, std::string usage);
  Flag& String(std::string name, std::string def, std::string usage);
  Flag& Int(std::string name, int64_t def, std::string usage);
  Flag& Int64(std::string name, int64_t def, std::string usage);
  Flag& Duration(std::string name, std::chrono::nanoseconds def, std::string usage);
  // Repeatable text: one value per occurrence, never split at commas.
  Flag& StringArray(std::string name, std::string usage);

  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }

 private:
  Flag& add(std::string name, FlagType type, Flag::Value def, std::string usage);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// ---------------------------------------------------------------------------
// Commands

// How a command treats positional words.
struct ArgRule {
  enum class Kind {
    // No rule declared. The root refuses any word as an unknown command; a
    // command without handler prints its help; any other command passes the
    // words to its handler, which may ignore them.
    NoneDeclared,
    NoArgs,  // any word: `unknown command "w" for "tarnwick version"`
    Exact,   // exactly N: "accepts N arg(s), received M"
    Any,
  };
  Kind kind = Kind::NoneDeclared;
  int count = 0;
};

inline ArgRule NoneDeclared() { return {ArgRule::Kind::NoneDeclared, 0}; }
inline ArgRule NoArgs() { return {ArgRule::Kind::NoArgs, 0}; }
inline ArgRule ExactArgs(int n) { return {ArgRule::Kind::Exact, n}; }
inline ArgRule AnyArgs() { return {ArgRule::Kind::Any, 0}; }

using Args = std::vector<std::string>;

// A handler returns its exit status (normally 0) or an error. An error makes
// the parser print "Error: <message>" and the command's usage; the entry point
// then ends with status 1. A status other than 0 is for commands that report
// their own failure (the harness check ends with 2).
using Handler = std::function<base::Result<int>(Command& cmd, const Args& args)>;
// The common form: success or an error.
using StatusHandler = std::function<base::Status(Command& cmd, const Args& args)>;

struct CommandSpec {
  std::string Use{};  // usage line; its first word is the name
  std::string Short{};
  std::string Long{};
  std::string Example{};
  ArgRule Args = NoneDeclared();
  Handler Run{};         // empty: the command only prints its help
  StatusHandler RunE{};  // alternative to Run
  bool Hidden = false;
};

class Command {
 public:
  explicit Command(CommandSpec spec);

  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a sub-command and returns it. Sub-commands are listed sorted by name.
  Command& AddCommand(CommandSpec spec);

  std::string Name() const;
  // Name without a copy: a view into the usage line.
  std::string_view NameView() const;
  const std::string& Use() const { return spec_.Use; }
  const std::string& ShortHelp() const { return spec_.Short; }
  const std::string& LongHelp() const { return spec_.Long; }
  const std::string& Example() const { return spec_.Example; }
  const ArgRule& Rule() const { return spec_.Args; }
  bool Runnable() const { return static_cast<bool>(spec_.Run); }
  bool IsHidden() const { return spec_.Hidden; }
  void SetShort(std::string text) { spec_.Short = std::move(text); }
  void SetLong(std::string text) { spec_.Long = std::move(text); }

  Command* Parent() const { return parent_; }
  Command& Root();
  // "tarnwick loop start".
  std::string CommandPath() const;
  // The direct sub-command with exactly this name, or null.
  Command* Find(std::string_view name) const;
  // Sub-commands sorted by name.
  std::vector<Command*> Commands() const;

  FlagSet& Flags() { return local_; }
  FlagSet& PersistentFlags() { return persistent_; }
  const FlagSet& Flags() const { return local_; }
  const FlagSet& PersistentFlags() const { return persistent_; }

  // A flag as the command sees it: its own, its persistent ones, then those
  // of its ancestors (nearest first); null when none has the name.
  Flag* LookupFlag(std::string_view name);
  const Flag* LookupFlag(std::string_view name) const;
  // Typed reads of LookupFlag. A name no flag has, or a flag of another type
  // (GetInt reads int and int64 flags), is a programming error: the tool
  // prints "internal error: ..." and aborts, so a typo cannot pass silently.
  bool GetBool(std::string_view name) const;
  std::string GetString(std::string_view name) const;
  int64_t GetInt(std::string_view name) const;
  std::chrono::nanoseconds GetDuration(std::string_view name) const;
  std::vector<std::string> GetStrings(std::string_view name) const;
  bool Changed(std::string_view name) const;

  // Where help and errors go; set on the root, inherited by every command.
  void SetOut(base::WriterPtr w) { out_ = std::move(w); }
  void SetErr(base::WriterPtr w) { err_ = std::move(w); }
  base::WriterPtr Out() const;
  base::WriterPtr Err() const;

  // Parses args (without the program name) from this command, which must be
  // the root, and runs the selected handler. Returns the exit status, or the
  // error after it has been printed with "Error: " (and usage where the
  // failure belongs to a command).
  base::Result<int> Execute(const std::vector<std::string>& args);

  // The words of args that Execute takes for command names at this level:
  // flags and the values of flags that take one are passed over (an unknown
  // flag is taken to have a value), and nothing after "--" counts.
  std::vector<std::string> CommandWords(const std::vector<std::string>& args) { return stripFlags(args); }

  // Help (long or short help, then the usage text), and the usage text alone.
  std::string HelpText();
  std::string UsageText();
  // Prints HelpText on the output writer.
  base::Status PrintHelp();

  // "tarnwick create <name> [flags]".
  std::string UseLine() const;

  // Completion scripts generated from the tree below this command.
  std::string BashCompletion();
  std::string ZshCompletion();
  std::string FishCompletion();

  // Adds the parser's own "help" and "completion" commands and a help flag on
  // every command, when not present yet. Execute calls it; tests of help
  // texts may call it directly.
  void InitDefaults();

  // All flags visible to the command, own first, then inherited.
  std::vector<Flag*> VisibleFlags();
  // Flags declared on this command (local and persistent).
  std::vector<Flag*> DeclaredFlags();
  // Persistent flags of the ancestors not shadowed by this command's own.
  std::vector<Flag*> InheritedFlags();

  // Resets every flag of the tree below to its default.
  void ResetFlags();

  // Edit distance with letters compared without case (suggestions).
  static int EditDistance(std::string_view a, std::string_view b);

 private:
  base::Result<int> execute(const std::vector<std::string>& args);
  base::Status parseFlags(const std::vector<std::string>& args, std::vector<std::string>* positional,
                          bool* help);
  std::vector<std::string> stripFlags(const std::vector<std::string>& args);
  std::string suggestions(std::string_view typed);
  void ensureHelpFlag();
  bool hasAvailableSubCommands() const;
  bool isAvailable() const;

  CommandSpec spec_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet local_;
  FlagSet persistent_;
  base::WriterPtr out_;
  base::WriterPtr err_;
};

}  // namespace tarnwick::cli
