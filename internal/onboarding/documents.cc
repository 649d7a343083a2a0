/*
 * Turns the onboarding JSON documents into records and turns records back into JSON. Input text
 * passes through DecodeInto, which checks the size and then runs a strict jsontext parse that
 * refuses repeated names and deep nesting and keeps the text of each number. SchemaReader then
 * walks the parsed value through the ReadRecord overload for the target type, folding any unknown
 * key or wrong type into one flag. Plans get a second pass, CheckPlanPresence, because an empty
 * record field cannot show whether its key was present. ReadDocument puts bounded file reading in
 * front of Decode, and LoadPlan adds Validate after it; the ToValue overloads, CanonicalJSON and
 * Digest write records out.
 */
#include "internal/onboarding/documents.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <initializer_list>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/strings.h"
#include "internal/jsontext/json.h"

namespace kelvrin::onboarding {
namespace {

// Fills records from a parsed value, remembering whether any key named no
// field or any value had the wrong type. A null value leaves the field as it
// is (empty text, zero, false, no list).
class SchemaReader {
 public:
  // False once any key or value seen by this reader failed; a single reader is used per document,
  // so one bad field anywhere fails the whole record.
  bool ok() const { return ok_; }

  // Only a JSON string is taken; a number, boolean, array or object sets the failure flag and
  // leaves `out` untouched.
  void Text(const Value& v, std::string& out) {
    if (v.is_null()) return;
    if (!v.is_string()) {
      ok_ = false;
      return;
    }
    out = v.get<std::string>();
  }

  // Numbers are read as their text: an integer field takes a literal
  // without fraction or exponent that fits in 64 bits.
  void Int(const Value& v, int64_t& out) {
    // The check runs on the kept number text, not on a double, so "2" gives 2, "-0" gives 0, while
    // "2.0", "2e0" and "9223372036854775808" all fail. A non-number value yields empty text and
    // also fails.
    if (v.is_null()) return;
    std::string text = jsontext::IsNumberText(v) ? jsontext::NumberText(v) : std::string();
    int64_t n = 0;
    const char* end = text.data() + text.size();
    auto parsed = std::from_chars(text.data(), end, n);
    if (text.empty() || text.find_first_of(".eE") != std::string::npos ||
        parsed.ec != std::errc() || parsed.ptr != end) {
      ok_ = false;
      return;
    }
    out = n;
  }

  void Bool(const Value& v, bool& out) {
    if (v.is_null()) return;
    if (!v.is_boolean()) {
      ok_ = false;
      return;
    }
    out = v.get<bool>();
  }

  // A null list clears `out`, while a non-array leaves it as it was. Each element starts
  // value-initialised and is filled by `element`, whose own failures reach this reader's flag. An
  // element that is null therefore stays in the list as its empty value, for example "" in a text
  // list.
  template <typename T, typename F>
  void List(const Value& v, std::vector<T>& out, F element) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) {
      ok_ = false;
      return;
    }
    out.clear();
    for (const auto& item : v) {
      T value{};
      element(item, value);
      out.push_back(std::move(value));
    }
  }

  void TextList(const Value& v, std::vector<std::string>& out) {
    List(v, out, [this](const Value& item, std::string& s) { Text(item, s); });
  }

  using Field = std::pair<std::string_view, std::function<void(const Value&)>>;

  // Each member key is matched by a linear search over `fields`. An unknown key fails the record,
  // but the remaining members are still read. A listed key that is absent leaves its field
  // untouched. Repeated names never reach this point, since the decoder refuses them with
  // unique_names.
  void Object(const Value& v, std::initializer_list<Field> fields) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      ok_ = false;
      return;
    }
    for (const auto& [key, member] : v.items()) {
      bool known = false;
      for (const auto& field : fields) {
        if (field.first == key) {
          field.second(member);
          known = true;
          break;
        }
      }
      if (!known) ok_ = false;
    }
  }

 private:
  // Starts true and is only ever set to false, never reset.
  bool ok_ = true;
};

// `before` and `after` are stored as whole values of any JSON type, including null. Their number
// text is kept as decoded, so ToValue writes them back digit for digit.
void ReadChange(SchemaReader& r, const Value& v, Change& c) {
  r.Object(v, {
                  {"internal_identifier", [&](const Value& m) { r.Text(m, c.internal_identifier); }},
                  {"before", [&](const Value& m) { c.before = m; }},
                  {"after", [&](const Value& m) { c.after = m; }},
              });
}

