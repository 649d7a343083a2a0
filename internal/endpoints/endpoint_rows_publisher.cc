// Endpoint rows of the groups apps and gdpr (client tier) and of
// publisher-offers, publisher-users and reports (server-to-server tier).
#include "internal/endpoints/endpoint.h"

namespace kelvrin::endpoints {

namespace {

using D = EndpointDest;
using K = EndpointFlagKind;
using F = EndpointFlow;

// --- apps, gdpr (client tier) -------------------------------------------

// The leaderboard can be read without naming a user.
constexpr EndpointFlag kAppsLeaderboard[] = {
    {.name = "user-id", .usage = "Publisher user ID", .dest = D::kHeader, .wire = "X-User-Id"},
};
// The wire name is given outright, although the WireNames cases expect the same snake_case
// spelling to be derived from "color-scheme" anyway.
constexpr EndpointFlag kAppsSettings[] = {
    {.name = "color-scheme", .usage = "Optional color scheme", .dest = D::kQuery, .wire = "color_scheme"},
};
// The user ID flag alone, for the GET and DELETE rows below; the row check allows --stdin only on
// POST and PATCH rows, so these rows must not carry kStdinFlag.
constexpr EndpointFlag kUserOnly[] = {kUserIdFlag};
// --user-id comes first and --stdin last, which is the order the row check demands, as every POST
// row must end with the stdin flag.
constexpr EndpointFlag kUserStdin[] = {kUserIdFlag, kStdinFlag};

// --- publisher-offers, publisher-users, reports (s2s tier) --------------

constexpr EndpointFlag kPublisherOffers[] = {
    {.name = "page", .usage = "Page number", .dest = D::kQuery, .wire = "page"},
    {.name = "per-page",
     .kind = K::kInteger,
     .usage = "Items per page",
     .dest = D::kQuery,
     .wire = "per_page"},
};
// An object answer is one offer, not zero.
constexpr EndpointHooks kPublisherOffersHooks{.single_counts_as_one = true};

// This s2s row identifies the user through a required body field rather than the X-User-Id header,
// because the row check permits header flags only on client-tier rows; kStdinFlag stays last as
// the POST rule requires.
constexpr EndpointFlag kPublisherUsersCreateAuthToken[] = {
    {.name = "publisher-user-id",
     .usage = "Publisher user ID",
     .dest = D::kBody,
     .wire = "publisher_user_id",
     .required = true},
    kStdinFlag,
};
// The answer carries a fresh credential: it is never kept in the store.
constexpr EndpointHooks kNoWriteBack{.write_back = false};

// The body JSON flag followed by stdin; the row check accepts a whole-body flag only as the last
// flag or as the one just before a closing stdin flag.
constexpr EndpointFlag kBodyJSONStdin[] = {kBodyJSONFlag, kStdinFlag};

// The wire names are spelled out because the API expects camelCase "startDate"/"endDate" for these
// query values, while a derived query name would be snake_case; the WireNames test confirms that
// an explicit .wire wins.
constexpr EndpointFlag kReportsAppRevenue[] = {
    {.name = "app-id", .usage = "Application identifier", .dest = D::kQuery, .wire = "app_id"},
    {.name = "start-date", .usage = "Start date", .dest = D::kQuery, .wire = "startDate"},
    {.name = "end-date", .usage = "End date", .dest = D::kQuery, .wire = "endDate"},
};
// The flag names equal their wire names, so the table reads the same either way.
constexpr EndpointFlag kReportsPublisherReport[] = {
    {.name = "from", .usage = "Start date", .dest = D::kQuery, .wire = "from"},
    {.name = "to", .usage = "End date", .dest = D::kQuery, .wire = "to"},
};

// Each row must pass ExpectEndpointRowConsistent: kRead and kDownload rows use GET, kMutation rows
// use POST or PATCH, and kDelete rows use DELETE. The path placeholders must equal the positionals
// of `use` plus any path flags. For example, "download-file <filename> <hash>" fills {filename}
// and {hash}, and "delete <userId>" fills {userId}. A row without .group sits directly under the
// root, and this one names its identifier "publisher-offers.list" explicitly.
constexpr EndpointDef kRows[] = {
    // apps
    {.group = "apps",
     .use = "leaderboard",
     .short_help = "Get an app leaderboard",
     .method = "GET",
     .path = "/v1/client/leaderboard",
     .tier = "client",
     .flow = F::kRead,
     .flags = kAppsLeaderboard,
     .requires_input = false},
    {.group = "apps",
     .use = "settings",
     .short_help = "Get app settings v2",
     .method = "GET",
     .path = "/v1/client/settings/v2",
     .tier = "client",
     .flow = F::kRead,
     .flags = kAppsSettings,
     .requires_input = false},

    // gdpr
    {.group = "gdpr",
     .use = "create-request",
     .short_help = "Create a GDPR access data request for a user",
     .method = "POST",
     .path = "/v1/client/user/gdpr-requests",
     .tier = "client",
     .flow = F::kMutation,
     .flags = kUserStdin},
    {.group = "gdpr",
     .use = "delete-request",
     .short_help = "Delete a GDPR data request",
     .method = "DELETE",
     .path = "/v1/client/user/gdpr-requests",
     .tier = "client",
     .flow = F::kDelete,
     .flags = kUserOnly},
    {.group = "gdpr",
     .use = "download-file <filename> <hash>",
     .short_help = "Download a GDPR export file",
     .method = "GET",
     .path = "/v1/client/gdpr/files/{filename}/{hash}",
     .tier = "client",
     .flow = F::kDownload,
     .requires_input = false},
    {.group = "gdpr",
     .use = "list-requests",
     .short_help = "List a user's GDPR requests",
     .method = "GET",
     .path = "/v1/client/user/gdpr-requests",
     .tier = "client",
     .flow = F::kRead,
     .flags = kUserOnly},

    // publisher-offers: a child of the root
    {.use = "publisher-offers",
     .short_help = "Get offers available for all users",
     .method = "GET",
     .path = "/v2/publishers/offers",
     .tier = "s2s",
     .flow = F::kRead,
     .flags = kPublisherOffers,
     .requires_input = false,
     .list = true,
     .long_help = "Get offers available for all users",
     .endpoint_id = "publisher-offers.list",
     .hooks = &kPublisherOffersHooks},

    // publisher-users
    {.group = "publisher-users",
     .use = "create-auth-token",
     .short_help = "Create an S2S authentication token for a publisher user",
     .method = "POST",
     .path = "/v1/publishers/auth/s2s",
     .tier = "s2s",
     .flow = F::kMutation,
     .flags = kPublisherUsersCreateAuthToken,
     .hooks = &kNoWriteBack},
    {.group = "publisher-users",
     .use = "delete <userId>",
     .short_help = "Delete a publisher user and associated data",
     .method = "DELETE",
     .path = "/v1/publishers/users/{userId}",
     .tier = "s2s",
     .flow = F::kDelete,
     .requires_input = false},
    {.group = "publisher-users",
     .use = "import",
     .short_help = "Bulk import user accounts",
     .method = "POST",
     .path = "/v1/publishers/users",
     .tier = "s2s",
     .flow = F::kMutation,
     .flags = kBodyJSONStdin},
    {.group = "publisher-users",
     .use = "profile <userId>",
     .short_help = "Get user data for publishers",
     .method = "GET",
     .path = "/v1/publishers/users/{userId}/profile",
     .tier = "s2s",
     .flow = F::kRead,
     .requires_input = false},

    // reports
    {.group = "reports",
     .use = "app-revenue",
     .short_help = "Get daily aggregated app revenue",
     .method = "GET",
     .path = "/v2/publishers/revenue",
     .tier = "s2s",
     .flow = F::kRead,
     .flags = kReportsAppRevenue,
     .requires_input = false},
    {.group = "reports",
     .use = "publisher-report",
     .short_help = "Fetch offer revenue report aggregated by day",
     .method = "GET",
     .path = "/v2/publishers/offers/report",
     .tier = "s2s",
     .flow = F::kRead,
     .flags = kReportsPublisherReport,
     .requires_input = false},
};

}  // namespace

// Returns a view of the constant array, which lives for the whole program; endpointTable copies
// these rows into its joined table once.
std::span<const EndpointDef> publisherEndpointRows() { return kRows; }

}  // namespace kelvrin::endpoints
