// Generic records, their full-text rows and search.
#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/jsontext/json.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::store {

namespace {

const RE2& TokenPattern() {
  // Built once, on first use. It matches runs of Unicode letters, digits and underscores: the
  // tokens of both the search content and the queries.
  static const RE2 re("([\\pL\\pN_]+)");
  return re;
}

bool IsASCIIWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when `s` holds at least one token. Any ASCII letter, digit or underscore answers at once. A
// string of only other ASCII bytes, such as "--", is false without the regex, which runs only when
// some byte is at or above 0x80.
bool HasToken(std::string_view s) {
  bool non_ascii = false;
  for (unsigned char c : s) {
    if (IsASCIIWordByte(c)) return true;
    if (c >= 0x80) non_ascii = true;
  }
  if (!non_ascii) return false;
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), TokenPattern());
}

bool IsUUID(std::string_view s) {
  // The 8-4-4-4-12 shape: dashes at indexes 8, 13, 18 and 23, and a hex digit in each of the other
  // 32 places.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!strings::IsHexDigit(s[i])) {
      return false;
    }
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ^\d{4}-\d{2}-\d{2}(?:[T ][0-9:.+-Zz]+)?$
bool IsDateLike(std::string_view s) {
  if (s.size() < 10) return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!IsDigit(s[i])) return false;
  }
  if (s[4] != '-' || s[7] != '-') return false;
  if (s.size() == 10) return true;
  if (s[10] != 'T' && s[10] != ' ') return false;
  // Eleven characters ending in the separator are not date-like; at least one character must
  // follow the 'T' or space.
  if (s.size() == 11) return false;
  for (size_t i = 11; i < s.size(); ++i) {
    char c = s[i];
    // The range '+' through 'Z' mirrors the class in the regex above. Besides digits, ':', '.',
    // '-' and capital letters, it takes the ASCII punctuation in between, such as '/' and '='.
    if (!((c >= '+' && c <= 'Z') || c == 'z')) return false;
  }
  return true;
}

bool HasWebPrefix(std::string_view s) {
  // substr clamps to the string's size, so a short string just compares unequal; the scheme
  // matches in any letter case.
  return strings::EqualFold(s.substr(0, 7), "http://") || strings::EqualFold(s.substr(0, 8), "https://");
}

// Appends the searchable strings of a value in document order. The walk keeps
// its own stack, so the nesting of a record never reaches the call stack.
void Walk(const Json& root, std::string& out) {
  struct Item {
    const Json* value;
    std::string_view member;  // the name of the member it sits under
  };
  std::vector<Item> stack{{&root, {}}};
  std::vector<Item> children;
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    const Json& v = *item.value;
    // A number kept as its text is dropped here, before the type switch, so numbers never enter
    // the searchable content.
    if (jsontext::IsNumberText(v)) continue;
    switch (v.type()) {
      case Json::value_t::object:
      case Json::value_t::array: {
        children.clear();
        for (auto it = v.begin(); it != v.end(); ++it) {
          // An array's elements inherit the member name of the array itself. In {"user_id": ["a1",
          // "b2"]}, both strings count as sitting under an identifier key and are skipped.
          children.push_back({&it.value(), v.is_object() ? std::string_view(it.key()) : item.member});
        }
        // Children are pushed in reverse so that the first child is popped first, which keeps
        // `out` in document order.
        stack.insert(stack.end(), children.rbegin(), children.rend());
        break;
      }
      case Json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        std::string_view t = TrimSpace(s);
        // Checks and append both use the trimmed string; kept strings are joined by single spaces,
        // with no leading space.
        if (IsIdentifierKey(item.member) || !AcceptSearchableString(t)) break;
        if (!out.empty()) out += ' ';
        out.append(t.data(), t.size());
        break;
      }
      default:
        break;
    }
  }
}

