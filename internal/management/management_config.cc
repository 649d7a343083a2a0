// The reviewed configuration reference and its value and patch rules.
#include "internal/management/management_config.h"

#include <cmath>
#include <cstdlib>
#include <vector>
#include <nlohmann/json.hpp>

#include "internal/cmdcore/flags.h"
#include "internal/cmdcore/workspace_key.h"
#include "internal/jsontext/json.h"
#include "internal/output/output.h"

namespace kelvrin::management {

namespace {

// The source text given for every row except the token row.
constexpr std::string_view kDocs = "https://docs.kelvrin.com/docs/management-api-apps";
// The source text of the read-only token row only.
constexpr std::string_view kTokenProvenance =
    "Observed management API contract; the entry is the one the earlier in-house setup tool read the "
    "public App Token from.";
// The documented values of the default_tab enum; they are printed as that row's allowed_values.
constexpr std::string_view kTabs[] = {"TAB_SURVEYS", "TAB_OFFERS", "TAB_GAMING", "TAB_TROVANI_RECEIPTS",
                                      "TAB_CASHBACK"};

// Fifteen rows printed in this order. Only api.client.token is read-only and has the type
// public_token.
constexpr managementConfigField kFields[] = {
    {"general.name", "App name", "general", "string", false, "Publisher-visible app name.", {}, kDocs},
    {"general.link", "App website", "general", "string", false, "Public URL of the publisher's platform.", {},
     kDocs},
    {"api.client.token", "Public App Token", "integration", "public_token", true,
     "Publishable iframe/client token read from this exact config entry. Never substitute the app ID, "
     "Management API key or App Secret. Missing means unavailable; do not guess aliases or rotate it.",
     {}, kTokenProvenance},
    {"app.features.surveys.enabled", "Surveys", "demand", "boolean", false, "Enable surveys.", {}, kDocs},
    {"app.features.offers.enabled", "Offers and Gaming master switch", "demand", "boolean", false,
     "Both Offers and Gaming require this parent switch. Keep it enabled when either tab is selected.", {},
     kDocs},
    {"app.features.offers.show_offers_tab", "Offers tab", "demand", "boolean", false,
     "Show Offers; also requires offers.enabled.", {}, kDocs},
    {"app.features.offers.show_gaming_tab", "Gaming tab", "demand", "boolean", false,
     "Show Gaming; also requires offers.enabled. There is no separate gaming.enabled field.", {}, kDocs},
    {"app.features.cashback.enabled", "Cashback", "demand", "boolean", false,
     "Enable Cashback; availability still depends on the app and user.", {}, kDocs},
    {"app.features.trovani_receipts.enabled", "Trovani Receipts", "demand", "boolean", false,
     "Enable Trovani Receipts; availability still depends on the app and user.", {}, kDocs},
    {"app.behaviour.default_tab", "Opening tab", "behaviour", "enum", false,
     "Must be a demand format the publisher selected and enabled.", kTabs, kDocs},
    {"general.currency.symbol.content", "Reward currency name/template", "currency", "string", false,
     "Display template, e.g. {value} Coins; may instead be an image URL when is_image is true. No default "
     "currency is inferred.",
     {}, kDocs},
    {"general.currency.symbol.is_image", "Currency uses an image", "currency", "boolean", false,
     "When changing an image currency to a text name, explicitly include false in the reviewed patch.", {},
     kDocs},
    {"general.currency.factor", "Currency units per USD", "currency", "number", false,
     "Positive base currency units per 1 USD. Not the user's reward share, effective conversion or wallet "
     "decimal scale; do not apply a second margin.",
     {}, kDocs},
    {"general.currency.floor_decimal", "Floor reward decimals", "currency", "boolean", false,
     "Whether Kelvrin floors rewards. This does not define the publisher wallet's decimal places.", {}, kDocs},
    {"app.visual.hide_reward_value", "Hide reward amounts", "display", "boolean", false,
     "Whether the offerwall hides reward amounts.", {}, kDocs},
};

// A limit in bytes, since size() counts bytes: 4096 passes and 4097 fails.
constexpr size_t kMaxTextBytes = 4096;

// Refuses NUL, CR, LF and ESC anywhere, so an accepted value is a single line with no escape byte.
bool validText(const std::string& s) {
  if (s.size() > kMaxTextBytes) return false;
  for (char c : s) {
    if (c == '\0' || c == '\r' || c == '\n' || c == '\x1b') return false;
  }
  return true;
}

bool validPublicToken(const std::string& s) {
  // An empty token is accepted as having no value.
  if (s.empty()) return true;
  // 8 to 256 characters of letters, digits, '_' or '-': "abcdefgh" passes and "abc" fails.
  if (s.size() < 8 || s.size() > 256) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  // Text that passes the character checks is still refused when it carries a workspace key prefix.
  return !cmdcore::hasWorkspaceKeyPrefix(s);
}

// Only a text identifier equal to api.client.token counts; a non-string identifier is ignored.
bool namesToken(const nlohmann::json& entry) {
  auto it = entry.find("internalIdentifier");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == "api.client.token";
}

}  // namespace

std::span<const managementConfigField> managementConfigFields() { return kFields; }

std::string managementConfigFieldsJSON() {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const managementConfigField& f : kFields) {
    nlohmann::ordered_json row;
    row["internalIdentifier"] = f.internalIdentifier;
    row["name"] = f.name;
    row["category"] = f.category;
    row["type"] = f.type;
    row["read_only"] = f.readOnly;
    row["description"] = f.description;
    // Only rows with documented values get allowed_values, which here is the default_tab row
    // alone.
    if (!f.values.empty()) {
      row["allowed_values"] = nlohmann::ordered_json::array();
      for (std::string_view v : f.values) row["allowed_values"].push_back(v);
    }
    row["source"] = f.source;
    rows.push_back(std::move(row));
  }
  return jsontext::Encode(rows);
}

