// The reviewed reference of the public app configuration entries that the
// management commands know, and the rules built on it: which values the
// service may return for an entry, the accepted shapes of a configuration
// patch, and the refusal of a patch that touches the read-only public App
// Token. Nothing here sends a request or needs a credential.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::management {

// One row of the reference.
struct managementConfigField {
  std::string_view internalIdentifier = {};
  std::string_view name = {};
  std::string_view category = {};  // a documentation label, not an app attribute
  std::string_view type = {};  // string, enum, number, boolean or public_token
  bool readOnly = false;
  std::string_view description = {};
  std::span<const std::string_view> values = {};  // documented values of an enum
  std::string_view source = {};
};

// The 15 rows, in their documented order.
std::span<const managementConfigField> managementConfigFields();
// The reference as the JSON array `config-fields` prints.
std::string managementConfigFieldsJSON();

// Whether the service's value (null when the entry has none) is acceptable
// for the row.
bool validManagementConfigValue(const nlohmann::json& value, const managementConfigField& field);

// The body of `update-config`: a list of {internalIdentifier, value} entries
// (each an object with a non-empty text identifier) or any object. Numbers
// are held as their own text (jsontext::DecodeKeepNumbers), so the request
// carries the digits the user wrote.
Result<nlohmann::json> parseConfigPatchBody(std::string_view text);

// Refuses a patch in which any object, at any depth of lists and objects,
// names api.client.token as its internalIdentifier.
Error rejectReadOnlyManagementConfigPatch(const nlohmann::json& body);

inline constexpr std::string_view kReadOnlyTokenMessage =
    "api.client.token is read-only; read the existing public App Token with management-apps get";

// `management-apps config-fields`: the offline reference.
std::unique_ptr<command::Command> newManagementAppsConfigFieldsCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::management
