#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_lock.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "base/tempname.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "claudecli/claudecli.h"
#include "claudehome/claudehome.h"
#include "support/runner.h"
#include "support/tree_snapshot.h"

namespace tarnwick::claudecli {
namespace {

namespace json = base::json;

constexpr const char* kDeepSeekURL = "https://api.deepseek.com/anthropic";
constexpr const char* kGLMURL = "https://open.bigmodel.cn/api/anthropic";

// A temporary Claude directory, and the provider variables of the process
// cleared for the test (the machine's own ones must not leak in) and restored.
class ProviderRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    auto t = base::TempDir::Create("provider-repair-");
    ASSERT_TRUE(t.has_value());
    tmp_.emplace(std::move(*t));
    path = base::Join(tmp_->Path(), "claude", "settings.json");
    for (const auto& name : claudehome::ProviderEnvNames()) {
      if (const char* v = ::getenv(name.c_str())) saved_[name] = v;
      ::unsetenv(name.c_str());
    }
  }
  void TearDown() override {
    for (const auto& name : claudehome::ProviderEnvNames()) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  void Write(const std::string& content, mode_t mode = 0644) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
    ASSERT_TRUE(base::WriteFile(path, content, mode));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // Takes the install lock at lockPath as a running install holds it.
  static void HoldInstallLock(const std::string& lockPath, std::optional<base::FileLock>& held) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(lockPath), 0755));
    auto lock = base::FileLock::Acquire(lockPath, std::chrono::milliseconds(0));
    ASSERT_TRUE(lock.has_value()) << lock.error().Message();
    held.emplace(std::move(*lock));
  }
  std::string Read(const std::string& p) const { return base::ReadFile(p).value_or("<unreadable>"); }
  json::ordered_json Doc() const { return json::Parse(Read(path)).value_or(json::ordered_json()); }
  mode_t Mode(const std::string& p) const {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    for (const auto& n : base::ReadDirNames(base::Dir(path)).value_or(std::vector<std::string>{})) {
      if (base::HasPrefix(n, "settings.json.bak-")) out.push_back(n);
    }
    return out;
  }

  std::string path;

 private:
  std::optional<base::TempDir> tmp_;
  std::map<std::string, std::string> saved_;
};

struct CandidateCase {
  const char* name;
  const char* settings;  // nullptr: no file
  std::map<std::string, std::string> process;
  const char* provider;
  const char* source;
  const char* baseURL;  // written to env.ANTHROPIC_BASE_URL
  const char* key;      // written to env.ANTHROPIC_API_KEY
  const char* model;    // the file's "model" afterwards
};

