/*
 * Loads the SQLite shared library at run time and fills a table of function pointers, one for each
 * engine call resolved here. LoadSqliteApi opens the library, looks up every symbol by name and
 * fails naming the first one missing. Sqlite runs that load once per process and returns a pointer
 * to the table, or the same error on every call.
 */
#include "internal/store/sqlite_api.h"

#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace kelvrin::store {

Result<SqliteApi> LoadSqliteApi(const char* library) {
  // Never closed: connections may live until the process ends.
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    // dlerror can return null, and then the library name alone is the message.
    return Error(std::string("loading SQLite: ") + (why ? why : library));
  }
  SqliteApi api{};
  std::string missing;
  // The cast takes each field's own pointer type from decltype; only the first missing name is
  // kept, though every lookup still runs.
  auto resolve = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    if (fn == nullptr && missing.empty()) missing = name;
  };
  resolve(api.bind_blob64, "sqlite3_bind_blob64");
  resolve(api.bind_double, "sqlite3_bind_double");
  resolve(api.bind_int64, "sqlite3_bind_int64");
  resolve(api.bind_null, "sqlite3_bind_null");
  resolve(api.bind_parameter_count, "sqlite3_bind_parameter_count");
  resolve(api.bind_text64, "sqlite3_bind_text64");
  resolve(api.clear_bindings, "sqlite3_clear_bindings");
  resolve(api.close_v2, "sqlite3_close_v2");
  resolve(api.column_blob, "sqlite3_column_blob");
  resolve(api.column_bytes, "sqlite3_column_bytes");
  resolve(api.column_count, "sqlite3_column_count");
  resolve(api.column_decltype, "sqlite3_column_decltype");
  resolve(api.column_double, "sqlite3_column_double");
  resolve(api.column_int64, "sqlite3_column_int64");
  resolve(api.column_name, "sqlite3_column_name");
  resolve(api.column_text, "sqlite3_column_text");
  resolve(api.column_type, "sqlite3_column_type");
  resolve(api.db_config, "sqlite3_db_config");
  resolve(api.db_handle, "sqlite3_db_handle");
  resolve(api.errcode, "sqlite3_errcode");
  resolve(api.errmsg, "sqlite3_errmsg");
  resolve(api.errstr, "sqlite3_errstr");
  resolve(api.exec, "sqlite3_exec");
  resolve(api.extended_errcode, "sqlite3_extended_errcode");
  resolve(api.extended_result_codes, "sqlite3_extended_result_codes");
  resolve(api.finalize, "sqlite3_finalize");
  resolve(api.free, "sqlite3_free");
  resolve(api.get_autocommit, "sqlite3_get_autocommit");
  resolve(api.limit, "sqlite3_limit");
  resolve(api.open_v2, "sqlite3_open_v2");
  resolve(api.prepare_v2, "sqlite3_prepare_v2");
  resolve(api.prepare_v3, "sqlite3_prepare_v3");
  resolve(api.progress_handler, "sqlite3_progress_handler");
  resolve(api.reset, "sqlite3_reset");
  resolve(api.set_authorizer, "sqlite3_set_authorizer");
  resolve(api.step, "sqlite3_step");
  resolve(api.system_errno, "sqlite3_system_errno");
  // One missing symbol fails the whole load, so no caller ever gets a table with a null entry.
  if (!missing.empty()) {
    return Error("loading SQLite: " + std::string(library) + " has no " + missing);
  }
  return api;
}

Result<const SqliteApi*> Sqlite() {
  // Thread-safe one-time load; a failure is remembered and given again.
  static const Result<SqliteApi> loaded = LoadSqliteApi("libsqlite3.so.0");
  if (!loaded.ok()) return loaded.error();
  // The pointer refers to the static table, which lives until the process ends.
  return &*loaded;
}

}  // namespace kelvrin::store
