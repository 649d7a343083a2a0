// `kelvrin analytics`.
#include "internal/localdata/analytics.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/cmdcore/flags.h"
#include "internal/jsontext/json.h"
#include "internal/localdata/readpath.h"
#include "internal/localdata/synchints.h"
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

}  // namespace

std::string formatGroupByFields(const std::set<std::string>& fields) {
  if (fields.empty()) return "none";
  std::string list, aliases;
  for (const auto& f : fields) {
    list += (list.empty() ? "" : ", ") + textfmt::OutsideInError(f);
    if (f.ends_with("_id")) {
      std::string base = f.substr(0, f.size() - 3);
      if (!base.empty() && fields.count(base) == 0) aliases += (aliases.empty() ? "" : ", ") + textfmt::OutsideInError(base);
    }
  }
  if (aliases.empty()) return list;
  return list + " (aliases: " + aliases + ")";
}

Error runGroupBy(command::Writer& out, store::Store& st, std::string_view resourceType,
                 std::string_view fieldIn, int limit, const cmdcore::rootFlags& flags) {
  const std::string field(fieldIn);
  const std::string alias = field.ends_with("_id") ? "" : field + "_id";
  auto items = st.List(resourceType, 0);
  if (!items.ok()) return items.error();

  std::set<std::string> seen;
  std::vector<kv> buckets;
  std::map<std::string, size_t> index;
  int64_t missing = 0;
  bool anyObject = false, anyField = false;
  for (const auto& text : *items) {
    // Values a double would change keep their digits, so two of them never
    // fall into one group.
    auto decoded = jsontext::Decode(text, {.numbers_as_double = true, .keep_inexact_numbers = true});
    if (!decoded.ok() || !decoded->is_object()) continue;
    anyObject = true;
    const jsontext::Json& object = *decoded;
    for (auto it = object.begin(); it != object.end(); ++it) seen.insert(it.key());
    auto value = object.find(field);
    if (value == object.end() && !alias.empty()) value = object.find(alias);
    if (value == object.end()) {
      ++missing;
      continue;
    }
    anyField = true;
    std::string key = groupKey(*value);
    auto [pos, inserted] = index.emplace(key, buckets.size());
    if (inserted) buckets.push_back(kv{key, 0});
    buckets[pos->second].Count++;
  }
  if (anyObject && !anyField) {
    return Error("group-by field " + textfmt::Quote(field) + " was not found in any " +
                 std::string(resourceType) + " record; valid group-by fields: " +
                 formatGroupByFields(seen));
  }
  if (missing > 0) {
    auto [pos, inserted] = index.emplace("<nil>", buckets.size());
    if (inserted) buckets.push_back(kv{"<nil>", 0});
    buckets[pos->second].Count += missing;
  }
  std::stable_sort(buckets.begin(), buckets.end(),
                   [](const kv& a, const kv& b) { return a.Count > b.Count; });
  if (limit > 0 && static_cast<size_t>(limit) < buckets.size()) buckets.resize(static_cast<size_t>(limit));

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
  std::string text = command::Outside(out, field) + "\tCount\n---\t-----\n";
  for (const auto& b : buckets) text += command::Outside(out, b.Key) + "\t" + std::to_string(b.Count) + "\n";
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