void ReadCheck(SchemaReader& r, const Value& v, Check& c) {
  r.Object(v, {
                  {"id", [&](const Value& m) { r.Text(m, c.id); }},
                  {"status", [&](const Value& m) { r.Text(m, c.status); }},
                  {"source", [&](const Value& m) { r.Text(m, c.source); }},
                  {"observed_at", [&](const Value& m) { r.Text(m, c.observed_at); }},
                  {"implementation_revision",
                   [&](const Value& m) { r.Text(m, c.implementation_revision); }},
                  {"artifact_sha256", [&](const Value& m) { r.Text(m, c.artifact_sha256); }},
                  {"note", [&](const Value& m) { r.Text(m, c.note); }},
              });
}

// DecodeInto picks this overload when T is Plan. Nested sections are read by nested Object calls,
// so an unknown key inside app, currency, callback or release fails the record in the same way as
// one at the top level.
void ReadRecord(SchemaReader& r, const Value& v, Plan& p) {
  r.Object(
      v,
      {
          {"schema_version", [&](const Value& m) { r.Text(m, p.schema_version); }},
          {"setup_id", [&](const Value& m) { r.Text(m, p.setup_id); }},
          {"workspace_id", [&](const Value& m) { r.Text(m, p.workspace_id); }},
          {"app",
           [&](const Value& m) {
             r.Object(m, {
                             {"mode", [&](const Value& f) { r.Text(f, p.app.mode); }},
                             {"id", [&](const Value& f) { r.Text(f, p.app.id); }},
                             {"name", [&](const Value& f) { r.Text(f, p.app.name); }},
                             {"product_url", [&](const Value& f) { r.Text(f, p.app.product_url); }},
                         });
           }},
          {"environment", [&](const Value& m) { r.Text(m, p.environment); }},
          {"integration", [&](const Value& m) { r.Text(m, p.integration); }},
          {"recipe", [&](const Value& m) { r.Text(m, p.recipe); }},
          {"provisioning", [&](const Value& m) { r.Text(m, p.provisioning); }},
          {"demand", [&](const Value& m) { r.TextList(m, p.demand); }},
          {"currency",
           [&](const Value& m) {
             // Alias for the lambdas below. Only scale is an integer and only preserve_existing is
             // a boolean; every other currency value, including base_units_per_usd, must be JSON
             // text.
             Currency& c = p.currency;
             r.Object(m, {
                             {"label", [&](const Value& f) { r.Text(f, c.label); }},
                             {"base_units_per_usd",
                              [&](const Value& f) { r.Text(f, c.base_units_per_usd); }},
                             {"user_reward_share_percent",
                              [&](const Value& f) { r.Text(f, c.user_reward_share_percent); }},
                             {"scale", [&](const Value& f) { r.Int(f, c.scale); }},
                             {"rounding", [&](const Value& f) { r.Text(f, c.rounding); }},
                             {"preserve_existing",
                              [&](const Value& f) { r.Bool(f, c.preserve_existing); }},
                         });
           }},
          {"callback",
           [&](const Value& m) {
             r.Object(m, {
                             {"url", [&](const Value& f) { r.Text(f, p.callback.url); }},
                             {"reconciliation_policy",
                              [&](const Value& f) { r.Text(f, p.callback.reconciliation_policy); }},
                         });
           }},
          {"release",
           [&](const Value& m) {
             Release& rel = p.release;
             r.Object(m, {
                             {"version", [&](const Value& f) { r.Text(f, rel.version); }},
                             {"source_revision", [&](const Value& f) { r.Text(f, rel.source_revision); }},
                             {"artifact_sha256", [&](const Value& f) { r.Text(f, rel.artifact_sha256); }},
                         });
           }},
      });
}

// Each change is filled by ReadChange, so a change with an unknown key fails the whole state.
void ReadRecord(SchemaReader& r, const Value& v, State& s) {
  r.Object(v, {
                  {"schema_version", [&](const Value& m) { r.Text(m, s.schema_version); }},
                  {"setup_id", [&](const Value& m) { r.Text(m, s.setup_id); }},
                  {"plan_sha256", [&](const Value& m) { r.Text(m, s.plan_sha256); }},
                  {"app_id", [&](const Value& m) { r.Text(m, s.app_id); }},
                  {"phase", [&](const Value& m) { r.Text(m, s.phase); }},
                  {"updated_at", [&](const Value& m) { r.Text(m, s.updated_at); }},
                  {"changes",
                   [&](const Value& m) {
                     r.List(m, s.changes, [&](const Value& item, Change& c) { ReadChange(r, item, c); });
                   }},
              });
}

