#include "internal/sqldb/sql_format.h"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/sqldb/pattern.h"
#include "internal/sqldb/sqlite_api.h"

namespace kelvrin::sqldb {

namespace {

// The values after the format, handed out in order; once they run out,
// each reads as the empty value of the kind asked for. A text or blob read
// as a number or as text is parsed or copied whole (a text of megabytes
// read as an integer is scanned to its end): the bytes of each value read
// are counted for the meter.
class ArgList {
 public:
  ArgList(int argc, sqlite3_value** argv) : argv_(argv), argc_(argc) {}
  int64_t Integer() {
    sqlite3_value* v = Take();
    if (v == nullptr) return 0;
    const int64_t n = Lib().value_int64(v);
    CountIfLong(v);
    return n;
  }
  double Real() {
    sqlite3_value* v = Take();
    if (v == nullptr) return 0.0;
    const double d = Lib().value_double(v);
    CountIfLong(v);
    return d;
  }
  // NULL for an SQL NULL and past the end.
  const char* Text() {
    sqlite3_value* v = Take();
    if (v == nullptr) return nullptr;
    const auto* text = reinterpret_cast<const char*>(Lib().value_text(v));
    bytes_read_ += static_cast<uint64_t>(Lib().value_bytes(v));
    return text;
  }
  // The bytes of the values read since the last call.
  uint64_t TakeBytesRead() { return std::exchange(bytes_read_, 0); }

