// The JSON documents of kelvrin-onboard: the setup plan it reads, the state
// file it reads and writes, the evidence it verifies, and the receipt,
// approval request and verification report it writes.
//
// Every input document goes through one strict reader: a size limit, exactly
// one JSON value, no repeated key in any object, no unknown key and no value
// of the wrong type. Every failure is one fixed message and nothing else.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kelvrin::onboarding {

using Value = nlohmann::ordered_json;

inline constexpr size_t kMaxDocumentBytes = 65536;
// Objects and lists nested deeper than this make a document invalid.
inline constexpr int kMaxJSONDepth = 1000;

struct App {
  std::string mode;
  std::string id;           // omitted when empty
  std::string name;         // omitted when empty
  std::string product_url;  // omitted when empty
};

struct Currency {
  std::string label;
  std::string base_units_per_usd;
  std::string user_reward_share_percent;  // omitted when empty
  int64_t scale = 0;
  std::string rounding;
  bool preserve_existing = false;
};

struct Callback {
  std::string url;
  std::string reconciliation_policy;
};

struct Release {
  std::string version;
  std::string source_revision;
  std::string artifact_sha256;

  // A release names an exact version, a 40-digit source revision and the
  // 64-digit digest of the onboarding executable.
  bool Pinned() const;
};

struct Plan {
  std::string schema_version;
  std::string setup_id;
  std::string workspace_id;
  App app;
  std::string environment;
  std::string integration;
  std::string recipe;
  std::string provisioning;
  std::vector<std::string> demand;
  Currency currency;
  Callback callback;
  Release release;

  // The SHA-256 of the canonical compact encoding of the plan, in 64
  // lower-case hexadecimal digits. Key order, white space and keys that are
  // omitted when empty do not change it; any change of a value does.
  std::string Digest() const;
  // The canonical compact encoding the digest is taken from.
  std::string CanonicalJSON() const;
  // The first failed validation rule, or no error.
  Error Validate() const;
};

// One configuration change of an app.
struct Change {
  std::string internal_identifier;
  Value before;  // null when the app had no value
  Value after;
};

struct State {
  std::string schema_version;
  std::string setup_id;
  std::string plan_sha256;
  std::string app_id;  // omitted when empty
  std::string phase;
  std::string updated_at;
  std::vector<Change> changes;  // omitted when empty
};

struct Check {
  std::string id;
  std::string status;
  std::string source;
  std::string observed_at;
  std::string implementation_revision;
  std::string artifact_sha256;  // omitted when empty
  std::string note;             // omitted when empty; never copied to output
};

struct Evidence {
  std::string schema_version;
  std::string setup_id;
  std::string plan_sha256;
  std::string app_id;
  std::string environment;
  std::string recipe;
  std::string implementation_revision;
  std::vector<Check> checks;
};

struct Receipt {
  std::string schema_version;
  std::string setup_id;
  std::string plan_sha256;
  std::string app_id;  // omitted when empty
  std::string status;
  std::vector<Change> changes;  // omitted when empty
  std::vector<std::string> next_actions;
};

struct Approval {
  std::string setup_id;
  std::string plan_sha256;
  std::string workspace_id;
  std::string app_id;  // omitted when empty
  std::string environment;
  std::string operation;
  std::string name;             // omitted when empty
  std::vector<Change> changes;  // omitted when empty
};

struct Verification {
  std::string schema_version;
  std::string setup_id;
  std::string plan_sha256;
  std::string app_id;
  std::string environment;
  std::string recipe;
  std::string implementation_revision;
  std::string phase;
  std::string assurance;
  bool production_approved = false;
  std::vector<Check> checks;
  std::vector<std::string> next_actions;
};

// Strict decoding of one document into a record.
Error Decode(std::string_view document, Plan& target);
Error Decode(std::string_view document, State& target);
Error Decode(std::string_view document, Evidence& target);

// Reads at most kMaxDocumentBytes + 1 bytes of a file and decodes them.
Error ReadDocument(const std::string& path, Plan& target);
Error ReadDocument(const std::string& path, State& target);
Error ReadDocument(const std::string& path, Evidence& target);

// ReadDocument into `plan` (reset first), then Validate. The plan keeps what
// was read also when an error is returned.
Error LoadPlan(const std::string& path, Plan& plan);

// A list of texts as JSON; an empty list is written as null, like every
// list that is always written.
Value TextList(const std::vector<std::string>& items);

// The JSON form of each written record, keys in the order of the record.
Value ToValue(const Change& change);
Value ToValue(const State& state);
Value ToValue(const Check& check);
Value ToValue(const Receipt& receipt);
Value ToValue(const Approval& approval);
Value ToValue(const Verification& verification);

// The document messages callers compare with.
namespace msg {
inline constexpr std::string_view kCannotOpen = "cannot open document";
inline constexpr std::string_view kCannotRead = "cannot read document";
inline constexpr std::string_view kTooLarge = "document exceeds the size limit";
inline constexpr std::string_view kInvalidJSON =
    "document contains invalid JSON or duplicate fields";
inline constexpr std::string_view kTooDeep =
    "document is nested too deeply (more than 1000 levels of objects and arrays)";
inline constexpr std::string_view kOneValue = "document must contain one JSON value";
inline constexpr std::string_view kSchema = "document does not match the versioned schema";
inline constexpr std::string_view kMissingField = "setup manifest is missing a required field";
inline constexpr std::string_view kMissingValue = "setup section is missing a required value";
inline constexpr std::string_view kInvalidSection = "invalid setup section";
}  // namespace msg

}  // namespace kelvrin::onboarding
