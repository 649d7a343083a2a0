// The apps group as the command tree holds it.
#include "internal/endpoints/apps.h"

#include <gtest/gtest.h>

#include "internal/cmdcore/flags.h"
#include "internal/endpoints/endpoints_testing.h"

namespace kelvrin::endpoints {

namespace {

// ExpectEndpointGroup checks the group's name and short help, then each child in order: its name,
// short help, method, API path, tier, flag descriptions, and the Example text it should show.
TEST(Apps, GroupAndCommands) {
  cmdcore::rootFlags flags;
  auto group = newAppsCmd(flags);
  testing::ExpectEndpointGroup(*group, "apps", "Client app settings and leaderboard API",
                               {
                                   {"leaderboard",
                                    "Get an app leaderboard",
                                    "GET",
                                    "/v1/client/leaderboard",
                                    "client",
                                    {"user-id text header X-User-Id"},
                                    "  kelvrin apps leaderboard"},
                                   {"settings",
                                    "Get app settings v2",
                                    "GET",
                                    "/v1/client/settings/v2",
                                    "client",
                                    {"color-scheme text query color_scheme"},
                                    "  kelvrin apps settings"},
                               });
  // Index 0 and index 1 follow the order of the entries above: leaderboard first, then settings.
  EXPECT_EQ(group->children()[0]->Flags().Lookup("user-id")->usage(), "Publisher user ID");
  EXPECT_EQ(group->children()[1]->Flags().Lookup("color-scheme")->usage(), "Optional color scheme");
  // With requires_input false on both rows, runEndpoint's first check never shows help and refuses
  // for lack of input, so both commands can run with no flags at all.
  EXPECT_FALSE(findEndpoint("apps.leaderboard")->requires_input);
  EXPECT_FALSE(findEndpoint("apps.settings")->requires_input);
}

}  // namespace
}  // namespace kelvrin::endpoints
