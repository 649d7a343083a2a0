// Fuzz target of the functions replaced on a watched connection (instr,
// replace, like, glob, trim, printf, format) and bounded on a client's
// (json_set, json_insert): each gives the engine's own outcome (value, kind,
// subtype or error) for any arguments, texts or blobs, valid UTF-8 or not;
// but for a path of more components than a document may nest, which ours
// refuses (and the engine's own is not asked: it may run out of stack), and
// for a printf whose output passes the length limit (1
// MiB on both connections here), which the engine's own answers with NULL
// and ours with the error "string or blob too big". The engine's own
// printf pads a width or precision out in full before it looks at the
// limit, for seconds at a large one: a printf case is compared only when no
// argument can ask for one (no run of six digits, nor a '*' beside an
// argument that reads as a number of six digits or more).
//
// Input: a byte of flags (bit i: argument i+1 is bound as a blob), the
// lengths of the first and second arguments (a byte each), those
// arguments, and the rest as the third.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sqldb/client_json.h"
#include "internal/sqldb/differential_testing.h"
#include "internal/sqldb/sqlite_api.h"
#include "tests/fuzz/require.h"

using kelvrin::fuzz::Require;
using namespace kelvrin::sqldb;

namespace {

testing::TwinConns& Twins() {
  static testing::TwinConns twins = [] {
    auto opened = testing::OpenTwins(/*restricted=*/true);
    if (!opened.ok()) std::abort();
    for (Conn* c : {opened->ours.get(), opened->engines.get()}) {
      (**Sqlite()).limit(c->handle(), SQLITE_LIMIT_LENGTH, 1 << 20);
    }
    return std::move(opened).value();
  }();
  return twins;
}

// Whether some argument can ask printf for a width or precision of 100,000
// or more: as digits in a format, or as the number a '*' takes.
bool MayAskForAHugeWidth(const std::string (&parts)[3]) {
  bool star = false;
  for (const std::string& part : parts) {
    size_t digits = 0;
    for (char c : part) {
      digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
      if (digits >= 6) return true;
    }
    star = star || part.find('*') != std::string::npos;
  }
  if (!star) return false;
  for (const std::string& part : parts) {
    const double number = std::strtod(part.c_str(), nullptr);
    if (!(std::abs(number) < 1e5)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const unsigned flags = data[0];
  size_t first = data[1];
  size_t second = data[2];
  std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);
  first = std::min(first, rest.size());
  second = std::min(second, rest.size() - first);
  const std::string parts[] = {rest.substr(0, first), rest.substr(first, second), rest.substr(first + second)};
  std::vector<BindValue> args;
  for (int i = 0; i < 3; ++i) {
    if (flags & (1u << i)) {
      args.emplace_back(Bytes{parts[i]});
    } else {
      args.emplace_back(parts[i]);
    }
  }
  static const char* const kQueries[] = {
      "SELECT like(?1, ?2), ?3 IS NULL",       "SELECT like(?1, ?2, ?3)",   "SELECT glob(?1, ?2), ?3 IS NULL",
      "SELECT instr(?1, ?2), ?3 IS NULL",      "SELECT replace(?1, ?2, ?3)", "SELECT trim(?1, ?2), ?3 IS NULL",
      "SELECT ltrim(?1, ?2), ?3 IS NULL",      "SELECT rtrim(?1, ?2), ?3 IS NULL",
      // The third argument may be longer than 255 bytes: a set character of
      // any length, a long pattern.
      "SELECT trim(?1, ?3), ?2 IS NULL",       "SELECT glob(?3, ?1), ?2 IS NULL",
  };
  for (const char* sql : kQueries) {
    Require(testing::Outcome(*Twins().ours, sql, args) == testing::Outcome(*Twins().engines, sql, args),
            "the replaced function gives the engine's outcome");
  }
  // ?2 the path.
  static const char* const kJson[] = {
      "SELECT json_set(?1, ?2, ?3), json_insert(?1, ?2, ?3)",
      "SELECT json_array(json_set(?1, ?2, ?3)), subtype(json_set(?1, ?2, ?3)), subtype(json_insert(?1, ?2, ?3))",
      "SELECT json_set(?3, '$.a', json_set(?1, ?2, ?3))",
  };
  const std::string_view path_text(parts[1].c_str());
  if (JsonPathComponents(path_text) <= kMaxJsonPathComponents) {
    for (const char* sql : kJson) {
      Require(testing::Outcome(*Twins().ours, sql, args) == testing::Outcome(*Twins().engines, sql, args),
              "a bounded JSON function gives the engine's outcome");
    }
  }
  static const char* const kFormats[] = {
      "SELECT printf(?1, ?2, ?3, ?2, ?3)",
      "SELECT format(?3, ?1, ?2, ?1, ?2)",
      "SELECT unicode(printf(?1, ?3, ?2)), length(printf(?1, ?3))",
      "SELECT typeof(printf(?2, ?1)), length(printf(?2, ?1, ?1)), ?3 IS NULL",
  };
  if (MayAskForAHugeWidth(parts)) return 0;
  for (const char* sql : kFormats) {
    const std::string engines = testing::Outcome(*Twins().engines, sql, args);
    const std::string ours = testing::Outcome(*Twins().ours, sql, args);
    Require(ours == engines || (ours == "error: string or blob too big" && engines.find("null:") != std::string::npos),
            "printf gives the engine's outcome");
  }
  return 0;
}
