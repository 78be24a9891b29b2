// Shell completion scripts generated from the command tree. Each script walks
// the words typed so far to find the command path (a word extends the path
// only when it names a sub-command of it) and then offers that command's
// sub-commands, or its flags when the current word begins with "-".
#include <algorithm>
#include <cctype>
#include <functional>
#include <utility>

#include "base/text.h"
#include "cli/cli.h"

namespace tarnwick::cli {

namespace {

// One command flattened for the script generators. flags and flagTakesValue run in parallel: entry
// i of one describes entry i of the other, and a flag with a shorthand fills two entries.
struct Node {
  std::string path;  // "tarnwick loop start"
  std::vector<std::pair<std::string, std::string>> subs;   // name, short help
  std::vector<std::pair<std::string, std::string>> flags;  // "--name" or "-x", usage
  std::vector<bool> flagTakesValue;
};

// Lists the root and every command reachable without passing a hidden one, parents before
// children. Hiding a command therefore removes its whole subtree from the scripts, while the root
// itself is not tested.
std::vector<Node> collect(Command& root) {
  std::vector<Node> out;
  // A std::function, because the walk has to call itself by name. It captures by reference and is
  // used only while collect runs.
  std::function<void(Command&)> walk = [&](Command& c) {
    Node n;
    n.path = c.CommandPath();
    for (Command* sub : c.Commands()) {
      if (sub->IsHidden()) continue;
      n.subs.emplace_back(sub->Name(), sub->ShortHelp());
    }
    std::vector<Flag*> flags = c.VisibleFlags();
    // VisibleFlags puts own flags before inherited ones; sorting by name gives the scripts one
    // plain order.
    std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->Name() < b->Name(); });
    for (Flag* f : flags) {
      if (f->IsHidden()) continue;
      bool value = f->Type() != FlagType::Bool;
      n.flags.emplace_back("--" + f->Name(), f->Usage());
      // Must follow every addition to n.flags, here and for the shorthand, or the indexes of the
      // two lists drift apart.
      n.flagTakesValue.push_back(value);
      if (f->Shorthand()) {
        n.flags.emplace_back(std::string("-") + f->Shorthand(), f->Usage());
        n.flagTakesValue.push_back(value);
      }
    }
    out.push_back(std::move(n));
    for (Command* sub : c.Commands()) {
      if (!sub->IsHidden()) walk(*sub);
    }
  };
  walk(root);
  return out;
}

// POSIX single quotes.
std::string sq(std::string_view s) {
  // Appended piece by piece: GCC 12 at -O3 takes "'" + std::string for an
  // overlapping copy (-Wrestrict).
  std::string out(1, '\'');
  // A single quote cannot stand inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  out += base::ReplaceAll(s, "'", "'\\''");
  out += '\'';
  return out;
}

// First line of a help text, for descriptions.
std::string firstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

// Turns the program name into something usable in a shell function name: "my-tool" becomes
// "my_tool". The cast matters because isalnum is undefined for negative char values.
std::string funcName(std::string_view root) {
  std::string out;
  for (char c : root) out += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

}  // namespace