std::string Capitalized(std::string_view part) {
  std::string s(part);
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

bool IsIdentifierKey(std::string_view name) {
  // The lowercase checks take "id", "uuid" and names ending in "_id" or "-id", in any case. The
  // "Id" and "ID" suffixes are case-sensitive, so "userId" matches but "paid" and "valid" do not.
  if (name.empty()) return false;
  std::string lower = strings::ToLower(name);
  return lower == "id" || lower == "uuid" || lower.ends_with("_id") || lower.ends_with("-id") ||
         name.ends_with("Id") || name.ends_with("ID");
}

bool AcceptSearchableString(std::string_view t) {
  // Rejects strings under two bytes, UUIDs, date-like strings, http and https links, and exactly
  // three ASCII capitals such as "ABC". Any other string is kept only when it holds a token.
  if (t.size() < 2) return false;
  if (IsUUID(t) || IsDateLike(t) || HasWebPrefix(t)) return false;
  if (t.size() == 3 && t[0] >= 'A' && t[0] <= 'Z' && t[1] >= 'A' && t[1] <= 'Z' && t[2] >= 'A' &&
      t[2] <= 'Z') {
    return false;
  }
  return HasToken(t);
}

std::string SearchableContent(const Json& value) {
  std::string out;
  Walk(value, out);
  return out;
}

std::string SearchableResourceContent(std::string_view data) {
  auto decoded = jsontext::DecodeKeepNumbers(data, {.numbers_as_double = false, .allow_trailing = true});
  // Data that does not decode gives empty content rather than an error; Upsert still writes the
  // resource row, which then has nothing searchable.
  if (!decoded.ok()) return "";
  return SearchableContent(*decoded);
}

std::string FtsMatchQuery(std::string_view text) {
  // Each token becomes a quoted phrase, and the phrases are joined by spaces: "foo-bar baz" gives
  // "foo" "bar" "baz". Tokens never hold a quote, so no escaping is needed; text with no token
  // gives an empty string.
  re2::StringPiece input(text.data(), text.size());
  std::string token;
  std::string out;
  while (RE2::FindAndConsume(&input, TokenPattern(), &token)) {
    if (!out.empty()) out += ' ';
    out += '"';
    out += token;
    out += '"';
  }
  return out;
}

int64_t FtsRowID(std::string_view resource_type, std::string_view id) {
  // This is a 64-bit FNV-1a hash of the type, a zero byte and the id. The zero byte keeps ("ab",
  // "c") apart from ("a", "bc"). Clearing the top bit keeps the row id non-negative. The same pair
  // always yields the same row id, which is how a rewrite finds its old full-text row.
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ULL;
  };
  for (unsigned char c : resource_type) mix(c);
  mix(0);
  for (unsigned char c : id) mix(c);
  return static_cast<int64_t>(h & 0x7fffffffffffffffULL);
}

Result<Json> DecodeJSONObject(std::string_view data) {
  auto decoded = jsontext::DecodeKeepNumbers(data, {.numbers_as_double = false, .allow_trailing = true});
  if (!decoded.ok()) return decoded.error();
  Json& v = *decoded;
  // A JSON null stands for an empty object.
  if (v.is_null()) return Json::object();
  if (jsontext::IsNumberText(v) || !v.is_object()) {
    // Number text is tested first because it is not a plain JSON number; the final "number" covers
    // numbers that were decoded as numeric values.
    const char* kind = jsontext::IsNumberText(v) ? "number"
                       : v.is_array()            ? "array"
                       : v.is_string()           ? "string"
                       : v.is_boolean()          ? "bool"
                                                 : "number";
    return Error(std::string("json: cannot unmarshal ") + kind + " into an object");
  }
  return std::move(decoded).value();
}

sqldb::BindValue JsonToBindValue(const Json& value) {
  // Number text is bound as its trimmed text, so the digits reach the database as written.
  if (jsontext::IsNumberText(value)) return std::string(TrimSpace(jsontext::NumberText(value)));
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return std::monostate{};
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<int64_t>();
    case Json::value_t::number_unsigned:
      return static_cast<int64_t>(value.get<uint64_t>());
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::binary:
      return sqldb::Bytes{std::string(value.get_binary().begin(), value.get_binary().end())};
    default:
      // Objects and arrays are bound as their encoded JSON text.
      return jsontext::Encode(value);
  }
}

sqldb::BindValue LookupFieldValue(const Json& object, std::string_view key) {
  // Anything but a real object, number text included, has no fields.
  if (!object.is_object() || jsontext::IsNumberText(object)) return std::monostate{};
  std::string k(key);
  auto it = object.find(k);
  if (it == object.end()) {
    // With no exact key, the key is split at each underscore and rejoined in camel case, then
    // tried once more with its first letter raised: "created_at" tries "createdAt", then
    // "CreatedAt". A key starting with '_' has an empty first part, so its camel form already
    // starts with a capital and the last try is skipped.
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t us = k.find('_', start);
      parts.push_back(k.substr(start, us == std::string::npos ? std::string::npos : us - start));
      if (us == std::string::npos) break;
      start = us + 1;
    }
    std::string camel = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) camel += Capitalized(parts[i]);
    it = object.find(camel);
    if (it == object.end() && !parts[0].empty()) {
      it = object.find(Capitalized(camel));
    }
  }
  if (it == object.end()) return std::monostate{};
  return JsonToBindValue(*it);
}

