// The local store: one SQLite database of the records kelvrin fetches, with
// a full-text index, one typed table per known resource type and the sync
// state. `kelvrin` opens it read-write (creating and migrating it);
// `kelvrin-mcp` opens it read-only for its search and SQL calls, and keeps
// such handles for the next calls (ReadOnlyShelf).
//
// Diagnostics are "warning: " lines written through Options::warn (standard
// error by default); they never fail an operation by themselves.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/sqldb/engine_error.h"
#include "internal/sqldb/value.h"
#include "internal/store/pool.h"
#include "internal/store/rows.h"

namespace kelvrin::sqldb {
class DatabasePlace;
}  // namespace kelvrin::sqldb

namespace kelvrin::store {

// The schema version this build writes and reads.
inline constexpr int kSchemaVersion = 4;
// Connections per handle.
inline constexpr int kMaxOpenConns = 2;

// The world the store talks to, replaceable in tests.
struct Options {
  // Receives each diagnostic line, "warning: ..." with its line feed.
  // Default: standard error.
  std::function<void(std::string_view)> warn;
  // Clock of the timestamps the store writes and of the migration's
  // 30-second busy deadline. Default: system clock.
  cliutil::ClockFunc now;
  // Waits between busy retries of the migration (returns the context's
  // error when it ends first). Default: a real wait.
  cliutil::SleepFunc sleep;
  // Per-statement wait for the database's write lock.
  int busy_timeout_ms = 5000;
  // Read-only handles only: the longest a query may run (from Query until
  // its rows are closed) before it is interrupted; zero for no bound.
  std::chrono::milliseconds query_timeout{30000};
  // Read-only handles only: when set, a running query is also interrupted
  // as soon as this context ends (a cancelled call, a server shutting
  // down). It must outlive the handle.
  const cliutil::Context* interrupt = nullptr;
  // Read-only handles only: bytes of the longest string, blob or row a
  // query may make or read; a longer one fails the query (IsTooBig). 0: the
  // engine's own limit (about a billion bytes).
  int max_value_bytes = 0;
  // Read-only handles only: bytes of the engine's memory one connection
  // may hold: its page cache and the statement it compiles or runs, with
  // that statement's sorts and temporary tables (kept in memory, so they
  // take no disk). Past it the statement fails with "query exceeded its
  // memory limit of N bytes". With a bound the file is read through the
  // page cache, never mapped, so that the bound holds all the handle
  // reads. 0: no bound.
  int64_t max_query_memory = 0;
  // Read-only handles only: bytes of the longest SQL text a statement may
  // have (compiling costs some hundred times its length); a longer one
  // fails with "query text exceeded its length limit of N bytes". 0: the
  // engine's own limit.
  int max_sql_bytes = 0;
  // Read-only handles only: the most words a search may have (the
  // full-text engine's work to set a query up grows as the square of its
  // words, and its memory with each); more fail the search with "the query
  // has N words, more than the limit of M". 0: no bound.
  int max_search_words = 0;
  // Read-write handles only: this handle writes batches of many records (a
  // sync, the write-through of a large answer). Its connections then hold a
  // batch in a page cache of up to 64 MiB, hand that memory back after each
  // batch, and checkpoint the log every 10,000 pages; other handles keep the
  // engine's small defaults.
  bool batch_writer = false;
};

// A JSON object decoded with numbers held as text (see jsontext).
using Json = nlohmann::json;

// When the last sync of a resource type happened, and where it stopped.
struct SyncState {
  std::string cursor;
  std::optional<std::chrono::system_clock::time_point> last_synced_at;  // none: never synced
  int64_t total_count = 0;
};

// Outcome of UpsertBatch.
struct BatchResult {
  int stored = 0;
  int missing_id = 0;
};

class ReadOnlyShelf;

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates the directory and the file when missing and migrates the
  // schema to the current version. The context bounds the warm-up and the
  // migration's waits and statements.
  //
  // Both opens refuse what another user may have planted (see
  // trustedfs::CheckSharedFolderFile): a path with a folder or link on the
  // way that another user can change is not followed, and their file (or a
  // journal, log or shared memory file beside it) in a folder that all
  // users can write is not opened. The engine then opens the file, and
  // every file it keeps beside it, in the folder that was walked, never
  // through a link, and only the file that was checked (DatabasePlace).
  static Result<std::unique_ptr<Store>> OpenWithContext(const Context& ctx,
                                                        const std::string& path,
                                                        Options options = {});
  // The same on a place already found (`path` names it in messages): the
  // engine opens there only the file the place knows, where it knows one.
  static Result<std::unique_ptr<Store>> OpenWithContextAt(const Context& ctx,
                                                          std::shared_ptr<sqldb::DatabasePlace> place,
                                                          const std::string& path, Options options = {});
  // Opens an existing file read-only: never creates, never migrates. ATTACH,
  // pragma writes, extension loading and creating anything (a temporary
  // table among them) are refused, and queries are bounded
  // by Options::query_timeout, whatever one function call of theirs does
  // (ConnSettings::interruptible_functions).
  static Result<std::unique_ptr<Store>> OpenReadOnly(const std::string& path,
                                                     Options options = {});
  // The same on a place already found (`path` names it in messages).
  static Result<std::unique_ptr<Store>> OpenReadOnlyAt(std::shared_ptr<sqldb::DatabasePlace> place,
                                                       const std::string& path, Options options = {});

