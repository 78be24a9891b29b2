// The installation health report. Its texts are fixed English texts.

#include <cerrno>

#include "base/file_info.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/timefmt.h"
#include "claudehome/claudehome.h"
#include "installer/internal.h"

namespace tarnwick::installer {

namespace {

// Absent only when the lookup says so; a path that cannot be examined for
// another reason counts as present.
bool absent(const std::string& path) {
  // ENOTDIR counts as absent too: when a parent of the path is a plain file, nothing can exist
  // below it. With EACCES, by contrast, the path passes as present.
  auto st = base::Stat(path);
  return !st && (base::HasErrno(st.error(), ENOENT) || base::HasErrno(st.error(), ENOTDIR));
}

// "2026-12-15 19:30" in the offset the manifest recorded.
std::string shownTime(const std::string& installedAt) {
  // A text that does not parse is shown as it stands. Otherwise the offset, in seconds, is added
  // to the UTC time so that ToCivil yields the recorded local clock: 23:59:59.5-05:00 is 04:59:59
  // UTC the next day, and adding -18000 gives 23:59 again, with the seconds dropped.
  int offset = 0;
  auto t = base::ParseRFC3339(installedAt, &offset);
  if (!t) return installedAt;
  base::CivilTime c = base::ToCivil(t->UnixSec + offset);
  return base::Sprintf("%04d-%02d-%02d %02d:%02d", c.Year, c.Month, c.Day, c.Hour, c.Minute);
}

}  // namespace

// The order of the checks is the order of the lines in both lists, and the tests compare whole
// lists, so moving a check changes the result.
HealthReport CheckHealth(const std::string& claudeDir) {
  HealthReport r;
  std::string dir = claudehome::ClaudeDir(claudeDir);
  // With no directory to be had, the report looks below the working directory, where
  // ResolveClaudeDir would fail.
  if (dir.empty()) dir = ".claude";
  auto m = ReadManifest(dir);
  // Any error from ReadManifest ends the report here, since the later checks need the manifest's
  // fields.
  if (!m) {
    r.Problems.push_back("No manifest found — run 'tarnwick install' first");
    return r;
  }
  r.OK.push_back(base::Sprintf("Manifest found (installed at %s)", shownTime(m->InstalledAt)));

  // Every entry is a file path; a path holding " (" is checked like any other.
  size_t missing = 0;
  // Missing files are counted, not named. An empty list leaves the count at zero and is reported
  // as "All 0 installed files present".
  for (const auto& f : m->Files) {
    if (absent(f)) ++missing;
  }
  if (missing == 0) {
    r.OK.push_back(base::Sprintf("All %d installed files present", m->Files.size()));
  } else {
    r.Problems.push_back(base::Sprintf("%d installed files are missing — run 'tarnwick install' to repair", missing));
  }

  // These are looked for whatever components were chosen, so an install of mcp alone reports those
  // it did not make as problems.
  for (const char* name : {"agents", "skills", "commands", "rules"}) {
    std::string p = base::Join(dir, name);
    if (absent(p)) r.Problems.push_back(base::Sprintf("Directory missing: %s", p));
    else r.OK.push_back(base::Sprintf("Directory exists: %s", p));
  }

  // Both merge flags come from the manifest; a later edit of the settings by hand does not show
  // here.
  if (m->MergedHooks) r.OK.push_back("Hooks merged into settings.json");
  else r.Problems.push_back("Hooks not merged — run 'tarnwick install --component hooks'");
  if (m->MergedMCP) r.OK.push_back("MCP servers merged into .claude.json");
  else r.Problems.push_back("MCP servers not merged — run 'tarnwick install --component mcp'");

  if (m->OMCInstalled) {
    r.OK.push_back(base::Sprintf("oh-my-claudecode (OMC) installed, version %s",
                                 m->OMCVersion.empty() ? std::string("unknown") : m->OMCVersion));
    // Only a missing directory adds a line; one that is there is passed over in silence.
    for (const char* name : {"agents", "skills", "scripts", "hooks"}) {
      std::string p = base::Join(dir, "omc", name);
      if (absent(p)) r.Problems.push_back(base::Sprintf("OMC %s directory missing: %s", name, p));
    }
    if (m->OMCMergedHooks) r.OK.push_back("OMC hooks merged into settings.json");
    else r.Problems.push_back("OMC hooks not merged — run 'tarnwick install --component omc'");
  } else {
    r.OK.push_back("oh-my-claudecode (OMC) not installed (opt-out or --no-omc used)");
  }

  if (m->SkillLogs) {
    std::string script = base::Join(dir, "tarnwick", "scripts", "session-log.mjs");
    if (absent(script)) r.Problems.push_back(base::Sprintf("Skill improvement session logs hook script missing: %s", script));
    else r.OK.push_back("Skill improvement session logs hook installed");
    // This looks in settings.json itself, apart from the script check above, so the script can be
    // reported as installed and its hook as not merged.
    if (settingsHasCommand(base::Join(dir, "settings.json"), "session-log.mjs")) {
      r.OK.push_back("Skill improvement session logs hook merged into settings.json");
    } else {
      r.Problems.push_back(
          "Skill improvement session logs hook not merged — run 'tarnwick install --component skill-logs'");
    }
  } else {
    r.OK.push_back("Skill improvement session logs hook not installed (opt-in)");
  }
  return r;
}

}  // namespace tarnwick::installer
