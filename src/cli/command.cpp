/*
 * Builds a tree of commands and runs the one that a command line names. A parent owns its children
 * and each child points back to its parent; flag lookup and the output writers climb those links,
 * and the nearest match wins. Execute puts the defaults in, then execute descends by command word,
 * parses what is left against the flags visible at the command it reached, checks arguments and
 * required flags, and calls the handler. Parsed values are written into the tree's Flag objects,
 * which is where the typed getters find them for the handler.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <utility>

#include "base/format.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/writer.h"
#include "claudehome/claudehome.h"
#include "cli/cli.h"

namespace tarnwick::cli {

namespace {

// A flag spelled in a word: bool switches take no separate value word.
bool isSwitch(const Flag* f) { return f && f->Type() == FlagType::Bool; }

// Quotes each name and puts ", " between them: {a, b} becomes "a", "b", and an empty list gives an
// empty string.
std::string joinQuoted(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out;
}

}  // namespace

// Folds the two handler forms into one, so that execute only has to call Run. A status-only RunE
// is wrapped to give 0 on success and to pass its error on; if both are set, Run wins and RunE is
// dropped.
Command::Command(CommandSpec spec) : spec_(std::move(spec)) {
  if (!spec_.Run && spec_.RunE) {
    StatusHandler inner = std::move(spec_.RunE);
    spec_.Run = [inner](Command& cmd, const Args& args) -> base::Result<int> {
      TW_TRY(inner(cmd, args));
      return 0;
    };
  }
  spec_.RunE = nullptr;
}

// The child is held by pointer, so the returned reference stays valid when later additions make
// children_ grow. The child stores the address of this command, which therefore must not move once
// it has children.
Command& Command::AddCommand(CommandSpec spec) {
  children_.push_back(std::make_unique<Command>(std::move(spec)));
  children_.back()->parent_ = this;
  return *children_.back();
}

// The name is the first word of Use, so "start [name]" yields "start". Without a space, find gives
// npos and substr keeps the whole text.
std::string_view Command::NameView() const {
  std::string_view use = base::TrimSpace(spec_.Use);
  return use.substr(0, use.find(' '));
}

std::string Command::Name() const { return std::string(NameView()); }

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

// Joins the names from the root down, separated by spaces. The completion scripts use the same
// text as the key of a command, so a change of format here changes their match patterns too.
std::string Command::CommandPath() const {
  if (!parent_) return Name();
  return parent_->CommandPath() + " " + Name();
}

// Looks at direct children only and compares exactly, case included. Hidden commands are found as
// well, so they can still be run by name.
Command* Command::Find(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->NameView() == name) return c.get();
  }
  return nullptr;
}

// Sorted by name for display; children with equal names keep the order they were added in. The
// pointers still belong to this command.
std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->NameView() < b->NameView(); });
  return out;
}

// Searches this command's local flags, then persistent flags from here up to the root. An
// ancestor's local flags are never consulted, so a flag meant for sub-commands has to be
// persistent.
Flag* Command::LookupFlag(std::string_view name) {
  for (Command* c = this; c; c = c->parent_) {
    if (c == this) {
      if (Flag* f = local_.Lookup(name)) return f;
    }
    if (Flag* f = c->persistent_.Lookup(name)) return f;
  }
  return nullptr;
}

const Flag* Command::LookupFlag(std::string_view name) const {
  return const_cast<Command*>(this)->LookupFlag(name);
}

namespace {

// A handler that reads a flag nobody defined, or reads it as the wrong type,
// is a programming error. Reading a zero value instead could let a typo
// pass silently (a misspelt "dry-run" reading false), so the tool stops at
// once, loudly enough for any test that runs the handler.
[[noreturn]] void flagMisuse(const Command& cmd, std::string_view name, std::string_view problem) {
  // abort runs no destructors or exit handlers, so output still held in the buffer has to go out
  // first. The message itself then goes straight to descriptor 2.
  base::FlushStdout();
  std::string text = "internal error: " + cmd.CommandPath() + ": flag \"" + std::string(name) + "\" " +
                     std::string(problem) + "\n";
  [[maybe_unused]] ssize_t n = ::write(2, text.data(), text.size());
  std::abort();
}

// Backs all the typed getters: returns the flag if its type is one of those listed, and otherwise
// ends the process. It never returns a null or mistyped flag, so the getters use the result
// unchecked; "as" serves only the message.
const Flag& typedFlag(const Command& cmd, std::string_view name, std::initializer_list<FlagType> types,
                      std::string_view as) {
  const Flag* f = cmd.LookupFlag(name);
  if (!f) flagMisuse(cmd, name, "is not defined");
  for (FlagType t : types) {
    if (f->Type() == t) return *f;
  }
  // An empty TypeName is spelled "bool" here, or the message would have a gap where the type
  // belongs.
  std::string kind = f->TypeName().empty() ? std::string("bool") : f->TypeName();
  flagMisuse(cmd, name, "is a " + kind + " flag, read as " + std::string(as));
}

}  // namespace

bool Command::GetBool(std::string_view name) const {
  return typedFlag(*this, name, {FlagType::Bool}, "bool").BoolValue();
}
std::string Command::GetString(std::string_view name) const {
  return typedFlag(*this, name, {FlagType::String}, "string").StringValue();
}
// Both integer flag types are accepted, as both are read through the same IntValue.
int64_t Command::GetInt(std::string_view name) const {
  return typedFlag(*this, name, {FlagType::Int, FlagType::Int64}, "int").IntValue();
}
std::chrono::nanoseconds Command::GetDuration(std::string_view name) const {
  return typedFlag(*this, name, {FlagType::Duration}, "duration").DurationValue();
}
std::vector<std::string> Command::GetStrings(std::string_view name) const {
  return typedFlag(*this, name, {FlagType::StringArray}, "stringArray").StringsValue();
}
// Tells a flag given by the user from one left at its default. An undefined name aborts here too,
// but the type does not matter.
bool Command::Changed(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  if (!f) flagMisuse(*this, name, "is not defined");
  return f->Changed();
}

// The nearest writer set on the way to the root wins, so one set on the root serves the whole tree
// unless a sub-command has its own.
base::WriterPtr Command::Out() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return c->out_;
  }
  return base::Stdout();
}

base::WriterPtr Command::Err() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->err_) return c->err_;
  }
  return base::Stderr();
}

// Local flags are added before persistent ones, so a local flag hides a persistent one of the same
// name, in line with LookupFlag.
std::vector<Flag*> Command::DeclaredFlags() {
  std::vector<Flag*> out;
  auto add = [&](Flag* f) {
    for (Flag* g : out) {
      if (g->Name() == f->Name()) return;
    }
    out.push_back(f);
  };
  for (auto& f : local_.All()) add(f.get());
  for (auto& f : persistent_.All()) add(f.get());
  return out;
}

// Collects the ancestors' persistent flags, nearest first. A name already declared here or met at
// a closer ancestor is skipped, so redefining a flag lower in the tree overrides the one above.
std::vector<Flag*> Command::InheritedFlags() {
  std::vector<Flag*> own = DeclaredFlags();
  std::vector<Flag*> out;
  for (Command* c = parent_; c; c = c->parent_) {
    for (auto& f : c->persistent_.All()) {
      auto same = [&](Flag* g) { return g->Name() == f->Name(); };
      if (std::any_of(own.begin(), own.end(), same) || std::any_of(out.begin(), out.end(), same)) continue;
      out.push_back(f.get());
    }
  }
  return out;
}

// Own flags come first, then inherited ones, with no name twice. Parsing, the required-flag check
// and the completion scripts all work from this list.
std::vector<Flag*> Command::VisibleFlags() {
  std::vector<Flag*> out = DeclaredFlags();
  for (Flag* f : InheritedFlags()) out.push_back(f);
  return out;
}

// Covers this command and everything below it, but not persistent flags inherited from above; call
// it on the root to reach the whole tree.
void Command::ResetFlags() {
  for (auto& f : local_.All()) f->Reset();
  for (auto& f : persistent_.All()) f->Reset();
  for (auto& c : children_) c->ResetFlags();
}

// Gives this command and all below it a local "help" flag whose text names the command itself. A
// command that declares its own "help" keeps it, which also makes a second call harmless.
void Command::ensureHelpFlag() {
  if (!local_.Lookup("help") && !persistent_.Lookup("help")) {
    Flag& f = local_.Bool("help", false, "help for " + Name());
    bool shorthandTaken = false;
    // The check includes inherited flags: if an ancestor has a persistent flag with -h, this
    // command offers --help without a shorthand.
    for (Flag* g : VisibleFlags()) shorthandTaken = shorthandTaken || g->Shorthand() == 'h';
    if (!shorthandTaken) f.Short('h');
  }
  for (auto& c : children_) c->ensureHelpFlag();
}

// Decides what suggestions may offer, not what can be run. A command counts if it has a handler or
// if some descendant is available, so a group whose children are all hidden is left out.
bool Command::isAvailable() const {
  if (spec_.Hidden) return false;
  if (parent_ && NameView() == "help") return false;
  return Runnable() || hasAvailableSubCommands();
}

bool Command::hasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->isAvailable(); });
}

// The command words of args for this command: flags and the values of flags
// that take one are passed over; unknown flags are taken to have a value.
std::vector<std::string> Command::stripFlags(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Words after "--" are arguments, even when one of them matches a sub-command.
    if (s == "--") break;
    if (s.starts_with("--") && s.find('=') == std::string::npos) {
      // Stepping over the value keeps it from being read as a command: if --dir takes a value,
      // {"--dir", "loop", "start"} yields only "start".
      if (!isSwitch(LookupFlag(std::string_view(s).substr(2)))) ++i;
      continue;
    }
    // Only a lone shorthand such as "-x" can make the next word be skipped here. Longer forms such
    // as "-xvalue" fall through to the last test, which drops just the word itself.
    if (s.starts_with("-") && s.size() == 2 && s != "--") {
      const Flag* f = nullptr;
      for (Flag* g : VisibleFlags()) {
        if (g->Shorthand() == s[1]) f = g;
      }
      if (!isSwitch(f)) ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

// Sets flags from left to right and collects the other words in order. It stops at the first
// error, and flags set before that point keep their new values.
base::Status Command::parseFlags(const std::vector<std::string>& args, std::vector<std::string>* positional,
                                 bool* help) {
  std::vector<Flag*> flags = VisibleFlags();
  auto byName = [&](std::string_view name) -> Flag* {
    for (Flag* f : flags) {
      if (f->Name() == name) return f;
    }
    return nullptr;
  };
  auto byShort = [&](char c) -> Flag* {
    for (Flag* f : flags) {
      if (f->Shorthand() == c) return f;
    }
    return nullptr;
  };
  auto set = [&](Flag* f, std::string_view value) -> base::Status {
    // Names the flag in the error by both its forms where it has a shorthand, such as "-n,
    // --name", whichever one was typed.
    if (auto st = f->Set(value); !st) {
      std::string name = f->Shorthand() ? base::Sprintf("-%c, --%s", f->Shorthand(), f->Name())
                                        : "--" + f->Name();
      return base::Fail(base::Sprintf("invalid argument %q for %q flag: %s", value, name, st.error().Message()));
    }
    return {};
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // An empty word and a lone "-" are ordinary arguments, not flags. The length test also makes
    // reading s[1] below valid.
    if (s.size() < 2 || s[0] != '-') {
      positional->push_back(s);
      continue;
    }
    if (s == "--") {
      positional->insert(positional->end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (s[1] == '-') {
      std::string_view name = std::string_view(s).substr(2);
      // Rejects "---x" and "--=x". A bare "--" has been dealt with above.
      if (name.empty() || name[0] == '-' || name[0] == '=') return base::Fail("bad flag syntax: " + s);
      // The optional keeps "--name=", which sets an empty value, apart from "--name", which still
      // needs one.
      std::optional<std::string_view> value;
      if (size_t eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      Flag* f = byName(name);
      if (!f) return base::Fail(base::Sprintf("unknown flag: --%s", name));
      if (!value) {
        // A switch never takes the next word: "--verbose false" sets it to true and leaves "false"
        // as an argument, so turning it off needs "--verbose=false".
        if (f->Type() == FlagType::Bool) {
          value = "true";
        } else if (i + 1 < args.size()) {
          // The next word is the value whatever it looks like, so "--count -5" passes "-5".
          value = args[++i];
        } else {
          return base::Fail("flag needs an argument: " + s);
        }
      }
      TW_TRY(set(f, *value));
      continue;
    }
    // One or more shorthands: -v, -vq, -xvalue, -x=value, -x value.
    std::string_view shorts = std::string_view(s).substr(1);
    // Each pass uses up one letter. With v a switch and x taking a value, "-vx7" sets v to "true",
    // leaves "x7", then sets x to "7" and ends the loop because rest is empty.
    while (!shorts.empty()) {
      char c = shorts[0];
      Flag* f = byShort(c);
      if (!f) {
        return base::Fail(base::Sprintf("unknown shorthand flag: '%c' in -%s", c, shorts));
      }
      std::string_view value;
      std::string_view rest = shorts.substr(1);
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        rest = {};
      } else if (f->Type() == FlagType::Bool) {
        value = "true";
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        rest = {};
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return base::Fail(base::Sprintf("flag needs an argument: '%c' in -%s", c, shorts));
      }
      TW_TRY(set(f, value));
      shorts = rest;
    }
  }
  // Read only after all words have parsed, so a bad flag is reported even when --help is present,
  // and "--help=false" asks for no help.
  if (Flag* h = byName("help")) *help = h->BoolValue();
  return {};
}

// Offers available sub-commands within two edits of the typed word or beginning with it, ignoring
// case. "sta" would offer "status" by its prefix though it is three edits away. With no match the
// result is empty, so the caller can append it unconditionally.
std::string Command::suggestions(std::string_view typed) {
  std::string out;
  std::string lower = base::ToLowerASCII(typed);
  for (Command* c : Commands()) {
    if (!c->isAvailable()) continue;
    std::string name = c->Name();
    if (EditDistance(typed, name) <= 2 || base::ToLowerASCII(name).starts_with(lower)) {
      out += "\t" + name + "\n";
    }
  }
  if (out.empty()) return out;
  return "\n\nDid you mean this?\n" + out;
}

// Counts the insertions, deletions and substitutions that turn one word into the other, ignoring
// ASCII case: "lop" and "loop" are 1 apart. Two rows of the usual table are enough, as each row
// depends only on the one before.
int Command::EditDistance(std::string_view a, std::string_view b) {
  std::string x = base::ToLowerASCII(a), y = base::ToLowerASCII(b);
  std::vector<int> prev(y.size() + 1), cur(y.size() + 1);
  // Row zero: building the first j letters from nothing takes j insertions. If a is empty the loop
  // below never runs and this row gives the answer.
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= y.size(); ++j) {
      int sub = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    // The finished row becomes prev, which is why the result is read from prev and not from cur.
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

base::Result<int> Command::Execute(const std::vector<std::string>& args) {
  InitDefaults();
  return execute(args);
}

base::Result<int> Command::execute(const std::vector<std::string>& args) {
  // Find the command: the first command word at each level, removed from the
  // arguments once it has selected a sub-command.
  Command* cmd = this;
  std::vector<std::string> rest = args;
  for (;;) {
    // Repeated at each level because the flags that take a value differ from command to command.
    // For {"--verbose", "loop", "start", "x"}, with --verbose a switch, two rounds remove "loop"
    // and "start" and leave {"--verbose", "x"}.
    std::vector<std::string> words = cmd->stripFlags(rest);
    if (words.empty()) break;
    Command* next = cmd->Find(words[0]);
    if (!next) break;
    // Walks in step with stripFlags so that the word erased is the command word and not an equal
    // flag value: in "--name loop loop" the second "loop" goes. A change to the skipping rules has
    // to be made in both places.
    for (size_t i = 0; i < rest.size(); ++i) {
      const std::string& s = rest[i];
      if (s == "--") break;
      if (s.starts_with("--") && s.find('=') == std::string::npos) {
        if (!isSwitch(cmd->LookupFlag(std::string_view(s).substr(2)))) ++i;
        continue;
      }
      if (s.size() == 2 && s[0] == '-') {
        const Flag* f = nullptr;
        for (Flag* g : cmd->VisibleFlags()) {
          if (g->Shorthand() == s[1]) f = g;
        }
        if (!isSwitch(f)) ++i;
        continue;
      }
      if (s == words[0]) {
        rest.erase(rest.begin() + static_cast<long>(i));
        break;
      }
    }
    // Flags typed before the command word stay in rest and are parsed by the deeper command, so
    // there they must be its own or inherited.
    cmd = next;
  }

  // A handler's error may quote claude's output or a log: secret values are
  // masked where it is shown.
  auto fail = [&](Command* at, const base::Error& err) -> base::Result<int> {
    (void)at->Err()->Write("Error: " + claudehome::StandardRedactor().Redact(err.Message()) + "\n" + at->UsageText() +
                           "\n");
    // Passes back the error as it came; only the printed text is masked.
    return base::Fail(err);
  };

  // The root takes no words of its own: a word that names no command is an
  // unknown command, reported without the usage text. Words after "--" are
  // no exception; they are known only once the flags are parsed.
  const bool rootTakesNoWords =
      !cmd->parent_ && cmd->spec_.Args.kind == ArgRule::Kind::NoneDeclared && !cmd->children_.empty();
  auto unknownCommand = [&](const std::string& word) -> base::Result<int> {
    base::Error err(
        base::Sprintf("unknown command %q for %q%s", word, cmd->CommandPath(), cmd->suggestions(word)));
    (void)cmd->Err()->Write("Error: " + err.Message() + "\n" +
                            base::Sprintf("Run '%v --help' for usage.\n", cmd->CommandPath()));
    return base::Fail(err);
  };
  // Checked before parsing, so a mistyped command is reported ahead of an unknown flag that
  // follows it.
  if (rootTakesNoWords) {
    std::vector<std::string> words = cmd->stripFlags(rest);
    if (!words.empty()) return unknownCommand(words[0]);
  }

  std::vector<std::string> positional;
  bool help = false;
  if (auto st = cmd->parseFlags(rest, &positional, &help); !st) return fail(cmd, st.error());
  // Help comes before the argument and required-flag checks, so it works on an otherwise
  // incomplete command line. A command with no handler prints its help and also returns 0.
  if (help || !cmd->Runnable()) {
    // A help text that could not be written is no usage error: the entry
    // point fails the run through the standard output's sticky error.
    (void)cmd->PrintHelp();
    return 0;
  }
  if (rootTakesNoWords && !positional.empty()) return unknownCommand(positional[0]);

  const ArgRule& rule = cmd->spec_.Args;
  if (rule.kind == ArgRule::Kind::Exact && static_cast<int>(positional.size()) != rule.count) {
    return fail(cmd, base::Error(base::Sprintf("accepts %d arg(s), received %d", rule.count, positional.size())));
  }
  if (rule.kind == ArgRule::Kind::NoArgs && !positional.empty()) {
    return fail(cmd, base::Error(base::Sprintf("unknown command %q for %q", positional[0], cmd->CommandPath())));
  }

  std::vector<std::string> missing;
  for (Flag* f : cmd->VisibleFlags()) {
    // The test is whether the flag was given, not what it holds: passing the default value
    // explicitly satisfies it.
    if (f->IsRequired() && !f->Changed()) missing.push_back(f->Name());
  }
  // All missing names are gathered and sorted, so one message lists them in an order that does not
  // depend on how they were declared.
  std::sort(missing.begin(), missing.end());
  if (!missing.empty()) {
    return fail(cmd, base::Error(base::Sprintf("required flag(s) %s not set", joinQuoted(missing))));
  }

  // The handler gets the command that was selected, so its getters see that command's flags along
  // with the inherited ones.
  base::Result<int> result = cmd->spec_.Run(*cmd, positional);
  if (!result) return fail(cmd, result.error());
  return result;
}

}  // namespace tarnwick::cli