 private:
  sqlite3_value* Take() { return next_ < argc_ ? argv_[next_++] : nullptr; }
  // A text or blob read as a number: its bytes (a number's own are few).
  void CountIfLong(sqlite3_value* v) {
    const int type = Lib().value_type(v);
    if (type == SQLITE_TEXT || type == SQLITE_BLOB) bytes_read_ += static_cast<uint64_t>(Lib().value_bytes(v));
  }
  sqlite3_value** argv_;
  int argc_;
  int next_ = 0;
  uint64_t bytes_read_ = 0;
};

// Widths and precisions are read as the formatter reads them: digits wrap
// around at 32 bits and keep the low 31. One from an argument keeps its
// low 32 bits, read as a signed number: a minus makes a width
// left-aligned, and is dropped from a precision. The lowest of them,
// 0x80000000, has no magnitude of its own: as a width it is 0
// (left-aligned), and as a precision it is none at all, as if no
// precision were written.
constexpr uint32_t kNumberMask = 0x7fffffff;

int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

uint32_t Magnitude(int64_t v) {
  const int32_t low = Low32(v);
  const uint32_t bits = static_cast<uint32_t>(low);
  return (low < 0 ? 0u - bits : bits) & kNumberMask;
}

// One conversion as written: its flags, width, precision and letter.
struct Conversion {
  std::string flags;
  bool has_width = false;
  uint32_t width = 0;
  bool has_precision = false;
  uint32_t precision = 0;
  char letter = 0;
};

// Reads the conversion after a '%' at `z`, taking the arguments its '*'s
// name; returns where the format goes on.
const char* ReadConversion(const char* z, ArgList& args, Conversion* out) {
  while (*z != 0 && strchr("-+ #!0,", *z) != nullptr) out->flags += *z++;
  // False when no number is written, or when a '*' precision reads as none.
  auto number = [&](uint32_t* value, bool is_width) {
    if (*z == '*') {
      ++z;
      const int64_t v = args.Integer();
      if (is_width && Low32(v) < 0) out->flags += '-';
      if (!is_width && Low32(v) == INT32_MIN) return false;
      *value = Magnitude(v);
      return true;
    }
    if (*z < '0' || *z > '9') return false;
    uint32_t n = 0;
    while (*z >= '0' && *z <= '9') n = n * 10 + static_cast<uint32_t>(*z++ - '0');
    *value = n & kNumberMask;
    return true;
  };
  out->has_width = number(&out->width, true);
  if (*z == '.') {
    ++z;
    // A '.' without digits is a precision of 0.
    const bool star = *z == '*';
    out->has_precision = number(&out->precision, false) || !star;
  }
  // Size letters ("l", "ll") change nothing: every integer is 64 bits.
  if (*z == 'l') ++z;
  if (*z == 'l') ++z;
  out->letter = *z;
  return *z == 0 ? z : z + 1;
}

enum class ArgKind { kNone, kInteger, kPointer, kReal, kText, kChar, kUnknown };

ArgKind KindOf(char letter) {
  switch (letter) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'r':
      return ArgKind::kInteger;
    case 'p':
      return ArgKind::kPointer;
    case 'f': case 'e': case 'E': case 'g': case 'G':
      return ArgKind::kReal;
    case 's': case 'z': case 'q': case 'Q': case 'w':
      return ArgKind::kText;
    case 'c':
      return ArgKind::kChar;
    case 'n': case '%':
      return ArgKind::kNone;
    default:
      return ArgKind::kUnknown;
  }
}

// Whether the output holds at least `precision` bytes: digits of a number
// or repeats of a character (for a text, a precision only cuts).
bool PrecisionIsOutput(const Conversion& c) {
  switch (KindOf(c.letter)) {
    case ArgKind::kInteger:
    case ArgKind::kPointer:
    case ArgKind::kChar:
      return true;
    case ArgKind::kReal:
      return (c.letter != 'g' && c.letter != 'G') || c.flags.find('#') != std::string::npos;
    default:
      return false;
  }
}

// The C format of one conversion, its numbers written out.
std::string CFormat(const Conversion& c, const char* size) {
  std::string f(1, '%');
  f += c.flags;
  if (c.has_width) f += std::to_string(c.width);
  if (c.has_precision) {
    f += '.';
    f += std::to_string(c.precision);
  }
  f += size;
  f += c.letter == 'z' ? 's' : c.letter;
  return f;
}

// Real conversions: how many digits the formatter makes, and a precision
// of the same output that makes fewer.
//
// The formatter makes a digit at a time (some nanoseconds each), as many
// as the precision asks, and a conversion that drops the zeros after its
// last significant digit (%g and %G but with '#'; %e, %E and %f with '!')
// keeps few of them: a conversion is charged here for the digits made, not
// only for those kept. The formatter makes at most 16 significant digits
// of a double (26 with '!'), and zeros after them, so past a few hundred
// digits a precision adds only zeros, which such a conversion drops; what
// a precision still changes there is where the formatter rounds, which it
// takes from the precision's low 12 bits (%.4097g rounds 1.23 to 1.73). So
// a precision of kSamePrecisionFrom or more is made as the one in
// [4096, 8192) with the same low 12 bits, which gives the same output (the
// differential tests hold that against the engine's own). Not near the
// length limit, though: the formatter refuses a conversion as too big when
// the room for its digits (those before the point, the precision, the
// width and 15 more) passes the limit, so a precision and width within
// kRoomBeyondPrecision of it are made as written, and charged in full.
constexpr uint64_t kUnitsPerDigit = 4;
constexpr uint32_t kSamePrecisionFrom = 8192;
constexpr uint32_t kPrecisionLowBits = 4095;
constexpr int64_t kRoomBeyondPrecision = 400;
// The precision a real conversion has when none is written.
constexpr uint32_t kDefaultRealPrecision = 6;

bool HasFlag(const Conversion& c, char flag) { return c.flags.find(flag) != std::string::npos; }

bool DropsTrailingZeros(const Conversion& c) {
  return c.letter == 'g' || c.letter == 'G' ? !HasFlag(c, '#') : HasFlag(c, '!');
}

// `c` as the formatter is asked to make it, with the digits that costs.
Conversion RealAsMade(const Conversion& c, int64_t limit, uint64_t* digits) {
  Conversion made = c;
  if (c.has_precision && c.precision >= kSamePrecisionFrom && DropsTrailingZeros(c) &&
      int64_t{c.precision} + int64_t{c.has_width ? c.width : 0} + kRoomBeyondPrecision <= limit) {
    made.precision = (kPrecisionLowBits + 1) + (c.precision & kPrecisionLowBits);
  }
  *digits = (made.has_precision ? made.precision : kDefaultRealPrecision) + uint64_t{1};
  return made;
}

// %c: the first character of the argument's text (a lead byte and up to
// three continuation bytes; a NUL byte for an empty text or NULL), as many
// times as the precision says (at least once), padded with spaces to the
// width: before the copies, or after them with '-'. A character takes one
// place of the width a copy. A text that starts with a continuation byte
// holds no character, and there the engine's own printf, whose layout the
// differential tests fix, lets the last copy take no place: the padding
// has one space more after copies on the left and before a single copy on
// the right; copies on the right that fill the width exactly get that one
// space between the last two, and a wider width gives them only the spaces
// a character would. The width and precision are within the length limit;
// the builder stops taking bytes past it.
void AppendRepeated(sqlite3_str* out, const Conversion& c, const char* text) {
  const SqliteApi& L = Lib();
  const auto* z = reinterpret_cast<const unsigned char*>(text == nullptr ? "" : text);
  size_t bytes = 1;
  if (z[0] >= 0xc0) {
    while (bytes < 4 && (z[bytes] & 0xc0) == 0x80) ++bytes;
  }
  const int64_t copies = c.has_precision && c.precision > 0 ? int64_t{c.precision} : 1;
  const int64_t width = c.has_width ? int64_t{c.width} : 0;
  const bool on_the_left = HasFlag(c, '-');
  const bool no_character = (z[0] & 0xc0) == 0x80;
  const int64_t spaces = std::max<int64_t>(0, width - copies);
  int64_t before = 0;
  int64_t between = 0;
  int64_t after = 0;
  if (!no_character) {
    (on_the_left ? after : before) = spaces;
  } else if (on_the_left) {
    after = std::max<int64_t>(0, width - copies + 1);
  } else if (copies == 1) {
    before = width;
  } else {
    before = spaces;
    between = width == copies ? 1 : 0;
  }
  auto append_copies = [&](int64_t n) {
    if (bytes == 1) {
      L.str_appendchar(out, static_cast<int>(n), static_cast<char>(z[0]));
      return;
    }
    // Copied a block at a time.
    char block[4096];
    const int64_t per_block = static_cast<int64_t>(sizeof(block) / bytes);
    for (int64_t i = 0; i < per_block; ++i) memcpy(block + i * static_cast<int64_t>(bytes), z, bytes);
    while (n > 0 && L.str_errcode(out) == SQLITE_OK) {
      const int64_t k = std::min(n, per_block);
      L.str_append(out, block, static_cast<int>(k * static_cast<int64_t>(bytes)));
      n -= k;
    }
  };
  L.str_appendchar(out, static_cast<int>(before), ' ');
  append_copies(copies - 1);
  L.str_appendchar(out, static_cast<int>(between), ' ');
  append_copies(1);
  L.str_appendchar(out, static_cast<int>(after), ' ');
}

}  // namespace

