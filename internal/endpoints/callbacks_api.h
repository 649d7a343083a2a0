// The `callbacks-api` command group: the service's two server-to-server
// callback tests (a dashboard-style test and a test payload posted to a
// callback URL). Sending them is not cleared for this release: outside a dry
// run both refuse at once and send the user to the dashboard's callback
// tester; under --dry-run they build and preview the request. `test-url` is
// mounted a second time as `callbacks test-url`.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "internal/base/error.h"
#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::endpoints {

struct EndpointHooks;

// The hooks of the two rows.
extern const EndpointHooks kCallbacksPerformTestHooks;
extern const EndpointHooks kCallbacksTestURLHooks;

std::unique_ptr<command::Command> newCallbacksApiCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newCallbacksApiPerformTestCmd(cmdcore::rootFlags& flags);
// Also mounted by the `callbacks` group, which replaces only its Example.
std::unique_ptr<command::Command> newCallbacksApiTestUrlCmd(cmdcore::rootFlags& flags);

// The refusal of both commands outside a dry run (status 2).
inline constexpr std::string_view kCallbackTestRefusal =
    "HUMAN_ACTION_REQUIRED: callback testing API is not verified for this release; use Dashboard "
    "Callback Tester and retain sanitized staging evidence";

// A flag's text decoded as a JSON object; anything else (not JSON, another
// kind, null) is a usage error "<key> must be a JSON object".
Result<nlohmann::json> parseCallbackJSONObject(std::string_view text, std::string_view key);
// The shape of a test payload: an object whose data, tags and custom_fields
// are objects when present. Failures are usage errors.
Error validateCallbackTestPayload(const nlohmann::json& body);

}  // namespace kelvrin::endpoints
