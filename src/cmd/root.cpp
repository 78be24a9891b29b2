#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/proc.h"
#include "base/redact.h"
#include "base/writer.h"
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

// Every family hangs its commands here; the parser lists them sorted by name,
// so the order has no visible effect.
void buildTree(cli::Command& root) {
  root.PersistentFlags().Bool("verbose", false, "verbose output").Short('v');
  root.PersistentFlags().String("lang", "", "display language: auto, en, zh-CN");
  root.Flags().Bool("version", false, "print version").Short('V');
  RegisterVersion(root);
  RegisterInstall(root);
  RegisterUninstall(root);
  RegisterList(root);
  RegisterInfo(root);
  RegisterCreate(root);
  RegisterValidate(root);
  RegisterEval(root);
  RegisterTest(root);
  RegisterVerify(root);
  RegisterDoctor(root);
  RegisterLoop(root);
  RegisterImprove(root);
  RegisterGenerate(root);
}

}  // namespace

cli::Command& RootCommand() {
  static cli::Command* root = [] {
    auto* r = new cli::Command({
        .Use = "tarnwick",
        .Short = "CLI for managing hollowreed (HRD) components",
        .RunE = runRoot,
    });
    buildTree(*r);
    return r;
  }();
  return *root;
}

std::string masked(std::string_view text) { return base::Redactor::Standard().Redact(text); }

bool Verbose() { return RootCommand().GetBool("verbose"); }

int Execute(int argc, char** argv) {
  try {
    base::EnsureStdDescriptors();
    base::IgnoreSigpipe();
    base::InstallInterruptForwarding();

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    if (!args.empty() && args[0] == "-version") args[0] = "--version";

    cli::Command& root = RootCommand();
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
