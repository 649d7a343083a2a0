// Typed per-resource tables, id extraction and the batch writer.
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/jsontext/json.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace kelvrin::store {

namespace {

// The order here is the priority order in ExtractResourceID: the first key whose value gives a
// non-empty id wins, so "id" beats "uuid".
const char* const kDefaultIDFields[] = {"id",  "ID",   "gid",  "sid",  "uid", "uuid",
                                        "guid", "name", "slug", "key", "code"};
// Used only by the single-object writers. Here the first key that is present decides, even when
// its value is empty.
const char* const kObjectIDFields[] = {"id", "Id", "ID", "uuid", "slug", "name"};
// Each suffix is appended to every base name from ResourceBaseNames, and the result is matched as
// an exact key: with base "offer", the keys tried are "offer_id", "offer_code", and so on.
const char* const kIDSuffixes[] = {"_id", "_code", "_key", "_slug"};
// A verb prefix is stripped only when it is followed by "-" or "_", and only the first verb that
// matches is stripped.
const char* const kVerbPrefixes[] = {"get", "list", "fetch", "find",
                                     "retrieve", "read", "show", "all"};

// Columns and placeholders follow a fixed order: id, data, synced_at, then table.columns in order.
// This is the order UpsertTypedTx binds them, so a table with two columns gets five placeholders.
// On conflict, every column except id is overwritten, so a field missing from the new object
// becomes NULL.
std::string TypedInsertSQL(const TypedTable& t) {
  std::string cols = "\"id\", \"data\", \"synced_at\"";
  std::string marks = "?, ?, ?";
  std::string updates = "\"data\" = excluded.\"data\", \"synced_at\" = excluded.\"synced_at\"";
  for (auto c : t.columns) {
    std::string col(c);
    cols += ", \"" + col + "\"";
    marks += ", ?";
    updates += ", \"" + col + "\" = excluded.\"" + col + "\"";
  }
  return "INSERT INTO \"" + std::string(t.table) + "\" (" + cols + ") VALUES (" + marks +
         ") ON CONFLICT(\"id\") DO UPDATE SET " + updates;
}

// Each statement is built once, for every table. The index is t's offset within TypedTables(), so
// t must be an element of that same array and not a copy.
const std::string& CachedInsertSQL(const TypedTable& t) {
  static const std::vector<std::string> sqls = [] {
    std::vector<std::string> out;
    for (const auto& table : TypedTables()) out.push_back(TypedInsertSQL(table));
    return out;
  }();
  return sqls[static_cast<size_t>(&t - TypedTables().data())];
}

// The id of the single-object writers: the first of the object-id keys that
// is a member decides, even when its value is null or blank.
std::string ObjectID(const Json& object) {
  for (const char* key : kObjectIDFields) {
    auto it = object.find(key);
    // A key that is present but null gives an empty id, and the loop still stops there. So
    // {"id":null,"uuid":"u"} ends as "missing id" in UpsertTyped.
    if (it != object.end()) return ResourceIDString(JsonToBindValue(*it));
  }
  return "";
}

// Objects, arrays and null are not scalars, so a suffix key holding one of them is skipped.
bool IsScalar(const Json& v) {
  return jsontext::IsNumberText(v) || v.is_string() || v.is_number() || v.is_boolean();
}

}  // namespace

// Runs inside the caller's transaction. Each column value is looked up in the object in
// table.columns order, matching TypedInsertSQL's placeholders. Any failure comes back wrapped as
// "insert into <table>: ...".
Error UpsertTypedTx(sqldb::Conn& conn, const WriteEnv& env, const TypedTable& table, std::string_view id,
                    const Json& object, std::string_view data) {
  auto stmt = conn.Cached(CachedInsertSQL(table));
  // Seeding err from the statement result makes every later step skip when Cached failed.
  Error err = stmt.ok() ? Error() : stmt.error();
  if (!err) err = stmt->BindText(1, id);
  if (!err) err = stmt->BindText(2, data);
  if (!err) err = stmt->BindText(3, env.now_text);
  int i = 4;
  for (auto col : table.columns) {
    if (err) break;
    err = stmt->Bind(i++, LookupFieldValue(object, col));
  }
  if (!err) err = stmt->Run();
  if (err) return Error::Wrap("insert into " + std::string(table.table), err);
  return Error();
}

// Examples: "categories" becomes "category", and "boxes" becomes "box". "ies" alone is too short
// for the first rule and becomes "ie" through the last one. "class" keeps its double s, and "s"
// stays whole because of the size check.
std::string SingularForm(std::string_view name) {
  std::string s(name);
  if (s.ends_with("ies") && s.size() >= 4) return s.substr(0, s.size() - 3) + "y";
  // These suffixes drop only the final "es": "addresses" becomes "address" and "matches" becomes
  // "match".
  for (std::string_view suf : {"sses", "xes", "zes", "ches", "shes"}) {
    if (s.ends_with(suf)) return s.substr(0, s.size() - 2);
  }
  if (s.ends_with("s") && !s.ends_with("ss") && s.size() > 1) return s.substr(0, s.size() - 1);
  return s;
}

// The name is trimmed and lowercased first. The output lists the name, its singular, the name
// without its verb prefix, and that name's singular, dropping empties and duplicates in first-seen
// order. For example, "list-offers" gives list-offers, list-offer, offers, offer.
std::vector<std::string> ResourceBaseNames(std::string_view resource_type) {
  std::string name = strings::ToLower(TrimSpace(resource_type));
  if (name.empty()) return {};
  std::string stripped;
  bool found = false;
  for (const char* verb : kVerbPrefixes) {
    for (const char* sep : {"-", "_"}) {
      std::string prefix = std::string(verb) + sep;
      // The name must be strictly longer than the prefix, so "get_" is kept whole instead of being
      // stripped to nothing.
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
        stripped = name.substr(prefix.size());
        found = true;
        break;
      }
    }
    if (found) break;
  }
  std::vector<std::string> candidates = {name};
  if (!stripped.empty() && stripped != name) candidates.push_back(stripped);
  std::vector<std::string> out;
  auto add = [&out](const std::string& s) {
    if (s.empty()) return;
    for (const auto& o : out) {
      if (o == s) return;
    }
    out.push_back(s);
  };
  for (const auto& c : candidates) {
    add(c);
    add(SingularForm(c));
  }
  return out;
}

