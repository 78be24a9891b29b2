// The install command: copies the embedded trees into the Claude directory.

#include "base/format.h"
#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "embed/embed.h"
#include "installer/installer.h"

namespace tarnwick::cmd {

namespace {

base::Status runInstall(cli::Command& cmd, const cli::Args&) {
  installer::InstallOptions o;
  o.Components = cmd.GetStrings("component");
  o.DryRun = cmd.GetBool("dry-run");
  o.Verbose = Verbose();
  o.ClaudeDir = useClaudeDirFlag(cmd);
  o.Superpowers = cmd.GetBool("superpowers");
  o.OMC = cmd.GetBool("omc");
  o.NoOMC = cmd.GetBool("no-omc");
  o.SkillLogs = cmd.GetBool("skill-logs");

  // Refused before the banner, so a typo prints nothing that looks like work.
  if (auto s = installer::ValidateComponents(o.Components); !s) {
    return base::Fail(base::Errorf("%s: %w", tr("install.error.failed"), s.error()));
  }

  auto out = cmd.Out();
  std::string head;
  if (o.DryRun) head += tr("install.dry_run") + "\n\n";
  if (!o.Components.empty()) {
    std::string names;
    for (const auto& c : o.Components) names += (names.empty() ? "" : ", ") + c;
    head += tr("install.installing_components", names) + "\n";
  } else {
    head += tr("install.installing_all") + "\n";
  }
  (void)out->Write(head);

  auto result = installer::Install(o, embed::Assets(), out);
  if (!result) return base::Fail(base::Errorf("%s: %w", tr("install.error.failed"), result.error()));

  // The user's files that were copied aside before they were replaced.
  std::string text;
  for (const auto& b : result->Backups) {
    text += (o.DryRun ? tr("install.would_back_up", b.Path) : tr("install.backed_up", b.Path, b.Backup)) + "\n";
  }
  // A run that could put no manifest on disk is no success, whatever it
  // copied: the report goes out without its success line, then the error.
  // A file, copy or merge that failed fails the run, whose count still says
  // what was written.
  const bool failed = result->Failure.has_value();
  if (!result->NoRecord) text += base::Sprintf("\n%s\n", tr("install.installed_files", result->Installed.size()));
  if (o.Verbose) {
    for (const auto& p : result->Installed) text += "  " + p + "\n";
  }
  if (!result->Errors.empty()) {
    text += base::Sprintf("\n%s\n", tr("install.warnings", result->Errors.size()));
    for (const auto& e : result->Errors) text += "  ! " + e + "\n";
  }
  if (failed) {
    (void)out->Write(text);
    return base::Fail(base::Errorf("%s: %w", tr("install.error.failed"), *result->Failure));
  }
  if (!o.DryRun) text += base::Sprintf("\n%s\n", tr("install.run_doctor"));
  (void)out->Write(text);
  return {};
}

}  // namespace

void RegisterInstall(cli::Command& root) {
  cli::Command& c = root.AddCommand({
      .Use = "install",
      .Short = "Install HRD + OMC components into ~/.claude/",
      .Long = "Install hollowreed components into your Claude Code directory (~/.claude/).",
      .RunE = runInstall,
  });
  c.Flags()
      .StringArray("component",
                   "component(s) to install: agents, skills, commands, rules, contexts, hooks, mcp, omc, skill-logs")
      .Short('c');
  c.Flags().Bool("dry-run", false, "preview what would be installed without writing files");
  c.Flags().String("claude-dir", "", "override ~/.claude directory path");
  c.Flags().Bool("superpowers", false, "also install Superpowers skills into ~/.claude/skills/superpowers/");
  c.Flags().Bool("omc", true,
                 "install oh-my-claudecode (OMC) agents, skills, hooks, and runtime into ~/.claude/omc/ (default: true)");
  c.Flags().Bool("no-omc", false, "skip the OMC bundle (overrides --omc)");
  c.Flags().Bool("skill-logs", false, "install SessionEnd Markdown summary hook for skill improvement logs (opt-in)");
}

}  // namespace tarnwick::cmd
