#include "generate/stages/process.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>

#include "base/context.h"
#include "base/dirs.h"
#include "base/file_info.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/tempdir.h"
#include "base/text.h"
#include "claudecli/claudecli.h"
#include "claudehome/claudehome.h"
#include "generate/generate.h"
#include "generate/stages/skill_claim.h"
#include "spinner/spinner.h"

namespace tarnwick::generate {

namespace {

// How long output is still read after a child ended while something it
// started (a skill script's background process, a killed claude's
// descendants) holds the pipes.
constexpr std::chrono::milliseconds kDrainGrace{500};

std::mutex& statusMutex() {
  static std::mutex mu;
  return mu;
}
base::WriterPtr& statusOverride() {
  static base::WriterPtr w;
  return w;
}


}  // namespace

base::WriterPtr spinnerOutput() {
  std::lock_guard lock(statusMutex());
  // Status lines name the skill and its loop id, which may hold a secret.
  return std::make_shared<base::RedactingWriter>(claudehome::StandardRedactor(),
                                                 statusOverride() ? statusOverride() : base::Stderr());
}

void setSpinnerOutputForTesting(base::WriterPtr w) {
  std::lock_guard lock(statusMutex());
  statusOverride() = std::move(w);
}

const std::vector<std::string>& directClaudeTools() {
  static const std::vector<std::string> tools = {"Read(*)", "Write(*)", "Edit(*)", "Glob(*)", "Grep(*)", "LS(*)"};
  return tools;
}

std::vector<std::string> directClaudeArgs() {
  std::vector<std::string> args = {"-p", "--dangerously-skip-permissions"};
  for (auto& a : claudecli::NonInteractiveAuthArgs()) args.push_back(std::move(a));
  for (const auto& tool : directClaudeTools()) {
    args.push_back("--allowedTools");
    args.push_back(tool);
  }
  return args;
}

runOutput runClaude(const std::string& claudeBin, const std::string& prompt, const std::string& workDir,
                    base::Duration timeout) {
  claudecli::RunRequest req;
  req.Binary = claudeBin;
  req.Args = directClaudeArgs();
  req.Stdin = claudecli::WithLanguageInstruction(prompt);
  req.Dir = workDir;
  // The limit counts from the call: zero or less has expired before the start.
  req.Ctx = base::WithTimeout(base::Context(), timeout);
  req.Grace = kDrainGrace;
  req.TempPrefix = "tarnwick-output-";
  req.TempSuffix = ".txt";
  claudecli::RunResult r = claudecli::Run(req);
  if (!r.Started && r.CaptureErr) return {"", r.CaptureErr};

  // What the bounded capture left out of each stream, so the output's whole
  // size can be told.
  const int64_t stdoutCut = r.StdoutBytes - static_cast<int64_t>(r.Stdout.size());
  const int64_t stderrCut = r.StderrBytes - static_cast<int64_t>(r.Stderr.size());
  std::string text = std::move(r.Stdout);
  std::string raw = std::move(r.RawStdout);
  int64_t whole = static_cast<int64_t>(text.size()) + stdoutCut;
  if (r.Err && !base::TrimSpace(r.Stderr).empty()) {
    for (std::string* t : {&text, &raw}) {
      while (!t->empty() && t->back() == '\n') t->pop_back();
      *t += "\n";
    }
    text += r.Stderr;
    raw += r.RawStderr;
    whole = static_cast<int64_t>(text.size()) + stdoutCut + stderrCut;
  }
  runOutput out{std::move(text), std::move(r.Err)};
  out.Raw = std::move(raw);
  if (whole != static_cast<int64_t>(out.Output.size())) out.WholeBytes = whole;
  // Output that could not be written whole is never a passed step.
  if (!out.Err && r.CaptureErr) out.Err = base::Errorf("write captured output: %w", *r.CaptureErr);
  return out;
}

runOutput runTarnwick(const std::vector<std::string>& args) {
  auto self = base::SelfExe();
  if (!self) return {"", base::Errorf("resolve own binary: %w", self.error())};
  base::Command cmd;
  cmd.Argv.push_back(*self);
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  cmd.Output = base::OutputMode::Combined;
  cmd.Grace = kDrainGrace;
  base::ProcResult r = base::Run(cmd);
  return {std::move(r.Stdout), r.Err};
}

namespace {

bool isEmptyDirectory(const std::string& dir) {
  auto info = base::Lstat(dir);
  if (!info || !info->IsDir()) return false;
  auto names = base::ReadDirNames(dir);
  return names && names->empty();
}

// Moves every entry of from into the directory to, replacing nothing there.
base::Status moveEntries(const std::string& from, const std::string& to) {
  TW_ASSIGN(std::vector<std::string> names, base::ReadDirNames(from));
  for (const std::string& n : names) {
    const std::string src = base::Join(from, n), dst = base::Join(to, n);
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) continue;
    const int err = errno;
    return base::Fail(base::Error("rename " + src + " " + dst + ": " + base::ErrnoText(err)).WithErrno(err));
  }
  return {};
}

// create refuses an existing directory, the claim included: it writes the
// scaffold into a fresh directory inside the claim, whose entries are then
// moved up into it. Its output names the directory the scaffold ends in.
runOutput runCreateIntoClaim(const std::string& name, const std::string& dir) {
  auto stage = base::TempDir::Create(".create-", dir);
  if (!stage) return {"", stage.error()};
  const std::string made = base::Join(stage->Path(), name);
  runOutput out = runTarnwick({"create", name, "--path", stage->Path()});
  out.Output = base::ReplaceAll(out.Output, made, dir);
  if (!out.Err) {
    if (auto moved = moveEntries(made, dir); !moved) out.Err = moved.error();
  }
  if (auto removed = stage->Remove(); !removed && !out.Err) out.Err = removed.error();
  return out;
}

}  // namespace

