/*
 * Tests the onboarding reference. Covers the edge cases of stage parsing, the record and digest of
 * the embedded guide, and the skill file recording the guide's current digest. Also checks that
 * every backquoted `kelvrin ...` command in either document resolves in the real command tree,
 * built from default root flags.
 */
#include "internal/setup/onboarding_ref.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/cli/root.h"

namespace kelvrin::setup {

namespace {

TEST(OnboardingReference, StagesTable) {
  struct Case {
    std::string guide;
    std::vector<std::string> stages;
  };
  // Each case pins a boundary. An indented "## " or a missing blank is not a stage, "##  two
  // blanks" keeps one leading blank, and a trailing space and a CRLF '\r' are kept.
  Case cases[] = {
      {"# Title\n## 1. One\ntext\n### sub\n## 2. Two \n", {"1. One", "2. Two "}},
      {"no stages here\n# Title\n### Only level three\n", {}},
      {"", {}},
      {"## last line without newline", {"last line without newline"}},
      {" ## indented is not a stage\n##no blank\n##  two blanks\n", {" two blanks"}},
      {"## crlf\r\n", {"crlf\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(onboardingStages(c.guide), c.stages) << c.guide;
}

TEST(OnboardingReference, EmbeddedGuide) {
  nlohmann::json ref = OnboardingReference();
  std::vector<std::string> keys;
  // The keys come back in alphabetical order, not insertion order, because nlohmann::json objects
  // are sorted maps.
  for (auto& [k, v] : ref.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"canonical_path", "distribution_version", "guide_command", "guide_sha256",
                                            "note", "source_revision", "stages", "staging_certification"}));
  EXPECT_EQ(ref["canonical_path"], "onboarding/START.md");
  EXPECT_EQ(ref["guide_command"], "kelvrin setup guide");
  EXPECT_EQ(ref["staging_certification"], "NOT_RUN");
  EXPECT_EQ(ref["distribution_version"], "2.0.1");
  // These must match the "## " headings of the embedded START.md, so renaming a heading there
  // means changing this list.
  EXPECT_EQ(ref["stages"], (nlohmann::json{"1. Workspace and secure management access",
                                           "2. Show the app picker, then confirm preferences",
                                           "3. Preserve reward intent and project identity",
                                           "4. Implement both UI and callbacks",
                                           "5. Configure runtime and verify staging",
                                           "6. Report evidence and resume safely"}));
  std::string digest = ref["guide_sha256"];
  ASSERT_EQ(digest.size(), 64u);
  // Only the form of the digest is checked here; its exact value is tied to the skill file below.
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each call computes a fresh map: changing one leaves the next alone.
  ref["extra"] = 1;
  EXPECT_FALSE(OnboardingReference().contains("extra"));
}

TEST(OnboardingReference, NoStagesGiveAnEmptyList) {
  nlohmann::json ref = onboardingReferenceFor("# Title only\n");
  ASSERT_TRUE(ref["stages"].is_array());
  EXPECT_TRUE(ref["stages"].empty());
  // The record's digest must equal sha256Hex of the very text it was built from.
  EXPECT_EQ(ref["guide_sha256"], sha256Hex("# Title only\n"));
}

TEST(OnboardingReference, Sha256KnownValues) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The skill file records the digest of the guide it was generated with;
// the two are regenerated together.
TEST(OnboardingReference, SkillRecordsTheGuideDigest) {
  std::string_view skill = assets::SkillFile();
  EXPECT_TRUE(skill.starts_with("---\nname: kelvrin\ndescription: ")) << skill.substr(0, 60);
  // Editing START.md without regenerating SKILL.md with the new digest makes this fail.
  EXPECT_NE(skill.find("START.md sha256: " + sha256Hex(assets::StartGuide())), std::string_view::npos)
      << "assets/SKILL.md must record sha256 " << sha256Hex(assets::StartGuide());
  EXPECT_NE(skill.find("kelvrin setup credentials --store --workspace-id WORKSPACE_ID"), std::string_view::npos);
  EXPECT_NE(skill.find("kelvrin skill install"), std::string_view::npos);
}

// The guide and the skill tell agents and people which commands to run; each
// `kelvrin ...` command line they quote must name commands that exist.
TEST(OnboardingReference, QuotedCommandsExist) {
  cmdcore::rootFlags flags;
  auto root = cli::newRootCmd(flags);
  int checked = 0;
  for (std::string_view doc : {assets::StartGuide(), assets::SkillFile()}) {
    for (size_t at = doc.find("`kelvrin"); at != std::string_view::npos; at = doc.find("`kelvrin", at + 1)) {
      size_t end = doc.find('`', at + 1);
      // An unmatched backquote fails the whole test instead of being skipped.
      ASSERT_NE(end, std::string_view::npos);
      std::string line(doc.substr(at + 1, end - at - 1));
      std::istringstream in(line);
      std::string word;
      in >> word;
      // "`kelvrin-onboard" matches the search but its first word differs, so it is skipped.
      if (word != "kelvrin") continue;  // another program such as kelvrin-onboard
      // Words are collected up to the first flag or '#', so "kelvrin setup credentials --store
      // ..." looks up ["setup", "credentials"].
      std::vector<std::string> words;
      while (in >> word && word[0] != '-' && word[0] != '#') words.push_back(word);
      // A bare `kelvrin` names no subcommand, so it is neither checked nor counted.
      if (words.empty()) continue;
      auto found = root->Find(words);
      ASSERT_FALSE(found.error) << line << ": " << found.error.message();
      ASSERT_NE(found.command, nullptr) << line;
      // Words Find could not match stay in args. Under a command with subcommands they mean an
      // unknown subcommand; under a leaf command they are taken as its arguments.
      if (found.command->HasSubCommands()) {
        EXPECT_TRUE(found.args.empty()) << line << ": no subcommand \"" << found.args[0] << "\" under \""
                                        << found.command->Name() << "\"";
      }
      checked++;
    }
  }
  // Requiring more than ten checks catches a scan that silently matches nothing.
  EXPECT_GT(checked, 10);
}

}  // namespace
}  // namespace kelvrin::setup
