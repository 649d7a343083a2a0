// Opening and closing the store.
#include "internal/store/store.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "internal/sqldb/db_place.h"
#include "internal/store/internal.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::store {

namespace {

std::mutex g_warmup_mu;
bool g_warmup_done = false;

void DefaultWarn(std::string_view line) {
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
}

Options WithDefaults(Options o) {
  if (!o.warn) o.warn = DefaultWarn;
  if (!o.now) o.now = cliutil::SystemClock();
  if (!o.sleep) o.sleep = cliutil::RealSleeper();
  return o;
}

}  // namespace

std::vector<std::string> ConnectionPragmas(const Options& o, bool read_write) {
  // The busy time-out comes first, so that switching a new file to
  // write-ahead logging waits for a concurrent creator instead of failing.
  std::vector<std::string> p = {"PRAGMA busy_timeout = " + std::to_string(o.busy_timeout_ms)};
  // Write-ahead logging is switched on by the migration once the file's
  // version is known to be ours (it is a property of the file, so every
  // later connection gets it); a newer file is thus never touched.
  if (read_write) p.push_back("PRAGMA synchronous = NORMAL");
  p.push_back("PRAGMA foreign_keys = ON");
  // Temporary tables and sorts stay in memory; on a read-only handle with
  // a memory bound they count against it, so a query can fill neither the
  // memory nor the disk.
  p.push_back("PRAGMA temp_store = MEMORY");
  // A read-only handle whose queries' memory is bounded reads the file
  // through the engine's page cache, which counts in that bound, and never
  // maps it: no bound applies to the pages of a map, and they count as the
  // program's own once for every connection that maps them (queries on
  // eight processors over a 35 MiB store held 130-150 MiB of them beside
  // their bounds, at no gain in speed).
  const bool mapped = read_write || o.max_query_memory <= 0;
  p.push_back("PRAGMA mmap_size = " + std::to_string(mapped ? kMmapSize : 0));
  if (read_write) {
    // A checkpoint resets the log but leaves the file at its largest size;
    // a log that grew behind a long reader is cut back to 64 MiB (above the
    // batch writer's checkpoint interval, so a log in steady use is never
    // cut and grown again).
    p.push_back("PRAGMA journal_size_limit = 67108864");
  }
  if (read_write && o.batch_writer) {
    // A batch of a hundred records dirties a few megabytes (each record
    // twice, the full-text rows, the new full-text segment and the merge
    // work it triggers). The default 2 MiB page cache spills dirty pages
    // into the log before the commit, which writes them again, and reads
    // back from the log the segments that merges rewrite; 64 MiB (taken
    // only as it is used, and handed back after each batch) keeps such a
    // batch in memory.
    p.push_back("PRAGMA cache_size = -65536");
    // A checkpoint every 10,000 pages of log (about 40 MiB) instead of
    // every 1,000: each one waits for two syncs, which cost more than the
    // rest of the commit that runs it.
    p.push_back("PRAGMA wal_autocheckpoint = 10000");
  }
  return p;
}

namespace {

Error WarmUp(const Context& ctx, const sqldb::ConnSettings& settings) {
  std::lock_guard<std::mutex> lock(g_warmup_mu);
  if (g_warmup_done) return Error();
  if (Error err = ctx.Err()) return Error::Wrap("initializing sqlite driver", err);
  auto conn = sqldb::Conn::Open(settings);
  if (!conn.ok()) return Error::Wrap("initializing sqlite driver", conn.error());
  if (Error err = (*conn)->Close()) {
    return Error::Wrap("closing sqlite initialization connection", err);
  }
  g_warmup_done = true;
  return Error();
}

}  // namespace

void ResetWarmUpForTest() {
  std::lock_guard<std::mutex> lock(g_warmup_mu);
  g_warmup_done = false;
}

std::string ReadOnlyURI(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
  }
  // An absolute path gets an empty authority, so that a path that itself
  // begins with "//" is never read as a host name.
  std::string uri = !path.empty() && path[0] == '/' ? "file://" : "file:";
  return uri + escaped + "?mode=ro";
}

