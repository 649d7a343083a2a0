#include "internal/setup/purge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/client/cache_folder.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/config/config.h"
#include "internal/jsontext/json.h"
#include "internal/localdata/readpath.h"
#include "internal/sqldb/db_place.h"
#include "internal/store/store.h"
#include "internal/trustedfs/file_place.h"
#include "internal/trustedfs/path_trust.h"

namespace kelvrin::setup {

namespace {

constexpr size_t kMaxEntries = 10000;
constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;

Error fail(const char* text, const Error& cause = Error()) {
  return cause ? Error::WithCause(text, cause) : Error(text);
}

// Acts in the cache's folder through the folder it walked (see
// client::CacheFolder): an entry that is not a regular file of this user's,
// or is too large, is counted as unclassified and left.
Error purgeCache(const cliutil::Context& ctx, const std::string& dir, sensitiveCacheCleanup& r) {
  // A link there is followed as the cache's writes follow it (this user's
  // or root's only): what it leads to must be a folder. A way that cannot
  // be walked is for the cache's own open to refuse.
  auto place = trustedfs::FilePlace::Find(dir, {.existing = true});
  if (!place.ok() && place.error().Is(trustedfs::ErrNoSuchFile())) return Error();
  if (!place.ok() && place.error().Is(trustedfs::ErrNotFolder())) return fail("cannot inspect legacy HTTP cache");
  if (!place.ok()) return Error::Wrap("cannot inspect legacy HTTP cache", place.error());
  if (!S_ISDIR(place->status.st_mode)) return fail("HTTP cache must be a regular directory");
  // The folder checked is the one purged: entered from the folder that
  // holds it, never walked to by its path again.
  auto entered = trustedfs::EnterFound(*place);
  if (!entered.ok()) return Error::Wrap("cannot inspect legacy HTTP cache", entered.error());
  auto folder = client::CacheFolder::In(std::move(*entered));
  auto listed = folder->Names(kMaxEntries);
  if (!listed.ok()) return fail("cannot inspect legacy HTTP cache");
  std::vector<std::string> names = std::move(*listed);
  if (names.size() > kMaxEntries) return fail("legacy cache exceeds cleanup bound; review it manually");
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    if (Error err = ctx.Err()) return err;
    if (name.size() < 5 || !name.ends_with(".json")) continue;
    auto entry = folder->Read(name, kMaxFileBytes);
    if (!entry) {
      r.unclassifiedFiles++;
      continue;
    }
    // Numbers as text: a huge number never lets a sensitive answer stay.
    auto value = jsontext::DecodeKeepNumbers(entry->data);
    if (!value) {
      r.unclassifiedFiles++;
      continue;
    }
    if (!containsManagementConfiguration(*value)) continue;
    if (folder->Remove(name)) return fail("cannot remove a legacy sensitive response");
    r.httpResponsesRemoved++;
  }
  return Error();
}

// Rows changed by the connection's last INSERT, UPDATE or DELETE; 0 when
// the count cannot be read.
int64_t changedRows(sqldb::Conn& conn) {
  auto stmt = conn.Prepare("SELECT changes()");
  if (!stmt) return 0;
  auto row = stmt->Step();
  if (!row || !*row) return 0;
  return stmt->ColumnInt(0);
}

Error purgeDatabase(const cliutil::Context& ctx, const std::string& dbPath, sensitiveCacheCleanup& r) {
  auto place = trustedfs::FilePlace::Find(dbPath, {.follow_last = false, .existing = true});
  if (!place.ok() && place.error().Is(trustedfs::ErrNoSuchFile())) return Error();
  if ((!place.ok() && place.error().Is(trustedfs::ErrNotFolder())) ||
      (place.ok() && !S_ISREG(place->status.st_mode))) {
    return fail("legacy database must be a regular file");
  }

  // The file checked is the one cleaned: the engine opens it in the folder
  // walked, and only while it is that very file (a link or another file
  // put at its name since is refused).
  auto at = sqldb::DatabasePlace::Inherit(
      std::move(place->folder), place->name,
      {.known = true, .dev = place->status.st_dev, .ino = place->status.st_ino, .ctime = place->status.st_ctim});
  if (!at.ok()) return fail("cannot open legacy cache database", at.error());
  auto opened = store::Store::OpenWithContextAt(ctx, std::move(*at), dbPath);
  if (!opened) return fail("cannot open legacy cache database", opened.error());
  std::unique_ptr<store::Store> st_handle = std::move(*opened);
  Error result;
  {
    auto lease = st_handle->DB().Acquire(ctx);
    if (!lease) {
      st_handle->Close();
      return fail("cannot open cleanup connection", lease.error());
    }
    sqldb::Conn& conn = **lease;
    result = [&]() -> Error {
      if (Error err = conn.Exec("PRAGMA secure_delete=ON")) return fail("cannot enable database cleanup", err);
      if (Error err = conn.Exec("BEGIN")) return fail("cannot begin cache cleanup", err);
      static constexpr const char* kStatements[] = {
          "DELETE FROM resources_fts WHERE resource_type IN ('management-apps','callbacks-api')",
          "DELETE FROM resources WHERE resource_type IN ('management-apps','callbacks-api')",
          "DELETE FROM management_apps",
          "DELETE FROM callbacks_api",
          "DELETE FROM sync_state WHERE resource_type IN ('management-apps','callbacks-api')",
      };
      int64_t removed = 0;
      for (const char* sql : kStatements) {
        if (Error err = conn.Exec(sql)) {
          (void)conn.Exec("ROLLBACK");
          return fail("legacy database cleanup failed", err);
        }
        removed += changedRows(conn);
      }
      if (Error err = conn.Exec("COMMIT")) {
        (void)conn.Exec("ROLLBACK");
        return fail("cannot commit cache cleanup", err);
      }
      r.sqliteRecordsRemoved = removed;
      if (Error err = conn.Exec("INSERT INTO resources_fts(resources_fts) VALUES('optimize')")) {
        return fail("records removed; search index compaction requires manual review", err);
      }
      if (Error err = conn.Exec("VACUUM")) return fail("records removed; database compaction requires manual review", err);
      if (Error err = conn.Exec("PRAGMA wal_checkpoint(TRUNCATE)")) {
        return fail("records removed; database journal cleanup requires manual review", err);
      }
      return Error();
    }();
  }
  st_handle->Close();
  return result;
}

}  // namespace