std::string ExtractResourceID(std::string_view resource_type, const Json& object) {
  // Non-objects give an empty id, which UpsertBatch counts as missing.
  if (!object.is_object() || jsontext::IsNumberText(object)) return "";
  for (const char* key : kDefaultIDFields) {
    std::string id = ResourceIDString(LookupFieldValue(object, key));
    if (!id.empty()) return id;
  }
  // Base names keep their hyphens, so "publisher-users" matches "publisher-user_id" but not
  // "publisher_user_id".
  for (const auto& base : ResourceBaseNames(resource_type)) {
    for (const char* suffix : kIDSuffixes) {
      auto it = object.find(base + suffix);
      if (it == object.end() || !IsScalar(*it)) continue;
      std::string id = ResourceIDString(JsonToBindValue(*it));
      if (!id.empty()) return id;
    }
  }
  return "";
}

// resource_type must have a typed table, since the result is used without a check. The JSON is
// decoded and the id taken before the write lock is held. Both rows go in one transaction, so when
// the typed insert fails, returning before Commit leaves neither the typed row nor the generic
// row.
Error Store::UpsertTyped(std::string_view resource_type, std::string_view data) {
  const TypedTable* table = FindTypedTable(resource_type);
  const std::string name(table->table);
  auto object = DecodeJSONObject(data);
  if (!object.ok()) return Error::Wrap("unmarshaling " + name, object.error());
  std::string id = ObjectID(*object);
  if (id.empty()) return Error("missing id for " + name);
  std::string content = SearchableContent(*object);

  std::lock_guard<std::mutex> lock(write_mu_);
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  sqldb::Conn& conn = **lease;
  Tx tx(conn);
  if (Error err = tx.Begin()) return err;
  // now_text is taken once, so the generic row and the typed row share the same synced_at.
  WriteEnv env{NowText(), &options_.warn};
  if (Error err = UpsertGenericResourceTx(conn, env, resource_type, id, data, content)) return err;
  if (Error err = UpsertTypedTx(conn, env, *table, id, *object, data)) return err;
  return tx.Commit();
}

Error Store::UpsertApps(std::string_view data) { return UpsertTyped("apps", data); }
Error Store::UpsertCallbacksApi(std::string_view data) { return UpsertTyped("callbacks-api", data); }
Error Store::UpsertGdpr(std::string_view data) { return UpsertTyped("gdpr", data); }
Error Store::UpsertManagementApps(std::string_view data) {
  return UpsertTyped("management-apps", data);
}
Error Store::UpsertOffers(std::string_view data) { return UpsertTyped("offers", data); }
Error Store::UpsertPublisherOffers(std::string_view data) {
  return UpsertTyped("publisher-offers", data);
}
Error Store::UpsertPublisherUsers(std::string_view data) {
  return UpsertTyped("publisher-users", data);
}
Error Store::UpsertReports(std::string_view data) { return UpsertTyped("reports", data); }
Error Store::UpsertRewards(std::string_view data) { return UpsertTyped("rewards", data); }
Error Store::UpsertSurveys(std::string_view data) { return UpsertTyped("surveys", data); }
Error Store::UpsertUsers(std::string_view data) { return UpsertTyped("users", data); }