// Writes a main function that replays the typed words to find the command path, and a helper that
// tells it which flags take a value. It starts from the root, so any command in the tree yields
// the same script.
std::string Command::BashCompletion() {
  Command& root = Root();
  std::string name = root.Name();
  std::string fn = "_" + funcName(name);
  std::vector<Node> nodes = collect(root);
  std::string s;
  s += "# bash completion for " + name + "\n";
  s += "# Load with: source <(" + name + " completion bash)\n\n";
  s += fn + "() {\n";
  s += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "    local prev=\"\"\n";
  s += "    [[ ${COMP_CWORD} -gt 0 ]] && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  // The path starts from the program's own name, not from the word typed, so calling it through a
  // longer file path still matches the cases below.
  s += "    local path=" + sq(name) + " word i skip=0\n";
  // Stops short of the word under the cursor, which is the one to complete and must not extend the
  // path.
  s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "        word=\"${COMP_WORDS[i]}\"\n";
  s += "        if [[ $skip -eq 1 ]]; then skip=0; continue; fi\n";
  s += "        [[ \"$word\" == \"--\" ]] && break\n";
  s += "        if [[ \"$word\" == -* ]]; then\n";
  // A word with "=" already carries its value, so only the separate form makes the loop skip the
  // following word.
  s += "            [[ \"$word\" != *=* ]] && " + fn + "_takes_value \"$path\" \"$word\" && skip=1\n";
  s += "            continue\n";
  s += "        fi\n";
  s += "        case \"$path $word\" in\n";
  for (const Node& n : nodes) {
    // Each arm accepts one parent and child pair. For "tarnwick loop start" the path grows from
    // 'tarnwick' to 'tarnwick loop' to 'tarnwick loop start'; a word that matches no arm is an
    // argument and leaves the path alone.
    for (const auto& sub : n.subs) s += "            " + sq(n.path + " " + sub.first) + ") path=\"$path $word\" ;;\n";
  }
  s += "        esac\n";
  s += "    done\n";
  // If skip is still set after the loop, the word under the cursor is the value of the flag before
  // it, so file names are offered.
  s += "    if [[ $skip -eq 1 ]]; then\n";
  s += "        COMPREPLY=($(compgen -f -- \"$cur\"))\n";
  s += "        return 0\n";
  s += "    fi\n";
  s += "    local cmds=\"\" flags=\"\"\n";
  s += "    case \"$path\" in\n";
  // One arm per command, holding its sub-commands and flags as space-separated lists, the form
  // that compgen -W splits into words.
  for (const Node& n : nodes) {
    std::string cmds, flags;
    for (const auto& sub : n.subs) cmds += (cmds.empty() ? "" : " ") + sub.first;
    for (const auto& f : n.flags) flags += (flags.empty() ? "" : " ") + f.first;
    s += "        " + sq(n.path) + ") cmds=" + sq(cmds) + "; flags=" + sq(flags) + " ;;\n";
  }
  s += "    esac\n";
  s += "    if [[ \"$cur\" == -* ]]; then\n";
  s += "        COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n";
  // Without sub-commands the word is taken to be an argument, and files are offered.
  s += "    elif [[ -n \"$cmds\" ]]; then\n";
  s += "        COMPREPLY=($(compgen -W \"$cmds\" -- \"$cur\"))\n";
  s += "    else\n";
  s += "        COMPREPLY=($(compgen -f -- \"$cur\"))\n";
  s += "    fi\n";
  s += "    return 0\n";
  s += "}\n\n";
  // Which flags of a command path take a value (so the next word is skipped).
  s += fn + "_takes_value() {\n";
  s += "    case \"$1 $2\" in\n";
  for (const Node& n : nodes) {
    for (size_t i = 0; i < n.flags.size(); ++i) {
      // Only flags with a value get an arm. Switches and unknown flags reach the final "return 1",
      // so the word after them is still looked at.
      if (n.flagTakesValue[i]) s += "        " + sq(n.path + " " + n.flags[i].first) + ") return 0 ;;\n";
    }
  }
  s += "    esac\n";
  s += "    return 1\n";
  s += "}\n\n";
  // With "-o default", bash falls back to its own file name completion when the function produces
  // no match.
  s += "complete -o default -F " + fn + " " + name + "\n";
  return s;
}

// Does the same walk as the bash script, in zsh terms, and hands the candidates to _describe so
// that each is shown with its help text.
std::string Command::ZshCompletion() {
  Command& root = Root();
  std::string name = root.Name();
  std::string fn = "_" + funcName(name);
  std::vector<Node> nodes = collect(root);
  // _describe takes "word:description" and splits at the first unescaped colon, so colons in the
  // word are escaped. The description is cut to its first line to keep one entry per row.
  auto item = [](const std::string& word, const std::string& desc) {
    return sq(base::ReplaceAll(word, ":", "\\:") + ":" + firstLine(desc));
  };
  std::string s;
  s += "#compdef " + name + "\n";
  s += "# zsh completion for " + name + "\n";
  s += "# Load with: source <(" + name + " completion zsh)\n\n";
  s += fn + "() {\n";
  // The variable cannot be called path as in the bash script: zsh ties that name to PATH, and
  // assigning it would break command lookup inside the function.
  s += "    local cmdpath=" + sq(name) + " word i skip=0\n";
  // zsh arrays start at 1 and words[1] is the program, so the arguments begin at 2.
  s += "    for ((i = 2; i < CURRENT; i++)); do\n";
  s += "        word=\"${words[i]}\"\n";
  s += "        if (( skip )); then skip=0; continue; fi\n";
  s += "        [[ \"$word\" == \"--\" ]] && break\n";
  s += "        if [[ \"$word\" == -* ]]; then\n";
  s += "            [[ \"$word\" != *=* ]] && " + fn + "_takes_value \"$cmdpath\" \"$word\" && skip=1\n";
  s += "            continue\n";
  s += "        fi\n";
  s += "        case \"$cmdpath $word\" in\n";
  for (const Node& n : nodes) {
    for (const auto& sub : n.subs) s += "            (" + sq(n.path + " " + sub.first) + ") cmdpath=\"$cmdpath $word\" ;;\n";
  }
  s += "        esac\n";
  s += "    done\n";
  s += "    if (( skip )); then _files; return; fi\n";
  s += "    local -a cmds flags\n";
  s += "    case \"$cmdpath\" in\n";
  // Fills both arrays for the command reached. A command without sub-commands gets an empty cmds,
  // which the length test further down turns into file completion.
  for (const Node& n : nodes) {
    s += "        (" + sq(n.path) + ")\n";
    s += "            cmds=(";
    for (const auto& sub : n.subs) {
      s += ' ';
      s += item(sub.first, sub.second);
    }
    s += " )\n";
    s += "            flags=(";
    for (const auto& f : n.flags) {
      s += ' ';
      s += item(f.first, f.second);
    }
    s += " )\n";
    s += "            ;;\n";
  }
  s += "    esac\n";
  s += "    if [[ \"${words[CURRENT]}\" == -* ]]; then\n";
  s += "        _describe -t flags 'flag' flags\n";
  s += "    elif (( ${#cmds} )); then\n";
  s += "        _describe -t commands 'command' cmds\n";
  s += "    else\n";
  s += "        _files\n";
  s += "    fi\n";
  s += "}\n\n";
  s += fn + "_takes_value() {\n";
  s += "    case \"$1 $2\" in\n";
  for (const Node& n : nodes) {
    for (size_t i = 0; i < n.flags.size(); ++i) {
      if (n.flagTakesValue[i]) s += "        (" + sq(n.path + " " + n.flags[i].first) + ") return 0 ;;\n";
    }
  }
  s += "    esac\n";
  s += "    return 1\n";
  s += "}\n\n";
  // Serves both ways of loading. Autoloaded from fpath under the function's name, the file runs as
  // that function, so it has to call the real one at once; sourced directly, it only registers the
  // function through compdef, which needs compinit to have run.
  s += "if [[ \"${funcstack[1]}\" == \"" + fn + "\" ]]; then\n";
  s += "    " + fn + " \"$@\"\n";
  s += "else\n";
  s += "    compdef " + fn + " " + name + "\n";
  s += "fi\n";
  return s;
}

