// `kelvrin analytics`.
#include "internal/localdata/analytics.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/cmdcore/flags.h"
#include "internal/jsontext/json.h"
#include "internal/localdata/readpath.h"
#include "internal/localdata/synchints.h"
#include "internal/sqldb/value.h"
#include "internal/store/store.h"
#include "internal/textfmt/controls.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::localdata {

namespace {

struct analyticsOptions {
  std::string type;
  std::string groupBy;
  std::string db;
  int limit = 25;
};

constexpr char kAnalyticsLong[] =
    "Analyze locally synced data with count, group-by, and summary operations.\n"
    "Data must be synced first with the sync command.";

constexpr char kAnalyticsExample[] =
    "  kelvrin analytics --type offers\n"
    "  kelvrin analytics --type offers --group-by status\n"
    "  kelvrin analytics --type offers --group-by app_id --limit 10 --json";

Error writeIndented(command::Writer& out, const nlohmann::json& value) {
  return out.Write(jsontext::Encode(value, {.indent = 2}) + "\n");
}

Error runAnalytics(command::Command& cmd, const cmdcore::rootFlags& flags, const analyticsOptions& o) {
  const std::string dbPath = o.db.empty() ? defaultDBPath("kelvrin", flags.env) : o.db;
  auto opened = store::Store::OpenWithContext(cliutil::Context::Background(), dbPath);
  if (!opened.ok()) {
    return localDatabaseOpenError(opened.error(), "Run 'kelvrin sync' first.");
  }
  std::unique_ptr<store::Store> st = std::move(*opened);
  maybeEmitSyncHints(&cmd, st.get(), o.type, flags.maxAge);

  command::Writer& out = cmd.OutOrStdout();
  if (o.type.empty()) {
    auto status = st->Status();
    if (!status.ok()) return Error::Wrap("getting status", status.error());
    // Kept read answers are no resource type of their own.
    std::erase_if(*status, [](const auto& entry) { return isReadAnswerType(entry.first); });
    if (flags.asJSON) {
      nlohmann::json j = nlohmann::json::object();
      for (const auto& [type, count] : *status) j[type] = count;
      return writeIndented(out, j);
    }
    std::string text = "Resource Type\tCount\n-------------\t-----\n";
    for (const auto& [type, count] : *status) {
      text += type + "\t" + std::to_string(count) + "\n";
    }
    return out.Write(text);
  }
  if (o.groupBy.empty()) {
    auto count = st->Count(o.type);
    if (!count.ok()) return Error::Wrap("counting", count.error());
    if (flags.asJSON) {
      nlohmann::json j = nlohmann::json::object();
      j["count"] = *count;
      j["resource_type"] = o.type;
      return writeIndented(out, j);
    }
    return out.Write(o.type + ": " + std::to_string(*count) + " records\n");
  }
  return runGroupBy(out, *st, o.type, o.groupBy, o.limit, flags);
}

// The group of a value and the text it shows as. Numbers group by value:
// every text of one number (1e400, 1E+400, 10e399) gives its one canonical
// text, shown as the generic form of its double where the double writes the
// number back (1e23 and 100000000000000000000000 show 1e+23).
std::string groupKey(const jsontext::Json& value) {
  if (!value.is_number() && !jsontext::IsNumberText(value)) return textfmt::Generic(value);
  std::string text = jsontext::NumberText(value);
  std::string canonical = jsontext::CanonicalNumberText(text).value_or(text);
  double d = 0;
  if (jsontext::DoubleWritesBack(canonical, &d)) return textfmt::GenericDouble(d);
  return canonical;
}

// The order SQLite gives two stored values: NULL, then numbers by value,
// then text, then blobs, both by their bytes (the BINARY collation).
int storedOrder(const sqldb::Value& a, const sqldb::Value& b) {
  using Kind = sqldb::Value::Kind;
  auto rank = [](const sqldb::Value& v) {
    switch (v.kind) {
      case Kind::kNull: return 0;
      case Kind::kInteger:
      case Kind::kReal: return 1;
      case Kind::kText:
      case Kind::kTime: return 2;
      case Kind::kBlob: return 3;
    }
    return 0;
  };
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 1) {
    if (a.kind == Kind::kInteger && b.kind == Kind::kInteger) return (a.integer > b.integer) - (a.integer < b.integer);
    // A long double holds every int64 exactly.
    long double x = a.kind == Kind::kInteger ? static_cast<long double>(a.integer) : a.real;
    long double y = b.kind == Kind::kInteger ? static_cast<long double>(b.integer) : b.real;
    return (x > y) - (x < y);
  }
  if (ra == 0) return 0;
  int c = a.text.compare(b.text);
  return (c > 0) - (c < 0);
}