TEST_F(ProviderRepair, FindsTheCandidateAndWritesWhatClaudeCodeReads) {
  const std::vector<CandidateCase> cases = {
      {"deepseek key in settings env", R"({"env":{"DEEPSEEK_API_KEY":"ds-key"}})", {}, "deepseek",
       "settings.json env", kDeepSeekURL, "ds-key", "deepseek-v4-pro"},
      {"deepseek key in the process only", nullptr, {{"DEEPSEEK_API_KEY", " ds-proc "}}, "deepseek",
       "process environment", kDeepSeekURL, "ds-proc", "deepseek-v4-pro"},
      {"anthropic base url names deepseek, token only",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://my.deepseek.proxy/anthropic","ANTHROPIC_AUTH_TOKEN":"tok"}})", {},
       "deepseek", "settings.json env", "https://my.deepseek.proxy/anthropic", "tok", "deepseek-v4-pro"},
      {"deepseek wins over glm in one map", R"({"env":{"GLM_API_KEY":"glm-secret-9","DEEPSEEK_API_KEY":"ds-secret-9"}})", {},
       "deepseek", "settings.json env", kDeepSeekURL, "ds-secret-9", "deepseek-v4-pro"},
      {"anthropic key with a glm model variable", R"({"env":{"ANTHROPIC_API_KEY":"ak","GLM_MODEL":"glm-4.6"}})",
       {}, "glm", "settings.json env", kGLMURL, "ak", "glm-4.6"},
      {"zhipu key alone", nullptr, {{"ZHIPU_API_KEY", "zk"}}, "glm", "process environment", kGLMURL, "zk",
       "glm-4.5"},
      {"glm base url of its own", nullptr, {{"BIGMODEL_API_KEY", "bk"}, {"ZHIPUAI_BASE_URL", "https://z/api"}},
       "glm", "process environment", "https://z/api", "bk", "glm-4.5"},
      {"settings env wins over the process", R"({"env":{"GLM_AUTH_TOKEN":"gt"}})",
       {{"DEEPSEEK_API_KEY", "d"}}, "glm", "settings.json env", kGLMURL, "gt", "glm-4.5"},
      {"model only names the provider", R"({"model":"glm-4.6","env":{"ANTHROPIC_API_KEY":"ak"}})", {}, "glm",
       "settings.json model", kGLMURL, "ak", "glm-4.6"},
      // A provider's own key is preferred over the Anthropic-style one.
      {"own deepseek key over the anthropic key",
       R"({"env":{"ANTHROPIC_API_KEY":"anthropic-key","DEEPSEEK_MODEL":"deepseek-chat","DEEPSEEK_API_KEY":"ds"}})",
       {}, "deepseek", "settings.json env", kDeepSeekURL, "ds", "deepseek-chat"},
      {"own glm key over the process anthropic key", nullptr,
       {{"ANTHROPIC_API_KEY", "anthropic-key"}, {"GLM_BASE_URL", "https://g/api"}, {"GLM_AUTH_TOKEN", "gt"}},
       "glm", "process environment", "https://g/api", "gt", "glm-4.5"},
      {"anthropic key used when no own key", nullptr,
       {{"ANTHROPIC_API_KEY", "anthropic-key"}, {"DEEPSEEK_BASE_URL", "https://d/anthropic"}}, "deepseek",
       "process environment", "https://d/anthropic", "anthropic-key", "deepseek-v4-pro"},
      // The model rule.
      {"tier model replaced", R"({"model":"claude-sonnet-4-5","env":{"DEEPSEEK_API_KEY":"ds-secret-9"}})", {}, "deepseek",
       "settings.json env", kDeepSeekURL, "ds-secret-9", "deepseek-v4-pro"},
      {"provider model kept", R"({"model":"deepseek-chat","env":{"DEEPSEEK_API_KEY":"ds-secret-9"}})", {}, "deepseek",
       "settings.json env", kDeepSeekURL, "ds-secret-9", "deepseek-chat"},
      {"env model of the file taken", R"({"env":{"DEEPSEEK_API_KEY":"ds-secret-9","CLAUDE_MODEL":"deepseek-reasoner"}})", {},
       "deepseek", "settings.json env", kDeepSeekURL, "ds-secret-9", "deepseek-reasoner"},
      {"only the first env model is judged",
       R"({"env":{"DEEPSEEK_API_KEY":"ds-secret-9","DEEPSEEK_MODEL":"deepseek-chat","ANTHROPIC_MODEL":"opus",)"
       R"("CLAUDE_MODEL":"deepseek-reasoner"}})",
       {}, "deepseek", "settings.json env", kDeepSeekURL, "ds-secret-9", "deepseek-chat"},
      {"a key stored as a number counts as empty",
       R"({"env":{"ANTHROPIC_API_KEY":12345,"DEEPSEEK_API_KEY":"ds-secret-9"}})", {}, "deepseek", "settings.json env",
       kDeepSeekURL, "ds-secret-9", "deepseek-v4-pro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.settings) Write(c.settings);
    for (const auto& [k, v] : c.process) ::setenv(k.c_str(), v.c_str(), 1);

    ProviderRepairResult r;
    auto st = RepairNonInteractiveProviderSettings(path, &r);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_TRUE(r.Changed);
    EXPECT_EQ(r.Provider, c.provider);
    EXPECT_EQ(r.Source, c.source);
    EXPECT_EQ(r.SettingsPath, path);
    auto doc = Doc();
    EXPECT_EQ(doc["env"]["ANTHROPIC_BASE_URL"], c.baseURL);
    EXPECT_EQ(doc["env"]["ANTHROPIC_API_KEY"], c.key);
    EXPECT_EQ(doc["model"], c.model);
    // Notes name keys, never values.
    for (const auto& note : r.Changes) {
      EXPECT_FALSE(base::Contains(note, c.key)) << note;
    }
    TearDown();
  }
}

TEST_F(ProviderRepair, NewFileFromTheProcessEnvironment) {
  ::setenv("DEEPSEEK_API_KEY", "sk-proc", 1);
  ProviderRepairResult r;
  ASSERT_TRUE(RepairNonInteractiveProviderSettings(path, &r));
  EXPECT_EQ(r.Changes, (std::vector<std::string>{"set env.ANTHROPIC_BASE_URL", "set env.ANTHROPIC_API_KEY",
                                                 "set model"}));
  EXPECT_EQ(r.BackupPath, "");
  EXPECT_TRUE(Backups().empty());
  EXPECT_EQ(Read(path),
            "{\n"
            "  \"env\": {\n"
            "    \"ANTHROPIC_API_KEY\": \"sk-proc\",\n"
            "    \"ANTHROPIC_BASE_URL\": \"https://api.deepseek.com/anthropic\"\n"
            "  },\n"
            "  \"model\": \"deepseek-v4-pro\"\n"
            "}\n");
  EXPECT_EQ(Mode(path), 0600u);
}

// A repair killed while it writes (here by SIGXFSZ inside the write, as a
// kill -9 at that moment) leaves its temporary file, holding the new key,
// beside settings.json. The next repair removes it, whether it then writes or
// finds nothing to change; a live writer's temporary file and the user's
// other files stay as they are.
TEST_F(ProviderRepair, RemovesTheTemporaryFilesOfAKilledRepair) {
  ::setenv("DEEPSEEK_API_KEY", "sk-killed-repair-1", 1);
  const std::string dir = base::Dir(path);
  auto temps = [&] {
    std::vector<std::string> out;
    for (const auto& n : base::ReadDirNames(dir).value_or(std::vector<std::string>{})) {
      if (base::HasPrefix(n, "settings.json.tmp-")) out.push_back(n);
    }
    return out;
  };
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit core = {0, 0}, size = {16, 16};
    ::setrlimit(RLIMIT_CORE, &core);
    ::setrlimit(RLIMIT_FSIZE, &size);
    (void)RepairNonInteractiveProviderSettings(path, nullptr);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_EQ(temps().size(), 1u);
  const std::string killed = temps()[0];
  EXPECT_EQ(base::TempFileWriter(killed, "settings.json"), pid) << killed;

  const std::string live = "settings.json.tmp-" + std::to_string(::getpid()) + "-abcdefghij01";
  const std::string dead = "settings.json.tmp-" + std::to_string(testsupport::DeadPid()) + "-abcdefghij02";
  const std::map<std::string, std::string> users = {
      {"settings.json.bak-20261201-120000", "{\"env\":{}}\n"},
      {"settings.local.json", "{\"permissions\":{}}\n"},
      {"settings.local.json.tmp-" + std::to_string(testsupport::DeadPid()) + "-abcdefghij03", "other target"},
      {"settings.json.tmp-mine", "not a temporary name"},
      {"CLAUDE.md", "# mine\n"},
  };
  ASSERT_TRUE(base::WriteFile(base::Join(dir, live), "being written", 0600));
  for (const auto& [name, content] : users) ASSERT_TRUE(base::WriteFile(base::Join(dir, name), content, 0644));
  const std::string deadDir = "settings.json.tmp-" + std::to_string(testsupport::DeadPid()) + "-abcdefghij04";
  ASSERT_TRUE(base::MkdirAll(base::Join(dir, deadDir), 0755));

  struct Round {
    const char* name;
    bool changed;
  };
  for (const Round& round : {Round{"a repair that writes", true}, Round{"a repair with nothing to change", false}}) {
    SCOPED_TRACE(round.name);
    ASSERT_TRUE(base::WriteFile(base::Join(dir, dead), "sk-killed-repair-1", 0600));
    ProviderRepairResult r;
    ASSERT_TRUE(RepairNonInteractiveProviderSettings(path, &r));
    EXPECT_EQ(r.Changed, round.changed);
    EXPECT_FALSE(base::Exists(base::Join(dir, killed)));
    EXPECT_FALSE(base::Exists(base::Join(dir, dead)));
    EXPECT_EQ(Read(base::Join(dir, live)), "being written");
    EXPECT_TRUE(base::IsDir(base::Join(dir, deadDir)));
    for (const auto& [name, content] : users) EXPECT_EQ(Read(base::Join(dir, name)), content) << name;
    std::vector<std::string> kept = {live, "settings.json.tmp-mine", deadDir};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(temps(), kept);
  }
  EXPECT_EQ(Doc()["env"]["ANTHROPIC_API_KEY"], "sk-killed-repair-1");
}

TEST_F(ProviderRepair, KeepsUserKeysAndNumbersAndBacksUpExclusively) {
  const std::string old = R"({"zeta":{"b":1.0,"a":[true,null,"x<y&z"]},
    "big":12345678901234567890,"ratio":1.5,"env":{"USER_VAR":"u","DEEPSEEK_API_KEY":"ds-secret-9"},"model":"sonnet"})";
  Write(old, 0644);
  // Backups of this second and the next two already exist: none is touched.
  const base::Time now = base::Now();
  std::vector<std::string> taken;
  for (int s = 0; s < 3; ++s) {
    taken.push_back(path + ".bak-" + base::DashStamp(base::FromUnix(now.UnixSec + s)));
    ASSERT_TRUE(base::WriteFile(taken.back(), "taken", 0600));
  }

  ProviderRepairResult r;
  ASSERT_TRUE(RepairNonInteractiveProviderSettings(path, &r));
  ASSERT_NE(r.BackupPath, "");
  EXPECT_TRUE(base::HasSuffix(r.BackupPath, "-2")) << r.BackupPath;
  EXPECT_EQ(Read(r.BackupPath), old);
  EXPECT_EQ(Mode(r.BackupPath), 0600u);
  for (const auto& t : taken) EXPECT_EQ(Read(t), "taken");
  EXPECT_EQ(Mode(path), 0600u);

  const std::string text = Read(path);
  EXPECT_TRUE(base::HasSuffix(text, "}\n"));
  EXPECT_TRUE(base::Contains(text, "\"big\": 12345678901234567890")) << text;
  EXPECT_TRUE(base::Contains(text, "x\\u003cy\\u0026z")) << text;
  auto doc = Doc();
  EXPECT_EQ(doc["zeta"]["b"].get<double>(), 1.0);
  EXPECT_EQ(doc["zeta"]["a"], json::Parse(R"([true,null,"x<y&z"])").value());
  EXPECT_EQ(doc["ratio"].get<double>(), 1.5);
  EXPECT_EQ(doc["env"]["USER_VAR"], "u");
  EXPECT_EQ(doc["env"]["DEEPSEEK_API_KEY"], "ds-secret-9");
  // Keys sorted at every level.
  EXPECT_LT(text.find("\"big\""), text.find("\"env\""));
  EXPECT_LT(text.find("\"ANTHROPIC_API_KEY\""), text.find("\"USER_VAR\""));
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));

  // A second run finds everything in place: nothing written.
  ProviderRepairResult again;
  ASSERT_TRUE(RepairNonInteractiveProviderSettings(path, &again));
  EXPECT_FALSE(again.Changed);
  EXPECT_EQ(again.Changes,
            std::vector<std::string>{"settings.json already contains a usable provider configuration"});
  EXPECT_EQ(again.BackupPath, "");
  EXPECT_EQ(Read(path), text);
  EXPECT_EQ(Backups().size(), 4u);
}

