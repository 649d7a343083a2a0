// The `users` group and its commands, built from the endpoint table.
#include "internal/endpoints/users.h"

#include <string>
#include <string_view>

#include "internal/endpoints/endpoint.h"

namespace kelvrin::endpoints {

namespace {

// Builds one users command from its table row. The key is "users." plus the name, so "balance"
// looks up "users.balance", and the row and the shared rootFlags then go to newEndpointCmd.
std::unique_ptr<command::Command> usersCmd(std::string_view name, cmdcore::rootFlags& flags) {
  // The name is turned into a std::string so that the + joins two strings.
  const EndpointDef* def = findEndpoint(std::string("users.") + std::string(name));
  // A null result is returned unchanged, and newUsersCmd passes it straight to AddCommand.
  if (def == nullptr) return nullptr;  // only when the table lost a row
  return newEndpointCmd(*def, flags);
}

}  // namespace

// Each public constructor only names its row. That name must equal the table key after "users.",
// which users_test.cc checks by looking up "users." + Name() for every child.
std::unique_ptr<command::Command> newUsersBalanceCmd(cmdcore::rootFlags& flags) { return usersCmd("balance", flags); }
std::unique_ptr<command::Command> newUsersCardInventoryBrandsCmd(cmdcore::rootFlags& flags) {
  return usersCmd("card-inventory-brands", flags);
}
std::unique_ptr<command::Command> newUsersCreatePayoutRequestCmd(cmdcore::rootFlags& flags) {
  return usersCmd("create-payout-request", flags);
}
std::unique_ptr<command::Command> newUsersDeleteNotificationsCmd(cmdcore::rootFlags& flags) {
  return usersCmd("delete-notifications", flags);
}
std::unique_ptr<command::Command> newUsersGetCmd(cmdcore::rootFlags& flags) { return usersCmd("get", flags); }
std::unique_ptr<command::Command> newUsersHistoryCmd(cmdcore::rootFlags& flags) { return usersCmd("history", flags); }
std::unique_ptr<command::Command> newUsersMarkNotificationsReadCmd(cmdcore::rootFlags& flags) {
  return usersCmd("mark-notifications-read", flags);
}
std::unique_ptr<command::Command> newUsersNotificationChannelsCmd(cmdcore::rootFlags& flags) {
  return usersCmd("notification-channels", flags);
}
std::unique_ptr<command::Command> newUsersNotificationFeedCmd(cmdcore::rootFlags& flags) {
  return usersCmd("notification-feed", flags);
}
std::unique_ptr<command::Command> newUsersPayoutHistoryCmd(cmdcore::rootFlags& flags) {
  return usersCmd("payout-history", flags);
}
std::unique_ptr<command::Command> newUsersSetCustomFieldsCmd(cmdcore::rootFlags& flags) {
  return usersCmd("set-custom-fields", flags);
}
std::unique_ptr<command::Command> newUsersSetLegalCmd(cmdcore::rootFlags& flags) {
  return usersCmd("set-legal", flags);
}
std::unique_ptr<command::Command> newUsersSetMarketingCmd(cmdcore::rootFlags& flags) {
  return usersCmd("set-marketing", flags);
}
std::unique_ptr<command::Command> newUsersSetNotificationChannelsCmd(cmdcore::rootFlags& flags) {
  return usersCmd("set-notification-channels", flags);
}
std::unique_ptr<command::Command> newUsersSetTessarynCustomFieldsCmd(cmdcore::rootFlags& flags) {
  return usersCmd("set-tessaryn-custom-fields", flags);
}
std::unique_ptr<command::Command> newUsersUnsubscribeNotificationsCmd(cmdcore::rootFlags& flags) {
  return usersCmd("unsubscribe-notifications", flags);
}
std::unique_ptr<command::Command> newUsersUpdateCmd(cmdcore::rootFlags& flags) { return usersCmd("update", flags); }

// Adds all seventeen commands in alphabetical order. The tests find set-legal at children()[11]
// and update at children()[16], so inserting or reordering calls here shifts those indexes. Every
// command receives the same rootFlags object.
std::unique_ptr<command::Command> newUsersCmd(cmdcore::rootFlags& flags) {
  // users_test.cc compares this short help verbatim.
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
  // The caller owns the returned group.
  return group;
}

}  // namespace kelvrin::endpoints