// Where a record stands in the store's listing of a type (most recently
// updated first, ties by id): its updated_at as stored, and its id.
struct ListingPlace {
  sqldb::Value updated;
  sqldb::Value id;
  // True when this record comes before `other` in the listing.
  bool Before(const ListingPlace& other) const {
    int byTime = storedOrder(updated, other.updated);
    if (byTime != 0) return byTime > 0;
    return storedOrder(id, other.id) < 0;
  }
};

// One group while the records are read: its count and where its first
// record stands in the listing, which orders groups of equal count.
struct Group {
  int64_t count = 0;
  ListingPlace first;
};

}  // namespace

void FieldNames::Add(std::string_view name) {
  const std::uint64_t print = std::hash<std::string_view>{}(name);
  if (fingerprints_.size() < kCountedFieldNames) {
    fingerprints_.insert(print);
  } else if (!past_count_ && fingerprints_.count(print) == 0) {
    past_count_ = true;
  }
  if (shown_.size() == kShownFieldNames && name >= *shown_.rbegin()) return;
  if (!shown_.emplace(name).second) return;
  if (shown_.size() > kShownFieldNames) shown_.erase(std::prev(shown_.end()));
}

std::string FieldNames::Text() const {
  if (shown_.empty()) return "none";
  std::string list, aliases;
  for (const auto& f : shown_) {
    list += (list.empty() ? "" : ", ") + f;
    if (f.ends_with("_id")) {
      std::string base = f.substr(0, f.size() - 3);
      if (!base.empty() && shown_.count(base) == 0) aliases += (aliases.empty() ? "" : ", ") + base;
    }
  }
  // Two names of one fingerprint count once: never fewer than are shown.
  const std::size_t more = fingerprints_.size() > shown_.size() ? fingerprints_.size() - shown_.size() : 0;
  if (past_count_) {
    list += " and more than " + std::to_string(more) + " more";
  } else if (more > 0) {
    list += " and " + std::to_string(more) + " more";
  }
  if (aliases.empty()) return list;
  return list + " (aliases: " + aliases + ")";
}

