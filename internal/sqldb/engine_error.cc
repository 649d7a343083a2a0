/*
 * Builds errors from engine result codes with the code attached as a SqliteError payload, and
 * tests errors for those codes. The public builders pick a message: the connection's own when its
 * last code matches, otherwise the library's text for the code. They then go through the
 * three-argument builder, which marks a full disk, and the private builder attaches the payload.
 * IsDiskFull, IsTooBig and IsBusy read that payload, and IsBusy also searches the message text.
 */
#include "internal/sqldb/engine_error.h"

#include <cerrno>
#include <memory>
#include <utility>

#include "internal/sqldb/sqlite_api.h"

namespace kelvrin::sqldb {

namespace {

Error EngineError(int rc, std::string message, bool disk_full) {
  auto payload = std::make_shared<SqliteError>();
  // The primary code is the low byte of the extended one: 266 & 0xff gives 10.
  payload->code = rc & 0xff;
  payload->extended_code = rc;
  payload->disk_full = disk_full;
  return Error::WithPayload(std::move(message), std::move(payload));
}

}  // namespace

Error EngineError(int rc, std::string message) {
  return EngineError(rc, std::move(message), (rc & 0xff) == SQLITE_FULL);
}

Error EngineError(sqlite3* db, int rc) {
  // With no library loaded there is neither connection nor text to ask, so the message is just the
  // number.
  if (!Sqlite().ok()) return EngineError(rc, "SQLite error " + std::to_string(rc));
  std::string msg;
  // The connection's message is used only when its last code matches rc, fully or in primary code;
  // otherwise it may describe another failure, and the generic text for rc is taken.
  if (db != nullptr && Lib().errcode(db) == rc) {
    msg = Lib().errmsg(db);
  } else if (db != nullptr && (Lib().extended_errcode(db) & 0xff) == (rc & 0xff)) {
    msg = Lib().errmsg(db);
  } else {
    msg = Lib().errstr(rc);
  }
  return EngineError(db, rc, std::move(msg));
}

Error EngineError(sqlite3* db, int rc, std::string msg) {
  // A full disk often comes back as an I/O error (creating the shared
  // memory or log file of a database, say); the system's error tells.
  if (db != nullptr && Sqlite().ok() && (rc & 0xff) == SQLITE_IOERR) {
    int sys = Lib().system_errno(db);
    // With ENOSPC, a message "I/O" becomes "disk is full (I/O: no space left on device)".
    if (sys == ENOSPC || sys == EDQUOT) {
      std::string text = sys == ENOSPC ? "disk is full (" : "disk quota exceeded (";
      text.append(msg);
      text.append(sys == ENOSPC ? ": no space left on device)" : ")");
      return EngineError(rc, std::move(text), true);
    }
  }
  // SQLite's own text of SQLITE_FULL says "database or disk is full".
  return EngineError(rc, std::move(msg), (rc & 0xff) == SQLITE_FULL);
}

bool IsDiskFull(const Error& err) {
  const auto* e = err ? err.As<SqliteError>() : nullptr;
  return e != nullptr && e->disk_full;
}

bool IsTooBig(const Error& err) {
  const auto* e = err ? err.As<SqliteError>() : nullptr;
  return e != nullptr && (e->code & 0xff) == SQLITE_TOOBIG;
}

bool IsBusy(const Error& err) {
  if (!err) return false;
  if (const auto* e = err.As<SqliteError>()) {
    if (e->code == SQLITE_BUSY || e->code == SQLITE_LOCKED) return true;
  }
  // The text check catches errors that carry the words but no engine payload.
  const std::string& m = err.message();
  for (const char* needle :
       {"SQLITE_BUSY", "SQLITE_LOCKED", "database is locked", "database table is locked"}) {
    if (m.find(needle) != std::string::npos) return true;
  }
  return false;
}

const Error& ErrNoRows() {
  static const Error err = Error::Sentinel("sql: no rows in result set");
  return err;
}

}  // namespace kelvrin::sqldb
