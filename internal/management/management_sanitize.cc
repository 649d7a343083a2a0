// Whitelist rebuild of management answers and the target check of `get`.
#include "internal/management/management_sanitize.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/jsontext/json.h"
#include "internal/management/management_config.h"

namespace kelvrin::cli {
namespace {

using nlohmann::json;
using FieldIndex = std::map<std::string_view, const managementConfigField*, std::less<>>;

class Rebuilder {
 public:
  explicit Rebuilder(const FieldIndex& fields) : fields_(fields) {}

  bool rejected() const { return rejected_; }

  json value(const json& v) {
    if (v.is_object()) return object(v);
    if (v.is_array()) {
      json out = json::array();
      for (const json& e : v) out.push_back(value(e));
      return out;
    }
    return nullptr;
  }

 private:
  json object(const json& obj) {
    json out = json::object();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string& key = it.key();
      const json& v = it.value();
      if (key == "dry_run" || key == "__kelvrin_verify_synthetic__") {
        if (v.is_boolean()) out[key] = v;
      } else if (key == "uuid" || key == "id" || key == "createdAt" || key == "updatedAt" ||
                 key == "created_at" || key == "updated_at") {
        if (v.is_string()) out[key] = v;
      } else if (key == "data") {
        out[key] = value(v);
      } else if (key == "config") {
        if (v.is_array()) out[key] = config(v);
      }
    }
    return out;
  }

  json config(const json& list) {
    json out = json::array();
    std::set<std::string> taken;
    for (const json& e : list) {
      if (!e.is_object()) continue;
      auto id = e.find("internalIdentifier");
      if (id == e.end() || !id->is_string()) continue;
      const std::string& name = id->get_ref<const std::string&>();
      auto row = fields_.find(name);
      if (row == fields_.end()) continue;
      auto val = e.find("value");
      json entryValue = val == e.end() ? json(nullptr) : *val;
      if (!taken.insert(name).second || !validManagementConfigValue(entryValue, *row->second)) {
        rejected_ = true;
        continue;
      }
      out.push_back(json{{"internalIdentifier", name}, {"value", std::move(entryValue)}});
    }
    return out;
  }

  const FieldIndex& fields_;
  bool rejected_ = false;
};

}  // namespace

Result<std::string> sanitizeManagementAppResponse(std::string_view raw) {
  if (raw.empty()) return std::string("{}");
  auto decoded = jsontext::Decode(raw, {.numbers_as_double = true});
  if (!decoded) return decoded.error();
  FieldIndex fields;
  for (const managementConfigField& f : managementConfigFields()) fields[f.internalIdentifier] = &f;
  Rebuilder rb(fields);
  json rebuilt = rb.value(*decoded);
  if (rb.rejected()) return Error("invalid or ambiguous public configuration");
  return jsontext::Encode(rebuilt);
}

bool managementAppMatchesTarget(std::string_view raw, std::string_view appUUID) {
  auto decoded = jsontext::Decode(raw, {.numbers_as_double = true});
  if (!decoded || !decoded->is_object()) return false;
  const json* app = &*decoded;
  if (auto data = decoded->find("data"); data != decoded->end()) {
    if (decoded->contains("uuid") || decoded->contains("id") || decoded->contains("config")) return false;
    if (!data->is_object()) return false;
    app = &*data;
  }
  auto uuid = app->find("uuid");
  return uuid != app->end() && uuid->is_string() && !appUUID.empty() &&
         uuid->get_ref<const std::string&>() == appUUID;
}

}  // namespace kelvrin::cli
