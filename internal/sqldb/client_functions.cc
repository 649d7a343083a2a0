#include "internal/sqldb/client_functions.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <string>

#include "internal/sqldb/client_callable.h"
#include "internal/sqldb/fts5_api.h"
#include "internal/sqldb/sqlite_api.h"

namespace kelvrin::sqldb {

namespace {

constexpr const auto& kAllowed = detail::kClientCallable;

// ClientMayCall's binary search needs the list sorted; an entry out of order fails to compile.
static_assert(std::is_sorted(kAllowed.begin(), kAllowed.end()));

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The full-text engine's refused auxiliary functions, and one for each
// that only fails.
constexpr const char* kRefusedFullText[] = {"highlight", "snippet"};

template <int kIndex>
void RefusedFullText(const Fts5ExtensionApi*, Fts5Context*, sqlite3_context* ctx, int, sqlite3_value**) {
  (**Sqlite()).result_error(ctx, RefusedFunctionMessage(kRefusedFullText[kIndex]).c_str(), -1);
}
constexpr fts5_extension_function kRefusedFullTextFuncs[] = {RefusedFullText<0>, RefusedFullText<1>};
static_assert(std::size(kRefusedFullText) == std::size(kRefusedFullTextFuncs));

}  // namespace

bool ClientMayCall(std::string_view name) {
  // Lowered first because the list is lower case, so "UPPER" finds "upper".
  return std::binary_search(kAllowed.begin(), kAllowed.end(), std::string_view(Lower(name)));
}

std::string RefusedFunctionMessage(std::string_view name) {
  return "sql: the function " + Lower(name) +
         " may not be used in a query (its work is not known to end within the time limit)";
}

Error RefuseFullTextFunctions(sqlite3* db) {
  fts5_api* api = Fts5Api(db);
  // Without the full-text engine there is nothing to refuse, so this succeeds.
  if (api == nullptr) return Error();
  for (size_t i = 0; i < std::size(kRefusedFullText); ++i) {
    int rc = api->xCreateFunction(api, kRefusedFullText[i], nullptr, kRefusedFullTextFuncs[i], nullptr);
    if (rc != SQLITE_OK) {
      return Error(std::string("refusing the function ") + kRefusedFullText[i] + ": " + (**Sqlite()).errstr(rc));
    }
  }
  return Error();
}

}  // namespace kelvrin::sqldb
