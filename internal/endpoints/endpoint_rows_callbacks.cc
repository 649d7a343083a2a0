// Endpoint rows of the group callbacks-api (s2s tier). The group runs hooks
// of its own (callbacks_api.cc); nothing of its answers is written to the
// local store.
#include "internal/endpoints/callbacks_api.h"
#include "internal/endpoints/endpoint.h"

namespace kelvrin::endpoints {

namespace {

using D = EndpointDest;
using K = EndpointFlagKind;
using F = EndpointFlow;

// --- callbacks-api (s2s tier) -------------------------------------------

constexpr EndpointFlag kPerformTest[] = {kBodyJSONFlag, kStdinFlag};
constexpr EndpointFlag kTestURL[] = {
    {.name = "url", .kind = K::kText, .usage = "Callback URL to test", .dest = D::kBody, .required = true},
    {.name = "data", .kind = K::kText, .usage = "JSON object of callback data", .dest = D::kBody},
    {.name = "tags", .kind = K::kText, .usage = "JSON object of callback tags", .dest = D::kBody},
    {.name = "custom-fields", .kind = K::kText, .usage = "JSON object of custom fields", .dest = D::kBody},
    kStdinFlag,
};

constexpr EndpointDef kRows[] = {
    {.group = "callbacks-api",
     .use = "perform-test",
     .short_help = "Perform a dashboard-style callback test",
     .method = "POST",
     .path = "/v1/publishers/callbacks/perform-test",
     .tier = "s2s",
     .flow = F::kMutation,
     .flags = kPerformTest,
     .hooks = &kCallbacksPerformTestHooks},
    {.group = "callbacks-api",
     .use = "test-url",
     .short_help = "Send a test payload to a callback URL",
     .method = "POST",
     .path = "/v1/publishers/callbacks/test",
     .tier = "s2s",
     .flow = F::kMutation,
     .flags = kTestURL,
     .hooks = &kCallbacksTestURLHooks},
};

}  // namespace

std::span<const EndpointDef> callbacksApiEndpointRows() { return kRows; }

}  // namespace kelvrin::endpoints
