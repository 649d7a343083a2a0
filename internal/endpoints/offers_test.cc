// The offers group as the command tree holds it.
#include "internal/endpoints/offers.h"

#include <gtest/gtest.h>

#include "internal/cmdcore/flags.h"
#include "internal/endpoints/endpoints_testing.h"

namespace kelvrin::endpoints {

namespace {

using testing::kSampleID;

TEST(Offers, GroupAndCommands) {
  const std::string id = kSampleID;
  // Every offers row takes the user ID as a required X-User-Id header, so all four expected rows
  // share this spec.
  const std::string user = "user-id text header X-User-Id req";
  cmdcore::rootFlags flags;
  auto group = newOffersCmd(flags);
  // Positional words in a use line also appear as path placeholders. For example, history-details
  // takes <offerId> and its example passes the sample ID both as that word and as --user-id.
  testing::ExpectEndpointGroup(
      *group, "offers", "Games and offers catalog, history, and device identifiers",
      {
          {"history",
           "Get a user's offer history",
           "GET",
           "/v2/client/offers/history",
           "client",
           {user},
           "  kelvrin offers history --user-id " + id},
          {"history-details <offerId>",
           "Get details for a specific offer in user history",
           "GET",
           "/v1/client/user/history/offers/{offerId}",
           "client",
           {user},
           "  kelvrin offers history-details " + id + " --user-id " + id},
          {"list",
           "Get games and offers for a user",
           "GET",
           "/v2/client/offers",
           "client",
           {user, "offer-ids text query offer_ids", "limit int query limit", "is-game switch query is_game",
            "tags text query tags", "devices text query devices", "client-ip text query client_ip",
            "client-user-agent text query client_user_agent",
            "android-advertiser-id text query android_advertiser_id", "ios-id text query ios_id",
            "in-app switch query in_app"},
           "  kelvrin offers list --user-id " + id},
          {"store-advertising-id",
           "Store a mobile advertising ID for a user",
           "POST",
           "/v1/client/user/maid",
           "client",
           {user, "ad-id text body maid req", "maid-type text body maid_type", "stdin switch stdin"},
           "  kelvrin offers store-advertising-id --user-id " + id + " --ad-id " + id},
      });

  // ASSERT_NE ends the test at once if the row is missing, before list->list is read.
  const EndpointDef* list = findEndpoint("offers.list");
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->list);
  EXPECT_FALSE(findEndpoint("offers.history")->list);
  // Index 2 is list only because newOffersCmd adds history, history-details, list and
  // store-advertising-id in that order.
  command::Command& l = *group->children()[2];
  const std::pair<std::string, std::string> usages[] = {
      {"user-id", "Publisher user ID"},
      {"offer-ids", "Comma-separated offer IDs"},
      {"limit", "Maximum offers to return"},
      {"is-game", "Filter to game offers"},
      {"tags", "Custom callback parameters"},
      {"devices", "Device filters"},
      {"client-ip", "Override client IP"},
      {"client-user-agent", "Override client user agent"},
      {"android-advertiser-id", "Android advertising ID"},
      {"ios-id", "iOS advertising ID"},
      {"in-app", "Request in-app compatible offers"},
  };
  // Each of the eleven flags on list must exist and carry exactly this usage text. The streamed
  // name tells which flag failed.
  for (const auto& [name, usage] : usages) EXPECT_EQ(l.Flags().Lookup(name)->usage(), usage) << name;
  // Index 3 is store-advertising-id, whose --ad-id is the required body field "maid" according to
  // the row above.
  command::Command& s = *group->children()[3];
  EXPECT_EQ(s.Flags().Lookup("ad-id")->usage(), "GAID or IDFA mobile advertising ID");
  EXPECT_EQ(s.Flags().Lookup("maid-type")->usage(), "Advertising ID type: GAID or IDFA");
  EXPECT_EQ(s.Flags().Lookup("stdin")->usage(), "Read request body as JSON from stdin");
}

}  // namespace
}  // namespace kelvrin::endpoints
