// Internals of the diagnostics shared by their files and their unit tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "doctor/doctor.h"

namespace tarnwick::doctor {

// Time limit of each claude run when the options give none.
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(20);

// ---- records and helpers (doctor.cpp)

// A passed check: kind "none", no suggestion.
Check passed(std::string id, std::string name, std::string detail);
// A failed check with the given classification; an empty kind takes the
// classification of the detail text.
Check failed(std::string id, std::string name, std::string detail, ErrorClassification c = {});

// Trimmed stdout, trimmed stderr and the error's message, the non-empty ones
// joined by "\n".
std::string commandDetails(const std::string& out, const std::string& err, const std::optional<base::Error>& e);

// The Claude directory Claude Code reads (claudehome::ClaudeDir), or ".claude" when
// that is unknown.
std::string defaultClaudeDir();
// The search-path lookup (a name with "/" is taken as a path).
base::Result<std::string> defaultLookupBinary(const std::string& name);
// The configured program, or "claude", through lookup:
// `find claude binary "<name>": <error>` on failure.
base::Result<std::string> resolveClaudeBinary(const std::string& configured, const LookupFunc& lookup);

// <dir>/tarnwick/doctor-bundles/doctor-report-<yyyymmdd-hhmmss>.json, mode
// 0600; a name already taken (a second run in the same second) gets "-2",
// "-3", ... before ".json". Returns the path.
base::Result<std::string> writeDebugBundle(const Report& report, const DoctorOptions& options);

// The preflight scratch skill and its loop state directory.
std::string preflightDir(const std::string& claudeDir);
std::string preflightStateDir(const std::string& claudeDir);

// ---- local checks (local_checks.cpp, loop_smoke.cpp)

Check checkSettingsJSON(const std::string& claudeDir);
Check checkHookPlaceholders(const std::string& claudeDir);
Check checkDirWritable(const std::string& id, const std::string& name, const std::string& dir);
Check checkLoopStateSmoke(const std::string& claudeDir);

// ---- claude probes (probes.cpp)
// Each takes the options with their defaults applied and ClaudeDir resolved.

Check runClaudeVersion(const base::Context& ctx, const std::string& claude, const DoctorOptions& o);
Check runClaudeConnectivity(const base::Context& ctx, const std::string& claude, const DoctorOptions& o);
Check runClaudeGenerateLoopProbe(const base::Context& ctx, const std::string& claude, const DoctorOptions& o);
std::vector<Check> runClaudeGenerateLoopProbeWithRepair(const base::Context& ctx, const std::string& claude,
                                                        const DoctorOptions& o);
Check runClaudeNonInteractiveConfigRepair(const DoctorOptions& o);
Check runAdversarialSmoke(const base::Context& ctx, const std::string& claude, const DoctorOptions& o);

bool shouldRepairClaudeGenerateProbe(const DoctorOptions& o, const Check& probe);

base::Status writeSmokeSkill(const std::string& dir);
base::Status validateGeneratorSmokeOutput(const std::string& out);
base::Status validateContractSmokeOutput(const std::string& out);
base::Status validateDiffReportSmokeOutput(const std::string& out);
std::string extractJSONPayload(const std::string& text);

}  // namespace tarnwick::doctor
