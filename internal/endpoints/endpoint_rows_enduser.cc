// Endpoint rows of the groups offers, surveys and users (client tier): the
// end-user operations, each for one of the publisher's users.
#include <cstdlib>
#include <string>

#include "internal/endpoints/endpoint.h"
#include "internal/output/output.h"

namespace kelvrin::endpoints {

namespace {

using D = EndpointDest;
using K = EndpointFlagKind;
using F = EndpointFlow;

// Rows whose only input is kUserIdFlag.
constexpr EndpointFlag kUserOnly[] = {kUserIdFlag};
// Rows that take kUserIdFlag and a whole body. buildBody takes the body from standard input first,
// then from --body-json.
constexpr EndpointFlag kUserBodyJSON[] = {kUserIdFlag, kBodyJSONFlag, kStdinFlag};

// --- offers -------------------------------------------------------------

constexpr EndpointFlag kOffersList[] = {
    kUserIdFlag,
    {.name = "offer-ids", .usage = "Comma-separated offer IDs", .dest = D::kQuery, .wire = "offer_ids"},
    {.name = "limit",
     .kind = K::kInteger,
     .usage = "Maximum offers to return",
     .dest = D::kQuery,
     .wire = "limit"},
    {.name = "is-game",
     .kind = K::kSwitch,
     .usage = "Filter to game offers",
     .dest = D::kQuery,
     .wire = "is_game"},
    {.name = "tags", .usage = "Custom callback parameters", .dest = D::kQuery, .wire = "tags"},
    {.name = "devices", .usage = "Device filters", .dest = D::kQuery, .wire = "devices"},
    {.name = "client-ip", .usage = "Override client IP", .dest = D::kQuery, .wire = "client_ip"},
    {.name = "client-user-agent",
     .usage = "Override client user agent",
     .dest = D::kQuery,
     .wire = "client_user_agent"},
    {.name = "android-advertiser-id",
     .usage = "Android advertising ID",
     .dest = D::kQuery,
     .wire = "android_advertiser_id"},
    {.name = "ios-id", .usage = "iOS advertising ID", .dest = D::kQuery, .wire = "ios_id"},
    {.name = "in-app",
     .kind = K::kSwitch,
     .usage = "Request in-app compatible offers",
     .dest = D::kQuery,
     .wire = "in_app"},
};

// ad-id is required and sent as maid. maid-type is optional and, like any empty text flag, left
// out of the body when empty.
constexpr EndpointFlag kOffersStoreAdvertisingID[] = {
    kUserIdFlag,
    {.name = "ad-id",
     .usage = "GAID or IDFA mobile advertising ID",
     .dest = D::kBody,
     .wire = "maid",
     .required = true},
    {.name = "maid-type",
     .usage = "Advertising ID type: GAID or IDFA",
     .dest = D::kBody,
     .wire = "maid_type"},
    kStdinFlag,
};

// --limit also cuts the printed list on this side: the service may send
// more than asked, and a list answered from the local store is never
// filtered by the service at all.
std::string cutToLimit(const EndpointRequest& req, std::string body) {
  // The flag text is parsed in base 10. Text that is empty or not numeric gives 0, and --limit 10
  // gives 10.
  long long limit = std::strtoll(req.FlagText("limit").c_str(), nullptr, 10);
  return output::truncateJSONArray(body, limit);
}
// Runs in runEndpointRead after any check_read and before output, so the table, the provenance
// count and JSON output all see the cut list.
constexpr EndpointHooks kOffersListHooks{.after_read = cutToLimit};

// --- surveys ------------------------------------------------------------

constexpr EndpointFlag kSurveysList[] = {
    {.name = "user-id",
     .usage = "Publisher user ID returned in callbacks",
     .dest = D::kHeader,
     .wire = "X-User-Id",
     .required = true},
    {.name = "platform", .usage = "Platform/device type", .dest = D::kQuery, .wire = "platform"},
    {.name = "os", .usage = "Operating system override", .dest = D::kQuery, .wire = "os"},
    {.name = "sdk", .usage = "SDK or integration type", .dest = D::kQuery, .wire = "sdk"},
    {.name = "tags", .usage = "URL-encoded callback tags", .dest = D::kQuery, .wire = "tags"},
    {.name = "client-ip",
     .usage = "Override request IP when enabled",
     .dest = D::kQuery,
     .wire = "client_ip"},
    {.name = "client-user-agent",
     .usage = "Override request user agent when enabled",
     .dest = D::kQuery,
     .wire = "client_useragent"},
    {.name = "username",
     .usage = "Display name for leaderboard features",
     .dest = D::kQuery,
     .wire = "username"},
    {.name = "maid", .usage = "Mobile advertising ID", .dest = D::kQuery, .wire = "maid"},
    {.name = "network-blacklist",
     .usage = "Comma-separated networks to exclude",
     .dest = D::kQuery,
     .wire = "network_blacklist"},
    {.name = "algo", .usage = "Survey sorting algorithm", .dest = D::kQuery, .wire = "algo"},
    {.name = "email", .usage = "Optional user email", .dest = D::kQuery, .wire = "email"},
};

// survey-id goes in the request body here. The open-click row below sends it in the query instead.
constexpr EndpointFlag kSurveysCreateClick[] = {
    kUserIdFlag,
    {.name = "survey-id",
     .usage = "Survey identifier",
     .dest = D::kBody,
     .wire = "survey_id",
     .required = true},
    kStdinFlag,
};

// Used by a GET row, so survey-id is sent in the query string. It is required, so the command
// fails before any request when it is missing.
constexpr EndpointFlag kSurveysOpenClick[] = {
    kUserIdFlag,
    {.name = "survey-id",
     .usage = "Survey identifier",
     .dest = D::kQuery,
     .wire = "survey_id",
     .required = true},
};

// Only action is required; the other fields depend on it. A rating of 0 is never sent, because
// buildBody omits integer flags whose text is "0".
constexpr EndpointFlag kSurveysUpdateClick[] = {
    kUserIdFlag,
    {.name = "action",
     .usage = "Click action: answer, skip, leave, or rate",
     .dest = D::kBody,
     .wire = "action",
     .required = true},
    {.name = "answer", .usage = "Answer payload when action is answer", .dest = D::kBody, .wire = "answer"},
    {.name = "reason", .usage = "Reason when action is leave", .dest = D::kBody, .wire = "reason"},
    {.name = "rating",
     .kind = K::kInteger,
     .usage = "Survey rating when action is rate",
     .dest = D::kBody,
     .wire = "rating"},
    kStdinFlag,
};

// --- users --------------------------------------------------------------

constexpr EndpointFlag kUsersUpdate[] = {
    kUserIdFlag,
    {.name = "username", .usage = "Updated username", .dest = D::kBody, .wire = "username", .required = true},
    kStdinFlag,
};

// The flow comes from the method: GET gives kRead, DELETE gives kDelete, and anything else, such
// as PATCH or POST, gives kMutation. The row gets no hooks, so its mutations write back to the
// local store by default.
constexpr EndpointDef users(std::string_view use, std::string_view short_help, std::string_view method,
                            std::string_view path, std::span<const EndpointFlag> flags) {
  F flow = method == "GET" ? F::kRead : method == "DELETE" ? F::kDelete : F::kMutation;
  return {.group = "users",
          .use = use,
          .short_help = short_help,
          .method = method,
          .path = path,
          .tier = "client",
          .flow = flow,
          .flags = flags};
}

// Returns a copy with effectful set. runEndpointRead then sends the GET once through
// sendEffectfulRead, with no cache or local store.
constexpr EndpointDef effectfulRead(EndpointDef def) {
  def.effectful = true;
  return def;
}

// offers list is the only row here with hooks, so only it cuts its answer to --limit. open-click
// and unsubscribe-notifications are the effectful GETs.
constexpr EndpointDef kRows[] = {
    // offers
    {.group = "offers",
     .use = "history",
     .short_help = "Get a user's offer history",
     .method = "GET",
     .path = "/v2/client/offers/history",
     .tier = "client",
     .flow = F::kRead,
     .flags = kUserOnly},
    {.group = "offers",
     .use = "history-details <offerId>",
     .short_help = "Get details for a specific offer in user history",
     .method = "GET",
     .path = "/v1/client/user/history/offers/{offerId}",
     .tier = "client",
     .flow = F::kRead,
     .flags = kUserOnly},
    {.group = "offers",
     .use = "list",
     .short_help = "Get games and offers for a user",
     .method = "GET",
     .path = "/v2/client/offers",
     .tier = "client",
     .flow = F::kRead,
     .flags = kOffersList,
     .list = true,
     .hooks = &kOffersListHooks},
    {.group = "offers",
     .use = "store-advertising-id",
     .short_help = "Store a mobile advertising ID for a user",
     .method = "POST",
     .path = "/v1/client/user/maid",
     .tier = "client",
     .flow = F::kMutation,
     .flags = kOffersStoreAdvertisingID},

    // surveys
    {.group = "surveys",
     .use = "create-click",
     .short_help = "Create a click and return click state",
     .method = "POST",
     .path = "/v2/client/clicks",
     .tier = "client",
     .flow = F::kMutation,
     .flags = kSurveysCreateClick},
    {.group = "surveys",
     .use = "get-click <clickId>",
     .short_help = "Get next action or progress for a survey click",
     .method = "GET",
     .path = "/v2/client/clicks/{clickId}",
     .tier = "client",
     .flow = F::kRead,
     .flags = kUserOnly},
    {.group = "surveys",
     .use = "list",
     .short_help = "Get available surveys for a user",
     .method = "GET",
     .path = "/v2/client/surveys",
     .tier = "client",
     .flow = F::kRead,
     .flags = kSurveysList,
     .list = true,
     .example = "  kelvrin surveys list --user-id user_123 --agent --select data.id,data.click_url"},
    {.group = "surveys",
     .use = "open-click",
     .short_help = "Create a click and redirect to the survey target URL",
     .method = "GET",
     .path = "/v2/client/clicks",
     .tier = "client",
     .flow = F::kRead,
     .flags = kSurveysOpenClick,
     .effectful = true},
    {.group = "surveys",
     .use = "reconciliation-count",
     .short_help = "Get survey reconciliation count",
     .method = "GET",
     .path = "/v1/client/surveys/reconciliation-count",
     .tier = "client",
     .flow = F::kRead,
     .flags = kUserOnly},
    {.group = "surveys",
     .use = "update-click <clickId>",
     .short_help = "Answer, skip, leave, or rate a survey click",
     .method = "POST",
     .path = "/v2/client/clicks/{clickId}",
     .tier = "client",
     .flow = F::kMutation,
     .flags = kSurveysUpdateClick},

    // users
    users("balance", "Get a user's balance", "GET", "/v1/client/balance", kUserOnly),
    users("card-inventory-brands", "Get available gift card inventory brands", "GET",
          "/v1/client/redeem-rewards/inventory/brands", kUserOnly),
    users("create-payout-request", "Create a user payout request", "POST", "/v2/client/redeem-rewards",
          kUserBodyJSON),
    users("delete-notifications", "Delete user notifications", "DELETE", "/v1/client/user/notification-feed",
          kUserOnly),
    users("get", "Get information about the requesting user", "GET", "/v1/client/user", kUserOnly),
    users("history", "Get user event history", "GET", "/v1/client/user/history", kUserOnly),
    users("mark-notifications-read", "Mark user notifications as read", "PATCH",
          "/v1/client/user/notification-feed", kUserBodyJSON),
    users("notification-channels", "Get user preferred notification channels", "GET",
          "/v1/client/user/notifications", kUserOnly),
    users("notification-feed", "Get user notification feed", "GET", "/v1/client/user/notification-feed",
          kUserOnly),
    users("payout-history", "Get user payout history", "GET", "/v2/client/redeem-rewards/history", kUserOnly),
    users("set-custom-fields", "Set user custom fields", "PATCH", "/v1/client/auth/custom-fields",
          kUserBodyJSON),
    users("set-legal", "Update a user's legal information", "PATCH", "/v1/client/user/legal", kUserBodyJSON),
    users("set-marketing", "Update a user's marketing information", "PATCH", "/v1/client/user/marketing",
          kUserBodyJSON),
    users("set-notification-channels", "Set user preferred notification channels", "PATCH",
          "/v1/client/user/notifications", kUserBodyJSON),
    users("set-tessaryn-custom-fields", "Set Tessaryn custom fields for a user", "PATCH",
          "/v1/client/auth/custom-fields/tessaryn", kUserBodyJSON),
    effectfulRead(users("unsubscribe-notifications", "Unsubscribe a user from notifications", "GET",
                        "/v1/client/user/notifications/unsubscribe", kUserOnly)),
    users("update", "Update a user's profile", "PATCH", "/v1/client/user", kUsersUpdate),
};

}  // namespace

// The span views the namespace-scope array, which lives for the whole program, so callers may keep
// it.
std::span<const EndpointDef> endUserEndpointRows() { return kRows; }

}  // namespace kelvrin::endpoints
