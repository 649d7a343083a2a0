// The users group as the command tree holds it.
#include "internal/endpoints/users.h"

#include <gtest/gtest.h>

#include "internal/cmdcore/flags.h"
#include "internal/endpoints/endpoints_testing.h"

namespace kelvrin::endpoints {

namespace {

// Checks all seventeen users commands and their order. Most rows differ only in name, help, method
// and path, so the cmd helper fills in the shared parts.
TEST(Users, GroupAndCommands) {
  const std::string user = "user-id text header X-User-Id req";
  // These are the flags a command with a request body gets: the user header, a required body-json
  // that carries the whole body, and the stdin switch.
  const std::vector<std::string> bodyJSON = {user, "body-json text whole-body req", "stdin switch stdin"};
  auto cmd = [&](std::string name, std::string short_help, std::string method, std::string path) {
    // GET and DELETE rows expect only the user flag, and any other method expects the body flags.
    // For example, delete-notifications (DELETE) gets {user} and set-legal (PATCH) gets bodyJSON.
    std::vector<std::string> flags = method == "GET" || method == "DELETE" ? std::vector{user} : bodyJSON;
    // The example is the command name followed by the sample user ID, as in "  kelvrin users
    // balance --user-id " plus kSampleID.
    return testing::WantCmd{name,
                            short_help,
                            method,
                            path,
                            "client",
                            flags,
                            "  kelvrin users " + name + " --user-id " + testing::kSampleID};
  };
  // update is the one body row with a typed field: a required username in the body replaces
  // body-json, and its example gains a --username value.
  testing::WantCmd update = cmd("update", "Update a user's profile", "PATCH", "/v1/client/user");
  update.flags = {user, "username text body username req", "stdin switch stdin"};
  update.example += " --username example-resource";

  cmdcore::rootFlags flags;
  auto group = newUsersCmd(flags);
  testing::ExpectEndpointGroup(
      *group, "users", "End-user profile, history, balance, imports, deletion, and tokens",
      {
          cmd("balance", "Get a user's balance", "GET", "/v1/client/balance"),
          cmd("card-inventory-brands", "Get available gift card inventory brands", "GET",
              "/v1/client/redeem-rewards/inventory/brands"),
          cmd("create-payout-request", "Create a user payout request", "POST", "/v2/client/redeem-rewards"),
          cmd("delete-notifications", "Delete user notifications", "DELETE",
              "/v1/client/user/notification-feed"),
          cmd("get", "Get information about the requesting user", "GET", "/v1/client/user"),
          cmd("history", "Get user event history", "GET", "/v1/client/user/history"),
          cmd("mark-notifications-read", "Mark user notifications as read", "PATCH",
              "/v1/client/user/notification-feed"),
          cmd("notification-channels", "Get user preferred notification channels", "GET",
              "/v1/client/user/notifications"),
          cmd("notification-feed", "Get user notification feed", "GET", "/v1/client/user/notification-feed"),
          cmd("payout-history", "Get user payout history", "GET", "/v2/client/redeem-rewards/history"),
          cmd("set-custom-fields", "Set user custom fields", "PATCH", "/v1/client/auth/custom-fields"),
          cmd("set-legal", "Update a user's legal information", "PATCH", "/v1/client/user/legal"),
          cmd("set-marketing", "Update a user's marketing information", "PATCH", "/v1/client/user/marketing"),
          cmd("set-notification-channels", "Set user preferred notification channels", "PATCH",
              "/v1/client/user/notifications"),
          cmd("set-tessaryn-custom-fields", "Set Tessaryn custom fields for a user", "PATCH",
              "/v1/client/auth/custom-fields/tessaryn"),
          cmd("unsubscribe-notifications", "Unsubscribe a user from notifications", "GET",
              "/v1/client/user/notifications/unsubscribe"),
          update,
      });
  // Index 11 is set-legal, counting from balance at 0 in alphabetical order.
  command::Command& legal = *group->children()[11];
  // Only set-legal's body-json usage is checked here, including its oneOf/anyOf wording.
  EXPECT_EQ(
      legal.Flags().Lookup("body-json")->usage(),
      "Provide the full request body as a JSON object string (this endpoint accepts a polymorphic schema: "
      "oneOf/anyOf)");
  // Index 16 is update, the last command.
  EXPECT_EQ(group->children()[16]->Flags().Lookup("username")->usage(), "Updated username");
  // No users command is marked as a list endpoint, and the streamed name shows which child failed.
  for (const auto& c : group->children()) EXPECT_FALSE(findEndpoint("users." + c->Name())->list) << c->Name();
}

}  // namespace
}  // namespace kelvrin::endpoints
