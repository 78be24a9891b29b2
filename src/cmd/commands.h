// How command families join the command tree.
//
// Each family (create, validate, test, list, info, install, uninstall, loop,
// doctor, verify, eval, generate, improve, version) lives in its own file
// src/cmd/<family>.cpp and offers one initialiser declared here:
//
//   void RegisterCreate(cli::Command& root) {
//     cli::Command& c = root.AddCommand({
//         .Use = "create <name>",                      // exact usage line
//         .Short = "Create a new skill scaffold",      // English; replaced from
//         .Long = "Create a new skill directory ...",  //   the catalogue at start
//         .Args = cli::ExactArgs(1),
//         .RunE = runCreate,  // base::Status(cli::Command&, const cli::Args&)
//     });
//     c.Flags().String("path", "", "output directory for the new skill");
//   }
//
// and one row in kFamilies of root.cpp naming it. Families that end with
// their own exit status set .Run (base::Result<int>) instead of .RunE.
// Flags: c.Flags() for local ones, c.PersistentFlags() for those every
// sub-command inherits; Bool/String/Int/Int64/Duration/StringArray, with
// .Short('x') and .Required(). Handlers read them with cmd.GetString("path")
// and friends, or cmd.Changed("path").
//
// Catalogue texts: every key a family prints is already in the catalogue
// (i18n); handlers print through cmd::tr("create.created", dir). Short and
// long help and flag usages are replaced by catalogue texts after the display
// language is resolved, by applyTranslations in cmd/localize.cpp, which already
// names every family's keys by the "<prefix>.short", "<prefix>.long" and
// "<prefix>.flag.<name with _ for ->" rule: a family whose commands and flags
// carry the names used there needs no further step. The examples and the
// texts outside that rule keep the English declared here.
//
// No initialiser reads a file or the environment. Execute builds only the
// family whose name is the command line's first command word (every family
// when there is none, or for help, completion and unknown words), so an
// initialiser adds exactly one command below the root, named as in
// kFamilies.
#pragma once

#include <string>

#include "cli/cli.h"

namespace tarnwick::cmd {

void RegisterVersion(cli::Command& root);
void RegisterInstall(cli::Command& root);
void RegisterUninstall(cli::Command& root);
void RegisterList(cli::Command& root);
void RegisterInfo(cli::Command& root);
void RegisterCreate(cli::Command& root);
void RegisterValidate(cli::Command& root);
void RegisterTest(cli::Command& root);
void RegisterVerify(cli::Command& root);
void RegisterLoop(cli::Command& root);
void RegisterDoctor(cli::Command& root);
void RegisterEval(cli::Command& root);
void RegisterGenerate(cli::Command& root);
void RegisterImprove(cli::Command& root);

// A skill argument is a path when it is absolute, begins with "." or holds a
// backslash; anything else is a skill name.
bool looksLikePath(const std::string& arg);

}  // namespace tarnwick::cmd