// Runs the whole batch as one transaction under write_mu_. Items that are not JSON objects, or
// that have no id, are skipped and counted. Each stored item gets its generic row first, then its
// typed row inside its own savepoint, so a typed failure undoes only that typed row. Any other
// failure returns with stored set to zero.
Store::BatchOutcome Store::UpsertBatch(std::string_view resource_type,
                                       const std::vector<std::string>& items) {
  const std::string type(resource_type);
  BatchOutcome out;
  std::lock_guard<std::mutex> lock(write_mu_);
  auto lease = pool_->Acquire();
  if (!lease.ok()) {
    out.error = Error::Wrap("starting batch transaction", lease.error());
    return out;
  }
  sqldb::Conn& conn = **lease;
  Tx tx(conn);
  if (Error err = tx.Begin()) {
    out.error = Error::Wrap("starting batch transaction", err);
    return out;
  }
  // table may be null. Types without a typed table still open and release a savepoint for each
  // stored item.
  const TypedTable* table = FindTypedTable(resource_type);
  int not_stored = 0;
  int typed_failures = 0;
  int stored = 0;
  // A failure after the transaction began rolls the whole batch back, so
  // nothing counts as stored.
  auto fail = [&](Error err) {
    out.counts.stored = 0;
    out.error = std::move(err);
    return out;
  };
  WriteEnv env{NowText(), &options_.warn};
  // The full-text rows are written after the items' savepoints, in row id
  // order: opening a savepoint makes the full-text engine flush what it
  // holds in memory, and so does a row id smaller than the one before.
  FtsRows fts_rows(resource_type);
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& item = items[i];
    auto object = DecodeJSONObject(item);
    if (!object.ok()) {
      ++not_stored;
      continue;
    }
    std::string id = ExtractResourceID(resource_type, *object);
    if (id.empty()) {
      ++not_stored;
      ++out.counts.missing_id;
      continue;
    }
    // Refreshed for each item, so each row's synced_at is the time that item was written.
    env.now_text = NowText();
    std::string content = SearchableContent(*object);
    if (Error err = UpsertResourceRowTx(conn, env, resource_type, id, item)) {
      return fail(Error::Wrap("upserting " + type + "/" + id, err));
    }
    fts_rows.Add(id, std::move(content));
    ++stored;
    // Savepoints are named by position in `items`, so skipped items leave gaps: if the first item
    // is skipped, only kelvrin_typed_1 appears.
    const std::string savepoint = "kelvrin_typed_" + std::to_string(i);
    if (Error err = conn.Exec("SAVEPOINT " + savepoint)) {
      return fail(Error::Wrap("savepoint begin for " + type + "/" + id, err));
    }
    Error typed_err;
    if (table != nullptr) typed_err = UpsertTypedTx(conn, env, *table, id, *object, item);
    if (typed_err) {
      // ROLLBACK TO leaves the savepoint open, so the RELEASE that follows is needed to close it.
      // The generic row written before the savepoint survives.
      if (Error err = conn.Exec("ROLLBACK TO SAVEPOINT " + savepoint)) {
        return fail(Error::WithCause("rollback to savepoint for " + type + "/" + id +
                                         " (typed err: " + typed_err.message() +
                                         "): " + err.message(),
                                     err));
      }
      if (Error err = conn.Exec("RELEASE SAVEPOINT " + savepoint)) {
        return fail(Error::Wrap("release savepoint after rollback for " + type + "/" + id, err));
      }
      ++typed_failures;
    } else if (Error err = conn.Exec("RELEASE SAVEPOINT " + savepoint)) {
      return fail(Error::Wrap("release savepoint for " + type + "/" + id, err));
    }
  }
  // Runs inside the transaction, so the full-text rows commit or roll back together with the
  // items.
  fts_rows.WriteTx(conn, env);
  const int total = static_cast<int>(items.size());
  // Warns only when skipped items outnumber stored ones: 2 of 3 warns (3 < 4), but 1 of 2 does not
  // (2 < 2 is false). Undecodable items count here too.
  if (not_stored > 0 && total < 2 * not_stored) {
    Warn("warning: " + std::to_string(not_stored) + "/" + std::to_string(total) + " " + type +
         " items returned but not cached locally (no extractable ID field; offline lookup "
         "against these rows will be incomplete; live queries unaffected)\n");
  }
  if (typed_failures > 0) {
    Warn("warning: " + std::to_string(typed_failures) + "/" + std::to_string(total) + " " + type +
         " items: typed-table upsert failed; generic resources rows preserved\n");
  }
  // A failed commit also reports zero stored.
  if (Error err = tx.Commit()) return fail(err);
  // The pages of the batch stay in the cache once written; a long sync
  // would hold them all. Hand them back: the next batch reads what it
  // needs through the mapped file.
  if (options_.batch_writer) (void)conn.Exec("PRAGMA shrink_memory");
  // Every written item counts, so an id that appears twice in a batch counts twice.
  out.counts.stored = stored;
  return out;
}

}  // namespace kelvrin::store