// fish completion is a set of conditional rules, not one function that builds a reply. The script
// stores the known paths and the value-taking flags in two global lists, works out the current
// path from them, and guards each rule by that path.
std::string Command::FishCompletion() {
  Command& root = Root();
  std::string name = root.Name();
  std::string fn = "__" + funcName(name);
  std::vector<Node> nodes = collect(root);
  std::string s;
  s += "# fish completion for " + name + "\n";
  s += "# Load with: " + name + " completion fish | source\n\n";
  // Each path is quoted into a single list element, so that "contains" can compare "tarnwick loop"
  // as a whole.
  s += "set -g " + fn + "_paths";
  for (const Node& n : nodes) {
    s += ' ';
    s += sq(n.path);
  }
  s += "\n";
  s += "set -g " + fn + "_value_flags";
  for (const Node& n : nodes) {
    for (size_t i = 0; i < n.flags.size(); ++i) {
      if (!n.flagTakesValue[i]) continue;
      // The key is the command path plus the flag, as the same flag name may take a value under
      // one command and not under another.
      s += ' ';
      s += sq(n.path + " " + n.flags[i].first);
    }
  }
  s += "\n\n";
  s += "function " + fn + "_path\n";
  // These options give the tokens before the cursor without the one being typed, so an unfinished
  // word cannot change the path.
  s += "    set -l tokens (commandline -opc)\n";
  s += "    set -l cmdpath " + sq(name) + "\n";
  s += "    set -l skip 0\n";
  s += "    for word in $tokens[2..-1]\n";
  s += "        if test $skip -eq 1\n";
  s += "            set skip 0\n";
  s += "            continue\n";
  s += "        end\n";
  s += "        if test \"$word\" = \"--\"\n";
  s += "            break\n";
  s += "        end\n";
  s += "        if string match -q -- '-*' $word\n";
  s += "            if not string match -q -- '*=*' $word; and contains -- \"$cmdpath $word\" $" + fn + "_value_flags\n";
  s += "                set skip 1\n";
  s += "            end\n";
  s += "            continue\n";
  s += "        end\n";
  // The path grows only if the longer one is in the list of known paths; other words are arguments
  // and are passed over.
  s += "        if contains -- \"$cmdpath $word\" $" + fn + "_paths\n";
  s += "            set cmdpath \"$cmdpath $word\"\n";
  s += "        end\n";
  s += "    end\n";
  s += "    echo $cmdpath\n";
  s += "end\n\n";
  s += "function " + fn + "_at\n";
  // Succeeds only when the whole path is equal, so the rules of "tarnwick" do not apply once
  // "loop" has been typed.
  s += "    test (" + fn + "_path) = \"$argv[1]\"\n";
  s += "end\n\n";
  // Turns off file names for the program in general, so that the rules below are not mixed with
  // directory entries.
  s += "complete -c " + name + " -f\n";
  for (const Node& n : nodes) {
    // Quoted twice: the inner quotes keep a path with spaces as one argument of the _at function,
    // and the outer ones make the whole condition a single word for -n.
    std::string cond = sq(fn + "_at " + sq(n.path));
    for (const auto& sub : n.subs) {
      s += "complete -c " + name + " -n " + cond + " -a " + sq(sub.first) + " -d " + sq(firstLine(sub.second)) + "\n";
    }
    for (size_t i = 0; i < n.flags.size(); ++i) {
      const std::string& f = n.flags[i].first;
      // fish wants option names without dashes: "--name" becomes -l 'name' and "-n" becomes -s
      // 'n'. A flag with both forms gets two separate rules.
      std::string opt = f.starts_with("--") ? "-l " + sq(f.substr(2)) : "-s " + sq(f.substr(1));
      // "-r" tells fish that the option needs an argument; switches are written without it.
      s += "complete -c " + name + " -n " + cond + " " + opt + (n.flagTakesValue[i] ? " -r" : "") + " -d " +
           sq(firstLine(n.flags[i].second)) + "\n";
    }
  }
  return s;
}

}  // namespace tarnwick::cli
