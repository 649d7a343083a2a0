// The gdpr group as the command tree holds it.
#include "internal/endpoints/gdpr.h"

#include <gtest/gtest.h>

#include "internal/cmdcore/flags.h"
#include "internal/endpoints/endpoints_testing.h"

namespace kelvrin::endpoints {

namespace {

TEST(Gdpr, GroupAndCommands) {
  const std::string id = testing::kSampleID;
  // Expected flag spec shared by the user-scoped rows. Like every spec here it reads flag name,
  // kind, placement and wire name, so --user-id is sent as the X-User-Id header, and it ends in
  // "req".
  const std::string user = "user-id text header X-User-Id req";
  cmdcore::rootFlags flags;
  auto group = newGdprCmd(flags);
  // Each expected row lists the use line, short help, HTTP method, path, auth kind, flag specs and
  // example. download-file expects no flags because its two inputs are positional words that fill
  // {filename} and {hash} in the path.
  testing::ExpectEndpointGroup(*group, "gdpr", "Privacy and GDPR data requests",
                               {
                                   {"create-request",
                                    "Create a GDPR access data request for a user",
                                    "POST",
                                    "/v1/client/user/gdpr-requests",
                                    "client",
                                    {user, "stdin switch stdin"},
                                    "  kelvrin gdpr create-request --user-id " + id},
                                   {"delete-request",
                                    "Delete a GDPR data request",
                                    "DELETE",
                                    "/v1/client/user/gdpr-requests",
                                    "client",
                                    {user},
                                    "  kelvrin gdpr delete-request --user-id " + id},
                                   {"download-file <filename> <hash>",
                                    "Download a GDPR export file",
                                    "GET",
                                    "/v1/client/gdpr/files/{filename}/{hash}",
                                    "client",
                                    {},
                                    "  kelvrin gdpr download-file example-resource example-value"},
                                   {"list-requests",
                                    "List a user's GDPR requests",
                                    "GET",
                                    "/v1/client/user/gdpr-requests",
                                    "client",
                                    {user},
                                    "  kelvrin gdpr list-requests --user-id " + id},
                               });
  // Beyond the command tree, the test checks table fields: download-file must use the download
  // flow and need no input, while create-request, a POST, must need input.
  EXPECT_EQ(findEndpoint("gdpr.download-file")->flow, EndpointFlow::kDownload);
  EXPECT_FALSE(findEndpoint("gdpr.download-file")->requires_input);
  EXPECT_TRUE(findEndpoint("gdpr.create-request")->requires_input);
}

}  // namespace
}  // namespace kelvrin::endpoints