std::string ResourceIDString(const sqldb::BindValue& value) {
  // Cases follow the order of the BindValue alternatives. Any other alternative, and a NaN or
  // infinite double, gives an empty id; text and bytes are trimmed.
  switch (value.index()) {
    case 1:
      return std::get<bool>(value) ? "true" : "false";
    case 2:
      return std::to_string(std::get<int64_t>(value));
    case 3: {
      double d = std::get<double>(value);
      if (std::isnan(d) || std::isinf(d)) return "";
      return textfmt::PlainDouble(d);
    }
    case 4:
      return std::string(TrimSpace(std::get<std::string>(value)));
    case 5:
      return std::string(TrimSpace(std::get<sqldb::Bytes>(value).data));
    default:
      return "";
  }
}

Error UpsertResourceRowTx(sqldb::Conn& conn, const WriteEnv& env, std::string_view resource_type,
                          std::string_view id, std::string_view data) {
  // Begins no transaction of its own. A row already present for (resource_type, id) gets the new
  // data and both stamps, which take the same env.now_text.
  auto stmt = conn.Cached(
      "INSERT INTO resources (id, resource_type, data, synced_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(resource_type, id) DO UPDATE SET "
      "data = excluded.data, synced_at = excluded.synced_at, updated_at = excluded.updated_at");
  if (!stmt.ok()) return stmt.error();
  Error err = stmt->BindText(1, id);
  if (!err) err = stmt->BindText(2, resource_type);
  if (!err) err = stmt->BindText(3, data);
  if (!err) err = stmt->BindText(4, env.now_text);
  if (!err) err = stmt->BindText(5, env.now_text);
  if (!err) err = stmt->Run();
  return err;
}

namespace {

// Replaces the FTS row `rowid` of (resource type, id); failures only warn.
void ReplaceFtsRowTx(sqldb::Conn& conn, const WriteEnv& env, int64_t rowid,
                     std::string_view resource_type, std::string_view id,
                     std::string_view content) {
  {
    // The old row is deleted before the new one goes in under the same rowid. A failed delete only
    // warns, and the insert is still tried.
    auto stmt = conn.Cached("DELETE FROM resources_fts WHERE rowid = ?");
    // Binding runs only on a prepared statement; once err is set, the later steps are skipped.
    Error err = stmt.ok() ? stmt->BindInt(1, rowid) : stmt.error();
    if (!err) err = stmt->Run();
    if (err) (*env.warn)("warning: FTS index cleanup failed: " + err.message() + "\n");
  }
  {
    auto stmt = conn.Cached(
        "INSERT INTO resources_fts(rowid, id, resource_type, content) VALUES (?, ?, ?, ?)");
    Error err = stmt.ok() ? stmt->BindInt(1, rowid) : stmt.error();
    if (!err) err = stmt->BindText(2, id);
    if (!err) err = stmt->BindText(3, resource_type);
    if (!err) err = stmt->BindText(4, content);
    if (!err) err = stmt->Run();
    if (err) (*env.warn)("warning: FTS index update failed: " + err.message() + "\n");
  }
}

}  // namespace

void WriteFtsRowTx(sqldb::Conn& conn, const WriteEnv& env, std::string_view resource_type,
                   std::string_view id, std::string_view content) {
  ReplaceFtsRowTx(conn, env, FtsRowID(resource_type, id), resource_type, id, content);
}

void FtsRows::Add(std::string id, std::string content) {
  const int64_t rowid = FtsRowID(resource_type_, id);
  rows_.push_back({rowid, std::move(id), std::move(content)});
}

