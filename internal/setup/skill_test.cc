/*
 * Checks that skillTargets returns claude, codex and cursor in order, with each directory built
 * from the home path or from the agent's environment override.
 */
#include "internal/setup/skill.h"

#include <gtest/gtest.h>

#include <map>

namespace kelvrin::setup {

namespace {

TEST(Skill, TargetsTable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> dirs;
  };
  // The override is used unchanged: a trailing slash gives "/x//skills", a space is non-empty and
  // is used as it stands, and only "" falls back to the home path.
  Case cases[] = {
      {{}, {"/h/.claude/skills", "/h/.codex/skills", "/h/.cursor/skills"}},
      {{{"CLAUDE_CONFIG_DIR", "/c"}, {"CODEX_HOME", "/x/"}}, {"/c/skills", "/x//skills", "/h/.cursor/skills"}},
      {{{"CLAUDE_CONFIG_DIR", ""}, {"CODEX_HOME", " "}}, {"/h/.claude/skills", " /skills", "/h/.cursor/skills"}},
  };
  for (const auto& c : cases) {
    auto targets = skillTargets("/h", [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[0].agent, "claude");
    EXPECT_EQ(targets[1].agent, "codex");
    EXPECT_EQ(targets[2].agent, "cursor");
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(targets[i].dir, c.dirs[i]);
  }
}

}  // namespace
}  // namespace kelvrin::setup
