#include "internal/sqldb/authorizer.h"

#include <strings.h>

#include <string>

#include "internal/sqldb/client_functions.h"
#include "internal/sqldb/sqlite_table.h"

namespace kelvrin::sqldb {

namespace {

bool EqualsIgnoreCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Pragmas that take an argument only to read (PRAGMA table_info(x)).
bool IsReadingPragmaWithArgument(const char* name) {
  static const char* const kNames[] = {"table_info",  "table_xinfo",      "index_info",
                                       "index_xinfo", "index_list",       "foreign_key_list",
                                       "quick_check", "integrity_check",  "foreign_key_check"};
  for (const char* n : kNames) {
    if (EqualsIgnoreCase(name, n)) return true;
  }
  return false;
}

}  // namespace

int RestrictedAuthorizer(void* refused, int action, const char* arg1, const char* arg2, const char*,
                         const char*) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
      return SQLITE_DENY;
    case SQLITE_PRAGMA: {
      if (arg1 == nullptr) return SQLITE_DENY;
      if (arg2 != nullptr && !IsReadingPragmaWithArgument(arg1)) return SQLITE_DENY;
      // These act even when called without an argument, so they are denied by name.
      static const char* const kActing[] = {"wal_checkpoint", "optimize", "shrink_memory",
                                            "incremental_vacuum", "writable_schema"};
      for (const char* n : kActing) {
        if (EqualsIgnoreCase(arg1, n)) return SQLITE_DENY;
      }
      return SQLITE_OK;
    }
    case SQLITE_FUNCTION:
      // arg2 is the function's name; when it is null, "(unnamed)" is stored instead, and `refused`
      // must point at a std::string.
      if (arg2 != nullptr && ClientMayCall(arg2)) return SQLITE_OK;
      *static_cast<std::string*>(refused) = arg2 != nullptr ? arg2 : "(unnamed)";
      return SQLITE_DENY;
    default:
      return SQLITE_OK;
  }
}

}  // namespace kelvrin::sqldb
