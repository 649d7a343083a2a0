// Service origins that the integration toolkit writes into generated links,
// embeds and snippets. They are fixed when the program is built; the API
// base URL and the dashboard origin live in internal/config.
#pragma once

#include <string_view>

namespace kelvrin::toolkit {

// The host of the hosted offerwall page that publishers open for a user.
inline constexpr std::string_view kOfferwallHost = "offerwall.kelvrin.com";
// Its origin (https, no path); offerwall URLs are this origin, "/?" and a
// form-encoded query.
inline constexpr std::string_view kOfferwallOrigin = "https://offerwall.kelvrin.com";
// The origin that serves the web widget SDK's script and style sheet.
inline constexpr std::string_view kWebSDKAssetOrigin = "https://sdk.kelvrin.com";
// The SDK section of the developer documentation.
inline constexpr std::string_view kDeveloperDocsSDKURL = "https://docs.kelvrin.com/sdk";

}  // namespace kelvrin::toolkit
