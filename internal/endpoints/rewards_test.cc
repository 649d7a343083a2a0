// The rewards group as the command tree holds it.
#include "internal/endpoints/rewards.h"

#include <gtest/gtest.h>

#include "internal/cli/root.h"

namespace kelvrin::endpoints {

namespace {

// Sample ID that the expected examples are built from. The test defines its own copy instead of
// using testing::kSampleID.
constexpr std::string_view kID = "550e8400-e29b-41d4-a716-446655440000";

// One expected child, compared field by field in the loop below. Auth kind is not part of it.
struct Row {
  std::string use;
  std::string short_help;
  std::string method;
  std::string path;
  std::vector<std::string> flags;
  // Example text after the prefix; for example, claim-xp expects "  kelvrin rewards claim-xp <id>
  // --user-id <id>".
  std::string example_tail;  // after "  kelvrin rewards NAME"
};

// Unlike the other group tests, this one checks the group and each child directly instead of using
// ExpectEndpointGroup.
TEST(Rewards, GroupAndCommands) {
  const std::string id(kID);
  const Row rows[] = {
      {"activate-referral-code", "Activate a referral code for a user", "POST",
       "/v1/client/promotions/referral-code/activate", {"user-id", "code", "stdin"},
       " --user-id " + id + " --code example-value"},
      {"claim <rewardId>", "Claim a user's reward by reward type", "POST",
       "/v1/client/claim/{rewardType}/reward/{rewardId}", {"user-id", "reward-type", "stdin"},
       " " + id + " --user-id " + id + " --reward-type example-value"},
      {"claim-welcome-bonus", "Claim the user's welcome bonus if eligible", "POST",
       "/v1/client/promotions/welcome-bonus", {"user-id", "stdin"}, " --user-id " + id},
      {"claim-xp <rewardId>", "Claim an XP reward", "POST", "/v1/client/level-rewards/{rewardId}/claim",
       {"user-id", "stdin"}, " " + id + " --user-id " + id},
      {"current-streak", "Get the user's current promotion streak", "GET", "/v1/client/promotions/streak",
       {"user-id"}, " --user-id " + id},
      {"generate-referral-code", "Generate a referral code for a user", "POST",
       "/v1/client/promotions/referral-code/generate", {"user-id", "stdin"}, " --user-id " + id},
      {"level-info", "Get level, XP, and claim information", "GET", "/v1/client/level-info", {"user-id"},
       " --user-id " + id},
      {"promotion-progress <goalId>", "Get progress toward a promotion goal", "GET",
       "/v1/client/promotions/progress/{goalId}", {"user-id"}, " " + id + " --user-id " + id},
      {"referral-bonus", "Get referral bonus information", "GET", "/v1/client/promotions/referral-bonus",
       {"user-id"}, " --user-id " + id},
      {"referral-info", "Get referrer information for a user", "GET", "/v1/client/promotions/referral-info",
       {"user-id"}, " --user-id " + id},
      {"spin-wheel", "Spin the promotion wheel for a reward", "POST", "/v1/client/promotions/wheel/spin",
       {"user-id", "stdin"}, " --user-id " + id},
      {"spin-wheel-welcome", "Spin the welcome bonus wheel if available", "POST",
       "/v1/client/promotions/welcome-bonus/wheel-spin", {"user-id", "stdin"}, " --user-id " + id},
      {"welcome-bonus", "Get the user's welcome bonus if eligible", "GET", "/v1/client/promotions/welcome-bonus",
       {"user-id"}, " --user-id " + id},
  };

  cmdcore::rootFlags flags;
  auto group = newRewardsCmd(flags);
  EXPECT_EQ(group->use, "rewards");
  EXPECT_EQ(group->short_help, "Levels, XP, promotions, wheel spins, welcome bonuses, and referrals");
  // The group itself is hidden, carries no example, and has exactly one annotation, mcp:read-only
  // set to "true". Its children are checked as not hidden.
  EXPECT_TRUE(group->hidden);
  EXPECT_TRUE(group->example.empty());
  EXPECT_EQ(group->annotations, (std::map<std::string, std::string>{{"mcp:read-only", "true"}}));

  const auto& children = group->children();
  // ASSERT stops the test before indexing rows[i] if the child count differs from the thirteen
  // rows.
  ASSERT_EQ(children.size(), std::size(rows));
  for (size_t i = 0; i < children.size(); i++) {
    const Row& want = rows[i];
    command::Command& c = *children[i];
    SCOPED_TRACE(want.use);
    EXPECT_EQ(c.use, want.use);
    EXPECT_EQ(c.short_help, want.short_help);
    EXPECT_TRUE(c.long_help.empty());
    EXPECT_FALSE(c.hidden);
    // Name() is the first word of use, so "claim <rewardId>" contributes "claim". That same name
    // must also complete the "rewards." table key checked on the next line.
    EXPECT_EQ(c.example, "  kelvrin rewards " + c.Name() + want.example_tail);
    EXPECT_EQ(c.annotations.at("cli:endpoint"), "rewards." + c.Name());
    EXPECT_EQ(c.annotations.at("cli:method"), want.method);
    EXPECT_EQ(c.annotations.at("cli:path"), want.path);
    // Only GET rows may carry mcp:read-only. POST rows must lack the key entirely, which count()
    // == 0 checks.
    EXPECT_EQ(c.annotations.count("mcp:read-only"), want.method == "GET" ? 1u : 0u);
    std::vector<std::string> names;
    // Flag names are compared as an ordered list, so the flag order in each table row matters.
    // Every flag must also start at its zero default.
    for (const command::Flag* f : c.Flags().flags()) {
      names.push_back(f->name());
      EXPECT_TRUE(f->DefaultIsZero()) << f->name();
    }
    EXPECT_EQ(names, want.flags);
  }
  EXPECT_EQ(children[0]->Flags().Lookup("code")->usage(), "Referral code");
  EXPECT_EQ(children[1]->Flags().Lookup("reward-type")->usage(), "Reward type");
  EXPECT_EQ(children[1]->Flags().Lookup("stdin")->usage(), "Read request body as JSON from stdin");
}

// Checks the group as the full root builds it, not just as newRewardsCmd builds it alone.
TEST(Rewards, RootAddsTheGroup) {
  cmdcore::rootFlags flags;
  auto root = cli::newRootCmd(flags);
  command::Command* rewards = nullptr;
  for (const auto& c : root->children()) {
    if (c->Name() == "rewards") rewards = c.get();
  }
  ASSERT_NE(rewards, nullptr);
  EXPECT_TRUE(rewards->hidden);
  // Thirteen matches both the rows array and the AddCommand calls in newRewardsCmd.
  EXPECT_EQ(rewards->children().size(), 13u);
}

}  // namespace
}  // namespace kelvrin::endpoints