void FtsRows::WriteTx(sqldb::Conn& conn, const WriteEnv& env) {
  // Stable, so that of rows sharing a row id (the same item given twice)
  // the last one given is the one kept, as when written one by one.
  std::stable_sort(rows_.begin(), rows_.end(),
                   [](const Row& a, const Row& b) { return a.rowid < b.rowid; });
  for (size_t i = 0; i < rows_.size(); ++i) {
    // Only the last row of each run of equal row ids is written. Given A(5), B(3), A2(5), the sort
    // yields B, A, A2, so B and A2 are written.
    if (i + 1 < rows_.size() && rows_[i + 1].rowid == rows_[i].rowid) continue;
    const Row& row = rows_[i];
    ReplaceFtsRowTx(conn, env, row.rowid, resource_type_, row.id, row.content);
  }
  // Rows in order make one segment per batch instead of dozens. The
  // engine's own merge work follows the pages it writes, so with fewer,
  // fuller segments it would fall behind and leave more segments for every
  // search to read: ask for merge work in proportion to the batch.
  if (!rows_.empty()) {
    auto stmt = conn.Cached("INSERT INTO resources_fts(resources_fts, rank) VALUES ('merge', ?)");
    // The merge amount is the number of rows added, duplicates included, not the number written.
    Error err = stmt.ok() ? stmt->BindInt(1, static_cast<int64_t>(rows_.size())) : stmt.error();
    if (!err) err = stmt->Run();
    if (err) (*env.warn)("warning: FTS index merge failed: " + err.message() + "\n");
  }
  // The rows are cleared even after warnings, so the object can gather the next batch.
  rows_.clear();
}

Error UpsertGenericResourceTx(sqldb::Conn& conn, const WriteEnv& env, std::string_view resource_type,
                              std::string_view id, std::string_view data,
                              std::string_view content) {
  // A failed resource row returns before any full-text step runs.
  if (Error err = UpsertResourceRowTx(conn, env, resource_type, id, data)) return err;
  // A failure of the full-text steps never fails the write.
  WriteFtsRowTx(conn, env, resource_type, id, content);
  return Error();
}

Error Store::Upsert(std::string_view resource_type, std::string_view id, std::string_view data) {
  // Content is derived before write_mu_ is taken, so decoding the data does not hold up other
  // writers; the lease and the transaction are taken under the lock.
  std::string content = SearchableResourceContent(data);
  std::lock_guard<std::mutex> lock(write_mu_);
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  Tx tx(**lease);
  if (Error err = tx.Begin()) return err;
  WriteEnv env{NowText(), &options_.warn};
  if (Error err = UpsertGenericResourceTx(**lease, env, resource_type, id, data, content)) {
    return err;
  }
  return tx.Commit();
}

namespace {

// A connection for a read; on a read-only handle the read is time-bounded
// and stops when the handle's interrupt context ends.
Result<Lease> ReadLease(Pool& pool, bool bounded, const Options& options) {
  auto lease = pool.Acquire();
  // The limits apply only when `bounded` is set, and the Store readers pass read_only_ for it.
  if (lease.ok() && bounded) {
    if (options.query_timeout.count() > 0) {
      (*lease)->SetDeadline(std::chrono::steady_clock::now() + options.query_timeout);
    }
    if (options.interrupt != nullptr) (*lease)->SetContext(options.interrupt);
  }
  return lease;
}

// Hands the first column of each row to `each` until it returns false.
Error EachText(sqldb::Stmt& stmt, const Store::RecordSink& each) {
  while (true) {
    auto row = stmt.Step();
    if (!row.ok()) return row.error();
    // Running out of rows ends the walk without an error, as does `each` returning false.
    if (!*row) return Error();
    std::string_view text = stmt.ColumnTextView(0);
    // A failed column read is caught before the text is handed on.
    if (Error err = stmt.ReadError()) return err;
    if (!each(text)) return Error();
  }
}

Result<std::vector<std::string>> CollectText(sqldb::Stmt& stmt) {
  std::vector<std::string> out;
  if (Error err = EachText(stmt, [&](std::string_view text) {
        // Each view is copied into a string that the result owns.
        out.emplace_back(text);
        return true;
      })) {
    return err;
  }
  return out;
}

}  // namespace

Result<std::string> Store::Get(std::string_view resource_type, std::string_view id) {
  auto lease = ReadLease(*pool_, read_only_, options_);
  if (!lease.ok()) return lease.error();
  auto stmt = (*lease)->Cached("SELECT data FROM resources WHERE resource_type = ? AND id = ?");
  if (!stmt.ok()) return stmt.error();
  Error err = stmt->BindText(1, resource_type);
  if (!err) err = stmt->BindText(2, id);
  if (err) return err;
  auto row = stmt->Step();
  if (!row.ok()) return row.error();
  // A missing record is the ErrNoRows error, not an empty result.
  if (!*row) return sqldb::ErrNoRows();
  return stmt->ColumnText(0);
}

