// The surveys group as the command tree holds it.
#include "internal/endpoints/surveys.h"

#include <gtest/gtest.h>

#include "internal/cmdcore/flags.h"
#include "internal/endpoints/endpoints_testing.h"

namespace kelvrin::endpoints {

namespace {

using testing::kSampleID;

// Checks the surveys group against the full expected table. Each row gives the command's use line,
// short help, HTTP method, path, the "client" value, its flag descriptions in declaration order
// and its example text. The rows are in alphabetical order, and the index lookups below rely on
// group->children() keeping that same order.
TEST(Surveys, GroupAndCommands) {
  const std::string id = kSampleID;
  // Every surveys command takes this user flag first: it is carried in the X-User-Id header and
  // marked req.
  const std::string user = "user-id text header X-User-Id req";
  cmdcore::rootFlags flags;
  auto group = newSurveysCmd(flags);
  // create-click and open-click share /v2/client/clicks and differ in method and in where
  // survey_id goes. The POST sends it in the body and also takes the stdin switch, while the GET
  // puts it in the query. get-click and update-click likewise share /v2/client/clicks/{clickId},
  // as GET and POST.
  testing::ExpectEndpointGroup(
      *group, "surveys", "Rewarded survey discovery and click/qualification flow",
      {
          {"create-click",
           "Create a click and return click state",
           "POST",
           "/v2/client/clicks",
           "client",
           {user, "survey-id text body survey_id req", "stdin switch stdin"},
           "  kelvrin surveys create-click --user-id " + id + " --survey-id " + id},
          {"get-click <clickId>",
           "Get next action or progress for a survey click",
           "GET",
           "/v2/client/clicks/{clickId}",
           "client",
           {user},
           "  kelvrin surveys get-click " + id + " --user-id " + id},
          {"list",
           "Get available surveys for a user",
           "GET",
           "/v2/client/surveys",
           "client",
           {user, "platform text query platform", "os text query os", "sdk text query sdk",
            "tags text query tags", "client-ip text query client_ip",
            "client-user-agent text query client_useragent", "username text query username",
            "maid text query maid", "network-blacklist text query network_blacklist", "algo text query algo",
            "email text query email"},
           "  kelvrin surveys list --user-id user_123 --agent --select data.id,data.click_url"},
          {"open-click",
           "Create a click and redirect to the survey target URL",
           "GET",
           "/v2/client/clicks",
           "client",
           {user, "survey-id text query survey_id req"},
           "  kelvrin surveys open-click --user-id " + id + " --survey-id " + id},
          {"reconciliation-count",
           "Get survey reconciliation count",
           "GET",
           "/v1/client/surveys/reconciliation-count",
           "client",
           {user},
           "  kelvrin surveys reconciliation-count --user-id " + id},
          {"update-click <clickId>",
           "Answer, skip, leave, or rate a survey click",
           "POST",
           "/v2/client/clicks/{clickId}",
           "client",
           {user, "action text body action req", "answer text body answer", "reason text body reason",
            "rating int body rating", "stdin switch stdin"},
           "  kelvrin surveys update-click " + id + " --user-id " + id + " --action example-value"},
      });

  // Of the two commands checked here, only list is marked as a list endpoint.
  EXPECT_TRUE(findEndpoint("surveys.list")->list);
  EXPECT_FALSE(findEndpoint("surveys.open-click")->list);
  // Index 2 is list, the third row in alphabetical order.
  command::Command& l = *group->children()[2];
  EXPECT_EQ(l.Flags().Lookup("user-id")->usage(), "Publisher user ID returned in callbacks");
  EXPECT_EQ(l.Flags().Lookup("client-user-agent")->usage(), "Override request user agent when enabled");
  EXPECT_EQ(l.Flags().Lookup("network-blacklist")->usage(), "Comma-separated networks to exclude");
  // The same user-id flag carries different usage text in different commands: list's text is
  // longer than create-click's at index 0.
  EXPECT_EQ(group->children()[0]->Flags().Lookup("user-id")->usage(), "Publisher user ID");
  // Index 5 is update-click, the last row.
  command::Command& u = *group->children()[5];
  EXPECT_EQ(u.Flags().Lookup("action")->usage(), "Click action: answer, skip, leave, or rate");
  EXPECT_EQ(u.Flags().Lookup("rating")->usage(), "Survey rating when action is rate");
}

}  // namespace
}  // namespace kelvrin::endpoints