bool FormatForSql(sqlite3_context* ctx, int argc, sqlite3_value** argv, WorkMeter& meter) {
  const SqliteApi& L = Lib();
  if (argc < 1) return true;
  const char* format = reinterpret_cast<const char*>(L.value_text(argv[0]));
  if (format == nullptr) return true;
  sqlite3* db = L.context_db_handle(ctx);
  const int64_t limit = L.limit(db, SQLITE_LIMIT_LENGTH, -1);
  ArgList args(argc - 1, argv + 1);
  sqlite3_str* out = L.str_new(db);
  bool too_big = false;
  bool stopped = false;
  // Any conversion makes the result a text, even an empty one.
  bool converted = false;
  for (const char* z = format; *z != 0;) {
    const char* percent = strchr(z, '%');
    const size_t plain = percent == nullptr ? strlen(z) : static_cast<size_t>(percent - z);
    if (plain > 0) L.str_append(out, z, static_cast<int>(plain));
    if (meter.Spend(plain + 1)) {
      stopped = true;
      break;
    }
    if (percent == nullptr) break;
    // A '%' that ends the format stands for itself.
    if (percent[1] == 0) {
      L.str_append(out, "%", 1);
      break;
    }
    Conversion c;
    const char* next = ReadConversion(percent + 1, args, &c);
    const ArgKind kind = KindOf(c.letter);
    // An unknown letter (or the format's end) ends the output.
    if (kind == ArgKind::kUnknown) break;
    z = next;
    converted = true;
    if (c.letter == 'n') {
      if (meter.Spend(static_cast<uint64_t>(next - percent) + args.TakeBytesRead())) {
        stopped = true;
        break;
      }
      continue;
    }
    // An infinite real is written "Inf" whatever the precision: no digits.
    const double real = kind == ArgKind::kReal ? args.Real() : 0;
    const bool makes_digits = kind != ArgKind::kReal || std::isfinite(real);
    if ((c.has_width && c.width > limit) ||
        (c.has_precision && c.precision > limit && makes_digits && PrecisionIsOutput(c))) {
      too_big = true;
      break;
    }
    const int before = L.str_length(out);
    uint64_t digits = 0;
    switch (kind) {
      case ArgKind::kInteger:
        L.str_appendf(out, CFormat(c, "ll").c_str(), static_cast<long long>(args.Integer()));
        break;
      case ArgKind::kPointer:
        L.str_appendf(out, CFormat(c, "").c_str(),
                      reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint64_t>(args.Integer()))));
        break;
      case ArgKind::kReal:
        L.str_appendf(out, CFormat(RealAsMade(c, limit, &digits), "").c_str(), real);
        if (!makes_digits) digits = 0;
        break;
      case ArgKind::kText:
        L.str_appendf(out, CFormat(c, "").c_str(), args.Text());
        break;
      case ArgKind::kChar:
        AppendRepeated(out, c, args.Text());
        break;
      case ArgKind::kNone:
        L.str_appendf(out, CFormat(c, "").c_str());
        break;
      case ArgKind::kUnknown:
        break;
    }
    if (L.str_errcode(out) != SQLITE_OK) break;
    const int after = L.str_length(out);
    if (meter.Spend(static_cast<uint64_t>(next - percent) + static_cast<uint64_t>(after - before) +
                    args.TakeBytesRead() + digits * kUnitsPerDigit)) {
      stopped = true;
      break;
    }
  }
  const int err = L.str_errcode(out);
  const int length = L.str_length(out);
  char* text = L.str_finish(out);
  if (stopped) {
    L.free(text);
    return false;
  }
  if (too_big || err == SQLITE_TOOBIG) {
    L.free(text);
    L.result_error_toobig(ctx);
  } else if (err != SQLITE_OK) {
    L.free(text);
    L.result_error_nomem(ctx);
  } else if (text != nullptr) {
    L.result_text64(ctx, text, static_cast<sqlite3_uint64>(length), L.free, SQLITE_UTF8);
  } else if (converted) {
    L.result_text64(ctx, "", 0, SQLITE_STATIC, SQLITE_UTF8);
  }
  return true;
}

}  // namespace kelvrin::sqldb