bool containsManagementConfiguration(const nlohmann::json& value) {
  // Objects are looked into through their data member, lists through every
  // element; the walk keeps its own stack, as a cached answer may be nested
  // as deep as the reader allows.
  std::vector<const nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    const nlohmann::json& v = *pending.back();
    pending.pop_back();
    if (v.is_object()) {
      auto cfg = v.find("config");
      if (cfg != v.end() && cfg->is_array()) {
        for (const auto& item : *cfg) {
          if (!item.is_object()) continue;
          auto id = item.find("internalIdentifier");
          if (id != item.end() && id->is_string()) return true;
        }
      }
      auto data = v.find("data");
      if (data != v.end()) pending.push_back(&*data);
    } else if (v.is_array()) {
      for (const auto& item : v) pending.push_back(&item);
    }
  }
  return false;
}

sensitiveCacheCleanup purgeSensitiveCache(const cliutil::Context& ctx, const std::string& cacheDir,
                                          const std::string& dbPath) {
  sensitiveCacheCleanup r;
  if (Error err = purgeCache(ctx, cacheDir, r)) {
    r.error = err;
    return r;
  }
  if (Error err = purgeDatabase(ctx, dbPath, r)) r.error = err;
  return r;
}

std::unique_ptr<command::Command> newSetupPurgeSensitiveCacheCmd(cmdcore::rootFlags& flags) {
  auto confirm = std::make_shared<bool>(false);
  auto cmd = std::make_unique<command::Command>("purge-sensitive-cache");
  cmd->short_help = "Remove identifiable legacy management/callback cache records without clearing credentials";
  cmd->args = command::NoArgs();
  cmd->Flags().BoolVar(confirm.get(), "confirm", false,
                       "Explicitly approve removing identifiable legacy sensitive cache records");
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, confirm](command::Command& c, const std::vector<std::string>&) -> Error {
    if (!*confirm) {
      return cmdcore::usageErr(Error(
          "explicit --confirm is required to remove legacy sensitive cache records; this does not delete "
          "credentials or unrelated cache records"));
    }
    std::string home = config::HomeDir(fp->env);
    if (home.empty()) return Error("cannot resolve legacy cache location");
    sensitiveCacheCleanup r = purgeSensitiveCache(cliutil::Context::Background(), home + "/.cache/kelvrin/http",
                                                  localdata::defaultDBPath("kelvrin", fp->env));
    if (r.error) return r.error;
    nlohmann::ordered_json report;
    report["http_responses_removed"] = r.httpResponsesRemoved;
    report["sqlite_records_removed"] = r.sqliteRecordsRemoved;
    report["unclassified_files"] = r.unclassifiedFiles;
    report["note"] = r.note;
    return fp->printJSON(c, report);
  };
  return cmd;
}

}  // namespace kelvrin::setup