Store::Store(std::shared_ptr<Pool> pool, std::string path, Options options, bool read_only)
    : pool_(std::move(pool)),
      path_(std::move(path)),
      options_(std::move(options)),
      read_only_(read_only) {}

Store::~Store() { Close(); }

Error Store::CheckpointAndTruncate() {
  if (read_only_) return Error();
  std::lock_guard<std::mutex> lock(write_mu_);
  auto lease = pool_->Acquire();
  if (!lease.ok()) return Error::Wrap("checkpointing the log", lease.error());
  // No busy wait: a reader that still needs the log keeps it, and the
  // command that ends here does not wait for that reader.
  Error err = (*lease)->Exec("PRAGMA busy_timeout = 0; PRAGMA wal_checkpoint(TRUNCATE)");
  Error restore = (*lease)->Exec("PRAGMA busy_timeout = " + std::to_string(options_.busy_timeout_ms));
  if (err && !sqldb::IsBusy(err)) return Error::Wrap("checkpointing the log", err);
  return restore ? Error::Wrap("checkpointing the log", restore) : Error();
}

Error Store::Close() { return pool_ ? pool_->Close() : Error(); }

void Store::Warn(std::string_view line) const { options_.warn(line); }

std::string Store::NowText() const { return textfmt::FormatRFC3339(options_.now()); }

Result<std::unique_ptr<Store>> Store::OpenWithContext(const Context& ctx, const std::string& path,
                                                      Options options) {
  auto place = sqldb::DatabasePlace::Find(path, true);
  if (!place.ok()) return place.error();
  return OpenWithContextAt(ctx, std::move(*place), path, std::move(options));
}

Result<std::unique_ptr<Store>> Store::OpenWithContextAt(const Context& ctx,
                                                        std::shared_ptr<sqldb::DatabasePlace> place,
                                                        const std::string& path, Options options) {
  options = WithDefaults(std::move(options));
  sqldb::ConnSettings settings;
  settings.filename = place->engine_name();
  settings.vfs = sqldb::kPlacedFileSystem;
  settings.keep = std::move(place);
  settings.pragmas = ConnectionPragmas(options, true);
  if (Error err = WarmUp(ctx, settings)) return err;
  auto pool = Pool::Create([settings] { return sqldb::Conn::Open(settings); }, kMaxOpenConns);
  std::unique_ptr<Store> store(new Store(std::move(pool), path, options, false));
  MigrateEnv env{{options.now, options.sleep}, options.warn};
  if (Error err = Migrate(ctx, *store->pool_, env)) {
    store->Close();
    return Error::Wrap("running migrations", err);
  }
  return store;
}

Result<std::unique_ptr<Store>> Store::OpenReadOnly(const std::string& path, Options options) {
  auto place = sqldb::DatabasePlace::Find(path, false);
  if (!place.ok()) return place.error();
  return OpenReadOnlyAt(std::move(*place), path, std::move(options));
}

Result<std::unique_ptr<Store>> Store::OpenReadOnlyAt(std::shared_ptr<sqldb::DatabasePlace> place_found,
                                                     const std::string& path, Options options) {
  options = WithDefaults(std::move(options));
  auto* place = &place_found;
  sqldb::ConnSettings settings;
  settings.filename = ReadOnlyURI((*place)->engine_name());
  settings.vfs = sqldb::kPlacedFileSystem;
  settings.keep = *place;
  settings.uri = true;
  settings.read_only = true;
  settings.restricted = true;
  settings.max_length = options.max_value_bytes;
  settings.max_memory = options.max_query_memory;
  settings.max_sql_length = options.max_sql_bytes;
  settings.interruptible_functions = true;
  settings.pragmas = ConnectionPragmas(options, false);
  if (Error err = WarmUp(Context::Background(), settings)) return err;
  auto pool = Pool::Create([settings] { return sqldb::Conn::Open(settings); }, kMaxOpenConns);
  std::unique_ptr<Store> store(new Store(std::move(pool), path, options, true));
  store->place_ = *place;
  return store;
}

}  // namespace kelvrin::store