// Checks are read by ReadCheck, which accepts only the seven Check keys.
void ReadRecord(SchemaReader& r, const Value& v, Evidence& e) {
  r.Object(v, {
                  {"schema_version", [&](const Value& m) { r.Text(m, e.schema_version); }},
                  {"setup_id", [&](const Value& m) { r.Text(m, e.setup_id); }},
                  {"plan_sha256", [&](const Value& m) { r.Text(m, e.plan_sha256); }},
                  {"app_id", [&](const Value& m) { r.Text(m, e.app_id); }},
                  {"environment", [&](const Value& m) { r.Text(m, e.environment); }},
                  {"recipe", [&](const Value& m) { r.Text(m, e.recipe); }},
                  {"implementation_revision",
                   [&](const Value& m) { r.Text(m, e.implementation_revision); }},
                  {"checks",
                   [&](const Value& m) {
                     r.List(m, e.checks, [&](const Value& item, Check& c) { ReadCheck(r, item, c); });
                   }},
              });
}

// The plan's own presence rules, applied to the parsed document after the
// record was filled: every top-level key present, every required section
// value present and not null.
Error CheckPlanPresence(const Value& doc) {
  // These are the twelve keys a plan must name. Only their presence is checked here, so "demand":
  // null passes, while a key that is left out does not.
  static constexpr std::string_view kTopLevel[] = {
      "schema_version", "setup_id", "workspace_id", "app",      "environment", "integration",
      "recipe",         "provisioning", "demand",   "currency", "callback",    "release"};
  for (std::string_view key : kTopLevel) {
    if (!doc.is_object() || !doc.contains(key)) return Error(std::string(msg::kMissingField));
  }
  struct Section {
    std::string_view name;
    std::initializer_list<std::string_view> required;
  };
  static const Section kSections[] = {
      {"app", {"mode"}},
      {"currency", {"label", "base_units_per_usd", "scale", "rounding", "preserve_existing"}},
      {"callback", {"url", "reconciliation_policy"}},
      {"release", {"version", "source_revision", "artifact_sha256"}},
  };
  // A null section fails on its first required key with kMissingValue. In a present section a
  // required key may not be absent or null, but user_reward_share_percent, app.id, app.name and
  // app.product_url are optional.
  for (const Section& section : kSections) {
    const Value& v = doc.at(section.name);
    if (!v.is_null() && !v.is_object()) return Error(std::string(msg::kInvalidSection));
    for (std::string_view key : section.required) {
      if (v.is_null() || !v.contains(key) || v.at(key).is_null()) {
        return Error(std::string(msg::kMissingValue));
      }
    }
  }
  return Error();
}

// Ties the fixed text of msg::kTooDeep to the limit. Changing kMaxJSONDepth stops the build until
// that message is brought in line.
static_assert(kMaxJSONDepth == 1000, "msg::kTooDeep names the nesting limit");

// The strict reading of the one JSON layer: no object names a member twice,
// nesting up to kMaxJSONDepth, and numbers kept as the text they were
// written with, so that a value of `before` or `after` is written back
// digit for digit (1e400 included). Invalid UTF-8 and lone surrogate
// escapes read as U+FFFD.
template <typename T>
Error DecodeInto(std::string_view document, T& target, Value* parsed) {
  // The size is tested before parsing, so a document of exactly kMaxDocumentBytes bytes is parsed
  // and one of kMaxDocumentBytes + 1 bytes is refused unread.
  if (document.size() > kMaxDocumentBytes) return Error(std::string(msg::kTooLarge));
  auto decoded = jsontext::DecodeOrderedKeepNumbers(
      document, {.unique_names = true, .max_depth = kMaxJSONDepth});
  if (!decoded.ok()) {
    const Error& err = decoded.error();
    // Trailing data maps to kOneValue and excess depth maps to kTooDeep; every other parse
    // failure, repeated names included, maps to kInvalidJSON.
    if (err.Is(jsontext::ErrTrailingData())) return Error(std::string(msg::kOneValue));
    return Error(std::string(err.Is(jsontext::ErrTooDeep()) ? msg::kTooDeep : msg::kInvalidJSON));
  }
  // The parsed value is handed back only if the caller asked for it. Decode for Plan needs it
  // because a filled record cannot tell an absent key from an empty one.
  Value doc = std::move(*decoded);
  SchemaReader reader;
  ReadRecord(reader, doc, target);
  if (!reader.ok()) return Error(std::string(msg::kSchema));
  if (parsed) *parsed = std::move(doc);
  return Error();
}

