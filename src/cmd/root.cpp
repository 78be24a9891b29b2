#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc.h"
#include "base/redact.h"
#include "base/writer.h"
#include "claudehome/claudehome.h"
#include "cmd/cmd.h"
#include "cmd/localize.h"
#include "cmd/commands.h"

namespace tarnwick::cmd {

namespace {

base::Status runRoot(cli::Command& cmd, const cli::Args&) {
  if (cmd.GetBool("version")) {
    (void)cmd.Out()->Write(VersionString() + "\n");
    return {};
  }
  return cmd.PrintHelp();
}

void addRootFlags(cli::Command& root) {
  root.PersistentFlags().Bool("verbose", false, "verbose output").Short('v');
  root.PersistentFlags().String("lang", "", "display language: auto, en, zh-CN");
  root.Flags().Bool("version", false, "print version").Short('V');
}

// Every family hangs one command of its name below the root; the parser lists
// them sorted by name, so the order has no visible effect.
struct Family {
  std::string_view name;
  void (*add)(cli::Command& root);
};
constexpr Family kFamilies[] = {
    {"version", RegisterVersion}, {"install", RegisterInstall}, {"uninstall", RegisterUninstall},
    {"list", RegisterList},       {"info", RegisterInfo},       {"create", RegisterCreate},
    {"validate", RegisterValidate}, {"eval", RegisterEval},     {"test", RegisterTest},
    {"verify", RegisterVerify},   {"doctor", RegisterDoctor},   {"loop", RegisterLoop},
    {"improve", RegisterImprove}, {"generate", RegisterGenerate},
};

// Adds the family once; true when it was added now.
bool addFamily(cli::Command& root, const Family& f) {
  if (root.Find(f.name)) return false;
  f.add(root);
  return true;
}

bool addAllFamilies(cli::Command& root) {
  bool added = false;
  for (const Family& f : kFamilies) added = addFamily(root, f) || added;
  return added;
}

// The tree the command line needs. A line whose first command word names a
// family gets the root and that family alone: the parser then finds the same
// command, with the same flags, as in the whole tree. Anything else — no
// word, help, completion, an unknown word with its suggestions — sees the
// whole tree. The parser's own help flag and commands come first, so the
// words are found exactly as Execute will find them.
cli::Command& treeFor(const std::vector<std::string>& args) {
  cli::Command& root = BuiltRoot();
  root.InitDefaults();
  const std::vector<std::string> words = root.CommandWords(args);
  if (!words.empty()) {
    for (const Family& f : kFamilies) {
      if (f.name == words[0]) {
        addFamily(root, f);
        return root;
      }
    }
  }
  addAllFamilies(root);
  return root;
}

}  // namespace

cli::Command& BuiltRoot() {
  static cli::Command* root = [] {
    auto* r = new cli::Command({
        .Use = "tarnwick",
        .Short = "CLI for managing hollowreed (HRD) components",
        .RunE = runRoot,
    });
    addRootFlags(*r);
    return r;
  }();
  return *root;
}

std::string masked(std::string_view text) { return claudehome::StandardRedactor().Redact(text); }

std::string useClaudeDirFlag(cli::Command& cmd) {
  std::string dir = cmd.GetString("claude-dir");
  if (!dir.empty()) claudehome::SetClaudeDirInUse(dir);
  return dir;
}

cli::Command& RootCommand() {
  cli::Command& root = BuiltRoot();
  // Families added after the language was resolved get their texts too.
  if (addAllFamilies(root) && translationsApplied()) applyTranslations();
  return root;
}

bool Verbose() { return BuiltRoot().GetBool("verbose"); }

int Execute(int argc, char** argv) {
  try {
    base::EnsureStdDescriptors();
    base::IgnoreSigpipe();
    base::IgnoreSigxfsz();
    // Before any child: what a child leaves behind becomes ours to end.
    base::BecomeSubreaper();
    base::InstallInterruptForwarding();

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    if (!args.empty() && args[0] == "-version") args[0] = "--version";

    cli::Command& root = treeFor(args);
    initLocale(args);

    base::Result<int> result = root.Execute(args);
    base::FlushStdout();
    if (!result) {
      (void)base::Stderr()->Write(masked(result.error().Message()) + "\n");
      return 1;
    }
    // Output that never arrived fails the command, whichever command it was
    // and whether or not its handler looked at the write's result.
    if (std::optional<base::Error> lost = base::StdoutError()) {
      (void)base::Stderr()->Write("Error: " + lost->Message() + "\n");
      return *result == 0 ? 1 : *result;
    }
    return *result;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: internal error: %s\n", e.what());
  } catch (...) {
    std::fputs("Error: internal error\n", stderr);
  }
  return 1;
}

}  // namespace tarnwick::cmd