struct FileCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: no file
  bool backup;                         // a backup of the old content is written
  std::string error;                   // "" when the repair succeeds
};

TEST_F(ProviderRepair, FileShapes) {
  const std::vector<FileCase> cases = {
      {"missing", std::nullopt, false, ""},
      {"blank", " \n\t", true, ""},
      {"null", "null", true, ""},
      {"a list", "[1,2]", false, "parse settings.json: json: cannot unmarshal array into value of type object"},
      {"env as a list", R"({"env":["DEEPSEEK_API_KEY"]})", false, "settings.json env must be an object"},
      {"env as a text", R"({"env":"x"})", false, "settings.json env must be an object"},
      {"invalid json", "{", false, "parse settings.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ::setenv("GLM_API_KEY", "glm-secret", 1);
    if (c.content) Write(*c.content, 0644);

    ProviderRepairResult r;
    auto st = RepairNonInteractiveProviderSettings(path, &r);
    EXPECT_EQ(r.SettingsPath, path);
    if (!c.error.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(base::HasPrefix(st.error().Message(), c.error)) << st.error().Message();
      EXPECT_FALSE(r.Changed);
      EXPECT_EQ(Read(path), *c.content);  // untouched
      EXPECT_EQ(Mode(path), 0644u);
      EXPECT_TRUE(Backups().empty());
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_TRUE(r.Changed);
      EXPECT_EQ(Doc()["env"]["ANTHROPIC_API_KEY"], "glm-secret");
      EXPECT_EQ(Mode(path), 0600u);
      EXPECT_EQ(Backups().size(), c.backup ? 1u : 0u);
      if (c.backup) {
        EXPECT_EQ(Read(r.BackupPath), *c.content);
      }
    }
    TearDown();
  }
}

TEST_F(ProviderRepair, ErrorsBeforeAnyFileIsTouched) {
  ProviderRepairResult r;
  auto blank = RepairNonInteractiveProviderSettings("  ", &r);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "settings path is empty");
  EXPECT_EQ(r.SettingsPath, "  ");

  // Nothing to migrate: no file is created.
  auto none = RepairNonInteractiveProviderSettings(path, &r);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no DeepSeek or GLM API configuration found in environment or settings.json");
  EXPECT_FALSE(base::Exists(path));
  EXPECT_FALSE(base::Exists(base::Dir(path)));

  // An Anthropic-style key alone names no provider.
  Write(R"({"env":{"ANTHROPIC_API_KEY":"sk-ant","ANTHROPIC_BASE_URL":"https://api.anthropic.com"}})");
  auto anthropic = RepairNonInteractiveProviderSettings(path, &r);
  EXPECT_FALSE(anthropic.has_value());

  // A settings path that is a directory is a read error, not "missing".
  auto dir = RepairNonInteractiveProviderSettings(base::Dir(path), &r);
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(base::HasPrefix(dir.error().Message(), "read settings.json: ")) << dir.error().Message();
}

// The descriptors of this process that are open on the file now at p.
int openCount(const std::string& p) {
  struct stat want{};
  if (::stat(p.c_str(), &want) != 0) return 0;
  int n = 0;
  for (const auto& name : base::ReadDirNames("/proc/self/fd").value_or(std::vector<std::string>{})) {
    struct stat st{};
    const std::string fd = "/proc/self/fd/" + name;
    if (::stat(fd.c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) ++n;
  }
  return n;
}

constexpr const char* kRepaired =
    R"({"env":{"ANTHROPIC_API_KEY":"ds-key-000001","ANTHROPIC_BASE_URL":"https://api.deepseek.com/anthropic",)"
    R"("DEEPSEEK_API_KEY":"ds-key-000001"},"model":"deepseek-v4-pro"})";
constexpr const char* kNeedsRepair = R"({"env":{"DEEPSEEK_API_KEY":"ds-key-000001"},"hooks":{}})";

struct IdleCase {
  const char* name;
  const char* settings;
  bool fails;
  std::function<void(const std::string& claudeDir)> more;  // what else the directory holds
};

// A repair with nothing to write takes no lock and makes nothing: the Claude
// directory is byte for byte as it was, with no tarnwick/ of the tool's.
TEST_F(ProviderRepair, NothingToRepairLeavesTheClaudeDirectoryAsItWas) {
  const std::vector<IdleCase> cases = {
      {"already repaired", kRepaired, false, nullptr},
      {"no provider configured", R"({"env":{"OTHER":"x"}})", true, nullptr},
      {"an Anthropic key alone", R"({"env":{"ANTHROPIC_API_KEY":"sk-ant-000001"}})", true, nullptr},
      {"settings that do not parse", "{", true, nullptr},
      {"already repaired beside an install's own files", kRepaired, false,
       [](const std::string& claudeDir) {
         ASSERT_TRUE(base::MkdirAll(base::Join(claudeDir, "tarnwick/backups/20260101-000000"), 0755));
         ASSERT_TRUE(base::WriteFile(base::Join(claudeDir, "tarnwick/backups/20260101-000000/a.md"), "x", 0644));
       }},
      {"already repaired beside an empty tarnwick/", kRepaired, false,
       [](const std::string& claudeDir) { ASSERT_TRUE(base::MkdirAll(base::Join(claudeDir, "tarnwick"), 0755)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string claudeDir = base::Dir(path);
    Write(c.settings, 0644);
    ASSERT_TRUE(base::WriteFile(base::Join(claudeDir, "CLAUDE.md"), "# mine\n", 0644));
    if (c.more) c.more(claudeDir);
    const auto before = testsupport::SnapshotTree(claudeDir);
    ProviderRepairResult r;
    auto st = RepairNonInteractiveProviderSettings(path, &r);
    EXPECT_EQ(st.has_value(), !c.fails);
    EXPECT_FALSE(r.Changed);
    EXPECT_EQ(testsupport::DiffTrees(before, testsupport::SnapshotTree(claudeDir)), "");
    TearDown();
  }
}

// A repair that writes holds the run lock and leaves nothing of the tool's
// behind it, as install and uninstall do: no lock file, and no tarnwick/ or
// tarnwick/backups that holds nothing else, whether this run made them or a
// killed one left them. A copy of the user's there stays as it was.
TEST_F(ProviderRepair, ARepairThatWritesLeavesNothingOfTheToolsBehind) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs;   // below the Claude directory, before the repair
    std::vector<std::string> files;  // likewise, each holding "x\n"
    bool stays;                      // tarnwick/ stays (it holds a copy)
  };
  const std::vector<Case> cases = {
      {"no tarnwick/ before", {}, {}, false},
      {"an empty tarnwick/ a killed run left", {"tarnwick"}, {}, false},
      {"a lock file a killed run left", {}, {"tarnwick/install.lock"}, false},
      {"an empty backups directory and a lock", {"tarnwick/backups"}, {"tarnwick/install.lock"}, false},
      {"a copy of the user's", {}, {"tarnwick/backups/20261215T193000Z/agents/p.md"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string claudeDir = base::Dir(path);
    Write(kNeedsRepair);
    for (const auto& d : c.dirs) ASSERT_TRUE(base::MkdirAll(base::Join(claudeDir, d), 0755));
    for (const auto& f : c.files) {
      ASSERT_TRUE(base::MkdirAll(base::Dir(base::Join(claudeDir, f)), 0755));
      ASSERT_TRUE(base::WriteFile(base::Join(claudeDir, f), "x\n", 0644));
    }
    ProviderRepairResult r;
    auto st = RepairNonInteractiveProviderSettings(path, &r);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_TRUE(r.Changed);
    EXPECT_EQ(Doc()["env"]["ANTHROPIC_API_KEY"], "ds-key-000001");
    EXPECT_FALSE(base::Exists(claudehome::InstallLockPath(claudeDir)));
    EXPECT_EQ(base::Exists(claudehome::ToolDir(claudeDir)), c.stays);
    if (c.stays) {
      EXPECT_EQ(Read(base::Join(claudeDir, c.files[0])), "x\n");
    }
    TearDown();
  }
}

TEST_F(ProviderRepair, UnderAHeldLockTheRepairWaitsThenFailsAndChangesNothing) {
  const std::string claudeDir = base::Dir(path);
  Write(kNeedsRepair);
  const std::string lockPath = claudehome::InstallLockPath(claudeDir);
  std::optional<base::FileLock> held;
  ASSERT_NO_FATAL_FAILURE(HoldInstallLock(lockPath, held));
  const auto before = testsupport::SnapshotTree(claudeDir);

  const auto wait = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  ProviderRepairResult r;
  auto st = RepairNonInteractiveProviderSettings(path, &r, wait);
  EXPECT_GE(std::chrono::steady_clock::now() - start, wait);
  ASSERT_FALSE(st.has_value());
  // The words install and uninstall give.
  EXPECT_EQ(st.error().Message(), "another install or uninstall is running in " + claudeDir + " (" + lockPath +
                                      " stayed locked for 300ms)");
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(testsupport::DiffTrees(before, testsupport::SnapshotTree(claudeDir)), "");
  EXPECT_TRUE(Backups().empty());
}

// The repair reads the file again once it holds the lock: what an install
// wrote while the repair waited (here a hook group) stays.
TEST_F(ProviderRepair, ARepairThatWaitedReadsTheFileAgainUnderTheLock) {
  const std::string claudeDir = base::Dir(path);
  Write(kNeedsRepair);
  const std::string lockPath = claudehome::InstallLockPath(claudeDir);
  std::optional<base::FileLock> held;
  ASSERT_NO_FATAL_FAILURE(HoldInstallLock(lockPath, held));

  std::atomic<bool> done{false};
  ProviderRepairResult r;
  base::Status st;
  std::thread repair([&] {
    st = RepairNonInteractiveProviderSettings(path, &r, std::chrono::seconds(60));
    done = true;
  });
  // The handshake: the repair has the lock file open, so it has read the
  // file once and waits.
  bool waiting = false;
  for (int i = 0; i < 30000 && !waiting && !done; ++i) {
    waiting = openCount(lockPath) >= 2;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(done.load());
  const std::string installed = R"({"env":{"DEEPSEEK_API_KEY":"ds-key-000001"},"hooks":{"Stop":[{"hooks":[]}]}})";
  ASSERT_TRUE(base::WriteFileAtomic(path, installed, 0644));
  held->Release();
  repair.join();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(r.Changed);
  auto doc = Doc();
  EXPECT_EQ(doc["hooks"], json::Parse(R"({"Stop":[{"hooks":[]}]})").value());
  EXPECT_EQ(doc["env"]["ANTHROPIC_API_KEY"], "ds-key-000001");
  EXPECT_EQ(Read(r.BackupPath), installed);
  EXPECT_FALSE(base::Exists(lockPath));
}

// tarnwick/ is the tool's own: a link there (to a directory or dangling) is
// refused before anything is written, and nothing lands where it points.
TEST_F(ProviderRepair, ALinkAtTheToolsDirectoryIsRefused) {
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a directory");
    SetUp();
    const std::string claudeDir = base::Dir(path);
    Write(kNeedsRepair);
    const std::string elsewhere = base::Join(base::Dir(claudeDir), "elsewhere");
    if (!dangling) {
      ASSERT_TRUE(base::MkdirAll(elsewhere, 0755));
    }
    const std::string own = claudehome::ToolDir(claudeDir);
    ASSERT_EQ(::symlink(elsewhere.c_str(), own.c_str()), 0);
    const auto before = testsupport::SnapshotTree(base::Dir(claudeDir));

    ProviderRepairResult r;
    auto st = RepairNonInteractiveProviderSettings(path, &r);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "create " + own + ": mkdir " + own + ": is a symbolic link");
    EXPECT_FALSE(r.Changed);
    EXPECT_EQ(testsupport::DiffTrees(before, testsupport::SnapshotTree(base::Dir(claudeDir))), "");
    TearDown();
  }
}

}  // namespace
}  // namespace tarnwick::claudecli