// Reads at most kMaxDocumentBytes + 1 bytes of a file (one byte past the
// limit shows a document that is too large).
Result<std::string> ReadDocumentBytes(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into any program started later by this process.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(std::string(msg::kCannotOpen));
  std::string data;
  // The descriptor is closed before `err` is checked, so it is released on both the success path
  // and the failure path. Opening a directory succeeds, but reading it fails, which gives
  // kCannotRead rather than kCannotOpen.
  int err = base::ReadAll(fd, &data, kMaxDocumentBytes);
  ::close(fd);
  if (err != 0) return Error(std::string(msg::kCannotRead));
  return data;
}

template <typename T>
Error ReadDocumentInto(const std::string& path, T& target) {
  Result<std::string> data = ReadDocumentBytes(path);
  if (!data.ok()) return data.error();
  // The size check and the parse are left to the Decode overload for T, so a file and an in-memory
  // text fail with the same messages.
  return Decode(*data, target);
}

// Writes the changes as an array in vector order. Callers call this only for non-empty lists, so
// an empty list leaves the key out instead of writing [].
void PutChanges(Value& out, const std::vector<Change>& changes) {
  Value list = Value::array();
  for (const Change& c : changes) list.push_back(ToValue(c));
  out["changes"] = std::move(list);
}


}  // namespace

// An empty list becomes null, not []. For example, CanonicalJSON writes "demand":null for a plan
// with no demand.
Value TextList(const std::vector<std::string>& items) {
  if (items.empty()) return Value(nullptr);
  Value list = Value::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

// Schema errors come first: the presence rules run only on a document the reader accepted, so a
// wrong type reports kSchema even if a required value is also missing.
Error Decode(std::string_view document, Plan& target) {
  Value doc;
  if (Error e = DecodeInto(document, target, &doc)) return e;
  return CheckPlanPresence(doc);
}

Error Decode(std::string_view document, State& target) {
  return DecodeInto(document, target, nullptr);
}

Error Decode(std::string_view document, Evidence& target) {
  return DecodeInto(document, target, nullptr);
}

Error ReadDocument(const std::string& path, Plan& target) { return ReadDocumentInto(path, target); }
Error ReadDocument(const std::string& path, State& target) { return ReadDocumentInto(path, target); }
Error ReadDocument(const std::string& path, Evidence& target) {
  return ReadDocumentInto(path, target);
}

// Resetting matters because the reader leaves the fields of absent keys untouched. Without it,
// values from an earlier plan held in `plan` could survive into this one.
Error LoadPlan(const std::string& path, Plan& plan) {
  plan = Plan{};
  if (Error e = ReadDocument(path, plan)) return e;
  return plan.Validate();
}

// Keys are written in a fixed order, whatever the input order was. App id, name and product_url
// and user_reward_share_percent are left out when empty, and an empty demand list becomes null.
// For example, an app with id "app-1" and an empty name encodes as {"mode":…,"id":"app-1"}.
std::string Plan::CanonicalJSON() const {
  Value v = Value::object();
  v["schema_version"] = schema_version;
  v["setup_id"] = setup_id;
  v["workspace_id"] = workspace_id;
  Value a = Value::object();
  a["mode"] = app.mode;
  if (!app.id.empty()) a["id"] = app.id;
  if (!app.name.empty()) a["name"] = app.name;
  if (!app.product_url.empty()) a["product_url"] = app.product_url;
  v["app"] = std::move(a);
  v["environment"] = environment;
  v["integration"] = integration;
  v["recipe"] = recipe;
  v["provisioning"] = provisioning;
  v["demand"] = TextList(demand);
  Value c = Value::object();
  c["label"] = currency.label;
  c["base_units_per_usd"] = currency.base_units_per_usd;
  if (!currency.user_reward_share_percent.empty()) {
    c["user_reward_share_percent"] = currency.user_reward_share_percent;
  }
  c["scale"] = currency.scale;
  c["rounding"] = currency.rounding;
  c["preserve_existing"] = currency.preserve_existing;
  v["currency"] = std::move(c);
  Value cb = Value::object();
  cb["url"] = callback.url;
  cb["reconciliation_policy"] = callback.reconciliation_policy;
  v["callback"] = std::move(cb);
  Value r = Value::object();
  r["version"] = release.version;
  r["source_revision"] = release.source_revision;
  r["artifact_sha256"] = release.artifact_sha256;
  v["release"] = std::move(r);
  return jsontext::Encode(v);
}

// SHA-256 is taken over the exact bytes of CanonicalJSON, and its 32 bytes are hex-encoded into 64
// digits. Any change to key order or escaping in CanonicalJSON therefore changes every digest.
std::string Plan::Digest() const {
  std::string canonical = CanonicalJSON();
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), sum);
  return strings::HexEncode(sum, sizeof sum);
}

