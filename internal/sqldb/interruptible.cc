#include "internal/sqldb/interruptible.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/sqldb/fts5_api.h"
#include "internal/sqldb/sql_format.h"
#include "internal/sqldb/sqlite_api.h"

namespace kelvrin::sqldb {

namespace {

// What a replaced function knows: how to ask whether to stop, and which of
// its kinds it is (LIKE or GLOB rules; the ends trim works on).
struct FunctionData {
  WorkMeter::StopFunc stop;
  void* arg;
  PatternRules rules{};
  int trim_ends = 0;  // 1 the start, 2 the end, 3 both
};

FunctionData& DataOf(sqlite3_context* ctx) { return *static_cast<FunctionData*>(Lib().user_data(ctx)); }

std::atomic<bool (*)(bool)> g_look_hook{nullptr};

bool Look(void* p) {
  const auto* data = static_cast<const FunctionData*>(p);
  const bool stop = data->stop != nullptr && data->stop(data->arg);
  if (auto hook = g_look_hook.load(std::memory_order_relaxed)) return hook(stop);
  return stop;
}

WorkMeter MeterOf(sqlite3_context* ctx) { return WorkMeter(Look, &DataOf(ctx)); }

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

// One argument's bytes as a function reads them.
struct Span {
  const unsigned char* data;
  size_t size;
};

// The argument read as text (as_text) or as a blob; data is null only for
// an empty blob, or when memory ran out.
Span Read(sqlite3_value* v, bool as_text) {
  const SqliteApi& L = Lib();
  const void* data = as_text ? static_cast<const void*>(L.value_text(v)) : L.value_blob(v);
  return Span{static_cast<const unsigned char*>(data), static_cast<size_t>(L.value_bytes(v))};
}

// The characters of text[0, at] that start before `at`, plus one: a
// character starts at the first byte and at each byte that does not
// continue one.
int64_t CharPosition(const unsigned char* text, size_t at) {
  int64_t starts = 1;
  for (size_t i = 1; i <= at; ++i) starts += IsContinuation(text[i]) ? 0 : 1;
  return starts;
}

// instr(X, Y): one more than what comes before the first Y in X, counted
// in characters (in bytes when both are blobs; a text and a blob are both
// read as text); 0 when Y is not in X; 1 for an empty Y; NULL when either
// is NULL. In a text a match counts only where a character starts, so a
// Y that begins inside a character can only be found at the start. The
// search is linear in X, with looks at the meter as it goes.
void Instr(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteApi& L = Lib();
  const int hay_kind = L.value_type(argv[0]);
  const int needle_kind = L.value_type(argv[1]);
  if (hay_kind == SQLITE_NULL || needle_kind == SQLITE_NULL) return;
  const bool as_text = hay_kind != SQLITE_BLOB || needle_kind != SQLITE_BLOB;
  const Span hay = Read(argv[0], as_text);
  const Span needle = Read(argv[1], as_text);
  if (needle.size == 0) return L.result_int64(ctx, 1);
  if (needle.data == nullptr || (hay.data == nullptr && hay.size > 0)) return L.result_error_nomem(ctx);
  WorkMeter meter = MeterOf(ctx);
  size_t at = 0;
  bool found;
  if (as_text && IsContinuation(needle.data[0])) {
    found = hay.size >= needle.size && memcmp(hay.data, needle.data, needle.size) == 0;
  } else {
    found = Find(hay.data, hay.size, 0, needle.data, needle.size, meter, &at);
  }
  if (meter.stopped()) return Stopped(ctx);
  int64_t position = 0;
  if (found) position = as_text ? CharPosition(hay.data, at) : static_cast<int64_t>(at) + 1;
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

// LIKE's escape argument: none given, NULL, not one character, or the
// character.
enum class EscapeArg { kNone, kNull, kNotOneChar, kChar };

EscapeArg ReadEscape(int argc, sqlite3_value** argv, uint32_t* escape) {
  if (argc < 3) return EscapeArg::kNone;
  const unsigned char* z = Lib().value_text(argv[2]);
  if (z == nullptr) return EscapeArg::kNull;
  if (*z == 0 || *CharEnd(z) != 0) return EscapeArg::kNotOneChar;
  *escape = DecodeChar(z);
  return EscapeArg::kChar;
}

// like(P, X), like(P, X, E) and glob(P, X): 1 when the text X matches the
// pattern P (MatchPattern), else 0. A pattern longer than the connection's
// pattern length limit fails as too complex, whatever the other arguments;
// then an escape that is not one character fails; a NULL argument gives
// NULL. Where the library is built not to match blobs, a blob never matches.
void Like(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const SqliteApi& L = Lib();
  static const bool blobs_never_match = L.compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
  if (blobs_never_match && (L.value_type(argv[0]) == SQLITE_BLOB || L.value_type(argv[1]) == SQLITE_BLOB)) {
    return L.result_int64(ctx, 0);
  }
  const unsigned char* pattern = L.value_text(argv[0]);
  const int max_pattern = L.limit(L.context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  if (L.value_bytes(argv[0]) > max_pattern) return L.result_error(ctx, "LIKE or GLOB pattern too complex", -1);
  uint32_t escape = 0;
  switch (ReadEscape(argc, argv, &escape)) {
    case EscapeArg::kNull:
      return;
    case EscapeArg::kNotOneChar:
      return L.result_error(ctx, "ESCAPE expression must be a single character", -1);
    case EscapeArg::kNone:
    case EscapeArg::kChar:
      break;
  }
  const unsigned char* text = L.value_text(argv[1]);
  if (pattern == nullptr || text == nullptr) return;
  WorkMeter meter = MeterOf(ctx);
  const PatternResult result = MatchPattern(pattern, text, DataOf(ctx).rules, escape, meter);
  if (result == PatternResult::kStopped) return Stopped(ctx);
  L.result_int64(ctx, result == PatternResult::kMatch ? 1 : 0);
}

// The characters of a trim set, as DecodeChar splits it (a character may
// be any number of bytes), sorted by length and then by bytes, each kept
// once (where it first stands in the set), and found by a binary search
// among those of its length: a character at an end of the text is looked
// up once for each length the set's characters have. Where several fit
// (one is the start of another, in invalid UTF-8), the one earliest in the
// set is cut. The sort is a merge of ascending runs (a set of one
// character repeated is one run), and nothing in a set makes it or a
// search slower than its comparisons' count, about n log n and log n, each
// charged with the bytes it compares: no set can be chosen to make work
// the meter does not see. Its memory, 12 bytes a character and a copy of
// the set, is the engine's (counted in a budget).
class TrimSet {
 public:
  TrimSet() = default;
  TrimSet(const TrimSet&) = delete;
  TrimSet& operator=(const TrimSet&) = delete;
  ~TrimSet() { Lib().free(block_); }
  enum class Built { kDone, kNoMemory, kStopped };
  // The set of the `chars` characters of `set` (`bytes` long, then a NUL),
  // held in a copy of its own; what it held before is gone.
  Built Build(const unsigned char* set, size_t bytes, size_t chars, WorkMeter& meter) {
    Lib().free(block_);
    block_ = nullptr;
    built_ = false;
    groups_.clear();
    // One block: where the characters start, their order, the other half
    // of each merge, and the set's bytes.
    const uint64_t indexes = uint64_t{chars} * 3 + 1;
    block_ = static_cast<unsigned char*>(Lib().malloc64(indexes * sizeof(uint32_t) + bytes + 1));
    if (block_ == nullptr) return Built::kNoMemory;
    starts_ = reinterpret_cast<uint32_t*>(block_);
    order_ = starts_ + chars + 1;
    scratch_ = order_ + chars;
    set_ = block_ + indexes * sizeof(uint32_t);
    memcpy(set_, set, bytes + 1);
    bytes_ = bytes;
    set = set_;
    const unsigned char* z = set;
    for (uint32_t i = 0; i < chars; ++i) {
      starts_[i] = static_cast<uint32_t>(z - set);
      z = CharEnd(z);
      order_[i] = i;
      if (meter.Spend(static_cast<uint64_t>(z - set) - starts_[i])) return Built::kStopped;
    }
    starts_[chars] = static_cast<uint32_t>(z - set);
    if (!Sort(chars, meter)) return Built::kStopped;
    // Equal characters stand together, the earliest first: it stays.
    size_t kept = 0;
    for (size_t i = 0; i < chars; ++i) {
      uint64_t work = 1;
      if (kept == 0 || Order(order_[kept - 1], order_[i], &work) != 0) {
        const uint32_t length = Length(order_[i]);
        if (groups_.empty() || groups_.back().length != length) groups_.push_back(Group{length, kept, kept});
        order_[kept++] = order_[i];
        ++groups_.back().end;
      }
      if (meter.Spend(work)) return Built::kStopped;
    }
    built_ = true;
    return Built::kDone;
  }

  // Whether it is the set of `set` (`bytes` long).
  bool Holds(const unsigned char* set, size_t bytes) const {
    return built_ && bytes == bytes_ && memcmp(set, set_, bytes) == 0;
  }

  // The length of the set's character that `text` (n bytes) begins with
  // (ends with, at_end), 0 when none; `*work` grows by the bytes compared.
  size_t Cut(const unsigned char* text, size_t n, bool at_end, uint64_t* work) const {
    uint32_t best = kNone;
    size_t best_length = 0;
    for (const Group& group : groups_) {
      if (group.length > n) break;
      const uint32_t found = Find(group, at_end ? text + n - group.length : text, work);
      if (found < best) {
        best = found;
        best_length = group.length;
      }
    }
    return best_length;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // The characters of one length: order_[begin, end).
  struct Group {
    uint32_t length;
    size_t begin;
    size_t end;
  };

  uint32_t Length(uint32_t i) const { return starts_[i + 1] - starts_[i]; }

  // Characters i and j compared by length, then by bytes: below, equal or
  // above 0. `*work` grows by the bytes compared.
  int Order(uint32_t i, uint32_t j, uint64_t* work) const {
    const uint32_t a = Length(i);
    const uint32_t b = Length(j);
    if (a != b) return a < b ? -1 : 1;
    *work += a;
    return memcmp(set_ + starts_[i], set_ + starts_[j], a);
  }

  // Sorts order_ (stable): each pass merges neighbouring ascending runs in
  // pairs, until one run is left. False when the meter said stop.
  bool Sort(size_t chars, WorkMeter& meter) {
    for (;;) {
      size_t runs = 0;
      for (size_t from = 0; from < chars; ++runs) {
        const size_t mid = RunEnd(from, chars, meter);
        const size_t end = mid < chars ? RunEnd(mid, chars, meter) : chars;
        if (meter.stopped()) return false;
        size_t i = from;
        size_t j = mid;
        size_t k = from;
        while (i < mid && j < end) {
          uint64_t work = 1;
          scratch_[k++] = Order(order_[j], order_[i], &work) < 0 ? order_[j++] : order_[i++];
          if (meter.Spend(work)) return false;
        }
        while (i < mid) scratch_[k++] = order_[i++];
        while (j < end) scratch_[k++] = order_[j++];
        if (meter.Spend(end - from)) return false;
        from = end;
      }
      std::swap(order_, scratch_);
      if (runs <= 1) return true;
    }
  }

  // Where the ascending run of order_ that starts at `from` ends.
  size_t RunEnd(size_t from, size_t chars, WorkMeter& meter) const {
    size_t end = from + 1;
    for (; end < chars; ++end) {
      uint64_t work = 1;
      const bool descends = Order(order_[end], order_[end - 1], &work) < 0;
      if (meter.Spend(work) || descends) break;
    }
    return end;
  }

  // The set's character of `group` that is `bytes`, kNone when none.
  uint32_t Find(const Group& group, const unsigned char* bytes, uint64_t* work) const {
    size_t low = group.begin;
    size_t high = group.end;
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      const uint32_t i = order_[mid];
      *work += group.length;
      const int order = memcmp(set_ + starts_[i], bytes, group.length);
      if (order == 0) return i;
      if (order < 0) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return kNone;
  }

  unsigned char* block_ = nullptr;  // what the pointers below point into
  bool built_ = false;
  unsigned char* set_ = nullptr;
  size_t bytes_ = 0;
  uint32_t* starts_ = nullptr;   // where each character begins, and one past the last
  uint32_t* order_ = nullptr;    // the characters, sorted; then each once, in groups_
  uint32_t* scratch_ = nullptr;  // the other half of each merge
  std::vector<Group> groups_;    // ascending lengths
};

// Bytes of memory per character of a set beyond which the engine's own
// trim refuses a set as too big (with the length limit as the bound): a
// set of more than limit / 12 characters is refused.
constexpr uint64_t kTrimBytesPerSetChar = 12;

// Where a call of trim keeps the last set it built: with the call's place
// in its statement, until the statement ends (a negative slot is no
// argument's, so the engine keeps it whatever the arguments do). A set the
// same as the last call's there, a constant one say, is not built again.
constexpr int kTrimSetSlot = -1;

void DeleteTrimSet(void* p) { delete static_cast<TrimSet*>(p); }

// trim(X, Y), ltrim(X, Y) and rtrim(X, Y): while an end of X (its start,
// its end, or both, the start first) holds one of Y's characters, compared
// as bytes, that character is cut off. Y ends at a NUL; X is all its bytes.
// NULL when either is NULL; X unchanged when Y is empty.
void Trim(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteApi& L = Lib();
  if (L.value_type(argv[0]) == SQLITE_NULL) return;
  const unsigned char* text = L.value_text(argv[0]);
  const unsigned char* set = L.value_text(argv[1]);
  if (text == nullptr || set == nullptr) return;
  size_t n = static_cast<size_t>(L.value_bytes(argv[0]));
  WorkMeter meter = MeterOf(ctx);
  const size_t bytes = strlen(reinterpret_cast<const char*>(set));
  // (Read once to find its end, once more to compare it with the last.)
  if (meter.Spend(2 * bytes)) return Stopped(ctx);
  if (bytes > 0) {
    auto* members = static_cast<TrimSet*>(L.get_auxdata(ctx, kTrimSetSlot));
    // A set first built here goes to the engine's keeping once used.
    std::unique_ptr<TrimSet> fresh;
    if (members == nullptr || !members->Holds(set, bytes)) {
      const size_t chars = CharCount(set);
      if (meter.Spend(chars)) return Stopped(ctx);
      if (uint64_t{chars} * kTrimBytesPerSetChar > static_cast<uint64_t>(LengthLimit(ctx))) {
        return L.result_error_toobig(ctx);
      }
      if (members == nullptr) {
        fresh = std::make_unique<TrimSet>();
        members = fresh.get();
      }
      switch (members->Build(set, bytes, chars, meter)) {
        case TrimSet::Built::kNoMemory:
          return L.result_error_nomem(ctx);
        case TrimSet::Built::kStopped:
          return Stopped(ctx);
        case TrimSet::Built::kDone:
          break;
      }
    }
    const int ends = DataOf(ctx).trim_ends;
    for (const bool at_end : {false, true}) {
      if ((ends & (at_end ? 2 : 1)) == 0) continue;
      while (n > 0) {
        uint64_t work = 1;
        const size_t cut = members->Cut(text, n, at_end, &work);
        if (meter.Spend(work)) return Stopped(ctx);
        if (cut == 0) break;
        if (!at_end) text += cut;
        n -= cut;
      }
    }
    if (fresh) L.set_auxdata(ctx, kTrimSetSlot, fresh.release(), DeleteTrimSet);
  }
  L.result_text64(ctx, reinterpret_cast<const char*>(text), n, SQLITE_TRANSIENT, SQLITE_UTF8);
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

// The tokens of one text on their way to the engine, with a look at the
// stop signal every kTokensPerLook of them (one phrase of a query may hold
// any number of words, a document any number of tokens).
struct WatchedTokens {
  void* ctx;
  TokenSink token;
  WorkMeter meter;
};
constexpr uint64_t kTokensPerLook = 256;

int PassToken(void* p, int tflags, const char* token, int n, int start, int end) {
  auto* tokens = static_cast<WatchedTokens*>(p);
  if (tokens->meter.Spend(WorkMeter::kEvery / kTokensPerLook)) return SQLITE_INTERRUPT;
  return tokens->token(tokens->ctx, tflags, token, n, start, end);
}

int TokenizeWatched(const TokenizerFront& front, Fts5Tokenizer* inner, void* ctx, int flags, const char* text, int n,
                    TokenSink token) {
  if (front.stop(front.arg)) return SQLITE_INTERRUPT;
  WatchedTokens tokens{ctx, token, WorkMeter(front.stop, front.arg)};
  return front.inner.xTokenize(inner, &tokens, flags, text, n, PassToken);
}

}  // namespace

void SetFunctionLookHookForTest(bool (*hook)(bool stop)) { g_look_hook.store(hook); }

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
  // A look at the stop signal as the tokens of a text go by.
  TokenizerFront watched;
  watched.tokenize = TokenizeWatched;
  watched.stop = stop;
  watched.arg = arg;
  return PutInFrontOfTokenizers(db, watched, "replacing the tokenizer");
}

}  // namespace kelvrin::sqldb