Result<std::vector<std::string>> Store::List(std::string_view resource_type, int limit) {
  auto lease = ReadLease(*pool_, read_only_, options_);
  if (!lease.ok()) return lease.error();
  // Ties of updated_at (one-second resolution) come in id order.
  std::string sql =
      "SELECT data FROM resources WHERE resource_type = ? ORDER BY updated_at DESC, id ASC";
  // A limit of zero or less adds no LIMIT clause, so the two shapes of the query are cached as
  // separate statements and the limit is not bound.
  if (limit > 0) sql += " LIMIT ?";
  auto stmt = (*lease)->Cached(sql);
  if (!stmt.ok()) return stmt.error();
  Error err = stmt->BindText(1, resource_type);
  if (!err && limit > 0) err = stmt->BindInt(2, limit);
  if (err) return err;
  return CollectText(*stmt);
}

Error Store::ScanRecords(std::string_view resource_type,
                         const std::function<bool(const ScannedRecord&)>& visit) {
  auto lease = ReadLease(*pool_, read_only_, options_);
  if (!lease.ok()) return lease.error();
  // Every page of the type is read once: through the memory map each would
  // stay resident in the program until the handle closes. A read-only
  // handle may not change its settings and keeps the map.
  const bool unmapped = !read_only_;
  if (unmapped) {
    if (Error err = (*lease)->Exec("PRAGMA mmap_size = 0")) return err;
  }
  Error result;
  {
    // Unary + reads updated_at as stored, never converted to a time.
    auto stmt = (*lease)->Prepare("SELECT +updated_at, id, data FROM resources WHERE resource_type = ?");
    if (!stmt.ok()) {
      result = stmt.error();
    } else if (Error err = stmt->BindText(1, resource_type)) {
      result = err;
    } else {
      while (true) {
        auto row = stmt->Step();
        if (!row.ok()) {
          result = row.error();
          break;
        }
        if (!*row) break;
        // A false return from `visit` ends the scan early, without an error.
        sqldb::Value updated = stmt->ColumnValue(0);
        if (!visit(ScannedRecord{updated, stmt->ColumnTextView(1), stmt->ColumnTextView(2)})) break;
      }
    }
  }
  // The map is restored only after the statement's block has ended. A restore failure is returned
  // only when the scan itself had none.
  if (unmapped) {
    Error err = (*lease)->Exec("PRAGMA mmap_size = " + std::to_string(kMmapSize));
    if (!result) result = err;
  }
  return result;
}

Result<std::vector<std::string>> Store::Search(std::string_view query, int limit,
                                               std::string_view resource_type) {
  std::vector<std::string> out;
  if (Error err = SearchEach(
          query, limit,
          [&](std::string_view record) {
            out.emplace_back(record);
            return true;
          },
          resource_type)) {
    return err;
  }
  return out;
}

Error Store::SearchEach(std::string_view query, int limit, const RecordSink& each,
                        std::string_view resource_type) {
  std::string match = FtsMatchQuery(query);
  // A query with no token returns no records and no error, without touching the database.
  if (match.empty()) return Error();
  // Each word is quoted; a word holds no quote.
  const auto words = std::count(match.begin(), match.end(), '"') / 2;
  // The word limit applies only to a read-only store, and only when max_search_words is above
  // zero.
  if (read_only_ && options_.max_search_words > 0 && words > options_.max_search_words) {
    return Error("the query has " + std::to_string(words) + " words, more than the limit of " +
                 std::to_string(options_.max_search_words));
  }
  std::string_view type = TrimSpace(resource_type);
  // A limit of zero or less becomes 50.
  if (limit <= 0) limit = 50;
  auto lease = ReadLease(*pool_, read_only_, options_);
  if (!lease.ok()) return lease.error();
  std::string sql =
      "SELECT r.data FROM resources r JOIN resources_fts f ON r.id = f.id AND r.resource_type = "
      "f.resource_type WHERE resources_fts MATCH ?";
  // A type holding '#' keeps derived records (answers kept for offline
  // reads), never entities: they are searched only when named.
  if (!type.empty()) {
    sql += " AND r.resource_type = ?";
  } else {
    // instr gives zero when the type holds no '#'.
    sql += " AND instr(r.resource_type, '#') = 0";
  }
  sql += " ORDER BY rank LIMIT ?";
  auto stmt = (*lease)->Cached(sql);
  if (!stmt.ok()) return stmt.error();
  // Placeholders are numbered in bind order. With a type they are match 1, type 2, limit 3;
  // without one, match 1 and limit 2.
  int i = 1;
  Error err = stmt->BindText(i++, match);
  if (!err && !type.empty()) err = stmt->BindText(i++, type);
  if (!err) err = stmt->BindInt(i++, limit);
  if (err) return err;
  // Records arrive best rank first, through `each`, until it returns false or the rows run out.
  return EachText(*stmt, each);
}

}  // namespace kelvrin::store