// All three keys are always written; `before` stays null when the change recorded no earlier
// value.
Value ToValue(const Change& change) {
  Value v = Value::object();
  v["internal_identifier"] = change.internal_identifier;
  v["before"] = change.before;
  v["after"] = change.after;
  return v;
}

// App_id and changes are left out when empty; every other field is always written, even as "".
Value ToValue(const State& state) {
  Value v = Value::object();
  v["schema_version"] = state.schema_version;
  v["setup_id"] = state.setup_id;
  v["plan_sha256"] = state.plan_sha256;
  if (!state.app_id.empty()) v["app_id"] = state.app_id;
  v["phase"] = state.phase;
  v["updated_at"] = state.updated_at;
  if (!state.changes.empty()) PutChanges(v, state.changes);
  return v;
}

// Id, status, source, observed_at and implementation_revision are always written, even when empty.
Value ToValue(const Check& check) {
  Value v = Value::object();
  v["id"] = check.id;
  v["status"] = check.status;
  v["source"] = check.source;
  v["observed_at"] = check.observed_at;
  v["implementation_revision"] = check.implementation_revision;
  if (!check.artifact_sha256.empty()) v["artifact_sha256"] = check.artifact_sha256;
  if (!check.note.empty()) v["note"] = check.note;
  return v;
}

// Changes are left out when empty, while next_actions is always present and written as null when
// empty.
Value ToValue(const Receipt& receipt) {
  Value v = Value::object();
  v["schema_version"] = receipt.schema_version;
  v["setup_id"] = receipt.setup_id;
  v["plan_sha256"] = receipt.plan_sha256;
  if (!receipt.app_id.empty()) v["app_id"] = receipt.app_id;
  v["status"] = receipt.status;
  if (!receipt.changes.empty()) PutChanges(v, receipt.changes);
  v["next_actions"] = TextList(receipt.next_actions);
  return v;
}

// App_id, name and changes are written only when non-empty.
Value ToValue(const Approval& approval) {
  Value v = Value::object();
  v["setup_id"] = approval.setup_id;
  v["plan_sha256"] = approval.plan_sha256;
  v["workspace_id"] = approval.workspace_id;
  if (!approval.app_id.empty()) v["app_id"] = approval.app_id;
  v["environment"] = approval.environment;
  v["operation"] = approval.operation;
  if (!approval.name.empty()) v["name"] = approval.name;
  if (!approval.changes.empty()) PutChanges(v, approval.changes);
  return v;
}

// Unlike State, app_id is always written here. Checks follow the TextList rule: an empty list is
// written as null, not [].
Value ToValue(const Verification& verification) {
  Value v = Value::object();
  v["schema_version"] = verification.schema_version;
  v["setup_id"] = verification.setup_id;
  v["plan_sha256"] = verification.plan_sha256;
  v["app_id"] = verification.app_id;
  v["environment"] = verification.environment;
  v["recipe"] = verification.recipe;
  v["implementation_revision"] = verification.implementation_revision;
  v["phase"] = verification.phase;
  v["assurance"] = verification.assurance;
  v["production_approved"] = verification.production_approved;
  if (verification.checks.empty()) {
    v["checks"] = nullptr;
  } else {
    Value list = Value::array();
    for (const Check& c : verification.checks) list.push_back(ToValue(c));
    v["checks"] = std::move(list);
  }
  v["next_actions"] = TextList(verification.next_actions);
  return v;
}

}  // namespace kelvrin::onboarding
