// The `users` group and its commands, built from the endpoint table.
#include "internal/endpoints/users.h"

#include <string>
#include <string_view>

#include "internal/endpoints/endpoint.h"

namespace kelvrin::cli {
namespace {

std::unique_ptr<command::Command> usersCmd(std::string_view name, rootFlags& flags) {
  const EndpointDef* def = findEndpoint(std::string("users.") + std::string(name));
  if (def == nullptr) return nullptr;  // only when the table lost a row
  return newEndpointCmd(*def, flags);
}

}  // namespace

std::unique_ptr<command::Command> newUsersBalanceCmd(rootFlags& flags) { return usersCmd("balance", flags); }
std::unique_ptr<command::Command> newUsersCardInventoryBrandsCmd(rootFlags& flags) {
  return usersCmd("card-inventory-brands", flags);
}
std::unique_ptr<command::Command> newUsersCreatePayoutRequestCmd(rootFlags& flags) {
  return usersCmd("create-payout-request", flags);
}
std::unique_ptr<command::Command> newUsersDeleteNotificationsCmd(rootFlags& flags) {
  return usersCmd("delete-notifications", flags);
}
std::unique_ptr<command::Command> newUsersGetCmd(rootFlags& flags) { return usersCmd("get", flags); }
std::unique_ptr<command::Command> newUsersHistoryCmd(rootFlags& flags) { return usersCmd("history", flags); }
std::unique_ptr<command::Command> newUsersMarkNotificationsReadCmd(rootFlags& flags) {
  return usersCmd("mark-notifications-read", flags);
}
std::unique_ptr<command::Command> newUsersNotificationChannelsCmd(rootFlags& flags) {
  return usersCmd("notification-channels", flags);
}
std::unique_ptr<command::Command> newUsersNotificationFeedCmd(rootFlags& flags) {
  return usersCmd("notification-feed", flags);
}
std::unique_ptr<command::Command> newUsersPayoutHistoryCmd(rootFlags& flags) {
  return usersCmd("payout-history", flags);
}
std::unique_ptr<command::Command> newUsersSetCustomFieldsCmd(rootFlags& flags) {
  return usersCmd("set-custom-fields", flags);
}
std::unique_ptr<command::Command> newUsersSetLegalCmd(rootFlags& flags) {
  return usersCmd("set-legal", flags);
}
std::unique_ptr<command::Command> newUsersSetMarketingCmd(rootFlags& flags) {
  return usersCmd("set-marketing", flags);
}
std::unique_ptr<command::Command> newUsersSetNotificationChannelsCmd(rootFlags& flags) {
  return usersCmd("set-notification-channels", flags);
}
std::unique_ptr<command::Command> newUsersSetTessarynCustomFieldsCmd(rootFlags& flags) {
  return usersCmd("set-tessaryn-custom-fields", flags);
}
std::unique_ptr<command::Command> newUsersUnsubscribeNotificationsCmd(rootFlags& flags) {
  return usersCmd("unsubscribe-notifications", flags);
}
std::unique_ptr<command::Command> newUsersUpdateCmd(rootFlags& flags) { return usersCmd("update", flags); }

std::unique_ptr<command::Command> newUsersCmd(rootFlags& flags) {
  auto group = newEndpointGroupCmd(
      "users", "End-user profile, history, balance, imports, deletion, and tokens", flags);
  group->AddCommand(newUsersBalanceCmd(flags));
  group->AddCommand(newUsersCardInventoryBrandsCmd(flags));
  group->AddCommand(newUsersCreatePayoutRequestCmd(flags));
  group->AddCommand(newUsersDeleteNotificationsCmd(flags));
  group->AddCommand(newUsersGetCmd(flags));
  group->AddCommand(newUsersHistoryCmd(flags));
  group->AddCommand(newUsersMarkNotificationsReadCmd(flags));
  group->AddCommand(newUsersNotificationChannelsCmd(flags));
  group->AddCommand(newUsersNotificationFeedCmd(flags));
  group->AddCommand(newUsersPayoutHistoryCmd(flags));
  group->AddCommand(newUsersSetCustomFieldsCmd(flags));
  group->AddCommand(newUsersSetLegalCmd(flags));
  group->AddCommand(newUsersSetMarketingCmd(flags));
  group->AddCommand(newUsersSetNotificationChannelsCmd(flags));
  group->AddCommand(newUsersSetTessarynCustomFieldsCmd(flags));
  group->AddCommand(newUsersUnsubscribeNotificationsCmd(flags));
  group->AddCommand(newUsersUpdateCmd(flags));
  return group;
}

}  // namespace kelvrin::cli
