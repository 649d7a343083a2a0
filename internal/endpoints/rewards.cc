// The `rewards` group and its commands, built from the endpoint table.
#include "internal/endpoints/rewards.h"

#include <string_view>

#include "internal/endpoints/endpoint.h"

namespace kelvrin::endpoints {

namespace {

// Builds one leaf from the table row keyed "rewards." plus the name, so "claim-xp" looks up
// "rewards.claim-xp". If no row matches, the result is nullptr.
std::unique_ptr<command::Command> rewardsCmd(std::string_view name, cmdcore::rootFlags& flags) {
  const EndpointDef* def = findEndpoint(std::string("rewards.") + std::string(name));
  if (def == nullptr) return nullptr;  // only when the table lost a row
  return newEndpointCmd(*def, flags);
}

}  // namespace

// Each leaf is a one-line wrapper around rewardsCmd. It passes on the same rootFlags reference it
// receives, so every child of the group refers to one rootFlags object.
std::unique_ptr<command::Command> newRewardsActivateReferralCodeCmd(cmdcore::rootFlags& f) {
  return rewardsCmd("activate-referral-code", f);
}
// claim takes the positional <rewardId>. Its path also contains {rewardType}, which rewards_test
// expects to come from a --reward-type flag.
std::unique_ptr<command::Command> newRewardsClaimCmd(cmdcore::rootFlags& f) { return rewardsCmd("claim", f); }
std::unique_ptr<command::Command> newRewardsClaimWelcomeBonusCmd(cmdcore::rootFlags& f) {
  return rewardsCmd("claim-welcome-bonus", f);
}
std::unique_ptr<command::Command> newRewardsClaimXpCmd(cmdcore::rootFlags& f) { return rewardsCmd("claim-xp", f); }
std::unique_ptr<command::Command> newRewardsCurrentStreakCmd(cmdcore::rootFlags& f) {
  return rewardsCmd("current-streak", f);
}
std::unique_ptr<command::Command> newRewardsGenerateReferralCodeCmd(cmdcore::rootFlags& f) {
  return rewardsCmd("generate-referral-code", f);
}
std::unique_ptr<command::Command> newRewardsLevelInfoCmd(cmdcore::rootFlags& f) { return rewardsCmd("level-info", f); }
std::unique_ptr<command::Command> newRewardsPromotionProgressCmd(cmdcore::rootFlags& f) {
  return rewardsCmd("promotion-progress", f);
}
std::unique_ptr<command::Command> newRewardsReferralBonusCmd(cmdcore::rootFlags& f) {
  return rewardsCmd("referral-bonus", f);
}
std::unique_ptr<command::Command> newRewardsReferralInfoCmd(cmdcore::rootFlags& f) {
  return rewardsCmd("referral-info", f);
}
std::unique_ptr<command::Command> newRewardsSpinWheelCmd(cmdcore::rootFlags& f) { return rewardsCmd("spin-wheel", f); }
std::unique_ptr<command::Command> newRewardsSpinWheelWelcomeCmd(cmdcore::rootFlags& f) {
  return rewardsCmd("spin-wheel-welcome", f);
}
std::unique_ptr<command::Command> newRewardsWelcomeBonusCmd(cmdcore::rootFlags& f) {
  return rewardsCmd("welcome-bonus", f);
}

// Builds the hidden rewards group. rewards_test compares its thirteen children index by index
// against rows in alphabetical order, so a new leaf must go in its sorted place both here and in
// the test's rows.
std::unique_ptr<command::Command> newRewardsCmd(cmdcore::rootFlags& flags) {
  auto group =
      newEndpointGroupCmd("rewards", "Levels, XP, promotions, wheel spins, welcome bonuses, and referrals", flags);
  // Alphabetical order of the names.
  group->AddCommand(newRewardsActivateReferralCodeCmd(flags));
  // "claim" precedes "claim-welcome-bonus" and "claim-xp", because a name that is a prefix of
  // another sorts first.
  group->AddCommand(newRewardsClaimCmd(flags));
  group->AddCommand(newRewardsClaimWelcomeBonusCmd(flags));
  group->AddCommand(newRewardsClaimXpCmd(flags));
  group->AddCommand(newRewardsCurrentStreakCmd(flags));
  group->AddCommand(newRewardsGenerateReferralCodeCmd(flags));
  group->AddCommand(newRewardsLevelInfoCmd(flags));
  group->AddCommand(newRewardsPromotionProgressCmd(flags));
  group->AddCommand(newRewardsReferralBonusCmd(flags));
  group->AddCommand(newRewardsReferralInfoCmd(flags));
  // spin-wheel comes before spin-wheel-welcome for the same prefix reason.
  group->AddCommand(newRewardsSpinWheelCmd(flags));
  group->AddCommand(newRewardsSpinWheelWelcomeCmd(flags));
  // welcome-bonus is added last. It is the read-only GET counterpart of claim-welcome-bonus.
  group->AddCommand(newRewardsWelcomeBonusCmd(flags));
  return group;
}

}  // namespace kelvrin::endpoints
