/*
 * Drives one verification run of a skill: the contract is found and validated, a suite is chosen
 * and validated, a temporary workspace is filled from the suite's dataset, the entry point runs
 * under a time limit, and the suite's checks then judge what it left behind. The variables made
 * with the workspace link these steps, since the same map is substituted into the command, its
 * environment and its working directory and is handed to the checks. Setup problems and a program
 * that cannot start are returned as errors, while a wrong exit code, a time-out or a failed check
 * is recorded in an ordinary Result.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/context.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/text.h"
#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "pythonexec/pythonexec.h"
#include "verify/internal.h"

namespace tarnwick::verify {

namespace {

// Used when the suite names no timeout and the caller's DefaultTimeout is below one nanosecond.
constexpr base::Duration kDefaultLimit = 10 * base::kMinute;

// The placeholders in the order they are replaced.
constexpr const char* kVarNames[] = {"skill_dir", "temp_dir", "input_dir", "output_dir", "venv_dir"};

// One wording for lexical and real-path escapes; callers put their own context in front, as in
// "resolve entrypoint.script: path escapes root".
base::Error escapesRoot() { return base::Error("path escapes root"); }

// True when the cleaned absolute path p is root or lies below it, compared
// lexically (both are already in the same spelling).
bool lexicallyWithin(const std::string& root, const std::string& p) {
  // When no relative path can be formed between the two, p counts as outside.
  auto rel = base::Rel(root, p);
  if (!rel) return false;
  if (*rel == ".") return true;
  // With root /w/input, /w/input/a gives "a" and is accepted, while /w/x gives "../x" and is
  // refused. Only a whole ".." component counts as climbing, so a file named "..a" directly in
  // root is still inside.
  return !base::IsAbs(*rel) && *rel != ".." && !base::HasPrefix(*rel, "../");
}

}  // namespace

// An include's destination is input/<entry as written>. The entry already
// resolved inside the dataset, but its spelling may still climb ("sub/../..")
// and a directory on the way could be a symbolic link, so the destination is
// checked lexically and through the real location of its deepest existing
// ancestor before anything is written there.
base::Status checkDestinationWithin(const std::string& inputDir, const std::string& dest) {
  // This test must come first: once dest is known to lie at or below inputDir, taking parent after
  // parent is bound to reach inputDir, which ends the loop below.
  if (!lexicallyWithin(inputDir, dest)) return base::Fail(escapesRoot());
  auto realInput = base::CanonicalPath(inputDir);
  if (!realInput) return base::Fail(realInput.error());
  std::string probe = dest;
  while (true) {
    // Lstat looks at the link itself, so a link whose target is missing is found here and not
    // mistaken for a path that does not exist yet.
    auto info = base::Lstat(probe);
    if (info) {
      // A link at this place is refused wherever it points, even back into input/.
      if (info->IsSymlink()) return base::Fail(escapesRoot());
      break;
    }
    // Only absence allows a step up to the parent. Any other failure, such as a denied permission,
    // leaves the location unknown and is returned.
    if (!base::IsNotExist(info.error())) return base::Fail(info.error());
    if (probe == inputDir) break;
    probe = base::Dir(probe);
  }
  // Catches a link higher up the path: if input/sub links outside and the target already holds
  // b.txt, Lstat of input/sub/b.txt follows sub and finds a plain file, and only the canonical
  // path shows that it lies elsewhere.
  auto realProbe = base::CanonicalPath(probe);
  if (!realProbe) return base::Fail(realProbe.error());
  if (!lexicallyWithin(*realInput, *realProbe)) return base::Fail(escapesRoot());
  return {};
}

// With no checks all_of is true, so the exit code alone decides.
bool Result::Passed() const {
  return ExitCodeOK && std::all_of(Checks.begin(), Checks.end(), [](const CheckResult& c) { return c.Passed; });
}

// Makes one replacement pass per name, in the order of kVarNames, over the result of the passes
// before. A value that itself contains a placeholder is therefore expanded only if that name comes
// later in the list. Unknown placeholders, and names missing from vars, stay in the text as
// written.
std::string interpolate(std::string_view text, const Vars& vars) {
  std::string out(text);
  for (const char* name : kVarNames) {
    auto it = vars.find(name);
    if (it == vars.end()) continue;
    out = base::ReplaceAll(out, base::Sprintf("${%s}", name), it->second);
  }
  return out;
}

// Gives exactly one result per item and never splits, so a substituted path with spaces in it
// remains a single argument.
std::vector<std::string> interpolateSlice(const std::vector<std::string>& items, const Vars& vars) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(interpolate(item, vars));
  return out;
}

// Both sides are made canonical before they are compared, so a link inside root that leads outside
// is refused, while a spelling that climbs and comes back is accepted. Callers should go on with
// the returned path, since that is the one that was judged.
base::Result<std::string> resolvePathWithin(const std::string& root, const std::string& path) {
  TW_ASSIGN(std::string canonRoot, base::CanonicalPath(root));
  // An empty path means the root itself. An absolute path is not joined to the root, but it has to
  // pass the same containment test.
  std::string candidate = path.empty() ? canonRoot : base::IsAbs(path) ? path : base::Join(canonRoot, path);
  TW_ASSIGN(std::string canon, base::CanonicalPath(candidate));
  if (!base::IsWithinRoot(canonRoot, canon)) return base::Fail(escapesRoot());
  return canon;
}

std::vector<std::string> minimalEnv() {
  std::vector<std::string> env;
  for (const char* name : {"HOME", "LANG", "LC_ALL", "PATH", "SYSTEMROOT", "TEMP", "TMP", "TMPDIR", "USERPROFILE"}) {
    // A variable that is set but empty is passed on as "NAME="; only an unset one is left out.
    if (auto value = base::Getenv(name)) env.push_back(std::string(name) + "=" + *value);
  }
  return env;
}

// Copies the entries of src, not src itself, so they land directly in dst. Nothing is created for
// an empty src. The first failure ends the copy and leaves the entries already written, which go
// away with the workspace.
base::Status copyDirContents(const std::string& src, const std::string& dst) {
  auto names = base::ReadDirNames(src);
  if (!names) return base::Fail(base::Errorf("read dataset directory %s: %w", src, names.error()));
  for (const auto& name : *names) TW_TRY(copyPath(base::Join(src, name), base::Join(dst, name)));
  return {};
}

base::Status copyPath(const std::string& src, const std::string& dst) {
  // Lstat is needed for the link test below: Stat would report the target's type, and the link
  // would be followed.
  auto info = base::Lstat(src);
  if (!info) return base::Fail(base::Errorf("stat dataset item %s: %w", src, info.error()));
  if (info->IsSymlink()) return base::Fail(base::Errorf("symlinks are not allowed in datasets: %s", src));
  if (info->IsDir()) {
    auto names = base::ReadDirNames(src);
    if (!names) return base::Fail(base::Errorf("read dataset directory %s: %w", src, names.error()));
    // Made before the entries are copied, so an empty directory is reproduced too. Directories get
    // 0755 less the umask, not the mode of their source; only files keep theirs.
    if (auto st = base::MkdirAll(dst, 0755); !st) {
      return base::Fail(base::Errorf("create destination directory %s: %w", dst, st.error()));
    }
    for (const auto& name : *names) TW_TRY(copyPath(base::Join(src, name), base::Join(dst, name)));
    return {};
  }
  // Reading a FIFO or a device could block forever or never end; a dataset
  // holds plain files.
  if (!info->IsRegular()) return base::Fail(base::Errorf("dataset item %s is not a regular file", src));
  // An include such as sub/b.txt arrives here without input/sub having been made. In the recursive
  // case the parent already exists and this changes nothing.
  std::string parent = base::Dir(dst);
  if (auto st = base::MkdirAll(parent, 0755); !st) {
    return base::Fail(base::Errorf("create destination parent %s: %w", parent, st.error()));
  }
  auto data = base::ReadFile(src);
  if (!data) return base::Fail(base::Errorf("read dataset file %s: %w", src, data.error()));
  const mode_t perm = info->perm & 0777;
  auto st = base::WriteFile(dst, *data, perm);
  // The mode given when a file is created is cut by the umask, so it is set again explicitly: a
  // 0666 file under umask 022 would otherwise arrive as 0644.
  if (st && ::chmod(dst.c_str(), perm) != 0) st = base::Fail(base::PathError("chmod", dst, errno));
  if (!st) return base::Fail(base::Errorf("write dataset file %s: %w", dst, st.error()));
  return {};
}

// Files are parsed one by one in the order Discover lists them, and a file that does not parse
// ends the search with its error, even if a later file would have matched. A requested name
// returns at the first match, so files after it are not parsed.
base::Result<ChosenSuite> loadSuite(const std::string& skillDir, const std::string& requested) {
  TW_ASSIGN(std::vector<std::string> files, eval::Discover(skillDir));
  if (files.empty()) {
    return base::Fail(base::Errorf("no eval suites found in %s", base::Join(skillDir, "evals")));
  }
  std::optional<ChosenSuite> smoke;
  for (const auto& file : files) {
    TW_ASSIGN(eval::Suite suite, eval::ParseFile(file));
    if (!requested.empty()) {
      std::string name = base::Base(file);
      // The file name without its extension is accepted as well as the name inside the suite, so
      // "y" selects y.yaml even when that suite calls itself "smoke".
      std::string stem = name.substr(0, name.size() - base::Ext(name).size());
      if (suite.Name == requested || stem == requested) return ChosenSuite{file, std::move(suite)};
      continue;
    }
    // A lone file is taken whatever its suite is called; the name "smoke" matters only when there
    // are several.
    if (files.size() == 1) return ChosenSuite{file, std::move(suite)};
    // The loop goes on after this, so with two suites named "smoke" the one listed last is used.
    if (suite.Name == "smoke") smoke = ChosenSuite{file, std::move(suite)};
  }
  if (!requested.empty()) return base::Fail(base::Errorf("eval suite %q not found", requested));
  if (!smoke) return base::Fail(base::Error("multiple eval suites found; choose one with --suite"));
  return std::move(*smoke);
}

base::Result<Workspace> materializeWorkDir(const std::string& skillDir, const eval::Suite& suite) {
  auto dir = base::TempDir::Create("tarnwick-verify-");
  if (!dir) return base::Fail(base::Errorf("create temp verify directory: %w", dir.error()));
  // The variables use the root's real location: a path below it that does
  // not exist yet is then judged by the containment rule in the same
  // spelling as the root, also when the temporary directory is reached
  // through a symbolic link.
  std::string root = dir->Path();
  if (auto real = base::CanonicalPath(root)) root = *real;
  // From here ws owns the directory, and each error return below removes it again. The path had to
  // be read before this move.
  Workspace ws{std::move(*dir), {}};
  const std::string input = base::Join(root, "input");
  const std::string output = base::Join(root, "output");
  for (const auto& d : {input, output}) {
    if (auto st = base::MkdirAll(d, 0755); !st) {
      return base::Fail(base::Errorf("create verify directory: %w", st.error()));
    }
  }

  auto datasetDir = resolvePathWithin(skillDir, suite.Dataset.Path);
  if (!datasetDir) return base::Fail(base::Errorf("resolve dataset path: %w", datasetDir.error()));
  auto info = base::Stat(*datasetDir);
  if (!info) return base::Fail(base::Errorf("stat dataset path %s: %w", *datasetDir, info.error()));
  if (!info->IsDir()) return base::Fail(base::Errorf("dataset path must be a directory: %s", *datasetDir));

  if (!suite.Dataset.Include.empty()) {
    for (const auto& entry : suite.Dataset.Include) {
      // The source is canonical, so an include that is itself a link within the dataset is copied
      // as its target, under the name written in the entry. Links met further down by copyPath are
      // still refused.
      auto src = resolvePathWithin(*datasetDir, entry);
      if (!src) return base::Fail(base::Errorf("resolve dataset include %q: %w", entry, src.error()));
      std::string dst = base::Join(input, entry);
      if (auto st = checkDestinationWithin(input, dst); !st) {
        return base::Fail(base::Errorf("resolve dataset include %q: %w", entry, st.error()));
      }
      TW_TRY(copyPath(*src, dst));
    }
  } else {
    TW_TRY(copyDirContents(*datasetDir, input));
  }

  // venv_dir is only a name here; the directory is not created.
  ws.Variables = {
      {"skill_dir", skillDir},
      {"temp_dir", root},
      {"input_dir", input},
      {"output_dir", output},
      {"venv_dir", base::Join(root, ".venv")},
  };
  return ws;
}

base::Result<BuiltCommand> buildCommand(const std::string& skillDir, const Vars& vars, const contract::Spec& spec,
                                        const eval::Suite& suite) {
  const auto& ep = spec.Entrypoint;
  // A command given in the contract wins over the script, also for kind "python"; the interpreter
  // and script are used only when that list is empty.
  std::vector<std::string> program = interpolateSlice(ep.Command, vars);
  if (ep.Kind == "python" && program.empty()) {
    program = pythonexec::Command();
    auto script = resolvePathWithin(skillDir, ep.Script);
    if (!script) return base::Fail(base::Errorf("resolve entrypoint.script: %w", script.error()));
    program.push_back(*script);
  }
  if (program.empty()) return base::Fail(base::Error("entrypoint did not resolve to a runnable command"));

  BuiltCommand built;
  built.Argv = program;
  for (auto& arg : interpolateSlice(suite.Command.Args, vars)) built.Argv.push_back(std::move(arg));

  built.Dir = skillDir;
  if (!ep.WorkDir.empty()) {
    // Variables are substituted before the path is judged, so a work_dir of "${temp_dir}" is
    // refused when the workspace lies outside the skill directory.
    auto dir = resolvePathWithin(skillDir, interpolate(ep.WorkDir, vars));
    if (!dir) return base::Fail(base::Errorf("resolve entrypoint.work_dir: %w", dir.error()));
    built.Dir = *dir;
  }

  // The order gives the suite priority: its entries follow the inherited ones, and the last entry
  // of a name survives DedupEnv.
  std::vector<std::string> env = minimalEnv();
  for (const auto& [name, value] : suite.Command.Env) env.push_back(name + "=" + interpolate(value, vars));
  built.Env = base::DedupEnv(env);
  return built;
}

CommandOutcome runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& dir, base::Duration limit) {
  base::Command cmd;
  cmd.Argv = argv;
  cmd.Dir = dir;
  cmd.Env = env;
  cmd.Stdin = base::StdinSource::Null();
  cmd.Output = base::OutputMode::Separate;
  // Its own process group: at the limit the whole group is killed, and when
  // the run ends whatever it left running in the group (a server, a sleeping
  // grandchild, a writer into the workspace) is killed before the runner
  // returns, so nothing outlives the run or fills the workspace afterwards.
  cmd.Kill = base::KillMode::Group;
  // A limit of zero or less gives a context that is already done: the
  // runner then starts nothing and reports the deadline.
  cmd.Ctx = base::WithTimeout(base::Context::Background(), limit);
  base::ProcResult r = base::Run(cmd);

  CommandOutcome out;
  out.Stdout = std::move(r.Stdout);
  out.Stderr = std::move(r.Stderr);
  // Must be tested before Started: a limit of zero leaves the program unstarted, and it would
  // otherwise be reported as a start failure, which Run turns into an error.
  if (r.TimedOut) {
    out.Ending = CommandOutcome::End::TimedOut;
    out.ExitCode = -1;
    out.Err = r.Err ? *r.Err : base::ErrDeadlineExceeded();
  } else if (r.Started && r.Err) {
    out.Ending = CommandOutcome::End::ExitError;
    out.ExitCode = r.ExitCode;
    out.Err = r.Err;
  } else if (!r.Started) {
    out.Ending = CommandOutcome::End::StartError;
    out.ExitCode = -1;
    out.Err = r.Err ? *r.Err : base::Error("start failed");
  } else {
    out.Ending = CommandOutcome::End::Ok;
    out.ExitCode = 0;
  }
  return out;
}

base::Result<Result> Run(VerifyOptions options) {
  auto abs = base::Abs(contract::SkillDir(options.SkillPath));
  if (!abs) return base::Fail(base::Errorf("resolve skill directory: %w", abs.error()));
  const std::string skillDir = *abs;

  auto contractPath = contract::Discover(skillDir);
  if (!contractPath) return base::Fail(base::Errorf("no skill contract found in %s", skillDir));
  TW_ASSIGN(contract::Spec spec, contract::ParseFile(*contractPath));
  if (auto problems = contract::ValidateInDir(spec, skillDir); !problems.empty()) {
    return base::Fail(base::Errorf("invalid contract: %s", base::Join(problems, std::string_view("; "))));
  }

  TW_ASSIGN(ChosenSuite chosen, loadSuite(skillDir, options.RequestedSuite));
  const eval::Suite& suite = chosen.Suite;
  if (auto problems = eval::ValidateInDir(suite, skillDir); !problems.empty()) {
    return base::Fail(base::Errorf("invalid eval suite %q: %s", suite.Name, base::Join(problems, std::string_view("; "))));
  }

  // From here the workspace goes away with `ws` on every return, unless kept.
  TW_ASSIGN(Workspace ws, materializeWorkDir(skillDir, suite));
  // From here a kept workspace stays on disk even if a later step fails. When materializeWorkDir
  // itself fails, the directory is removed whatever the option says.
  if (options.KeepWorkdir) ws.Dir.Release();

  Result result;
  result.SuiteName = suite.Name;
  result.ContractPath = *contractPath;
  result.SuitePath = chosen.Path;
  // Left unset when the workspace is not kept, since the path would no longer exist once the
  // caller sees it.
  if (options.KeepWorkdir) result.WorkDir = ws.Variables.at("temp_dir");

  // The suite's timeout comes first, then the caller's, then the default. A suite timeout of "0"
  // is not replaced by the default but reaches runCommand as an expired limit.
  base::Duration limit = options.DefaultTimeout;
  if (!suite.Timeout.empty()) {
    auto parsed = base::ParseDuration(suite.Timeout);
    if (!parsed) return base::Fail(base::Errorf("parse suite timeout %q: %w", suite.Timeout, parsed.error()));
    limit = *parsed;
  } else if (limit < base::kNanosecond) {
    limit = kDefaultLimit;
  }

  TW_ASSIGN(BuiltCommand built, buildCommand(skillDir, ws.Variables, spec, suite));
  result.Command = built.Argv;

  CommandOutcome run = runCommand(built.Argv, built.Env, built.Dir, limit);
  if (run.Ending == CommandOutcome::End::StartError) {
    return base::Fail(base::Errorf("run verify command: %w", *run.Err));
  }
  // After a time-out this is -1, so a suite can accept one by listing -1 among its expected codes.
  result.ExitCode = run.ExitCode;
  result.Stdout = std::move(run.Stdout);
  result.Stderr = std::move(run.Stderr);
  for (auto code : suite.ExpectedExitCodes) {
    if (static_cast<int64_t>(code) == result.ExitCode) result.ExitCodeOK = true;
  }

  // Runs while ws still exists and after the command's process group is gone, so the checks read
  // files that the run no longer changes.
  for (const auto& check : suite.Checks) result.Checks.push_back(runCheck(ws.Variables, check));
  return result;
}

}  // namespace tarnwick::verify
