// The engine's own implementation of one of its built-in SQL functions, for
// a replacement that looks at the arguments first and then hands the call
// to it as it is (client_json.h). Reached through the engine's function
// table instead, the call would cost a statement of its own on a
// connection that does not know the replacement: several times the
// function's own work for each row.
//
// The engine has no call that gives a built-in's implementation. It is
// found once in the engine's loaded library: in the records of its table of
// built-ins, which lie in the library's writable data, read with the layout
// of a function record. That layout is not the engine's promise, so it is
// checked first against a function registered and called here (its record
// must hold its argument count, data, code and name where the layout puts
// them), and a record of the library is taken only when its name, its
// argument count and its code (in the library's code) all fit. When a check
// fails, the function is not found: an error says why.
#pragma once

#include <string_view>

#include "internal/base/error.h"

struct sqlite3_context;
struct sqlite3_value;

namespace kelvrin::sqldb {

using SqlFunction = void (*)(sqlite3_context*, int, sqlite3_value**);

struct BuiltinFunction {
  SqlFunction call = nullptr;
  // What the function reads as its data (sqlite3_user_data): a replacement
  // that calls it is registered with the same.
  void* user_data = nullptr;
};

// The engine's built-in scalar function `name` of `args` arguments (-1: any
// number). Each call reads the library's data (some tens of kilobytes):
// keep what it finds.
Result<BuiltinFunction> FindBuiltinFunction(std::string_view name, int args);

}  // namespace kelvrin::sqldb