bool validManagementConfigValue(const nlohmann::json& value, const managementConfigField& field) {
  // Null means the entry is absent, and that is accepted for every type.
  if (value.is_null()) return true;
  std::string_view type = field.type;
  // An enum value is checked only as text; it is not compared with the row's values.
  if (type == "string" || type == "enum") {
    return value.is_string() && validText(value.get_ref<const std::string&>());
  }
  if (type == "number") {
    // A number no double holds keeps its digits (a number-text value); it
    // must still be in a double's range.
    if (jsontext::IsNumberText(value)) {
      // Number text is range-checked through strtod: "1e400" overflows to infinity and is refused,
      // while a long digit string within range passes.
      return std::isfinite(std::strtod(jsontext::NumberText(value).c_str(), nullptr));
    }
    return value.is_number() && std::isfinite(value.get<double>());
  }
  if (type == "boolean") return value.is_boolean();
  if (type == "public_token") {
    return value.is_string() && validPublicToken(value.get_ref<const std::string&>());
  }
  // A row type outside the five known ones accepts no value.
  return false;
}

Result<nlohmann::json> parseConfigPatchBody(std::string_view text) {
  // Numbers stay as the user wrote them: a configuration value is sent
  // with its own digits, never re-encoded through a double.
  auto v = jsontext::DecodeKeepNumbers(text);
  if (!v) return v.error();
  // An object body is accepted with no further checks; only the array form is checked entry by
  // entry.
  if (v->is_object()) return std::move(*v);
  if (!v->is_array()) {
    const char* kind = jsontext::KindName(*v);
    return Error(
        std::string("body must be a JSON array of {internalIdentifier, value} entries or a JSON object, got ") +
        kind);
  }
  // Each entry needs a non-empty text internalIdentifier, and its value is not examined.
  // [{"internalIdentifier":"a"},5] fails with "entry 1 must be an object…", while [] passes.
  for (size_t i = 0; i < v->size(); i++) {
    const nlohmann::json& e = (*v)[i];
    if (!e.is_object()) {
      return Error("entry " + std::to_string(i) + " must be an object with internalIdentifier and value");
    }
    auto id = e.find("internalIdentifier");
    if (id == e.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      return Error("entry " + std::to_string(i) + " is missing internalIdentifier");
    }
  }
  return std::move(*v);
}

Error rejectReadOnlyManagementConfigPatch(const nlohmann::json& body) {
  // Every object at any depth counts as an entry: the service's other body
  // schemas nest entries under their own keys. The walk keeps its own stack,
  // so a deep document cannot exhaust the call stack.
  std::vector<const nlohmann::json*> pending{&body};
  // The order of the walk does not matter, since any match refuses the whole patch. Only lists and
  // objects are pushed, so scalars are never visited.
  while (!pending.empty()) {
    const nlohmann::json* v = pending.back();
    pending.pop_back();
    // The root is checked too: a bare object naming the token is refused as well as a nested one.
    if (v->is_object() && namesToken(*v)) return Error(std::string(kReadOnlyTokenMessage));
    if (v->is_structured()) {
      for (const nlohmann::json& child : *v) {
        if (child.is_structured()) pending.push_back(&child);
      }
    }
  }
  return Error();
}

std::unique_ptr<command::Command> newManagementAppsConfigFieldsCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("config-fields");
  cmd->short_help = "List reviewed public app configuration identifiers, names and categories";
  cmd->long_help =
      "Offline reference for sanitized app settings. Match these identifiers to entries returned by "
      "management-apps get. Missing fields are unknown, not defaults. Categories are CLI documentation "
      "labels, not editable app tags. A listed field does not guarantee access or authorize a mutation. "
      "This reference does not restrict the generic update-config command to these fields; that command "
      "does reject changes to the read-only public App Token.";
  // Marks the command as read-only for MCP clients.
  cmd->annotations["mcp:read-only"] = "true";
  cmdcore::rootFlags* fp = &flags;
  // The reference goes through the root output options, so the format and filter flags apply to it
  // as to live answers.
  cmd->run = [fp](command::Command& c, const std::vector<std::string>&) {
    return output::printOutputWithFlags(c.OutOrStdout(), managementConfigFieldsJSON(), fp->outputOptions(),
                                &c.ErrOrStderr());
  };
  return cmd;
}

}  // namespace kelvrin::management
