#include "internal/sqldb/client_json.h"

#include <array>
#include <iterator>
#include <utility>
#include <vector>

#include "internal/sqldb/builtin_function.h"
#include "internal/sqldb/sqlite_api.h"

namespace kelvrin::sqldb {

namespace {

// The functions bounded here, in the order of their wrappers (Bounded<I>).
constexpr const char* kBounded[] = {"json_set", "json_insert"};
constexpr std::size_t kBoundedCount = std::size(kBounded);

// The engine's own of each, found once.
const Result<BuiltinFunction>& EngineFunction(std::size_t i) {
  static const std::vector<Result<BuiltinFunction>> found = [] {
    std::vector<Result<BuiltinFunction>> all;
    for (const char* name : kBounded) all.push_back(FindBuiltinFunction(name, -1));
    return all;
  }();
  return found[i];
}

// Whether the path argument `path` may be used, read as the engine reads
// it: a value of any kind as its text up to the first NUL (a blob's bytes,
// a number's digits). Else the call fails, naming the limit.
bool PathWithinLimit(sqlite3_context* ctx, sqlite3_value* path) {
  const SqliteApi& L = Lib();
  if (L.value_type(path) == SQLITE_NULL) return true;
  // (No text: the engine's own reads none either, and fails or skips it.)
  const char* text = reinterpret_cast<const char*>(L.value_text(path));
  if (text == nullptr) return true;
  const std::size_t n = JsonPathComponents(text);
  if (n <= kMaxJsonPathComponents) return true;
  L.result_error(ctx, JsonPathTooLongMessage(n).c_str(), -1);
  return false;
}

// kBounded[I]: its paths counted, then the engine's own called with the
// same context, which it answers (value, subtype or error) as its own.
template <std::size_t I>
void Bounded(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  for (int i = 1; i < argc; i += 2) {
    if (!PathWithinLimit(ctx, argv[i])) return;
  }
  EngineFunction(I)->call(ctx, argc, argv);
}

template <std::size_t... I>
constexpr std::array<SqlFunction, kBoundedCount> BoundedFunctions(std::index_sequence<I...>) {
  return {Bounded<I>...};
}
constexpr std::array<SqlFunction, kBoundedCount> kBoundedFunctions =
    BoundedFunctions(std::make_index_sequence<kBoundedCount>());

// In place of a bounded function whose engine's own was not found: every
// call fails with why.
void Unreached(sqlite3_context* ctx, int, sqlite3_value**) {
  Lib().result_error(ctx, static_cast<const std::string*>(Lib().user_data(ctx))->c_str(), -1);
}

void DeleteMessage(void* p) { delete static_cast<std::string*>(p); }

}  // namespace

std::size_t JsonPathComponents(std::string_view path) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '[') {
      ++n;
    } else if (c == '.') {
      ++n;
      // A quoted key holds any character up to its closing quote.
      if (i + 1 < path.size() && path[i + 1] == '"') {
        const std::size_t close = path.find('"', i + 2);
        if (close == std::string_view::npos) break;
        i = close;
      }
    }
  }
  return n;
}

std::string JsonPathTooLongMessage(std::size_t components) {
  return "json path has " + std::to_string(components) + " components, more than the limit of " +
         std::to_string(kMaxJsonPathComponents);
}

Error BoundJsonPaths(sqlite3* db) {
  const SqliteApi& L = Lib();
  // As the engine flags its own: the same answer for the same arguments,
  // harmless in a schema.
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  for (std::size_t i = 0; i < kBoundedCount; ++i) {
    const Result<BuiltinFunction>& engine = EngineFunction(i);
    int rc = SQLITE_OK;
    if (engine.ok()) {
      rc = L.create_function_v2(db, kBounded[i], -1, flags, engine->user_data, kBoundedFunctions[i], nullptr,
                                nullptr, nullptr);
    } else {
      auto* message = new std::string(std::string(kBounded[i]) + ": " + engine.error().message());
      rc = L.create_function_v2(db, kBounded[i], -1, flags, message, Unreached, nullptr, nullptr, DeleteMessage);
    }
    if (rc != SQLITE_OK) return Error(std::string("bounding the function ") + kBounded[i] + ": " + L.errstr(rc));
  }
  return Error();
}

}  // namespace kelvrin::sqldb
