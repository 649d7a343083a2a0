// publisher-offers and the publisher-users group as the command tree holds
// them.
#include "internal/endpoints/publisher.h"

#include <gtest/gtest.h>

#include "internal/cli/root.h"
#include "internal/endpoints/endpoints_testing.h"

namespace kelvrin::endpoints {

namespace {

// Every publisher-users row uses the "s2s" auth kind. Unlike the client groups, none of them takes
// a --user-id header flag.
TEST(Publisher, UsersGroupAndCommands) {
  const std::string id = testing::kSampleID;
  cmdcore::rootFlags flags;
  auto group = newPublisherUsersCmd(flags);
  testing::ExpectEndpointGroup(
      *group, "publisher-users", "Server-to-server publisher user administration",
      {
          {"create-auth-token",
           "Create an S2S authentication token for a publisher user",
           "POST",
           "/v1/publishers/auth/s2s",
           "s2s",
           {"publisher-user-id text body publisher_user_id req", "stdin switch stdin"},
           "  kelvrin publisher-users create-auth-token --publisher-user-id " + id},
          {"delete <userId>",
           "Delete a publisher user and associated data",
           "DELETE",
           "/v1/publishers/users/{userId}",
           "s2s",
           {},
           "  kelvrin publisher-users delete " + id},
          {"import",
           "Bulk import user accounts",
           "POST",
           "/v1/publishers/users",
           "s2s",
           {"body-json text whole-body req", "stdin switch stdin"},
           "  kelvrin publisher-users import"},
          {"profile <userId>",
           "Get user data for publishers",
           "GET",
           "/v1/publishers/users/{userId}/profile",
           "s2s",
           {},
           "  kelvrin publisher-users profile " + id},
      });
  // The token command's only data flag is the required body field publisher_user_id, exposed as
  // --publisher-user-id.
  EXPECT_EQ(group->children()[0]->Flags().Lookup("publisher-user-id")->usage(), "Publisher user ID");
  // create-auth-token must have hooks, and they must have write_back turned off.
  const EndpointDef* token = findEndpoint("publisher-users.create-auth-token");
  ASSERT_NE(token->hooks, nullptr);
  EXPECT_FALSE(token->hooks->write_back);
  const EndpointDef* import = findEndpoint("publisher-users.import");
  // import passes either with no hooks at all or with hooks whose write_back is on; both shapes
  // are accepted.
  EXPECT_TRUE(import->hooks == nullptr || import->hooks->write_back);
  // delete and profile take their user ID as the positional <userId> in the path, and neither
  // needs input.
  EXPECT_FALSE(findEndpoint("publisher-users.delete")->requires_input);
  EXPECT_FALSE(findEndpoint("publisher-users.profile")->requires_input);
}

TEST(Publisher, OffersIsAVisibleLeaf) {
  cmdcore::rootFlags flags;
  auto cmd = newPublisherOffersPromotedCmd(flags);
  // The last argument is the table key the command must be built from. The leaf's name differs
  // from the key's ".list" suffix.
  testing::ExpectEndpointCmd(*cmd,
                             {"publisher-offers",
                              "Get offers available for all users",
                              "GET",
                              "/v2/publishers/offers",
                              "s2s",
                              {"page text query page", "per-page int query per_page"},
                              "  kelvrin publisher-offers"},
                             "publisher-offers.list");
  EXPECT_EQ(cmd->long_help, "Get offers available for all users");
  EXPECT_EQ(cmd->Flags().Lookup("page")->usage(), "Page number");
  EXPECT_EQ(cmd->Flags().Lookup("per-page")->usage(), "Items per page");
  const EndpointDef* def = findEndpoint("publisher-offers.list");
  // endpointResource is expected to give "publisher-offers" for this row, which matches the
  // command's own name.
  EXPECT_EQ(endpointResource(*def), "publisher-offers");
  EXPECT_TRUE(def->list);
  EXPECT_FALSE(def->requires_input);
  ASSERT_NE(def->hooks, nullptr);
  // The row is a list endpoint with hooks, and single_counts_as_one must be set on those hooks.
  EXPECT_TRUE(def->hooks->single_counts_as_one);
}

// The root holds the groups in their fixed places, publisher-offers after api.
TEST(Publisher, RootOrder) {
  cmdcore::rootFlags flags;
  auto root = cli::newRootCmd(flags);
  std::vector<std::string> names;
  for (const auto& c : root->children()) names.push_back(c->Name());
  // Gives a name's index among the root's children. std::find returns end() for an absent name, so
  // pos then equals names.size(), which lies past every present child.
  auto pos = [&](const std::string& n) {
    return static_cast<long>(std::find(names.begin(), names.end(), n) - names.begin());
  };
  const char* const groups[] = {"apps",    "gdpr",    "offers",  "publisher-users",
                                "reports", "rewards", "surveys", "users"};
  // Compares each adjacent pair, so the eight groups must appear in this relative order. Other
  // commands may sit between them.
  for (size_t i = 1; i < std::size(groups); i++) EXPECT_LT(pos(groups[i - 1]), pos(groups[i])) << groups[i];
  EXPECT_LT(pos("users"), pos("agent-context"));
  ASSERT_LT(pos("publisher-offers"), static_cast<long>(names.size()));
  // publisher-offers must sit immediately after api, not merely somewhere after it.
  EXPECT_EQ(pos("publisher-offers"), pos("api") + 1);
  // A root leaf must stay visible, whereas rewards_test expects the rewards group to be hidden.
  EXPECT_FALSE(root->children()[pos("publisher-offers")]->hidden);
}

}  // namespace
}  // namespace kelvrin::endpoints
