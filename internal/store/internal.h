// Pieces shared by the store's source files (and its tests); not part of
// the store's public interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/cliutil/context.h"
#include "internal/sqldb/conn.h"
#include "internal/sqldb/value.h"
#include "internal/store/pool.h"

namespace kelvrin::store {

struct Options;

// --- connections ---

// The statements each new connection runs, read-write or read-only.
std::vector<std::string> ConnectionPragmas(const Options& options, bool read_write);

// --- schema ---

struct TypedTable {
  std::string_view resource_type;  // hyphenated
  std::string_view table;          // underscored
  std::vector<std::string_view> columns;  // extra columns, in order
};
// The 11 typed tables, in schema order.
const std::vector<TypedTable>& TypedTables();
// The typed table of a hyphenated resource type, or nullptr.
const TypedTable* FindTypedTable(std::string_view resource_type);
// The schema statements, in order (38).
const std::vector<std::string>& SchemaStatements();

// The columns and key of the resources table, as the schema makes it and as
// the migration to the composite key rebuilds it.
// The memory map of every connection (PRAGMA mmap_size), in bytes.
inline constexpr long long kMmapSize = 268435456;

inline constexpr std::string_view kResourcesColumns =
    "(\n"
    "  id TEXT NOT NULL,\n"
    "  resource_type TEXT NOT NULL,\n"
    "  data JSON NOT NULL,\n"
    "  synced_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "  PRIMARY KEY (resource_type, id)\n"
    ")";
// The column backfill table (67 entries).
struct BackfillColumn {
  std::string table;
  std::string column;
  std::string type;
};
const std::vector<BackfillColumn>& BackfillColumns();
extern const char kCreateFTS[];

// Forgets the process-wide warm-up (tests only).
void ResetWarmUpForTest();

// --- migration ---

struct RetryClock {
  cliutil::ClockFunc now;
  cliutil::SleepFunc sleep;
};
// Runs `op` until it succeeds, fails with a non-busy error, the deadline
// passes or the context ends (waits 5 ms doubling to 100 ms).
Error RetryBusy(const Context& ctx, std::chrono::system_clock::time_point deadline,
                std::string_view label, const RetryClock& clock,
                const std::function<Error()>& op);

struct MigrateEnv {
  RetryClock clock;
  std::function<void(std::string_view)> warn;
};
Error Migrate(const Context& ctx, Pool& pool, const MigrateEnv& env);
// Drops, recreates and refills the full-text table from `resources`
// (nothing when `resources` is absent), a bounded number of rows at a time.
Error RebuildFTS(sqldb::Conn& conn);

// --- full text ---

// Every token of the text, quoted and joined by spaces; "" without tokens.
std::string FtsMatchQuery(std::string_view text);
// Row id of the FTS row of (resource type, id).
int64_t FtsRowID(std::string_view resource_type, std::string_view id);
// Searchable content of a decoded value / of a JSON text ("" when the text
// does not decode).
std::string SearchableContent(const nlohmann::json& value);
std::string SearchableResourceContent(std::string_view data);
bool IsIdentifierKey(std::string_view name);
bool AcceptSearchableString(std::string_view trimmed);
// Unicode white space trimmed from both ends.
using utf8::TrimSpace;

// Converts a decoded JSON value the way LookupFieldValue does.
sqldb::BindValue JsonToBindValue(const nlohmann::json& value);

// --- writes inside a caller's transaction ---

// A write transaction on one connection, rolled back unless committed.
class Tx {
 public:
  explicit Tx(sqldb::Conn& conn) : conn_(conn) {}
  ~Tx() {
    if (open_) conn_.Exec("ROLLBACK");
  }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  // Takes the write lock at once (waiting through the busy time-out).
  Error Begin() {
    Error err = conn_.Exec("BEGIN IMMEDIATE");
    open_ = !err;
    return err;
  }
  Error Commit() {
    Error err = conn_.Exec("COMMIT");
    if (!err) open_ = false;
    return err;
  }

 private:
  sqldb::Conn& conn_;
  bool open_ = false;
};

struct WriteEnv {
  std::string now_text;  // RFC 3339 UTC
  const std::function<void(std::string_view)>* warn;
};
// The `resources` row alone.
Error UpsertResourceRowTx(sqldb::Conn& conn, const WriteEnv& env, std::string_view resource_type,
                          std::string_view id, std::string_view data);
// Replaces the FTS row; failures only warn.
void WriteFtsRowTx(sqldb::Conn& conn, const WriteEnv& env, std::string_view resource_type,
                   std::string_view id, std::string_view content);
// The FTS rows of many records of one type, written together in ascending
// row id order. The full-text engine keeps what it is given in memory only
// while row ids ascend; each smaller row id makes it write out a segment
// that later merges rewrite, so rows given in their hash order would cost a
// segment every second row or so.
class FtsRows {
 public:
  explicit FtsRows(std::string_view resource_type) : resource_type_(resource_type) {}
  void Add(std::string id, std::string content);
  // Replaces each row added (of an id added more than once, the last
  // content), deletes before inserts row by row, asks the engine for merge
  // work in proportion, then forgets them. Failures only warn.
  void WriteTx(sqldb::Conn& conn, const WriteEnv& env);

 private:
  struct Row {
    int64_t rowid;
    std::string id, content;
  };
  std::string_view resource_type_;
  std::vector<Row> rows_;
};
// The record and its FTS row. `content` is the searchable content.
Error UpsertGenericResourceTx(sqldb::Conn& conn, const WriteEnv& env, std::string_view resource_type,
                              std::string_view id, std::string_view data,
                              std::string_view content);
// The typed row of one item.
Error UpsertTypedTx(sqldb::Conn& conn, const WriteEnv& env, const TypedTable& table, std::string_view id,
                    const nlohmann::json& object, std::string_view data);

// Singular form and base names of the id fallback.
std::string SingularForm(std::string_view name);
std::vector<std::string> ResourceBaseNames(std::string_view resource_type);

}  // namespace kelvrin::store
