/*
 * Formats and parses text for the program's output and input: quoted strings (Quote, and QuoteJS
 * for JavaScript literals), a generic printed form of JSON values and doubles, durations, URL
 * query and path escaping, RFC 3339 times, 64-bit integers, HTTP status texts and a byte edit
 * distance. Helpers in the anonymous namespaces serve the public functions. SpecialDouble backs
 * both GenericDouble and PlainDouble, and CivilFromDays and DaysFromCivil convert day counts for
 * RFC 3339 output and input. TimeQuote quotes the text in duration errors, and quoteText serves
 * both Quote and QuoteJS. No state is shared between calls.
 */
#include "internal/textfmt/textfmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/base/float_text.h"
#include "internal/base/utf8.h"
#include "internal/jsontext/json.h"

namespace kelvrin::textfmt {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// NaN and infinities as the generic form writes them; true when handled.
bool SpecialDouble(std::string& out, double v) {
  // Zero is handled here so that -0 keeps its sign: the digit path of the callers tests v < 0,
  // which is false for -0, so it would print 0.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
  } else {
    return false;
  }
  return true;
}

void AppendGenericDouble(std::string& out, double v) {
  if (SpecialDouble(out, v)) return;
  if (v < 0) out.push_back('-');
  floattext::Digits g = floattext::ShortestDigits(v);
  if (g.exp < -4 || g.exp >= 6) {
    floattext::AppendExponent(out, g, 2);
  } else {
    floattext::AppendFixed(out, g);
  }
}

double NumberValue(const nlohmann::json& v) {
  // is_number_integer is also true for unsigned numbers, hence the second test. Each kind is read
  // through its own exact type before the conversion to double.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    return static_cast<double>(v.get<std::int64_t>());
  }
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  return v.get<double>();
}

// One scalar in the generic form; false for a list or an object.
bool AppendGenericScalar(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "<nil>"; break;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::string: out += v.get_ref<const std::string&>(); break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      AppendGenericDouble(out, NumberValue(v));
      break;
    // A binary value holds either number text kept from the JSON source or raw bytes. Raw bytes
    // print as decimal numbers in brackets, so bytes 1 and 255 give [1 255].
    case nlohmann::json::value_t::binary:
      if (jsontext::IsNumberText(v)) {
        // A number no double writes back keeps its own digits.
        std::string text = jsontext::NumberText(v);
        double d = 0;
        if (jsontext::DoubleWritesBack(text, &d)) {
          AppendGenericDouble(out, d);
        } else {
          out += text;
        }
      } else {
        out.push_back('[');
        bool first = true;
        for (auto b : v.get_binary()) {
          if (!first) out.push_back(' ');
          first = false;
          out += std::to_string(b);
        }
        out.push_back(']');
      }
      break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return false;
    // Any other type writes nothing, yet still counts as a scalar, so no frame is opened for it.
    default: break;
  }
  return true;
}

// The generic form of a value, with an explicit stack for nested values so
// that no depth reaches the call stack.
void AppendGeneric(std::string& out, const nlohmann::json& root) {
  // One open list or object: the iterator points at its next element, and first stays true until
  // an element has been written, so no leading space is put before it.
  struct Frame {
    const nlohmann::json* v;
    nlohmann::json::const_iterator it;
    bool first = true;
  };
  std::vector<Frame> stack;
  const nlohmann::json* next = &root;
  // next is the value still to print. A scalar prints at once, while a container prints its
  // opening and pushes a frame. Then the top frame either closes with ']' at its end, or yields
  // its next element, preceded by a space after the first and by key: in an object. For example,
  // {"a":[1,true]} prints map[a:[1 true]].
  for (;;) {
    if (next != nullptr) {
      if (!AppendGenericScalar(out, *next)) {
        out += next->is_object() ? "map[" : "[";
        stack.push_back(Frame{next, next->cbegin()});
      }
      next = nullptr;
    }
    if (stack.empty()) return;
    Frame& top = stack.back();
    if (top.it == top.v->cend()) {
      out.push_back(']');
      stack.pop_back();
      continue;
    }
    if (!top.first) out.push_back(' ');
    top.first = false;
    if (top.v->is_object()) {
      out += top.it.key();
      out.push_back(':');
    }
    next = &*top.it;
    ++top.it;
  }
}

