// Callback URL preparation: turning a bare endpoint into the templated
// server-to-server callback URL that a publisher registers in the dashboard
// (macros such as [%USER:UID%] that the service fills in), plus
// `callbacks set-url` (prepares the URL only) and `callbacks get-url` (reads
// the callback URLs configured for an app through the management API).
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::toolkit {

// One callback query parameter: the query key and the macro the service
// fills in.
struct cbParam {
  std::string key;  // the query key
  std::string token;
};

// uid, val, usd, tx, ref, activity_type, in this order.
const std::vector<cbParam>& callbackBaseParams();
// app_token=[%APP:TOKEN%], added unless --no-general-params.
const cbParam& callbackAppTokenParam();
// Demand format ("default", "offer", "survey", "trovani-receipts",
// "cashback"; compared exactly) to its extra parameters; nullptr for an
// unknown demand.
const std::vector<cbParam>* callbackDemandParams(std::string_view demand);

// The templated callback URL: the trimmed endpoint exactly as typed, "?",
// and key=macro pairs (base, app token when asked, the demand's extras, then
// the custom key=value entries; a key already written is skipped). Every
// error is a usage error (status 2).
Result<std::string> buildCallbackTemplateURL(std::string_view endpoint, std::string_view demand,
                                             bool includeAppToken,
                                             const std::vector<std::string>& custom);

// The workspace and app to read: the flag values when non-empty (unchanged),
// else the configuration's stored ones (trimmed). A configuration that cannot
// be loaded gives status 10; a missing identifier a usage error.
struct workspaceApp {
  std::string workspace;
  std::string app;
};
Result<workspaceApp> callbacksResolveWorkspaceApp(const cmdcore::rootFlags& flags, std::string_view workspace,
                                                  std::string_view app);

// The app record of a management API answer: its `data` object when there is
// one, else the whole object; anything but an object is
// "unexpected response shape". Decoding errors are returned unchanged.
Result<nlohmann::json> appObject(std::string_view body);

// The first string `value` (trimmed) among the app's `config` entries whose
// `internalIdentifier` is one of `ids`, tried in the order of `ids`; "" when
// none (or it trims to nothing).
std::string configValue(const nlohmann::json& app, const std::vector<std::string>& ids);

// The nine configuration identifiers that `get-url` reads, in order.
const std::vector<std::string>& callbackConfigIdentifiers();

std::unique_ptr<command::Command> newNovelCallbacksSetURLCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newNovelCallbacksGetURLCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::toolkit
