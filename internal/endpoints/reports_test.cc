// The reports group as the command tree holds it.
#include "internal/endpoints/reports.h"

#include <gtest/gtest.h>

#include "internal/cmdcore/flags.h"
#include "internal/endpoints/endpoints_testing.h"

namespace kelvrin::endpoints {

namespace {

// Both reports rows use the "s2s" auth kind and only optional query flags, so their examples need
// no arguments.
TEST(Reports, GroupAndCommands) {
  cmdcore::rootFlags flags;
  auto group = newReportsCmd(flags);
  // Query wire names differ from flag names where the API uses camelCase, for example --start-date
  // is sent as startDate.
  testing::ExpectEndpointGroup(
      *group, "reports", "Revenue and publisher reporting",
      {
          {"app-revenue",
           "Get daily aggregated app revenue",
           "GET",
           "/v2/publishers/revenue",
           "s2s",
           {"app-id text query app_id", "start-date text query startDate", "end-date text query endDate"},
           "  kelvrin reports app-revenue"},
          {"publisher-report",
           "Fetch offer revenue report aggregated by day",
           "GET",
           "/v2/publishers/offers/report",
           "s2s",
           {"from text query from", "to text query to"},
           "  kelvrin reports publisher-report"},
      });
  // Index 0 is app-revenue only because newReportsCmd adds app-revenue before publisher-report.
  command::Command& rev = *group->children()[0];
  EXPECT_EQ(rev.Flags().Lookup("app-id")->usage(), "Application identifier");
  EXPECT_EQ(rev.Flags().Lookup("start-date")->usage(), "Start date");
  EXPECT_EQ(rev.Flags().Lookup("end-date")->usage(), "End date");
  // --to on publisher-report carries the same "End date" usage text as --end-date on app-revenue,
  // although it is sent as the query field "to".
  EXPECT_EQ(group->children()[1]->Flags().Lookup("to")->usage(), "End date");
}

}  // namespace
}  // namespace kelvrin::endpoints
