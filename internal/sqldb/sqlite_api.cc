/*
 * Loads the SQLite shared library at run time, fills a SqliteApi table with pointers to its
 * functions, and hands out one table for the whole process. LoadSqliteApi opens the named library
 * and resolves each function by its sqlite3_ name into the field of the same function. It returns
 * an error if the library does not open or any name is not found. Sqlite() does this once for
 * "libsqlite3.so.0" and, on success, installs the counting allocator and the placed file system.
 * Every later call returns the same pointer or the same stored error.
 */
#include "internal/sqldb/sqlite_api.h"

#include <string>
#include <type_traits>

#include "internal/base/library.h"
#include "internal/sqldb/db_place.h"
#include "internal/sqldb/engine_memory.h"

namespace kelvrin::sqldb {

Result<SqliteApi> LoadSqliteApi(const char* library) {
  // Never closed: connections may live until the process ends.
  auto lib = base::Library::Open(library, "SQLite");
  // A library that does not open returns its error before any name is looked up.
  if (!lib) return lib.error();
  // Value-initialized, so each pointer is null until Find fills it.
  SqliteApi api{};
  // The string must name the function whose type the field was declared with; the compiler does
  // not check that pairing, so a mismatched name here would store a function of another signature.
  lib->Find(api.bind_blob64, "sqlite3_bind_blob64");
  lib->Find(api.bind_double, "sqlite3_bind_double");
  lib->Find(api.bind_int64, "sqlite3_bind_int64");
  lib->Find(api.bind_null, "sqlite3_bind_null");
  lib->Find(api.bind_parameter_count, "sqlite3_bind_parameter_count");
  lib->Find(api.bind_pointer, "sqlite3_bind_pointer");
  lib->Find(api.bind_text64, "sqlite3_bind_text64");
  lib->Find(api.bind_value, "sqlite3_bind_value");
  lib->Find(api.clear_bindings, "sqlite3_clear_bindings");
  lib->Find(api.close_v2, "sqlite3_close_v2");
  lib->Find(api.column_blob, "sqlite3_column_blob");
  lib->Find(api.column_bytes, "sqlite3_column_bytes");
  lib->Find(api.column_count, "sqlite3_column_count");
  lib->Find(api.column_decltype, "sqlite3_column_decltype");
  lib->Find(api.column_double, "sqlite3_column_double");
  lib->Find(api.column_int64, "sqlite3_column_int64");
  lib->Find(api.column_name, "sqlite3_column_name");
  lib->Find(api.column_text, "sqlite3_column_text");
  lib->Find(api.column_type, "sqlite3_column_type");
  lib->Find(api.column_value, "sqlite3_column_value");
  lib->Find(api.compileoption_used, "sqlite3_compileoption_used");
  lib->Find(api.config, "sqlite3_config");
  lib->Find(api.context_db_handle, "sqlite3_context_db_handle");
  lib->Find(api.create_function_v2, "sqlite3_create_function_v2");
  lib->Find(api.db_config, "sqlite3_db_config");
  lib->Find(api.db_handle, "sqlite3_db_handle");
  lib->Find(api.db_release_memory, "sqlite3_db_release_memory");
  lib->Find(api.errcode, "sqlite3_errcode");
  lib->Find(api.errmsg, "sqlite3_errmsg");
  lib->Find(api.errstr, "sqlite3_errstr");
  lib->Find(api.exec, "sqlite3_exec");
  lib->Find(api.extended_errcode, "sqlite3_extended_errcode");
  lib->Find(api.extended_result_codes, "sqlite3_extended_result_codes");
  lib->Find(api.file_control, "sqlite3_file_control");
  lib->Find(api.finalize, "sqlite3_finalize");
  lib->Find(api.free, "sqlite3_free");
  lib->Find(api.get_auxdata, "sqlite3_get_auxdata");
  lib->Find(api.get_autocommit, "sqlite3_get_autocommit");
  lib->Find(api.interrupt, "sqlite3_interrupt");
  lib->Find(api.limit, "sqlite3_limit");
  lib->Find(api.next_stmt, "sqlite3_next_stmt");
  lib->Find(api.malloc64, "sqlite3_malloc64");
  lib->Find(api.open_v2, "sqlite3_open_v2");
  lib->Find(api.prepare_v2, "sqlite3_prepare_v2");
  lib->Find(api.prepare_v3, "sqlite3_prepare_v3");
  lib->Find(api.progress_handler, "sqlite3_progress_handler");
  lib->Find(api.reset, "sqlite3_reset");
  lib->Find(api.stmt_busy, "sqlite3_stmt_busy");
  lib->Find(api.result_error, "sqlite3_result_error");
  lib->Find(api.result_error_code, "sqlite3_result_error_code");
  lib->Find(api.result_error_nomem, "sqlite3_result_error_nomem");
  lib->Find(api.result_error_toobig, "sqlite3_result_error_toobig");
  lib->Find(api.result_subtype, "sqlite3_result_subtype");
  lib->Find(api.result_int64, "sqlite3_result_int64");
  lib->Find(api.result_text64, "sqlite3_result_text64");
  lib->Find(api.result_value, "sqlite3_result_value");
  lib->Find(api.set_auxdata, "sqlite3_set_auxdata");
  lib->Find(api.set_authorizer, "sqlite3_set_authorizer");
  lib->Find(api.step, "sqlite3_step");
  lib->Find(api.str_append, "sqlite3_str_append");
  lib->Find(api.str_appendchar, "sqlite3_str_appendchar");
  lib->Find(api.str_appendf, "sqlite3_str_appendf");
  lib->Find(api.str_errcode, "sqlite3_str_errcode");
  lib->Find(api.str_finish, "sqlite3_str_finish");
  lib->Find(api.str_length, "sqlite3_str_length");
  lib->Find(api.str_new, "sqlite3_str_new");
  lib->Find(api.system_errno, "sqlite3_system_errno");
  lib->Find(api.user_data, "sqlite3_user_data");
  lib->Find(api.value_blob, "sqlite3_value_blob");
  lib->Find(api.value_bytes, "sqlite3_value_bytes");
  lib->Find(api.value_double, "sqlite3_value_double");
  lib->Find(api.value_dup, "sqlite3_value_dup");
  lib->Find(api.value_free, "sqlite3_value_free");
  lib->Find(api.value_int64, "sqlite3_value_int64");
  lib->Find(api.value_subtype, "sqlite3_value_subtype");
  lib->Find(api.value_text, "sqlite3_value_text");
  lib->Find(api.value_type, "sqlite3_value_type");
  lib->Find(api.vfs_find, "sqlite3_vfs_find");
  lib->Find(api.vfs_register, "sqlite3_vfs_register");
  // Only after every lookup is the result checked; the test expects libc.so.6 to be reported as
  // "loading SQLite: libc.so.6 has no sqlite3_bind_blob64", the first name asked for.
  if (Error missing = lib->Missing()) return missing;
  return api;
}

// The table lives in a function-local static, so the pointer returned stays valid until the
// process ends.
Result<const SqliteApi*> Sqlite() {
  // Thread-safe one-time load; a failure is remembered and given again.
  // The counting allocator goes in before anything initializes the library.
  static const Result<SqliteApi> loaded = [] {
    // The lambda runs once under the language's guarded static initialization; a failed load is
    // kept and never retried.
    Result<SqliteApi> api = LoadSqliteApi("libsqlite3.so.0");
    if (api.ok()) {
      // Both installs run inside the one-time initializer, so a thread that calls Sqlite()
      // meanwhile waits and never gets the table before they are in place.
      InstallCountingAllocator(*api);
      InstallPlacedFileSystem(*api);
    }
    return api;
  }();
  // Each call returns a copy of the stored error.
  if (!loaded.ok()) return loaded.error();
  // Lib() dereferences this result without checking it, so a failed load must be caught through
  // Sqlite() first.
  return &*loaded;
}

}  // namespace kelvrin::sqldb
