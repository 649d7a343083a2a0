// The `rewards` command group: levels and XP, promotions (streak, goal
// progress, wheel spins, welcome bonus) and referrals, each for one of the
// publisher's users. Every command is a row of the endpoint table.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::endpoints {

std::unique_ptr<command::Command> newRewardsCmd(cmdcore::rootFlags& flags);

std::unique_ptr<command::Command> newRewardsActivateReferralCodeCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newRewardsClaimCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newRewardsClaimWelcomeBonusCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newRewardsClaimXpCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newRewardsCurrentStreakCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newRewardsGenerateReferralCodeCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newRewardsLevelInfoCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newRewardsPromotionProgressCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newRewardsReferralBonusCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newRewardsReferralInfoCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newRewardsSpinWheelCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newRewardsSpinWheelWelcomeCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newRewardsWelcomeBonusCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::endpoints
