// SQLite's functions as a table of pointers, filled when the library is
// loaded (sqlite_api.h). The header is used for its types and constants
// only; every call goes through the table.
#pragma once

#include <sqlite3.h>

namespace kelvrin::sqldb {

// One pointer per SQLite function the program calls, each typed with decltype of the header's
// declaration, so every call through the table has the header's exact signature. LoadSqliteApi
// fills the fields by name; a field added here needs its own Find line there, or it stays null and
// nothing reports it.
struct SqliteApi {
  decltype(&::sqlite3_bind_blob64) bind_blob64;
  decltype(&::sqlite3_bind_double) bind_double;
  decltype(&::sqlite3_bind_int64) bind_int64;
  decltype(&::sqlite3_bind_null) bind_null;
  decltype(&::sqlite3_bind_parameter_count) bind_parameter_count;
  decltype(&::sqlite3_bind_pointer) bind_pointer;
  decltype(&::sqlite3_bind_text64) bind_text64;
  decltype(&::sqlite3_bind_value) bind_value;
  decltype(&::sqlite3_clear_bindings) clear_bindings;
  decltype(&::sqlite3_close_v2) close_v2;
  decltype(&::sqlite3_column_blob) column_blob;
  decltype(&::sqlite3_column_bytes) column_bytes;
  decltype(&::sqlite3_column_count) column_count;
  decltype(&::sqlite3_column_decltype) column_decltype;
  decltype(&::sqlite3_column_double) column_double;
  decltype(&::sqlite3_column_int64) column_int64;
  decltype(&::sqlite3_column_name) column_name;
  decltype(&::sqlite3_column_text) column_text;
  decltype(&::sqlite3_column_type) column_type;
  decltype(&::sqlite3_column_value) column_value;
  decltype(&::sqlite3_compileoption_used) compileoption_used;
  decltype(&::sqlite3_config) config;
  decltype(&::sqlite3_context_db_handle) context_db_handle;
  decltype(&::sqlite3_create_function_v2) create_function_v2;
  decltype(&::sqlite3_db_config) db_config;
  decltype(&::sqlite3_db_handle) db_handle;
  decltype(&::sqlite3_db_release_memory) db_release_memory;
  decltype(&::sqlite3_errcode) errcode;
  decltype(&::sqlite3_errmsg) errmsg;
  decltype(&::sqlite3_errstr) errstr;
  decltype(&::sqlite3_exec) exec;
  decltype(&::sqlite3_extended_errcode) extended_errcode;
  decltype(&::sqlite3_extended_result_codes) extended_result_codes;
  decltype(&::sqlite3_file_control) file_control;
  decltype(&::sqlite3_finalize) finalize;
  // Passed as the destructor to result_text64 when a builder's text becomes a result, and called
  // directly to drop a builder's text that is not used.
  decltype(&::sqlite3_free) free;
  decltype(&::sqlite3_get_auxdata) get_auxdata;
  decltype(&::sqlite3_get_autocommit) get_autocommit;
  decltype(&::sqlite3_interrupt) interrupt;
  // FormatForSql calls it with -1, which reads SQLITE_LIMIT_LENGTH without changing it, to bound
  // widths and precisions.
  decltype(&::sqlite3_limit) limit;
  decltype(&::sqlite3_next_stmt) next_stmt;
  decltype(&::sqlite3_malloc64) malloc64;
  decltype(&::sqlite3_open_v2) open_v2;
  decltype(&::sqlite3_prepare_v2) prepare_v2;
  decltype(&::sqlite3_prepare_v3) prepare_v3;
  decltype(&::sqlite3_progress_handler) progress_handler;
  decltype(&::sqlite3_reset) reset;
  decltype(&::sqlite3_stmt_busy) stmt_busy;
  decltype(&::sqlite3_result_error) result_error;
  decltype(&::sqlite3_result_error_code) result_error_code;
  decltype(&::sqlite3_result_error_nomem) result_error_nomem;
  decltype(&::sqlite3_result_error_toobig) result_error_toobig;
  decltype(&::sqlite3_result_int64) result_int64;
  decltype(&::sqlite3_result_text64) result_text64;
  decltype(&::sqlite3_result_subtype) result_subtype;
  decltype(&::sqlite3_result_value) result_value;
  decltype(&::sqlite3_set_auxdata) set_auxdata;
  decltype(&::sqlite3_set_authorizer) set_authorizer;
  decltype(&::sqlite3_step) step;
  decltype(&::sqlite3_str_append) str_append;
  // Takes its count as an int; AppendRepeated casts its 64-bit padding counts down to fit.
  decltype(&::sqlite3_str_appendchar) str_appendchar;
  // A pointer to a variadic function, so arguments pass as C varargs: FormatForSql builds each
  // format with "ll" for 64-bit integers to match what it passes.
  decltype(&::sqlite3_str_appendf) str_appendf;
  // Checked after each conversion and inside the block loop of AppendRepeated, so work stops once
  // the builder has failed or passed the length limit.
  decltype(&::sqlite3_str_errcode) str_errcode;
  decltype(&::sqlite3_str_finish) str_finish;
  // Read before and after each conversion; the difference is the bytes made that the meter is
  // charged for.
  decltype(&::sqlite3_str_length) str_length;
  decltype(&::sqlite3_str_new) str_new;
  decltype(&::sqlite3_system_errno) system_errno;
  decltype(&::sqlite3_user_data) user_data;
  decltype(&::sqlite3_value_blob) value_blob;
  decltype(&::sqlite3_value_bytes) value_bytes;
  decltype(&::sqlite3_value_double) value_double;
  decltype(&::sqlite3_value_dup) value_dup;
  decltype(&::sqlite3_value_free) value_free;
  decltype(&::sqlite3_value_int64) value_int64;
  decltype(&::sqlite3_value_subtype) value_subtype;
  decltype(&::sqlite3_value_text) value_text;
  decltype(&::sqlite3_value_type) value_type;
  decltype(&::sqlite3_vfs_find) vfs_find;
  decltype(&::sqlite3_vfs_register) vfs_register;
};

}  // namespace kelvrin::sqldb
