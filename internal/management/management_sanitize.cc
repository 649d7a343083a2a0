// Whitelist rebuild of management answers and the target check of `get`.
#include "internal/management/management_sanitize.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "internal/jsontext/json.h"
#include "internal/management/management_config.h"

namespace kelvrin::management {

namespace {

using nlohmann::json;
using FieldIndex = std::map<std::string_view, const managementConfigField*, std::less<>>;

class Rebuilder {
 public:
  explicit Rebuilder(const FieldIndex& fields) : fields_(fields) {}

  bool rejected() const { return rejected_; }
  // The first entry refused for a number past a double's range, if any.
  const std::string& outOfRange() const { return outOfRange_; }

  // Lists and data envelopes nest as deep as the decoder allows: the walk
  // keeps its own list of places still to fill, not the call stack.
  json value(const json& root) {
    json out;
    std::vector<std::pair<const json*, json*>> todo{{&root, &out}};
    while (!todo.empty()) {
      auto [v, dst] = todo.back();
      todo.pop_back();
      if (v->is_object()) {
        object(*v, *dst, todo);
      } else if (v->is_array()) {
        *dst = json::array();
        dst->get_ref<json::array_t&>().resize(v->size());  // no later growth: places stay
        for (size_t i = 0; i < v->size(); i++) todo.emplace_back(&(*v)[i], &(*dst)[i]);
      } else {
        *dst = nullptr;
      }
    }
    return out;
  }

 private:
  void object(const json& obj, json& out, std::vector<std::pair<const json*, json*>>& todo) {
    out = json::object();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string& key = it.key();
      const json& v = it.value();
      if (key == "dry_run") {
        if (v.is_boolean()) out[key] = v;
      } else if (key == "uuid" || key == "id" || key == "createdAt" || key == "updatedAt" ||
                 key == "created_at" || key == "updated_at") {
        if (v.is_string()) out[key] = v;
      } else if (key == "data") {
        todo.emplace_back(&v, &out[key]);  // map entries stay where they are
      } else if (key == "config") {
        if (v.is_array()) out[key] = config(v);
      }
    }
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
      static const json kNull = nullptr;
      // Checked before it is copied (a copy recurses): only scalars pass.
      const json& entryValue = val == e.end() ? kNull : *val;
      if (!taken.insert(name).second || !validManagementConfigValue(entryValue, *row->second)) {
        if (outOfRange_.empty() && jsontext::IsNumberText(entryValue) && row->second->type == "number") {
          outOfRange_ = name;
        }
        rejected_ = true;
        continue;
      }
      out.push_back(json{{"internalIdentifier", name}, {"value", entryValue}});
    }
    return out;
  }

  const FieldIndex& fields_;
  bool rejected_ = false;
  std::string outOfRange_;
};

}  // namespace

const Error& errManagementNumberOutOfRange() {
  static const Error e = Error::Sentinel("a number past a double's range");
  return e;
}

Result<std::string> sanitizeManagementAppResponse(std::string_view raw) {
  if (raw.empty()) return std::string("{}");
  // Configuration values leave with the service's digits where no double
  // holds them.
  auto decoded = jsontext::Decode(raw, {.numbers_as_double = true, .keep_inexact_numbers = true});
  if (!decoded) return decoded.error();
  FieldIndex fields;
  for (const managementConfigField& f : managementConfigFields()) fields[f.internalIdentifier] = &f;
  Rebuilder rb(fields);
  json rebuilt = rb.value(*decoded);
  if (!rb.outOfRange().empty()) {
    // The cause names the entry (never its value).
    return Error::WithCause(
        "invalid or ambiguous public configuration",
        Error::WithCause(rb.outOfRange() + " holds " + errManagementNumberOutOfRange().message(),
                         errManagementNumberOutOfRange()));
  }
  if (rb.rejected()) return Error("invalid or ambiguous public configuration");
  return jsontext::Encode(rebuilt);
}

bool managementAppMatchesTarget(std::string_view raw, std::string_view appUUID) {
  // Only the uuid matters: no number, however large, makes the answer unreadable.
  auto decoded = jsontext::DecodeKeepNumbers(raw);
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

}  // namespace kelvrin::management