Error runGroupBy(command::Writer& out, store::Store& st, std::string_view resourceType,
                 std::string_view fieldIn, int limit, const cmdcore::rootFlags& flags) {
  const std::string field(fieldIn);
  const std::string alias = field.ends_with("_id") ? "" : field + "_id";
  // Records are grouped as they are read, one at a time and in no order, so
  // memory holds the groups, never the store; groups of equal count come in
  // the order of their first record in the listing (most recently updated
  // first, ties by id). The field never reaches the SQL.
  // The names of the fields, only until a record holds the field: they
  // word the error when none does.
  FieldNames seen;
  std::map<std::string, Group> groups;
  int64_t missing = 0;
  bool anyObject = false, anyField = false;
  Error err = st.ScanRecords(resourceType, [&](const store::Store::ScannedRecord& record) {
    // Values a double would change keep their digits, so two of them never
    // fall into one group.
    auto decoded = jsontext::Decode(record.data, {.numbers_as_double = true, .keep_inexact_numbers = true});
    if (!decoded.ok() || !decoded->is_object()) return true;
    anyObject = true;
    const jsontext::Json& object = *decoded;
    auto value = object.find(field);
    if (value == object.end() && !alias.empty()) value = object.find(alias);
    if (value == object.end()) {
      if (!anyField) {
        for (auto it = object.begin(); it != object.end(); ++it) seen.Add(it.key());
      }
      ++missing;
      return true;
    }
    if (!anyField) seen = FieldNames();
    anyField = true;
    sqldb::Value id;
    id.kind = sqldb::Value::Kind::kText;
    id.text = record.id;
    ListingPlace place{record.updated_at, std::move(id)};
    auto [pos, inserted] = groups.try_emplace(groupKey(*value));
    Group& g = pos->second;
    if (inserted || place.Before(g.first)) g.first = std::move(place);
    g.count++;
    return true;
  });
  if (err) return err;
  if (anyObject && !anyField) {
    return Error("group-by field " + textfmt::Quote(field) + " was not found in any " +
                 std::string(resourceType) + " record; valid group-by fields: " +
                 seen.Text());
  }
  struct Ranked {
    kv bucket;
    const ListingPlace* first;  // nullptr: after every record (records without the field)
  };
  std::vector<Ranked> ranked;
  ranked.reserve(groups.size() + 1);
  for (const auto& [key, g] : groups) ranked.push_back({kv{key, g.count}, &g.first});
  if (missing > 0) {
    auto nil = std::find_if(ranked.begin(), ranked.end(), [](const Ranked& r) { return r.bucket.Key == "<nil>"; });
    if (nil != ranked.end()) {
      nil->bucket.Count += missing;
    } else {
      ranked.push_back({kv{"<nil>", missing}, nullptr});
    }
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.bucket.Count != b.bucket.Count) return a.bucket.Count > b.bucket.Count;
    if (a.first == nullptr || b.first == nullptr) return b.first == nullptr && a.first != nullptr;
    return a.first->Before(*b.first);
  });
  if (limit > 0 && static_cast<size_t>(limit) < ranked.size()) ranked.resize(static_cast<size_t>(limit));
  std::vector<kv> buckets;
  buckets.reserve(ranked.size());
  for (auto& r : ranked) buckets.push_back(std::move(r.bucket));

  if (flags.asJSON) {
    if (buckets.empty()) return out.Write("null\n");
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& b : buckets) {
      nlohmann::ordered_json row;
      row["value"] = b.Key;
      row["count"] = b.Count;
      arr.push_back(std::move(row));
    }
    return out.Write(jsontext::Encode(arr, {.indent = 2}) + "\n");
  }
  command::Text text = command::Outside(field) + "\tCount\n---\t-----\n";
  for (const auto& b : buckets) text += command::Outside(b.Key) + "\t" + std::to_string(b.Count) + "\n";
  return out.Write(text);
}

std::unique_ptr<command::Command> newAnalyticsCmd(cmdcore::rootFlags& flags) {
  auto o = std::make_shared<analyticsOptions>();
  auto cmd = std::make_unique<command::Command>("analytics");
  cmd->short_help = "Run analytics queries on locally synced data";
  cmd->long_help = kAnalyticsLong;
  cmd->example = kAnalyticsExample;
  cmd->annotations["mcp:read-only"] = "true";
  cmd->args = command::ArbitraryArgs();
  cmd->Flags().StringVar(&o->type, "type", "", "Resource type to analyze");
  cmd->Flags().StringVar(&o->groupBy, "group-by", "", "Field to group by");
  cmd->Flags().StringVar(&o->db, "db", "", "Database path");
  cmd->Flags().IntVar(&o->limit, "limit", 25, "Max groups to show");
  cmd->run = [&flags, o](command::Command& c, const std::vector<std::string>&) {
    return runAnalytics(c, flags, *o);
  };
  return cmd;
}

}  // namespace kelvrin::localdata
