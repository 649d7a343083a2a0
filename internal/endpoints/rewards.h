// The `rewards` command group: levels and XP, promotions (streak, goal
// progress, wheel spins, welcome bonus) and referrals, each for one of the
// publisher's users. Every command is a row of the endpoint table.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvrin::cli {

struct rootFlags;

std::unique_ptr<command::Command> newRewardsCmd(rootFlags& flags);

std::unique_ptr<command::Command> newRewardsActivateReferralCodeCmd(rootFlags& flags);
std::unique_ptr<command::Command> newRewardsClaimCmd(rootFlags& flags);
std::unique_ptr<command::Command> newRewardsClaimWelcomeBonusCmd(rootFlags& flags);
std::unique_ptr<command::Command> newRewardsClaimXpCmd(rootFlags& flags);
std::unique_ptr<command::Command> newRewardsCurrentStreakCmd(rootFlags& flags);
std::unique_ptr<command::Command> newRewardsGenerateReferralCodeCmd(rootFlags& flags);
std::unique_ptr<command::Command> newRewardsLevelInfoCmd(rootFlags& flags);
std::unique_ptr<command::Command> newRewardsPromotionProgressCmd(rootFlags& flags);
std::unique_ptr<command::Command> newRewardsReferralBonusCmd(rootFlags& flags);
std::unique_ptr<command::Command> newRewardsReferralInfoCmd(rootFlags& flags);
std::unique_ptr<command::Command> newRewardsSpinWheelCmd(rootFlags& flags);
std::unique_ptr<command::Command> newRewardsSpinWheelWelcomeCmd(rootFlags& flags);
std::unique_ptr<command::Command> newRewardsWelcomeBonusCmd(rootFlags& flags);

}  // namespace kelvrin::cli
