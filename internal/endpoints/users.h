// The `users` command group: one of the publisher's users as a person
// (profile, history, balance, payouts, notifications, legal and marketing
// information, custom fields).
// Every command is a row of the endpoint table.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvrin::cli {

struct rootFlags;

std::unique_ptr<command::Command> newUsersCmd(rootFlags& flags);

std::unique_ptr<command::Command> newUsersBalanceCmd(rootFlags& flags);
std::unique_ptr<command::Command> newUsersCardInventoryBrandsCmd(rootFlags& flags);
std::unique_ptr<command::Command> newUsersCreatePayoutRequestCmd(rootFlags& flags);
std::unique_ptr<command::Command> newUsersDeleteNotificationsCmd(rootFlags& flags);
std::unique_ptr<command::Command> newUsersGetCmd(rootFlags& flags);
std::unique_ptr<command::Command> newUsersHistoryCmd(rootFlags& flags);
std::unique_ptr<command::Command> newUsersMarkNotificationsReadCmd(rootFlags& flags);
std::unique_ptr<command::Command> newUsersNotificationChannelsCmd(rootFlags& flags);
std::unique_ptr<command::Command> newUsersNotificationFeedCmd(rootFlags& flags);
std::unique_ptr<command::Command> newUsersPayoutHistoryCmd(rootFlags& flags);
std::unique_ptr<command::Command> newUsersSetCustomFieldsCmd(rootFlags& flags);
std::unique_ptr<command::Command> newUsersSetLegalCmd(rootFlags& flags);
std::unique_ptr<command::Command> newUsersSetMarketingCmd(rootFlags& flags);
std::unique_ptr<command::Command> newUsersSetNotificationChannelsCmd(rootFlags& flags);
std::unique_ptr<command::Command> newUsersSetTessarynCustomFieldsCmd(rootFlags& flags);
std::unique_ptr<command::Command> newUsersUnsubscribeNotificationsCmd(rootFlags& flags);
std::unique_ptr<command::Command> newUsersUpdateCmd(rootFlags& flags);

}  // namespace kelvrin::cli
