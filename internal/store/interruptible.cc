#include "internal/store/interruptible.h"

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/store/fts5_api.h"
#include "internal/store/sql_format.h"
#include "internal/store/sqlite_api.h"

namespace kelvrin::store {

namespace {

const SqliteApi& Lib() { return **Sqlite(); }

// What a replaced function knows: how to ask whether to stop, and which of
// its kinds it is (LIKE or GLOB rules; the ends trim works on).
struct FunctionData {
  WorkMeter::StopFunc stop;
  void* arg;
  PatternRules rules{};
  int trim_ends = 0;  // 1 the start, 2 the end, 3 both
};

FunctionData& DataOf(sqlite3_context* ctx) { return *static_cast<FunctionData*>(Lib().user_data(ctx)); }

WorkMeter MeterOf(sqlite3_context* ctx) {
  const FunctionData& data = DataOf(ctx);
  return WorkMeter(data.stop, data.arg);
}

void Stopped(sqlite3_context* ctx) { Lib().result_error_code(ctx, SQLITE_INTERRUPT); }

int64_t LengthLimit(sqlite3_context* ctx) { return Lib().limit(Lib().context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1); }

// Where `needle` (not empty) first occurs in hay[from, n): found (`*at` set),
// not there, or stopped (meter.stopped()). Searched a window at a time, with
// a look at the meter after each, so that no search runs long unseen; each
// window costs about its length plus the needle's.
bool Find(const unsigned char* hay, size_t n, size_t from, const unsigned char* needle, size_t m, WorkMeter& meter,
          size_t* at) {
  const size_t window = std::max<size_t>(size_t{64} << 10, m);
  while (from + m <= n) {
    size_t len = std::min(n - from, window + m - 1);
    const void* hit = memmem(hay + from, len, needle, m);
    if (hit != nullptr) {
      *at = static_cast<size_t>(static_cast<const unsigned char*>(hit) - hay);
      meter.Spend(*at - from + m);
      return true;
    }
    if (meter.Spend(WorkMeter::kEvery)) return false;
    from += window;
  }
  return false;
}

bool IsContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// instr(X, Y): the engine's answer, found in time linear in X.
void Instr(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteApi& L = Lib();
  const int hay_type = L.value_type(argv[0]);
  const int needle_type = L.value_type(argv[1]);
  if (hay_type == SQLITE_NULL || needle_type == SQLITE_NULL) return;
  int64_t n = L.value_bytes(argv[0]);
  int64_t m = L.value_bytes(argv[1]);
  int64_t position = 1;
  if (m > 0) {
    const unsigned char* hay;
    const unsigned char* needle;
    bool text = true;
    sqlite3_value* hay_copy = nullptr;
    sqlite3_value* needle_copy = nullptr;
    if (hay_type == SQLITE_BLOB && needle_type == SQLITE_BLOB) {
      hay = static_cast<const unsigned char*>(L.value_blob(argv[0]));
      needle = static_cast<const unsigned char*>(L.value_blob(argv[1]));
      text = false;
    } else if (hay_type != SQLITE_BLOB && needle_type != SQLITE_BLOB) {
      hay = L.value_text(argv[0]);
      needle = L.value_text(argv[1]);
    } else {
      // A blob and a text: both read as text, on copies (as the engine does).
      hay_copy = L.value_dup(argv[0]);
      hay = L.value_text(hay_copy);
      if (hay != nullptr) {
        n = L.value_bytes(hay_copy);
        needle_copy = L.value_dup(argv[1]);
      }
      needle = L.value_text(needle_copy);
      if (needle != nullptr) m = L.value_bytes(needle_copy);
    }
    auto done = [&] {
      L.value_free(hay_copy);
      L.value_free(needle_copy);
    };
    if (needle == nullptr || (n > 0 && hay == nullptr)) {
      done();
      L.result_error_nomem(ctx);
      return;
    }
    // A text is searched at the start of each character only: a needle that
    // begins inside a character can only be found at the start.
    size_t at = 0;
    WorkMeter meter = MeterOf(ctx);
    bool found;
    if (text && IsContinuation(needle[0])) {
      found = m <= n && memcmp(hay, needle, static_cast<size_t>(m)) == 0;
    } else {
      found = Find(hay, static_cast<size_t>(n), 0, needle, static_cast<size_t>(m), meter, &at);
    }
    if (meter.stopped()) {
      done();
      Stopped(ctx);
      return;
    }
    if (!found) {
      position = 0;
    } else if (!text) {
      position = static_cast<int64_t>(at) + 1;
    } else {
      for (size_t i = 1; i <= at; ++i) position += !IsContinuation(hay[i]);
    }
    done();
  }
  L.result_int64(ctx, position);
}

// replace(X, Y, Z): the engine's answer, found in time linear in X.
void Replace(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteApi& L = Lib();
  const unsigned char* str = L.value_text(argv[0]);
  if (str == nullptr) return;
  const size_t n = static_cast<size_t>(L.value_bytes(argv[0]));
  const unsigned char* pattern = L.value_text(argv[1]);
  if (pattern == nullptr) return;
  if (pattern[0] == 0) {
    L.result_value(ctx, argv[0]);
    return;
  }
  const size_t m = static_cast<size_t>(L.value_bytes(argv[1]));
  const unsigned char* with = L.value_text(argv[2]);
  if (with == nullptr) return;
  const size_t r = static_cast<size_t>(L.value_bytes(argv[2]));
  const int64_t limit = LengthLimit(ctx);
  if (static_cast<int64_t>(n) + 1 > limit) {
    L.result_error_toobig(ctx);
    return;
  }
  WorkMeter meter = MeterOf(ctx);
  size_t count = 0;
  size_t at = 0;
  for (size_t from = 0; Find(str, n, from, pattern, m, meter, &at); from = at + m) ++count;
  if (meter.stopped()) return Stopped(ctx);
  const int64_t out_len = static_cast<int64_t>(n) + static_cast<int64_t>(count) * (static_cast<int64_t>(r) - static_cast<int64_t>(m));
  if (out_len > limit) {
    L.result_error_toobig(ctx);
    return;
  }
  auto* out = static_cast<unsigned char*>(L.malloc64(static_cast<sqlite3_uint64>(out_len) + 1));
  if (out == nullptr) return L.result_error_nomem(ctx);
  size_t j = 0;
  size_t from = 0;
  for (; Find(str, n, from, pattern, m, meter, &at); from = at + m) {
    memcpy(out + j, str + from, at - from);
    j += at - from;
    memcpy(out + j, with, r);
    j += r;
  }
  if (meter.stopped()) {
    L.free(out);
    return Stopped(ctx);
  }
  memcpy(out + j, str + from, n - from);
  j += n - from;
  out[j] = 0;
  L.result_text64(ctx, reinterpret_cast<const char*>(out), j, L.free, SQLITE_UTF8);
}

// like(P, X), like(P, X, E) and glob(P, X).
void Like(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const SqliteApi& L = Lib();
  // The engine's own build may leave blobs unmatched.
  static const bool skips_blobs = L.compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
  const PatternRules& rules = DataOf(ctx).rules;
  if (skips_blobs && (L.value_type(argv[0]) == SQLITE_BLOB || L.value_type(argv[1]) == SQLITE_BLOB)) {
    L.result_int64(ctx, 0);
    return;
  }
  const unsigned char* pattern = L.value_text(argv[0]);
  const unsigned char* text = L.value_text(argv[1]);
  const int pattern_bytes = L.value_bytes(argv[0]);
  if (pattern_bytes > L.limit(L.context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    L.result_error(ctx, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  uint32_t escape = 0;
  if (argc == 3) {
    const unsigned char* esc = L.value_text(argv[2]);
    if (esc == nullptr) return;
    if (CharCount(esc) != 1) {
      L.result_error(ctx, "ESCAPE expression must be a single character", -1);
      return;
    }
    escape = DecodeChar(esc);
  }
  if (pattern == nullptr || text == nullptr) return;
  WorkMeter meter = MeterOf(ctx);
  switch (MatchPattern(pattern, text, rules, escape, meter)) {
    case PatternResult::kMatch:
      return L.result_int64(ctx, 1);
    case PatternResult::kNoMatch:
      return L.result_int64(ctx, 0);
    case PatternResult::kStopped:
      return Stopped(ctx);
  }
}

// trim(X, Y), ltrim(X, Y) and rtrim(X, Y): while an end of X holds one of
// Y's characters (compared as bytes; of those that fit, the first in Y), it
// is cut off. A character of Y is as DecodeChar reads one, of any length,
// and Y ends at a NUL. Y is split once; each cut looks at most at each of
// its characters, so the work is at most the product of the lengths.
void Trim(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteApi& L = Lib();
  if (L.value_type(argv[0]) == SQLITE_NULL) return;
  const unsigned char* in = L.value_text(argv[0]);
  if (in == nullptr) return;
  size_t n = static_cast<size_t>(L.value_bytes(argv[0]));
  const unsigned char* set = L.value_text(argv[1]);
  if (set == nullptr) return;
  const size_t chars = CharCount(set);
  if (chars > 0) {
    // A set is refused as too big where the engine's own trim refuses it:
    // when a pointer and an int for each of its characters pass the length
    // limit.
    const uint64_t engines_bytes = uint64_t{chars} * (sizeof(char*) + sizeof(unsigned));
    if (engines_bytes > static_cast<uint64_t>(LengthLimit(ctx))) return L.result_error_toobig(ctx);
    // Where each character of the set ends (a text is shorter than 2 GiB).
    auto* ends = static_cast<uint32_t*>(L.malloc64(chars * sizeof(uint32_t)));
    if (ends == nullptr) return L.result_error_nomem(ctx);
    const unsigned char* z = set;
    for (size_t i = 0; i < chars; ++i) {
      z = CharEnd(z);
      ends[i] = static_cast<uint32_t>(z - set);
    }
    // The length of the first character of the set at that end of the
    // input, 0 when none is.
    auto cut = [&](bool front) -> size_t {
      size_t start = 0;
      for (size_t i = 0; i < chars; start = ends[i++]) {
        const size_t len = ends[i] - start;
        if (len <= n && memcmp(front ? in : in + n - len, set + start, len) == 0) return len;
      }
      return 0;
    };
    WorkMeter meter = MeterOf(ctx);
    const int trim_ends = DataOf(ctx).trim_ends;
    for (int end = 1; end <= 2; ++end) {
      if ((trim_ends & end) == 0) continue;
      for (size_t len; n > 0 && (len = cut(end == 1)) > 0;) {
        if (end == 1) in += len;
        n -= len;
        if (meter.Spend(chars)) {
          L.free(ends);
          return Stopped(ctx);
        }
      }
    }
    L.free(ends);
  }
  L.result_text64(ctx, reinterpret_cast<const char*>(in), n, SQLITE_TRANSIENT, SQLITE_UTF8);
}

// printf(F, ...) and format(F, ...).
void Printf(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  WorkMeter meter = MeterOf(ctx);
  if (!FormatForSql(ctx, argc, argv, meter)) Stopped(ctx);
}

void DeleteData(void* p) { delete static_cast<FunctionData*>(p); }

Error AddFunction(sqlite3* db, const char* name, int args, void (*fn)(sqlite3_context*, int, sqlite3_value**),
                  const FunctionData& data) {
  auto* copy = new FunctionData(data);
  int rc = Lib().create_function_v2(db, name, args, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, copy, fn,
                                    nullptr, nullptr, DeleteData);
  if (rc != SQLITE_OK) return Error(std::string("replacing the function ") + name + ": " + Lib().errstr(rc));
  return Error();
}

// A tokenizer in front of the engine's own of the same name.
struct WatchedTokenizer {
  fts5_tokenizer inner;
  void* inner_context;
  WorkMeter::StopFunc stop;
  void* arg;
};
struct WatchedInstance {
  const WatchedTokenizer* kind;
  Fts5Tokenizer* inner;
};

int CreateWatched(void* context, const char** args, int nargs, Fts5Tokenizer** out) {
  auto* kind = static_cast<const WatchedTokenizer*>(context);
  Fts5Tokenizer* inner = nullptr;
  int rc = kind->inner.xCreate(kind->inner_context, args, nargs, &inner);
  if (rc != SQLITE_OK) return rc;
  *out = reinterpret_cast<Fts5Tokenizer*>(new WatchedInstance{kind, inner});
  return SQLITE_OK;
}

void DeleteWatched(Fts5Tokenizer* p) {
  auto* instance = reinterpret_cast<WatchedInstance*>(p);
  instance->kind->inner.xDelete(instance->inner);
  delete instance;
}

// The tokens of one text on their way to the engine, with a look at the
// stop signal every kTokensPerLook of them (one phrase of a query may hold
// any number of words, a document any number of tokens).
struct WatchedTokens {
  void* ctx;
  int (*token)(void*, int, const char*, int, int, int);
  WorkMeter meter;
};
constexpr uint64_t kTokensPerLook = 256;

int PassToken(void* p, int tflags, const char* token, int n, int start, int end) {
  auto* tokens = static_cast<WatchedTokens*>(p);
  if (tokens->meter.Spend(WorkMeter::kEvery / kTokensPerLook)) return SQLITE_INTERRUPT;
  return tokens->token(tokens->ctx, tflags, token, n, start, end);
}

int TokenizeWatched(Fts5Tokenizer* p, void* ctx, int flags, const char* text, int n,
                    int (*token)(void*, int, const char*, int, int, int)) {
  auto* instance = reinterpret_cast<WatchedInstance*>(p);
  const WatchedTokenizer& kind = *instance->kind;
  if (kind.stop(kind.arg)) return SQLITE_INTERRUPT;
  WatchedTokens tokens{ctx, token, WorkMeter(kind.stop, kind.arg)};
  return kind.inner.xTokenize(instance->inner, &tokens, flags, text, n, PassToken);
}

void DeleteWatchedKind(void* p) { delete static_cast<WatchedTokenizer*>(p); }

Error WatchTokenizers(sqlite3* db, WorkMeter::StopFunc stop, void* arg) {
  const SqliteApi& L = Lib();
  fts5_api* api = Fts5Api(db);
  // No full-text engine in the library: nothing to watch.
  if (api == nullptr) return Error();
  static fts5_tokenizer watched = {CreateWatched, DeleteWatched, TokenizeWatched};
  for (const char* name : {"unicode61", "ascii", "porter", "trigram"}) {
    auto kind = std::make_unique<WatchedTokenizer>(WatchedTokenizer{{}, nullptr, stop, arg});
    if (api->xFindTokenizer(api, name, &kind->inner_context, &kind->inner) != SQLITE_OK) continue;
    int rc = api->xCreateTokenizer(api, name, kind.get(), &watched, DeleteWatchedKind);
    if (rc != SQLITE_OK) return Error(std::string("replacing the tokenizer ") + name + ": " + L.errstr(rc));
    kind.release();
  }
  return Error();
}

}  // namespace

fts5_api* Fts5Api(sqlite3* db) {
  const SqliteApi& L = Lib();
  sqlite3_stmt* stmt = nullptr;
  if (L.prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  fts5_api* api = nullptr;
  L.bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  L.step(stmt);
  L.finalize(stmt);
  return api;
}

Error InstallInterruptibleWork(sqlite3* db, WorkMeter::StopFunc stop, void* arg) {
  const FunctionData base{stop, arg};
  FunctionData like = base;
  like.rules = kLikeRules;
  FunctionData glob = base;
  glob.rules = kGlobRules;
  struct Entry {
    const char* name;
    int args;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
    FunctionData data;
  };
  FunctionData ltrim = base, rtrim = base, trim = base;
  ltrim.trim_ends = 1;
  rtrim.trim_ends = 2;
  trim.trim_ends = 3;
  const Entry entries[] = {
      {"instr", 2, Instr, base},   {"replace", 3, Replace, base}, {"like", 2, Like, like},
      {"like", 3, Like, like},     {"glob", 2, Like, glob},       {"ltrim", 2, Trim, ltrim},
      {"rtrim", 2, Trim, rtrim},   {"trim", 2, Trim, trim},       {"printf", -1, Printf, base},
      {"format", -1, Printf, base},
  };
  for (const Entry& e : entries) {
    if (Error err = AddFunction(db, e.name, e.args, e.fn, e.data)) return err;
  }
  return WatchTokenizers(db, stop, arg);
}

}  // namespace kelvrin::store