// The quoting of duration parse errors: non-ASCII and control bytes as \xNN.
std::string TimeQuote(std::string_view s) {
  // Every byte of a control or non-ASCII character is written as \xNN, including each byte of a
  // valid multi-byte character: é (bytes C3 A9) becomes \xc3\xa9. A quote or backslash gets a
  // backslash in front.
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = p[i];
    if (c >= 0x80 || c < 0x20) {
      char32_t r;
      // DecodeRune only supplies the width, so all bytes of one character are escaped together;
      // the decoded value is not used.
      size_t width = c < 0x80 ? 1 : utf8::DecodeRune(p + i, s.size() - i, &r);
      for (size_t j = 0; j < width; j++) {
        out += "\\x";
        out.push_back(kLowerHex[p[i + j] >> 4]);
        out.push_back(kLowerHex[p[i + j] & 0xF]);
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
    i++;
  }
  out.push_back('"');
  return out;
}

// Letters, digits and - _ . ~ never need a percent escape in either query or path escaping.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// %XX with upper-case hex digits.
void AppendPercentEscape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0xF]);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(long long z, long long* y, unsigned* m, unsigned* d) {
  // Months are counted from March (mp 0 is March), so a leap day falls at the end of a counting
  // year, and January and February move to the next civil year at the end. Days are split into
  // 400-year eras of 146097 days, with negative days rounded down to the earlier era. For example,
  // z = 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, so day 1, month 1 and year 1969 + 1
  // = 1970.
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long yy = static_cast<long long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // This is the inverse of CivilFromDays: January and February count as months 10 and 11 of the
  // year before. For example, 1970-01-01 gives doe 135080 in era 4, so the result is 0.
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

std::string FormatRFC3339Impl(std::chrono::system_clock::time_point t, bool nano) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long frac = ns % 1000000000;
  // Division truncates toward zero, so a negative remainder is brought into range by borrowing a
  // second, and below that a day. For example, -1 ns gives fraction 999999999 and second -1, which
  // is day -1 at 86399 s, or 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    secs--;
  }
  long long days = secs / 86400;
  long long rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  long long y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", y, m, d, rem / 3600,
                (rem / 60) % 60, rem % 60);
  std::string out = buf;
  // With nano set, trailing zeros of the nine fraction digits are dropped and a zero fraction is
  // left out entirely: 500000000 ns prints .5, and 0 prints nothing.
  if (nano && frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, "%09lld", frac);
    std::string_view digits(f, 9);
    while (!digits.empty() && digits.back() == '0') digits.remove_suffix(1);
    out.push_back('.');
    out.append(digits);
  }
  out.push_back('Z');
  return out;
}

}  // namespace

