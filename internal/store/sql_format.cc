#include "internal/store/sql_format.h"

#include <string.h>

#include <cstdint>
#include <string>

#include "internal/store/pattern.h"
#include "internal/store/sqlite_api.h"

namespace kelvrin::store {

namespace {

const SqliteApi& Lib() { return **Sqlite(); }

// The values after the format, handed out in order; once they run out,
// each reads as the empty value of the kind asked for.
class ArgList {
 public:
  ArgList(int argc, sqlite3_value** argv) : argv_(argv), argc_(argc) {}
  int64_t Integer() {
    sqlite3_value* v = Take();
    return v == nullptr ? 0 : Lib().value_int64(v);
  }
  double Real() {
    sqlite3_value* v = Take();
    return v == nullptr ? 0.0 : Lib().value_double(v);
  }
  // NULL for an SQL NULL and past the end.
  const char* Text() {
    sqlite3_value* v = Take();
    return v == nullptr ? nullptr : reinterpret_cast<const char*>(Lib().value_text(v));
  }

 private:
  sqlite3_value* Take() { return next_ < argc_ ? argv_[next_++] : nullptr; }
  sqlite3_value** argv_;
  int argc_;
  int next_ = 0;
};

// Widths and precisions are read as the formatter reads them: digits wrap
// around at 32 bits and keep the low 31; one from an argument keeps its
// low 32 bits, and its sign (a minus makes a width left-aligned, and is
// dropped from a precision).
constexpr uint32_t kNumberMask = 0x7fffffff;

uint32_t Magnitude(int64_t v) {
  const auto low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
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
  auto number = [&](uint32_t* value, bool is_width) {
    if (*z == '*') {
      ++z;
      const int64_t v = args.Integer();
      if (is_width && static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))) < 0) out->flags += '-';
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
    out->has_precision = true;
    number(&out->precision, false);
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

// %c: the first character of the argument's text (a lead byte and up to
// three continuation bytes; a NUL byte for an empty text or NULL), as many
// times as the precision says (at least once), padded with spaces to the
// width. The padding is laid out as the engine's own printf lays it out,
// which shows only for a text that starts with a continuation byte (no
// character, so it counts for nothing where characters are counted):
// every copy but the last counts one; of the width left for the last copy,
// all but one goes before the copies when they stand on the right (their
// last copy then gets none), and the rest pads the last copy by its
// characters, on its left or right. The width and precision are within the
// length limit; the builder stops taking bytes past it.
void AppendRepeated(sqlite3_str* out, const Conversion& c, const char* text) {
  const SqliteApi& L = Lib();
  const auto* z = reinterpret_cast<const unsigned char*>(text == nullptr ? "" : text);
  size_t len = 1;
  if (z[0] >= 0xc0) {
    while (len < 4 && (z[len] & 0xc0) == 0x80) ++len;
  }
  const uint64_t count = c.has_precision && c.precision > 0 ? c.precision : 1;
  const bool left = c.flags.find('-') != std::string::npos;
  const int64_t characters = (z[0] & 0xc0) == 0x80 ? 0 : 1;
  int64_t width = c.has_width ? static_cast<int64_t>(c.width) : 0;
  int64_t before = 0;
  if (count > 1) {
    width -= static_cast<int64_t>(count - 1);
    if (!left && width > 1) {
      before = width - 1;
      width = 0;
    }
  }
  const int64_t last_pad = width > characters ? width - characters : 0;
  auto copies = [&](uint64_t n) {
    if (len == 1) {
      L.str_appendchar(out, static_cast<int>(n), static_cast<char>(z[0]));
      return;
    }
    // Copied a block at a time.
    char block[4096];
    const size_t per_block = sizeof(block) / len;
    for (size_t i = 0; i < per_block; ++i) memcpy(block + i * len, z, len);
    for (uint64_t left_over = n; left_over > 0 && L.str_errcode(out) == SQLITE_OK;) {
      const uint64_t k = left_over < per_block ? left_over : per_block;
      L.str_append(out, block, static_cast<int>(k * len));
      left_over -= k;
    }
  };
  L.str_appendchar(out, static_cast<int>(before), ' ');
  copies(count - 1);
  if (!left) L.str_appendchar(out, static_cast<int>(last_pad), ' ');
  copies(1);
  if (left) L.str_appendchar(out, static_cast<int>(last_pad), ' ');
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
    if (c.letter == 'n') continue;
    if ((c.has_width && c.width > limit) || (c.has_precision && c.precision > limit && PrecisionIsOutput(c))) {
      too_big = true;
      break;
    }
    const int before = L.str_length(out);
    switch (kind) {
      case ArgKind::kInteger:
        L.str_appendf(out, CFormat(c, "ll").c_str(), static_cast<long long>(args.Integer()));
        break;
      case ArgKind::kPointer:
        L.str_appendf(out, CFormat(c, "").c_str(),
                      reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint64_t>(args.Integer()))));
        break;
      case ArgKind::kReal:
        L.str_appendf(out, CFormat(c, "").c_str(), args.Real());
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
    if (meter.Spend(static_cast<uint64_t>(next - percent) + static_cast<uint64_t>(after - before))) {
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

}  // namespace kelvrin::store
