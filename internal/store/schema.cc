// The schema at the current version and the tables that describe it.
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace kelvrin::store {

namespace {

// Shared by every typed table except management-apps, which lists its own columns.
const std::vector<std::string_view> kCommonColumns = {"uuid",   "name",       "type",
                                                      "status", "created_at", "updated_at"};

// Every statement uses IF NOT EXISTS, so running the list against an existing database leaves
// existing tables and indexes as they are.
std::vector<std::string> BuildSchema() {
  std::vector<std::string> out = {
      "CREATE TABLE IF NOT EXISTS resources " + std::string(kResourcesColumns),
      "CREATE INDEX IF NOT EXISTS idx_resources_type ON resources(resource_type)",
      "CREATE INDEX IF NOT EXISTS idx_resources_synced ON resources(synced_at)",
      "CREATE TABLE IF NOT EXISTS sync_state (\n"
      "  resource_type TEXT PRIMARY KEY,\n"
      "  last_cursor TEXT,\n"
      "  last_synced_at DATETIME,\n"
      "  total_count INTEGER DEFAULT 0\n"
      ")",
      kCreateFTS,
  };
  for (const auto& t : TypedTables()) {
    std::string table(t.table);
    // Each typed table keeps the whole record in data, plus one TEXT column per listed field.
    std::string sql = "CREATE TABLE IF NOT EXISTS \"" + table +
                      "\" (\n  \"id\" TEXT PRIMARY KEY,\n  \"data\" JSON NOT NULL,\n"
                      "  \"synced_at\" DATETIME DEFAULT CURRENT_TIMESTAMP";
    for (auto c : t.columns) sql += ",\n  \"" + std::string(c) + "\" TEXT";
    sql += "\n)";
    out.push_back(std::move(sql));
    // Every listed table includes created_at and updated_at among its columns, so both indexes
    // have a column to cover.
    for (const char* col : {"created_at", "updated_at"}) {
      out.push_back("CREATE INDEX IF NOT EXISTS \"idx_" + table + "_" + col + "\" ON \"" + table +
                    "\"(\"" + col + "\")");
    }
  }
  return out;
}

}  // namespace

// The porter tokenizer stems words, which is why "user" matches the type "users".
const char kCreateFTS[] =
    "CREATE VIRTUAL TABLE IF NOT EXISTS resources_fts USING fts5(\n"
    "  id,\n"
    "  resource_type,\n"
    "  content,\n"
    "  tokenize='porter unicode61'\n"
    ")";

// Resource types with hyphens map to table names with underscores.
const std::vector<TypedTable>& TypedTables() {
  static const std::vector<TypedTable> tables = {
      {"apps", "apps", kCommonColumns},
      {"callbacks-api", "callbacks_api", kCommonColumns},
      {"gdpr", "gdpr", kCommonColumns},
      {"management-apps", "management_apps", {"uuid", "icon_image_url", "created_at", "updated_at"}},
      {"offers", "offers", kCommonColumns},
      {"publisher-offers", "publisher_offers", kCommonColumns},
      {"publisher-users", "publisher_users", kCommonColumns},
      {"reports", "reports", kCommonColumns},
      {"rewards", "rewards", kCommonColumns},
      {"surveys", "surveys", kCommonColumns},
      {"users", "users", kCommonColumns},
  };
  return tables;
}

const TypedTable* FindTypedTable(std::string_view resource_type) {
  for (const auto& t : TypedTables()) {
    // Types not listed, such as "things", get nullptr.
    if (t.resource_type == resource_type) return &t;
  }
  return nullptr;
}

const std::vector<std::string>& SchemaStatements() {
  // Built on first use and shared afterwards.
  static const std::vector<std::string> statements = BuildSchema();
  return statements;
}

const std::vector<BackfillColumn>& BackfillColumns() {
  static const std::vector<BackfillColumn> columns = [] {
    std::vector<BackfillColumn> out;
    for (const auto& t : TypedTables()) {
      // Each typed column is paired with the TEXT type it is created with above.
      for (auto c : t.columns) out.push_back({std::string(t.table), std::string(c), "TEXT"});
    }
    out.push_back({"sync_state", "last_cursor", "TEXT"});
    out.push_back({"sync_state", "last_synced_at", "DATETIME"});
    // These declarations repeat the sync_state definition, default included.
    out.push_back({"sync_state", "total_count", "INTEGER DEFAULT 0"});
    return out;
  }();
  return columns;
}

}  // namespace kelvrin::store
