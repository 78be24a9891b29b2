// `create <name>`: writes a new skill directory from the scaffold templates.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "base/dirs.h"
#include "base/error.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "cmd/scaffold_templates.h"
#include "cmd/skill_commands.h"

namespace tarnwick::cmd {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

std::function<void(const std::string&)>& createHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// Tells the test hook, if one is set, what create has just made.
void made(const std::string& entry) {
  if (createHook()) createHook()(entry);
}

base::Status runCreate(cli::Command& cmd, const cli::Args& args) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& name = args[0];
  // The name is checked before anything is looked at or written.
  TW_TRY(CheckSkillName(name));

  const std::string dir = base::Join(cmd.GetString("path"), name);
  // Anything at the path counts, a dangling symbolic link included.
  if (base::Lstat(dir)) return base::Fail(tr("create.dir_exists", dir));

  if (auto st = base::MkdirAll(base::Dir(dir), kDirMode); !st) {
    return base::Fail(base::Errorf("%s: %w", tr("create.err_create_dir"), st.error()));
  }
  // The directory itself is made exclusively: of two creates of one name
  // that both passed the look above, only one writes the scaffold. Until the
  // scaffold is whole, a failure (a full disk, a write error) or an interrupt
  // removes the directory with what is in it, so the next create does not
  // find half a skill in its way.
  auto claim = base::DirClaim::Make(dir, kDirMode);
  if (!claim) {
    if (base::HasErrno(claim.error(), EEXIST)) return base::Fail(tr("create.dir_exists", dir));
    return base::Fail(base::Errorf("%s: %w", tr("create.err_create_dir"), claim.error()));
  }
  made("");
  for (const char* sub : {"scripts", "references", "evals", "fixtures"}) {
    const std::string subdir = base::Join(dir, sub);
    // One level, inside the claim: a claim an interrupt has removed is never
    // made again.
    if (::mkdir(subdir.c_str(), kDirMode) != 0) {
      return base::Fail(base::Errorf("%s: %w", tr("create.err_create_subdir", sub),
                                     base::PathError("mkdir", subdir, errno)));
    }
    // The placeholder only keeps the empty directory in version control.
    (void)base::WriteFile(base::Join(subdir, ".gitkeep"), "", kFileMode);
    made(std::string(sub) + "/");
  }

  struct File {
    const char* path;
    std::string content;
    std::string errText;
  };
  const File files[] = {
      {"SKILL.md", SkillDocument(name), tr("create.err_write_skill")},
      {"skill.contract.yaml", ContractDocument(name), tr("create.err_write_contract")},
      {"evals/smoke.yaml", std::string(kSmokeSuite), tr("create.err_write_eval")},
      {"scripts/run.py", std::string(kRunScript), tr("create.err_write_run")},
  };
  for (const File& f : files) {
    if (auto st = base::WriteFile(base::Join(dir, f.path), f.content, kFileMode); !st) {
      return base::Fail(base::Errorf("%s: %w", f.errText, st.error()));
    }
    made(f.path);
  }
  // The scaffold is whole: the directory is the user's now, interrupt or not.
  base::DirClaim::Filled(dir);
  made("*");

  std::string out;
  if (Verbose()) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    out += tr("create.verbose_created", dir, ms) + "\n";
  }
  out += tr("create.created", dir) + "\n";
  for (const char* suffix : {"/SKILL.md", "/skill.contract.yaml", "/evals/smoke.yaml", "/scripts/run.py", "/scripts/",
                             "/fixtures/", "/references/"}) {
    out += "  " + name + suffix + "\n";
  }
  out += "\n";
  out += tr("create.edit_next", name) + "\n";
  out += tr("create.validate_next", dir) + "\n";
  (void)cmd.Out()->Write(out);
  return {};
}

}  // namespace

void SetCreateHookForTesting(std::function<void(const std::string& entry)> hook) { createHook() = std::move(hook); }

void RegisterCreate(cli::Command& root) {
  cli::Command& c = root.AddCommand({
      .Use = "create <name>",
      .Short = "Create a new skill scaffold",
      .Long = "Create a new skill directory with a SKILL.md template.",
      .Example = "  tarnwick create my-skill\n  tarnwick create golang-patterns --path ./skills/",
      .Args = cli::ExactArgs(1),
      .RunE = runCreate,
  });
  c.Flags().String("path", ".", "output directory for the new skill").Short('p');
}

}  // namespace tarnwick::cmd