namespace {

// The double-quoted, backslash-escaped form of Quote, or (js) the form of
// QuoteJS, which writes only escapes JavaScript reads the same way.
std::string quoteText(std::string_view text, bool js) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Writes the low 4*digits bits of v as lower-case hex, most significant first: hex(0x2028, 4)
  // appends 2028.
  auto hex = [&out](uint32_t v, int digits) {
    for (int s = 4 * (digits - 1); s >= 0; s -= 4) out.push_back(kLowerHex[(v >> s) & 0xF]);
  };
  size_t i = 0;
  while (i < text.size()) {
    char32_t r;
    size_t width = utf8::DecodeRune(text, i, &r);
    // A real U+FFFD in the text decodes with width 3 and takes the printable path, so only width 1
    // marks a byte that is not UTF-8.
    if (width == 1 && r == utf8::kRuneError) {
      // An invalid byte: JavaScript strings hold no bytes, so it reads as U+FFFD.
      out += js ? "\\u" : "\\x";
      hex(js ? r : static_cast<unsigned char>(text[i]), js ? 4 : 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (js && (r == '<' || r == 0x2028 || r == 0x2029)) {
      // No value can close an inline <script> or end a line in the literal.
      out += "\\u";
      hex(r, 4);
    } else if (utf8::IsPrint(r)) {
      out.append(text.data() + i, width);
    } else {
      switch (r) {
        // JavaScript has no \a escape, so BEL is written there as \x07; the other single-letter
        // escapes read the same in both forms.
        case '\a': out += js ? "\\x07" : "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            hex(r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            hex(r, 4);
          } else if (js) {
            out += "\\u{";
            hex(r, 6);
            out += "}";
          } else {
            out += "\\U";
            hex(r, 8);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string QuoteJS(std::string_view text) { return quoteText(text, true); }

std::string Quote(std::string_view text) { return quoteText(text, false); }

std::string Generic(const nlohmann::json& value) {
  std::string out;
  AppendGeneric(out, value);
  return out;
}

std::string GenericDouble(double value) {
  std::string out;
  AppendGenericDouble(out, value);
  return out;
}

std::string CompactDouble(double value) { return GenericDouble(value); }

// Same special cases as GenericDouble, but the digits always go through AppendFixed and never
// through exponent form, however large or small the value is.
std::string PlainDouble(double value) {
  std::string out;
  if (SpecialDouble(out, value)) return out;
  if (value < 0) out.push_back('-');
  floattext::AppendFixed(out, floattext::ShortestDigits(value));
  return out;
}

// Returns nullopt for anything that is neither a JSON number nor number text. Number text that a
// double writes back prints as PlainDouble would, and other number text prints as written.
std::optional<std::string> PlainNumber(const nlohmann::json& value) {
  if (value.is_number()) return PlainDouble(NumberValue(value));
  if (!jsontext::IsNumberText(value)) return std::nullopt;
  std::string text = jsontext::NumberText(value);
  double d = 0;
  if (jsontext::DoubleWritesBack(text, &d)) return PlainDouble(d);
  return text;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Built from the end, like the standard library does.
  char buf[32];
  // Text is built backward from the end of buf, with w as the first used byte. The longest result,
  // -2562047h47m16.854775808s, takes 25 of the 32 bytes.
  int w = sizeof buf;
  long long v = d.count();
  bool neg = v < 0;
  // The negation is done in unsigned arithmetic, so the smallest value keeps its magnitude 2^63,
  // which no positive int64 holds.
  unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v)
                             : static_cast<unsigned long long>(v);
  // Writes the low prec digits as a fraction without trailing zeros, or no point at all when they
  // are all zero, and returns what is left above them. For example, 1500000 with prec 6 writes .5
  // and returns 1.
  auto fmt_frac = [&](unsigned long long x, int prec) {
    bool print = false;
    for (int i = 0; i < prec; i++) {
      unsigned digit = static_cast<unsigned>(x % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      x /= 10;
    }
    if (print) buf[--w] = '.';
    return x;
  };
  auto fmt_int = [&](unsigned long long x) {
    if (x == 0) {
      buf[--w] = '0';
      return;
    }
    while (x > 0) {
      buf[--w] = static_cast<char>('0' + x % 10);
      x /= 10;
    }
  };
  // Under one second, one unit is chosen by size: 1500 ns takes prec 3 and prints 1.5µs, while 999
  // ns prints 999ns.
  if (u < 1000000000ULL) {
    int prec;
    buf[--w] = 's';
    // Zero returns early, and the 's' already placed in buf is simply not used.
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      buf[--w] = '\xb5';  // µ, U+00B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    // From one second up, the fraction has nine digits, and whole seconds split into s, m and h. A
    // higher unit appears only when it is non-zero, but a lower one is always written: 90 s prints
    // 1m30s and 3723.5 s prints 1h2m3.5s.
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  using U = unsigned long long;
  // Magnitudes are summed as unsigned values up to 2^63, so that -2^63 ns, the smallest value, can
  // be parsed. A positive total must stay below 2^63, which is checked at the end.
  constexpr U kLimit = 1ULL << 63;
  std::string_view s = text;
  auto invalid = [&] { return Error("time: invalid duration " + TimeQuote(text)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only the exact text 0, with or without a sign, needs no unit; 00 and 0.0 still fail with a
  // missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  U total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    U v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // The test before the multiplication keeps v*10 from wrapping, and the test after it catches
      // a value just above 2^63.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<U>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    U f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      // Fraction digits beyond what fits are still consumed but change neither f nor scale, so
      // extra precision is dropped rather than reported as an error.
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        U y = f * 10 + static_cast<U>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone '.' is invalid, but 5.s and .5s are both accepted.
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    // The unit runs up to the next digit or '.', so 1h30m splits into 1 with unit h and 30 with
    // unit m.
    for (; k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9'); k++) {
    }
    if (k == 0) return Error("time: missing unit in duration " + TimeQuote(text));
    std::string_view unit_name = s.substr(0, k);
    s.remove_prefix(k);
    U unit;
    if (unit_name == "ns") unit = 1;
    else if (unit_name == "us" || unit_name == "\xc2\xb5s" || unit_name == "\xce\xbcs") unit = 1000;
    else if (unit_name == "ms") unit = 1000000;
    else if (unit_name == "s") unit = 1000000000ULL;
    else if (unit_name == "m") unit = 60ULL * 1000000000ULL;
    else if (unit_name == "h") unit = 3600ULL * 1000000000ULL;
    else {
      return Error("time: unknown unit " + TimeQuote(unit_name) + " in duration " +
                   TimeQuote(text));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction adds f*unit/scale, computed in double: 1.5h is 3600000000000 plus
      // 5*3600000000000/10, which totals 5400000000000 ns.
      v += static_cast<U>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // A negative total may be exactly 2^63. Its unsigned negation is then the smallest int64.
  if (neg) {
    return std::chrono::nanoseconds(static_cast<long long>(0ULL - total));
  }
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<long long>(total));
}

// Form encoding: space becomes +, and every other byte outside the unreserved set becomes %XX, one
// byte at a time. For example, "a b&é" gives a+b%26%C3%A9.
std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPercentEscape(out, c);
    }
  }
  return out;
}

// A path segment keeps : @ & = + $ unescaped, while / and space are escaped: "a b/c" gives
// a%20b%2Fc.
std::string PathEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (Unreserved(c) || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$') {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPercentEscape(out, c);
    }
  }
  return out;
}

// Names follow the iteration order of QueryValues. Each value of a name gives its own name=value
// pair, pairs are joined by &, and a name with an empty value list writes nothing.
std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    std::string key = QueryEscape(name);
    for (const auto& v : list) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

Result<std::int64_t> ParseInt(std::string_view text) {
  auto fail = [&](const char* what) {
    return Error("strconv.ParseInt: parsing " + Quote(text) + ": " + what);
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign on its own, or empty text, is invalid syntax.
  if (s.empty()) return fail("invalid syntax");
  // Like the standard parser, an overflow is reported as soon as it happens,
  // before any later byte is looked at.
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    unsigned digit = static_cast<unsigned>(c - '0');
    // v > (max - digit) / 10 holds exactly when v*10 + digit would pass the unsigned 64-bit
    // maximum, so the check runs before the value can wrap.
    if (v > (~0ULL - digit) / 10) return fail("value out of range");
    v = v * 10 + digit;
  }
  constexpr unsigned long long kLimit = 1ULL << 63;
  // A magnitude of 2^63 is allowed only with a minus sign: -9223372036854775808 parses, but
  // 9223372036854775808 is out of range.
  if ((!neg && v >= kLimit) || (neg && v > kLimit)) return fail("value out of range");
  if (neg) return static_cast<std::int64_t>(0ULL - v);
  return static_cast<std::int64_t>(v);
}

// Codes not listed return an empty view.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  return FormatRFC3339Impl(t, false);
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  return FormatRFC3339Impl(t, true);
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text) {
  auto fail = [&] {
    return Error("parsing time " + Quote(text) + ": not an RFC 3339 date-time");
  };
  auto num = [&](size_t at, size_t len, int* out) {
    if (at + len > text.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + len; i++) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  int year, month, day, hour, minute, second;
  // The first 19 bytes must read YYYY-MM-DDTHH:MM:SS, with T in either case. At least 20 bytes are
  // needed because a zone must follow.
  if (text.size() < 20 || !num(0, 4, &year) || text[4] != '-' || !num(5, 2, &month) ||
      text[7] != '-' || !num(8, 2, &day) || (text[10] != 'T' && text[10] != 't') ||
      !num(11, 2, &hour) || text[13] != ':' || !num(14, 2, &minute) || text[16] != ':' ||
      !num(17, 2, &second)) {
    return fail();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table allows February 29, and this leap test rejects it in other years. A year divisible
  // by 4 is a leap year unless divisible by 100 but not 400, so 2000 is one and 1900 is not.
  // Second 60 is rejected.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return fail();
  }
  size_t i = 19;
  long long nanos = 0;
  if (i < text.size() && text[i] == '.') {
    i++;
    size_t start = i;
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits past the ninth are read but dropped, truncating below a nanosecond. The value is
      // then scaled up to nine digits, so .5 becomes 500000000.
      if (digits < 9) {
        nanos = nanos * 10 + (text[i] - '0');
        digits++;
      }
      i++;
    }
    if (i == start) return fail();
    for (; digits < 9; digits++) nanos *= 10;
  }
  long long offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    i++;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int oh, om;
    // An offset is +HH:MM or -HH:MM with an hour of at most 23. It is subtracted from the local
    // time, so 10:00+02:00 becomes 08:00 UTC.
    if (!num(i + 1, 2, &oh) || i + 3 >= text.size() || text[i + 3] != ':' || !num(i + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return fail();
    }
    offset = (oh * 3600LL + om * 60LL) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return fail();
  }
  // Any text after the zone makes the whole input invalid.
  if (i != text.size()) return fail();
  long long days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  long long secs = days * 86400 + hour * 3600LL + minute * 60LL + second - offset;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2261.
  constexpr long long kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 1;
  // Seconds must stay one short of the clock's limit on either side before the nanoseconds are
  // added and the sum is converted to the clock's duration.
  if (secs <= -kLimit || secs >= kLimit) {
    return Error("parsing time " + Quote(text) + ": out of range");
  }
  auto since = std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

// Levenshtein distance over bytes, so a multi-byte character counts as several. It keeps two rows
// the length of the shorter string: "kitten" and "sitting" give 3.
int EditDistance(std::string_view a, std::string_view b) {
  if (a.size() < b.size()) std::swap(a, b);  // b is the shorter one
  if (b.empty()) return static_cast<int>(a.size());
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); i++) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); j++) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three options are deleting, inserting, and substituting, where a substitution is free
      // when the bytes match.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace kelvrin::textfmt
