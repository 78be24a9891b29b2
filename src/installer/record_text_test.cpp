// The record's text: members in the documented order, laid out as the JSON
// writer lays out an indented document, places relative to the Claude
// directory, and read back as written.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/json.h"
#include "base/paths.h"
#include "installer/disk.h"
#include "installer/installer.h"
#include "installer/record.h"
#include "installer/test_support.h"

namespace tarnwick::installer {
namespace {

using base::json::ordered_json;

// Writes a Manifest with writeManifest through a real disk into the test's Claude directory and
// checks the bytes that end up in the file. One test compares them with a literal for a nearly
// empty record. The other fills the record, parses the text to check order and paths, then loads
// the same file with readManifest and compares it with what went in. That last step reads the file
// Written left behind, so Written has to run first.
class RecordText : public testing::HomeTest {
 protected:
  // The checks here are EXPECT because gtest's ASSERT macros return without a value, which does
  // not compile in a function that returns a string. After a failed write it therefore still goes
  // on to read the file.
  std::string Written(const Manifest& m) {
    EXPECT_TRUE(base::MkdirAll(claude, 0755).has_value());
    auto disk = NewRealDisk();
    auto st = writeManifest(*disk, claude, m, false);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return Read(base::Join(claude, kManifestName));
  }
  // The order is that of the text, since ordered_json keeps members as they were inserted; a
  // sorting JSON type would make the order checks meaningless.
  static std::vector<std::string> Keys(const ordered_json& doc) {
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    return keys;
  }
};

// The record of a run that wrote nothing: the members always written, and
// nothing else, byte for byte.
TEST_F(RecordText, TheSmallestRecordByteForByte) {
  Manifest m;
  m.InstalledAt = "2026-12-18T04:30:00.000000+00:00";
  // Files left unset comes out as null, while the unset Sha256 and Dirs come out as {} and [].
  // mergedHooks and mergedMCP are written even when false; omcInstalled, omcMergedHooks and
  // skillLogs are left out.
  EXPECT_EQ(Written(m), R"({
  "installedAt": "2026-12-18T04:30:00.000000+00:00",
  "version": "hrd-embedded",
  "recordFormat": 2,
  "files": null,
  "mergedHooks": false,
  "mergedMCP": false,
  "sha256": {},
  "dirs": []
})");
}

// Every member, holding text JSON must escape: the text is the JSON writer's
// own layout of it, the members come in the documented order, the places
// are relative to the Claude directory, and reading it back gives the record.
TEST_F(RecordText, EveryMemberInOrderAsTheJSONWriterLaysItOut) {
  // Holds no slash, so it stays a single directory name when used in a path below skills/.
  const std::string odd = "a \"q\" \\ <&> \x01 \xc3\xa9";
  Manifest m;
  m.InstalledAt = "2026-12-18T04:30:00.000000+00:00";
  m.Version = "1.2.3";
  m.Files = {base::Join(claude, "agents/planner.md"), base::Join(claude, "skills/" + odd + "/SKILL.md")};
  m.MergedHooks = m.MergedMCP = m.OMCInstalled = m.OMCMergedHooks = m.SkillLogs = true;
  m.OMCVersion = "4.5.6";
  m.Meta = {{"b", odd}, {"a", "1"}};
  m.Sha256 = {{base::Join(claude, "agents/planner.md"), std::string(64, 'a')},
              {base::Join(claude, "skills/" + odd + "/SKILL.md"), std::string(64, 'b')},
              {"/elsewhere/not-below.md", std::string(64, 'c')}};  // no place: not carried
  m.Landed = {{"/dotfiles/agents/x.md", LandedEntry{base::Join(claude, "agents/x.md"), std::string(64, 'd')}}};
  // One list in memory, two members in the text: the directory below claude goes to dirs as a
  // relative path, the other to landedDirs as it is. Reading joins them again.
  m.Dirs = {base::Join(claude, "skills/" + odd), "/dotfiles/agents/new"};
  m.SettingsLanded = {"/dotfiles/settings.json"};
  m.Replacing = {{base::Join(claude, "omc/scripts/a.mjs"), std::string(64, 'f')},
                 {"/dotfiles/agents/x.md", std::string(64, '0')}};
  m.HookGroups = {{"Stop", "node a.cjs||node b.cjs"}, {"PreToolUse", odd}};
  const std::string stamp = base::Join(claude, "tarnwick/backups/20261218T043000Z");
  // The two entries cover both shapes: a hash with no landed place, and a landed place with no
  // hash.
  m.Backups = {BackupEntry{base::Join(claude, "CLAUDE.md"), base::Join(stamp, "CLAUDE.md"), std::string(64, 'e'), ""},
               BackupEntry{base::Join(claude, "agents/y.md"), base::Join(stamp, "agents/y.md"), "",
                           "/dotfiles/agents/y.md"}};

  const std::string text = Written(m);
  auto doc = base::json::Parse(text);
  ASSERT_TRUE(doc.has_value()) << text;
  auto laidOut = base::json::Marshal(*doc, {.indent = true});
  ASSERT_TRUE(laidOut.has_value());
  // Parsing keeps the member order, so this comparison proves only the layout and escaping; the
  // order is checked by the key lists below.
  EXPECT_EQ(text, *laidOut);
  EXPECT_EQ(Keys(*doc), (std::vector<std::string>{"installedAt", "version", "recordFormat", "files", "mergedHooks",
                                                  "mergedMCP", "omcInstalled", "omcVersion", "omcMergedHooks",
                                                  "skillLogs", "meta", "sha256", "landed", "dirs", "landedDirs",
                                                  "replacing", "settingsLanded", "hookGroups", "backups"}));
  EXPECT_EQ((*doc)["recordFormat"], kPlacesFormat);
  EXPECT_EQ(Keys((*doc)["sha256"]), (std::vector<std::string>{"agents/planner.md", "skills/" + odd + "/SKILL.md"}));
  EXPECT_EQ((*doc)["landed"]["/dotfiles/agents/x.md"]["path"], "agents/x.md");
  EXPECT_EQ((*doc)["dirs"], ordered_json::array({"skills/" + odd}));
  EXPECT_EQ((*doc)["landedDirs"], ordered_json::array({"/dotfiles/agents/new"}));
  // The order expected is that of the written keys: '/' sorts before 'o', although the omc entry
  // was given first.
  EXPECT_EQ(Keys((*doc)["replacing"]), (std::vector<std::string>{"/dotfiles/agents/x.md", "omc/scripts/a.mjs"}));
  EXPECT_EQ((*doc)["backups"][0]["backup"], "tarnwick/backups/20261218T043000Z/CLAUDE.md");
  EXPECT_FALSE((*doc)["backups"][0].contains("landed"));
  EXPECT_EQ((*doc)["backups"][1]["landed"], "/dotfiles/agents/y.md");

  auto disk = NewRealDisk();
  auto back = readManifest(*disk, claude);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Files, m.Files);
  EXPECT_EQ(back->Meta, m.Meta);
  EXPECT_EQ(back->OMCVersion, m.OMCVersion);
  // Sha256 cannot be compared whole with m.Sha256: three entries went in, and the one outside the
  // Claude directory was dropped.
  EXPECT_EQ(back->Sha256.size(), 2u);
  EXPECT_EQ(back->Sha256.at(base::Join(claude, "skills/" + odd + "/SKILL.md")), std::string(64, 'b'));
  EXPECT_EQ(back->Landed, m.Landed);
  EXPECT_EQ(back->Dirs, m.Dirs);
  EXPECT_EQ(back->SettingsLanded, m.SettingsLanded);
  EXPECT_EQ(back->Replacing, m.Replacing);
  EXPECT_EQ(back->HookGroups, m.HookGroups);
  ASSERT_EQ(back->Backups.size(), 2u);
  EXPECT_EQ(back->Backups[1].Backup, m.Backups[1].Backup);
  EXPECT_EQ(back->Backups[1].Landed, m.Backups[1].Landed);
}

}  // namespace
}  // namespace tarnwick::installer