  // Closes the pool. Safe to call more than once.
  Error Close();
  // The connection pool, for callers that run their own SQL. Takes no lock.
  Pool& DB() { return *pool_; }
  const std::string& path() const { return path_; }
  bool read_only() const { return read_only_; }

  // --- records and search ---
  Error Upsert(std::string_view resource_type, std::string_view id, std::string_view data);
  // The stored JSON text; ErrNoRows() when absent.
  Result<std::string> Get(std::string_view resource_type, std::string_view id);
  // Records of a type, most recently updated first (ties by id); all when
  // limit <= 0.
  Result<std::vector<std::string>> List(std::string_view resource_type, int limit);
  // One record as a scan reads it: updated_at as stored (never converted to
  // a time), the id and the JSON text, valid only during the visit.
  struct ScannedRecord {
    const sqldb::Value& updated_at;
    std::string_view id;
    std::string_view data;
  };
  // Visits every record of a type, one at a time and in no order, until
  // `visit` returns false. On a read-write handle the pages read pass
  // through the engine's small page cache instead of the memory map, so a
  // scan of a large store does not hold the store in the program's memory.
  Error ScanRecords(std::string_view resource_type, const std::function<bool(const ScannedRecord&)>& visit);
  // Full-text search, best match first. Every word of the query must occur;
  // no operator syntax applies. limit <= 0 means 50; an empty or blank
  // resource type means all types but those whose name holds '#' (derived
  // records, searched only when named).
  Result<std::vector<std::string>> Search(std::string_view query, int limit,
                                          std::string_view resource_type = {});
  // The same, handing each record to `each` as it is read (the view lasts
  // for the call); the reading stops where `each` returns false.
  using RecordSink = std::function<bool(std::string_view record)>;
  Error SearchEach(std::string_view query, int limit, const RecordSink& each,
                   std::string_view resource_type = {});

  // --- typed tables ---
  Error UpsertApps(std::string_view data);
  Error UpsertCallbacksApi(std::string_view data);
  Error UpsertGdpr(std::string_view data);
  Error UpsertManagementApps(std::string_view data);
  Error UpsertOffers(std::string_view data);
  Error UpsertPublisherOffers(std::string_view data);
  Error UpsertPublisherUsers(std::string_view data);
  Error UpsertReports(std::string_view data);
  Error UpsertRewards(std::string_view data);
  Error UpsertSurveys(std::string_view data);
  Error UpsertUsers(std::string_view data);
  // Stores every item with an extractable id in one transaction. On error
  // nothing of the batch stays and `stored` is 0.
  struct BatchOutcome {
    BatchResult counts;
    Error error;
  };
  BatchOutcome UpsertBatch(std::string_view resource_type, const std::vector<std::string>& items);

  // --- sync state, counts, raw queries ---
  Error SaveSyncState(std::string_view resource_type, std::string_view cursor,
                      int64_t total_count);
  Result<SyncState> GetSyncState(std::string_view resource_type);
  Result<int64_t> Count(std::string_view resource_type);
  // Rows per resource type; only types with rows appear.
  Result<std::map<std::string, int64_t>> Status();
  // Copies the whole log into the database and truncates the log file,
  // without waiting: while another connection reads or writes, the log
  // stays as it is (its size limit trims it at a later checkpoint) and no
  // error is returned for that.
  Error CheckpointAndTruncate();
  // Runs the text as given with the arguments bound. Nothing is checked
  // here; on a read-only handle any write fails in the engine.
  Result<Rows> Query(std::string_view sql, const std::vector<sqldb::BindValue>& args = {});

 private:
  Store(std::shared_ptr<Pool> pool, std::string path, Options options, bool read_only);
  void Warn(std::string_view line) const;
  std::string NowText() const;
  Error UpsertTyped(std::string_view resource_type, std::string_view data);

  std::shared_ptr<Pool> pool_;
  // The file a read-only handle's connections read (none on a read-write one).
  std::shared_ptr<const sqldb::DatabasePlace> place_;
  std::mutex write_mu_;
  std::string path_;
  Options options_;
  bool read_only_ = false;

  friend class StoreAccess;
  friend class ReadOnlyShelf;
};

// Decodes the first JSON value of the text with numbers held as text. JSON
// null gives an empty object; any other non-object is an error.
Result<Json> DecodeJSONObject(std::string_view data);

// The member `key`, else its camelCase, else its PascalCase spelling,
// converted to a bindable value (monostate when absent or null).
sqldb::BindValue LookupFieldValue(const Json& object, std::string_view key);

// The text of a value for use as an id; empty when there is none.
std::string ResourceIDString(const sqldb::BindValue& value);

// The id under which an item of this resource type is stored; empty when
// it has none.
std::string ExtractResourceID(std::string_view resource_type, const Json& object);

// The SQLite URI that opens `path` read-only, with the path escaped so that
// '?', '#' and '%' are file name characters.
std::string ReadOnlyURI(std::string_view path);

}  // namespace kelvrin::store
