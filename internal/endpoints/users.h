// The `users` command group: one of the publisher's users as a person
// (profile, history, balance, payouts, notifications, legal and marketing
// information, custom fields).
// Every command is a row of the endpoint table.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::endpoints {

std::unique_ptr<command::Command> newUsersCmd(cmdcore::rootFlags& flags);

std::unique_ptr<command::Command> newUsersBalanceCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newUsersCardInventoryBrandsCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newUsersCreatePayoutRequestCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newUsersDeleteNotificationsCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newUsersGetCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newUsersHistoryCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newUsersMarkNotificationsReadCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newUsersNotificationChannelsCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newUsersNotificationFeedCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newUsersPayoutHistoryCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newUsersSetCustomFieldsCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newUsersSetLegalCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newUsersSetMarketingCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newUsersSetNotificationChannelsCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newUsersSetTessarynCustomFieldsCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newUsersUnsubscribeNotificationsCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newUsersUpdateCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::endpoints
