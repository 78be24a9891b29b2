// The uninstall command: removes what the install manifest lists.

#include "base/format.h"
#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "installer/installer.h"

namespace tarnwick::cmd {

namespace {

// A failure of the Uninstall call itself ends the command with no report. A Failure carried inside
// the result is different: the report is still written first, because part of the work may have
// been done by then.
base::Status runUninstall(cli::Command& cmd, const cli::Args&) {
  const bool dryRun = cmd.GetBool("dry-run");
  auto out = cmd.Out();
  // Written before the work starts, so the notice is shown even when Uninstall fails.
  if (dryRun) (void)out->Write(tr("uninstall.dry_run") + "\n\n");

  auto result = installer::Uninstall(useClaudeDirFlag(cmd), dryRun);
  if (!result) return base::Fail(result.error());

  std::string text;
  for (const auto& line : result->Installed) text += "  " + line + "\n";
  // The user's own files that install had replaced, back at their paths.
  for (const auto& b : result->Backups) {
    // Both messages take the path first and the backup second.
    text += (dryRun ? tr("uninstall.would_restore", b.Path, b.Backup) : tr("uninstall.restored", b.Path, b.Backup)) +
            "\n";
  }
  // What stays where it is on purpose, so that no byte of the user's goes
  // unnamed.
  for (const auto& n : result->Notices) {
    // There is no default case, so a new kind of notice prints nothing until it gets a case here.
    // The order of the arguments differs between messages and has to match each message's text.
    switch (n.What) {
      case installer::Notice::Kept:
        text += tr(dryRun ? "uninstall.would_keep" : "uninstall.kept", n.Path) + "\n";
        break;
      case installer::Notice::KeptBoth:
        text += tr(dryRun ? "uninstall.would_keep_both" : "uninstall.kept_both", n.Path, n.Backup) + "\n";
        break;
      case installer::Notice::BackupGone:
        text += tr("uninstall.backup_gone", n.Backup, n.Path) + "\n";
        break;
      case installer::Notice::CopyStays:
        text += tr("uninstall.copy_stays", n.Backup, n.Path, n.Why) + "\n";
        break;
      case installer::Notice::Unrecorded:
        text += tr("uninstall.unrecorded", n.Backup) + "\n";
        break;
      case installer::Notice::LeftOnRecord:
        text += tr(dryRun ? "uninstall.would_leave_on_record" : "uninstall.left_on_record", n.Backup, n.Path, n.Why) +
                "\n";
        break;
    }
  }
  // Entries in Errors are listed and counted but do not make the command fail; that is decided by
  // Failure alone.
  if (!result->Errors.empty()) {
    text += base::Sprintf("\n%s\n", tr("uninstall.errors", result->Errors.size()));
    for (const auto& e : result->Errors) text += "  ! " + e + "\n";
  }
  // The closing total is left out on this path, since the run did not complete.
  if (result->Failure) {
    (void)out->Write(text);
    return base::Fail(*result->Failure);
  }
  // The total counts the entries of Installed, not the restored backups or the notices.
  if (!dryRun) text += base::Sprintf("\n%s\n", tr("uninstall.uninstalled", result->Installed.size()));
  (void)out->Write(text);
  return {};
}

}  // namespace

void RegisterUninstall(cli::Command& root) {
  cli::Command& c = root.AddCommand({
      .Use = "uninstall",
      .Short = "Remove installed HRD components from ~/.claude/",
      .Long = "Remove all files that were installed by 'tarnwick install'.",
      .RunE = runUninstall,
  });
  // The name must stay the same as the one runUninstall passes to GetBool.
  c.Flags().Bool("dry-run", false, "preview what would be removed without deleting files");
  c.Flags().String("claude-dir", "", "override ~/.claude directory path");
}

}  // namespace tarnwick::cmd