runOutput runCreate(const std::string& name, const std::string& skillsDir) {
  const std::string dir = base::Join(skillsDir, name);
  // An empty directory at the skill's place is the claim of the run asking
  // (skillDirClaim): every pipeline refuses one it did not make.
  const bool intoClaim = isEmptyDirectory(dir);
  runOutput out = intoClaim ? runCreateIntoClaim(name, dir) : runTarnwick({"create", name, "--path", skillsDir});
  if (out.Err) out.Err = base::Errorf("tarnwick create failed: %w\n%s", *out.Err, out.Output);
  if (intoClaim && !out.Err) skillDirClaim::filled(dir);
  return out;
}

runOutput runStringStep(const std::string& working, const std::string& success, const std::string& failure,
                        const std::function<runOutput()>& op) {
  auto spin = spinner::New(working, spinnerOutput());
  spin->Start();
  runOutput out = op();
  if (out.Err) {
    spin->StopWithFail(failure);
  } else {
    spin->StopWithSuccess(success);
  }
  return out;
}

runOutput runCreateWithSpinner(const std::string& name, const std::string& skillsDir) {
  return runStringStep(uiText("Creating scaffold...", "正在创建脚手架..."), uiText("Scaffold ready", "脚手架已就绪"),
                       uiText("Scaffold failed", "脚手架创建失败"), [&] { return runCreate(name, skillsDir); });
}

runOutput runClaudeWithSpinner(const std::string& claudeBin, const std::string& prompt, const std::string& workDir,
                               base::Duration timeout, const std::string& working) {
  std::string text = base::TrimSpace(working).empty() ? uiText("Claude is working...", "Claude 正在工作...") : working;
  return runStringStep(text, uiText("Claude step complete", "Claude 步骤完成"), uiText("Claude step failed", "Claude 步骤失败"),
                       [&] { return runClaude(claudeBin, prompt, workDir, timeout); });
}

runOutput runTarnwickWithSpinner(const std::vector<std::string>& args, const std::string& working) {
  std::string text = base::TrimSpace(working).empty() ? uiText("Running verification...", "正在运行验证...") : working;
  return runStringStep(text, uiText("Check passed", "检查通过"), uiText("Check failed", "检查失败"),
                       [&] { return runTarnwick(args); });
}

base::Result<std::string> resolveClaudeBinary(const std::string& requested) {
  if (requested.empty()) {
    auto found = base::LookPath("claude");
    if (!found) return base::Fail("claude CLI not found in PATH; install it or use --claude-bin to specify the path");
    return *found;
  }
  auto found = base::LookPath(requested);
  if (!found) return base::Fail(base::Errorf("find claude binary %q: %w", requested, found.error()));
  // A relative path would name another file once a child runs elsewhere.
  auto abs = base::Abs(*found);
  if (!abs) return base::Fail(base::Errorf("find claude binary %q: %w", requested, abs.error()));
  return *abs;
}

}  // namespace tarnwick::generate
