#include "internal/jsontext/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <type_traits>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/float_text.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/jsontext/scanner.h"

namespace kelvrin::jsontext {

namespace {

using namespace scan;  // NOLINT: the scanner and its byte classes

// Subtype of the binary values that hold a number's text.
constexpr std::uint64_t kNumberTextSubtype = 0x4e554d54;  // "NUMT"
// Subtype of the binary values that hold raw JSON text (MakeRawJSON).
constexpr std::uint64_t kRawJSONSubtype = 0x52415744;  // "RAWD"

constexpr char kHex[] = "0123456789abcdef";

// An append-only byte buffer over a std::string with inlined appends: the
// token-level rewriters write through it.
// The size at which the streamed writers hand a piece to their sink.
constexpr size_t kPieceSize = 64 * 1024;

class OutBuffer {
 public:
  explicit OutBuffer(std::string& s, size_t expect) : s_(s) {
    s_.resize(expect < 64 ? 64 : expect);
    p_ = s_.data();
    cap_ = s_.size();
  }
  // Streams: every piece of kPieceSize goes to the sink; the first error of
  // the sink is kept in *err and later output is dropped.
  OutBuffer(std::string& s, const ChunkSink& sink, Error* err)
      : OutBuffer(s, kPieceSize + kPieceSize / 4) {
    sink_ = &sink;
    err_ = err;
  }
  ~OutBuffer() { s_.resize(sink_ != nullptr ? 0 : n_); }
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;

  void push_back(char c) {
    if (n_ == cap_) Grow(1);
    p_[n_++] = c;
    if (sink_ != nullptr && n_ >= kPieceSize) Flush();
  }
  void append(const char* data, size_t len) {
    if (cap_ - n_ < len) Grow(len);
    std::memcpy(p_ + n_, data, len);
    n_ += len;
    if (sink_ != nullptr && n_ >= kPieceSize) Flush();
  }
  void append(std::string_view v) { append(v.data(), v.size()); }
  OutBuffer& operator+=(std::string_view v) {
    append(v);
    return *this;
  }
  // Hands what is held to the sink (streaming only).
  void Flush() {
    if (sink_ == nullptr) return;
    if (n_ > 0 && !*err_) *err_ = (*sink_)(std::string_view(p_, n_));
    n_ = 0;
  }

 private:
  void Grow(size_t need) {
    size_t want = cap_ * 2;
    if (want < n_ + need) want = n_ + need;
    s_.resize(want);
    p_ = s_.data();
    cap_ = want;
  }
  std::string& s_;
  char* p_;
  size_t n_ = 0;
  size_t cap_;
  const ChunkSink* sink_ = nullptr;
  Error* err_ = nullptr;
};

template <typename Out>
void AppendU4(Out& out, unsigned v) {
  char buf[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF],
                 kHex[v & 0xF]};
  out.append(buf, 6);
}

// Writes the contents of a string (without quotes) as a JSON string body.
// U+2028 and U+2029 are always escaped (as the standard encoder does);
// &, < and > only with escape_html; invalid UTF-8 becomes \ufffd.
template <typename Out>
void AppendEscaped(Out& out, std::string_view s, bool escape_html) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    unsigned char cls = kClass.c[c];
    if (cls == kPlain || (cls == kHtml && !escape_html)) {
      i++;
      continue;
    }
    if (cls == kNonAscii) {
      char32_t r;
      size_t size = utf8::DecodeRune(p + i, n - i, &r);
      if (size == 1 || r == 0x2028 || r == 0x2029) {
        out.append(s.data() + start, i - start);
        AppendU4(out, size == 1 ? 0xFFFD : r);
        i += size;
        start = i;
      } else {
        i += size;
      }
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: AppendU4(out, c); break;
    }
    i++;
    start = i;
  }
  out.append(s.data() + start, n - start);
}

// ---------------------------------------------------------------------------
// Numbers

void AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  if (v < 0) out.push_back('-');
  floattext::Digits g = floattext::ShortestDigits(v);
  double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    floattext::AppendExponent(out, g, 1);
  } else {
    floattext::AppendFixed(out, g);
  }
}

template <typename T>
void AppendInt(std::string& out, T v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Parses a JSON number's text as a double. Underflow gives zero; overflow
// is an error.
bool ParseDouble(std::string_view text, double* out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto res = std::from_chars(first, last, *out);
  // The whole text is the number, or it is none: the scan below reads only
  // what from_chars took.
  if (res.ptr != last) return false;
  if (res.ec == std::errc()) return true;
  if (res.ec != std::errc::result_out_of_range) return false;
  // Decide between overflow and underflow from the decimal exponent.
  bool negative = first < last && *first == '-';
  const char* p = negative ? first + 1 : first;
  long long int_digits = 0;
  long long lead_zero_frac = 0;
  bool seen_nonzero = false;
  bool after_point = false;
  for (; p < last && *p != 'e' && *p != 'E'; p++) {
    if (*p == '.') {
      after_point = true;
      continue;
    }
    if (!after_point) {
      if (seen_nonzero || *p != '0') {
        seen_nonzero = true;
        int_digits++;
      }
    } else if (!seen_nonzero) {
      if (*p == '0') {
        lead_zero_frac++;
      } else {
        seen_nonzero = true;
      }
    }
  }
  long long exp = 0;
  if (p < last) {
    p++;
    bool eneg = false;
    if (p < last && (*p == '+' || *p == '-')) {
      eneg = *p == '-';
      p++;
    }
    for (; p < last; p++) {
      if (exp < 1000000000) exp = exp * 10 + (*p - '0');
    }
    if (eneg) exp = -exp;
  }
  long long magnitude = (int_digits > 0 ? int_digits : -lead_zero_frac) + exp;
  if (magnitude > 0) return false;
  *out = negative ? -0.0 : 0.0;
  return true;
}

// Rewrites an escaped string body: keeps escapes as written, escapes HTML
// characters and U+2028/U+2029 when asked, and writes invalid UTF-8 as \ufffd.
template <typename Out>
void AppendRawString(Out& out, std::string_view raw, bool rewrite, bool escape_html) {
  out.push_back('"');
  if (!rewrite) {
    out.append(raw);
    out.push_back('"');
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  size_t n = raw.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c == '\\') {
      i += p[i + 1] == 'u' ? 6 : 2;
      continue;
    }
    if (c < 0x80) {
      if (escape_html && kClass.c[c] == kHtml) {
        out.append(raw.data() + start, i - start);
        AppendU4(out, c);
        start = i + 1;
      }
      i++;
      continue;
    }
    char32_t r;
    size_t size = utf8::DecodeRune(p + i, n - i, &r);
    if (size == 1 || (escape_html && (r == 0x2028 || r == 0x2029))) {
      out.append(raw.data() + start, i - start);
      AppendU4(out, size == 1 ? 0xFFFD : r);
      start = i + size;
    }
    i += size;
  }
  out.append(raw.data() + start, n - start);
  out.push_back('"');
}

struct CompactHandler {
  OutBuffer& out;
  bool escape_html;
  void BeginContainer(char c, bool) { out.push_back(c); }
  void EndContainer(char c, bool) { out.push_back(c); }
  void Comma() { out.push_back(','); }
  void Colon() { out.push_back(':'); }
  void Key(std::string_view raw, bool rw) { AppendRawString(out, raw, rw, escape_html); }
  void String(std::string_view raw, bool rw) { AppendRawString(out, raw, rw, escape_html); }
  void Number(std::string_view t) { out.append(t); }
  void Literal(std::string_view t) { out.append(t); }
};

struct IndentHandler {
  IndentHandler(OutBuffer& o, const Error& sink_err, std::string_view prefix, std::string_view indent,
                bool escape)
      : out(o), sink_err(sink_err), indent(indent), escape_html(escape) {
    line_start.push_back('\n');
    line_start.append(prefix);
  }
  OutBuffer& out;
  // The first error of the sink: the writing ends there.
  const Error& sink_err;
  std::string_view indent;
  bool escape_html;
  Error Halted() const { return sink_err; }
  // "\n", the prefix and one indent per open level: written at every line
  // start, kept up to date as levels open and close.
  std::string line_start;
  void Newline() { out.append(line_start); }
  void BeginContainer(char c, bool empty) {
    out.push_back(c);
    if (!empty) {
      line_start.append(indent);
      Newline();
    }
  }
  void EndContainer(char c, bool empty) {
    if (!empty) {
      line_start.resize(line_start.size() - indent.size());
      Newline();
    }
    out.push_back(c);
  }
  void Comma() {
    out.push_back(',');
    Newline();
  }
  void Colon() { out += ": "; }
  void Key(std::string_view raw, bool rw) { AppendRawString(out, raw, rw, escape_html); }
  void String(std::string_view raw, bool rw) { AppendRawString(out, raw, rw, escape_html); }
  void Number(std::string_view t) { out.append(t); }
  void Literal(std::string_view t) { out.append(t); }
};

// Decodes an escaped string body (already validated by the scanner). The
// text is built in room for the raw body, which it outgrows only where
// invalid bytes become U+FFFD, rather than in a buffer doubled as it grows.
void Unescape(std::string& out, std::string_view raw, bool rewrite) {
  out.clear();
  if (!rewrite) {
    out.assign(raw);
    return;
  }
  out.reserve(raw.size());
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  size_t n = raw.size();
  // The scanner has checked the four digits.
  auto hex4 = [&](size_t at) {
    unsigned v = 0;
    for (size_t k = 0; k < 4; k++) {
      v = v << 4 | static_cast<unsigned>(strings::HexDigitValue(static_cast<char>(p[at + k])));
    }
    return v;
  };
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c == '\\') {
      unsigned char e = p[i + 1];
      switch (e) {
        case 'b': out.push_back('\b'); i += 2; break;
        case 'f': out.push_back('\f'); i += 2; break;
        case 'n': out.push_back('\n'); i += 2; break;
        case 'r': out.push_back('\r'); i += 2; break;
        case 't': out.push_back('\t'); i += 2; break;
        case 'u': {
          char32_t r = hex4(i + 2);
          i += 6;
          if (r >= 0xD800 && r < 0xE000) {
            if (r < 0xDC00 && i + 6 <= n && p[i] == '\\' && p[i + 1] == 'u') {
              char32_t lo = hex4(i + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                r = utf8::CombineSurrogates(r, lo);
                i += 6;
              } else {
                r = 0xFFFD;
              }
            } else {
              r = 0xFFFD;
            }
          }
          utf8::AppendRune(out, r);
          break;
        }
        default: out.push_back(static_cast<char>(e)); i += 2; break;
      }
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    char32_t r;
    size_t size = utf8::DecodeRune(p + i, n - i, &r);
    if (size == 1) {
      utf8::AppendRune(out, 0xFFFD);
    } else {
      out.append(raw.data() + i, size);
    }
    i += size;
  }
}

// The decimal exponent of a number's first significant digit, exactly
// however long the written exponent: `small` when below 10^18 in
// magnitude, else `huge` holds it as signed decimal text (and small is 0).
struct Exponent {
  long long small = 0;
  std::string huge;
  bool operator==(const Exponent&) const = default;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// `magnitude` (decimal digits, no leading zero, 18 or more of them) plus
// `add`, which is smaller in magnitude, as an Exponent.
Exponent AddToExponent(bool negative, std::string magnitude, long long add) {
  // Same sign: the magnitude grows; else it shrinks (and stays positive).
  bool grow = add == 0 || (add < 0) == negative;
  unsigned long long rest = add < 0 ? 0ULL - static_cast<unsigned long long>(add)
                                    : static_cast<unsigned long long>(add);
  for (size_t i = magnitude.size(); i > 0 && rest > 0; i--) {
    long long digit = magnitude[i - 1] - '0';
    long long step = static_cast<long long>(rest % 10);
    rest /= 10;
    digit += grow ? step : -step;
    if (digit >= 10) {
      digit -= 10;
      rest++;
    } else if (digit < 0) {
      digit += 10;
      rest++;
    }
    magnitude[i - 1] = static_cast<char>('0' + digit);
  }
  if (rest > 0) magnitude.insert(0, std::to_string(rest));  // only when growing
  magnitude.erase(0, std::min(magnitude.find_first_not_of('0'), magnitude.size() - 1));
  Exponent out;
  if (magnitude.size() <= 18) {
    out.small = std::stoll(magnitude);
    if (negative) out.small = -out.small;
  } else {
    out.huge = (negative ? "-" : "") + magnitude;
  }
  return out;
}

// Walks a JSON number's text: hands its significant digits (no leading or
// trailing zeros; none for zero) one at a time to `put(digit, zeros)`, with
// the count of zeros that stand between it and the digit before, and sets
// *exp to the decimal exponent of the first one (0 for zero). False when the
// text is no JSON number (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, so
// not 01, .5, 1., 1.2.3 or +1) or `put` refuses a digit.
template <class Put>
bool ScanDecimal(std::string_view t, Put put, Exponent* exp) {
  const size_t n = t.size();
  size_t i = n > 0 && t[0] == '-' ? 1 : 0;
  // The grammar first: where the digits before the exponent end, and where
  // the exponent's digits are.
  if (i >= n || !IsDigit(t[i])) return false;
  if (t[i] == '0') {
    i++;
  } else {
    while (i < n && IsDigit(t[i])) i++;
  }
  if (i < n && t[i] == '.') {
    i++;
    if (i >= n || !IsDigit(t[i])) return false;
    while (i < n && IsDigit(t[i])) i++;
  }
  const size_t mantissa_end = i;
  bool exp_negative = false;
  size_t exp_begin = n;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    if (i < n && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
    if (i >= n || !IsDigit(t[i])) return false;
    exp_begin = i;
    while (i < n && IsDigit(t[i])) i++;
  }
  if (i != n) return false;

  long long int_digits = 0;
  bool after_point = false;
  bool first = true;  // no significant digit yet
  size_t zeros = 0;   // zeros seen after the last other digit, not yet handed over
  for (i = t[0] == '-' ? 1 : 0; i < mantissa_end; i++) {
    char ch = t[i];
    if (ch == '.') {
      after_point = true;
      continue;
    }
    if (first && ch == '0') {
      if (after_point) int_digits--;
      continue;
    }
    if (!after_point) int_digits++;
    if (ch == '0') {
      zeros++;
      continue;
    }
    if (!put(ch, zeros)) return false;
    zeros = 0;
    first = false;
  }
  *exp = Exponent();
  if (first) return true;  // zero, whatever its exponent
  const long long adjust = int_digits - 1;  // bounded by the text's length
  std::string_view written = exp_begin < n ? t.substr(exp_begin) : std::string_view("0");
  written.remove_prefix(std::min(written.find_first_not_of('0'), written.size() - 1));
  if (written.size() <= 17) {
    long long e = 0;
    for (char ch : written) e = e * 10 + (ch - '0');
    exp->small = (exp_negative ? -e : e) + adjust;  // below 10^18 in magnitude
    return true;
  }
  *exp = AddToExponent(exp_negative, std::string(written), adjust);
  return true;
}

// The decimal value of a JSON number's text in a buffer of `cap` digits:
// the significant digits, their count and the decimal exponent of the first
// one. False when there are more than `cap` digits or the exponent is past
// 10^18.
bool DecimalOf(std::string_view t, char* digits, int cap, int* n, long long* exp) {
  *n = 0;
  Exponent e;
  bool ok = ScanDecimal(
      t,
      [&](char ch, size_t zeros) {
        if (*n + static_cast<long long>(zeros) + 1 > cap) return false;
        for (; zeros > 0; zeros--) digits[(*n)++] = '0';
        digits[(*n)++] = ch;
        return true;
      },
      &e);
  *exp = e.small;
  return ok && e.huge.empty();  // no double comes near an exponent that long
}

// True when the double's shortest text is the number written as `t`.
bool SameNumber(std::string_view t, double d) {
  char digits[20];  // a double's shortest text has at most 17 digits
  int n = 0;
  long long exp = 0;
  if (!std::isfinite(d) || !DecimalOf(t, digits, 17, &n, &exp)) return false;
  if ((t[0] == '-') != std::signbit(d)) return false;
  if (n == 0 || d == 0) return n == 0 && d == 0;
  floattext::Digits g = floattext::ShortestDigits(d);
  int gn = g.n;
  while (gn > 1 && g.d[gn - 1] == '0') gn--;
  return g.exp == exp && gn == n && std::string_view(g.d, gn) == std::string_view(digits, n);
}

// True when the double is exactly the number written as `t`: its binary
// value and the decimal value agree digit for digit, so any layout of the
// double (shortest, two decimals, an integer) gives that number. Numbers
// written with more significant digits than fit 64 bits count as inexact.
bool ExactlyNumber(std::string_view t, double d) {
  char digits[20];
  int n = 0;
  long long exp = 0;
  if (!std::isfinite(d) || !DecimalOf(t, digits, 19, &n, &exp)) return false;
  if ((t[0] == '-') != std::signbit(d)) return false;
  if (n == 0 || d == 0) return n == 0 && d == 0;
  // The decimal value: m x 10^k with m odd_m x 2^m2.
  std::uint64_t m = 0;
  for (int i = 0; i < n; i++) m = m * 10 + static_cast<std::uint64_t>(digits[i] - '0');
  long long k = exp - (n - 1);
  int m2 = 0;
  while ((m & 1) == 0) {
    m >>= 1;
    m2++;
  }
  // The binary value: odd_b x 2^q.
  int e2 = 0;
  double f = std::frexp(std::fabs(d), &e2);
  auto b = static_cast<std::uint64_t>(std::ldexp(f, 53));
  long long q = static_cast<long long>(e2) - 53;
  while ((b & 1) == 0) {
    b >>= 1;
    q++;
  }
  // odd_b < 2^53 and odd_m < 2^64, so only small powers of five can match.
  using U128 = unsigned __int128;
  auto pow5 = [](long long j) {
    U128 r = 1;
    for (long long i = 0; i < j; i++) r *= 5;
    return r;
  };
  if (k >= 0) {
    // odd_m x 5^k x 2^(m2+k) == odd_b x 2^q
    if (k > 22) return false;
    return static_cast<U128>(m) * pow5(k) == static_cast<U128>(b) && m2 + k == q;
  }
  // odd_m x 2^m2 == odd_b x 5^j x 2^(q+j), j = -k
  long long j = -k;
  if (j > 27) return false;
  return static_cast<U128>(m) == static_cast<U128>(b) * pow5(j) && m2 == q + j;
}

// A JSON number's text as sign, significant digits (no leading or trailing
// zeros; empty for zero) and the decimal exponent of the first one.
struct Decimal {
  bool negative = false;
  std::string digits;
  Exponent exp;
};

bool ParseDecimal(std::string_view t, Decimal* out) {
  out->digits.clear();
  bool ok = ScanDecimal(
      t,
      [&](char ch, size_t zeros) {
        out->digits.append(zeros, '0');
        out->digits.push_back(ch);
        return true;
      },
      &out->exp);
  out->negative = ok && !out->digits.empty() && t[0] == '-';
  return ok;
}

enum class NumberMode { kNative, kDouble, kDoubleOrText, kExactDoubleOrText, kText };

template <typename J>
struct BuildHandler {
  NumberMode mode;
  bool unique_names = false;
  J root;
  std::vector<J*> stack;
  std::string key;
  bool have_root = false;
  Error error;
  // The estimate of what was built (DecodedBytes) and its budget (0: none).
  std::size_t bytes = 0;
  std::size_t max_bytes = 0;
  bool over = false;

  // Counts `n` more bytes of the value; past the budget nothing more is
  // built and the scan ends after the value at hand.
  bool Count(std::size_t n) {
    if (over) return false;
    bytes += n;
    over = max_bytes != 0 && bytes > max_bytes;
    return !over;
  }
  Error Halted() const { return over ? ErrTooLarge() : Error(); }
  // Places a value and returns where it now lives; null when over budget.
  J* Place(J&& v, std::size_t own_bytes = 0) {
    using B = DecodedBytes;
    if (stack.empty()) {
      if (!Count(B::kSlot + own_bytes)) return nullptr;
      root = std::move(v);
      have_root = true;
      return &root;
    }
    J* top = stack.back();
    if (top->is_object()) {
      if (!Count(B::kMember + B::Text(key.size()) + own_bytes)) return nullptr;
      J& slot = (*top)[key];
      slot = std::move(v);
      return &slot;
    }
    if (!Count(B::kArraySlot + own_bytes)) return nullptr;
    top->push_back(std::move(v));
    return &top->back();
  }
  void BeginContainer(char c, bool) {
    J* at = Place(c == '{' ? J::object() : J::array(), c == '{' ? DecodedBytes::kObject : DecodedBytes::kArray);
    if (at) stack.push_back(at);
  }
  void EndContainer(char, bool) {
    if (!over) stack.pop_back();
  }
  void Comma() {}
  void Colon() {}
  Error Key(std::string_view raw, bool rw) {
    Unescape(key, raw, rw);
    if (unique_names && stack.back()->contains(key)) return ErrDuplicateName();
    return Error();
  }
  void String(std::string_view raw, bool rw) {
    if (over) return;
    std::string s;
    Unescape(s, raw, rw);
    // The value keeps the string's buffer as it is: one that escapes left
    // far larger than its text is given back its spare room, and what is
    // counted is the room the value holds.
    if (s.capacity() - s.size() > s.size() / 4) s.shrink_to_fit();
    std::size_t own = DecodedBytes::kString + DecodedBytes::Text(s.capacity());
    Place(J(std::move(s)), own);
  }
  void Literal(std::string_view t) {
    if (t[0] == 't') Place(J(true));
    else if (t[0] == 'f') Place(J(false));
    else Place(J(nullptr));
  }
  void Number(std::string_view t) {
    if (over) return;
    // A number text: the binary value's object and its bytes.
    const std::size_t text_bytes = 32 + 2 * DecodedBytes::kAllocation + t.size();
    if (mode == NumberMode::kText) {
      Place(J::binary(std::vector<std::uint8_t>(t.begin(), t.end()), kNumberTextSubtype), text_bytes);
      return;
    }
    // "-0" is no integer: held as an integer it would lose its sign, and the
    // double -0.0 that 0.0 negated decodes to would not read back as itself.
    if (mode == NumberMode::kNative && t.find_first_of(".eE") == std::string_view::npos && t != "-0") {
      std::int64_t i;
      auto r = std::from_chars(t.data(), t.data() + t.size(), i);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) {
        Place(J(i));
        return;
      }
      if (t[0] != '-') {
        std::uint64_t u;
        r = std::from_chars(t.data(), t.data() + t.size(), u);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size()) {
          Place(J(u));
          return;
        }
      }
    }
    double d = 0;
    if ((mode == NumberMode::kDoubleOrText && !DoubleWritesBack(t, &d)) ||
        (mode == NumberMode::kExactDoubleOrText && !(ExactDouble(t, &d) && SameNumber(t, d)))) {
      Place(J::binary(std::vector<std::uint8_t>(t.begin(), t.end()), kNumberTextSubtype), text_bytes);
      return;
    }
    if (!ParseDouble(t, &d)) {
      if (!error) error = Error("number " + std::string(t) + " is out of range");
      d = 0;
    }
    Place(J(d));
  }
};

template <typename J>
Result<J> DecodeAs(std::string_view text, DecodeOptions options, NumberMode mode) {
  if (options.numbers_as_double && mode == NumberMode::kNative) {
    mode = options.exact_doubles          ? NumberMode::kExactDoubleOrText
           : options.keep_inexact_numbers ? NumberMode::kDoubleOrText
                                          : NumberMode::kDouble;
  }
  BuildHandler<J> h{mode, options.unique_names, J(), {}, {}, false, Error()};
  h.max_bytes = options.max_bytes;
  Scanner scanner(text, options.max_depth < kMaxDepth ? options.max_depth : kMaxDepth);
  Error err = scanner.Run(h, options.allow_trailing);
  if (options.bytes) *options.bytes = h.bytes;
  if (!err) err = h.error;
  if (err) {
    if constexpr (std::is_same_v<J, Json>) {
      if (options.partial) *options.partial = std::move(h.root);
    }
    return err;
  }
  return std::move(h.root);
}

// ---------------------------------------------------------------------------
// Encoding of values (iterative, so deep values cannot exhaust the stack).

template <typename J>
void AppendScalar(std::string& out, const J& v, bool escape_html) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer:
      AppendInt(out, v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      AppendInt(out, v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float: AppendJsonDouble(out, v.template get<double>()); break;
    case nlohmann::json::value_t::string:
      out.push_back('"');
      AppendEscaped(out, v.template get_ref<const std::string&>(), escape_html);
      out.push_back('"');
      break;
    case nlohmann::json::value_t::binary: {
      const auto& bin = v.get_binary();
      if (bin.has_subtype() &&
          (bin.subtype() == kNumberTextSubtype || bin.subtype() == kRawJSONSubtype)) {
        out.append(bin.begin(), bin.end());
      } else {
        out.push_back('"');
        base::AppendBase64(out, std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
        out.push_back('"');
      }
      break;
    }
    default: out += "null"; break;
  }
}

// With a sink, the text goes to it in pieces as it grows (out holds the
// piece in progress); the first error of the sink ends the writing.
template <typename J>
Error EncodeTo(std::string& out, const J& value, EncodeOptions options,
               const ChunkSink* sink = nullptr) {
  struct Frame {
    const J* container;
    typename J::const_iterator it;
    bool first;
  };
  auto newline = [&](size_t depth) {
    if (options.indent <= 0) return;
    out.push_back('\n');
    out.append(depth * static_cast<size_t>(options.indent), ' ');
  };
  std::vector<Frame> stack;
  const J* next = &value;
  auto flush = [&]() -> Error {
    Error err = (*sink)(out);
    out.clear();
    return err;
  };
  for (;;) {
    if (sink != nullptr && out.size() >= kPieceSize) {
      if (Error err = flush()) return err;
    }
    if (next != nullptr) {
      const J& v = *next;
      next = nullptr;
      if (v.is_object() || v.is_array()) {
        if (v.empty()) {
          out += v.is_object() ? "{}" : "[]";
        } else {
          out.push_back(v.is_object() ? '{' : '[');
          stack.push_back(Frame{&v, v.cbegin(), true});
        }
      } else {
        AppendScalar(out, v, options.escape_html);
      }
    }
    if (stack.empty()) return sink != nullptr && !out.empty() ? flush() : Error();
    Frame& f = stack.back();
    if (f.it == f.container->cend()) {
      bool obj = f.container->is_object();
      stack.pop_back();
      newline(stack.size());
      out.push_back(obj ? '}' : ']');
      continue;
    }
    if (!f.first) out.push_back(',');
    f.first = false;
    newline(stack.size());
    if (f.container->is_object()) {
      out.push_back('"');
      AppendEscaped(out, f.it.key(), options.escape_html);
      out += options.indent > 0 ? "\": " : "\":";
    }
    next = &*f.it;
    ++f.it;
  }
}

template <typename J>
J CopyOf(const J& value) {
  // Containers get their members as placeholders first, then each
  // placeholder is filled from the stack. Elements of a list and members of
  // an object do not move once their container is complete.
  J root;
  std::vector<std::pair<const J*, J*>> pending{{&value, &root}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    if (from->is_object()) {
      *to = J::object();
      auto& members = to->template get_ref<typename J::object_t&>();
      if constexpr (std::is_same_v<J, OrderedJson>) {
        // Keys are unique already: appended in order, without a lookup each.
        auto& list = static_cast<typename J::object_t::Container&>(members);
        list.reserve(from->size());
        for (auto it = from->cbegin(); it != from->cend(); ++it) list.emplace_back(it.key(), nullptr);
      } else {
        for (auto it = from->cbegin(); it != from->cend(); ++it) {
          members.emplace_hint(members.end(), it.key(), nullptr);
        }
      }
      auto out = to->begin();
      for (auto it = from->cbegin(); it != from->cend(); ++it, ++out) {
        pending.emplace_back(&*it, &*out);
      }
    } else if (from->is_array()) {
      *to = J::array();
      to->template get_ref<typename J::array_t&>().resize(from->size());
      auto out = to->begin();
      for (auto it = from->cbegin(); it != from->cend(); ++it, ++out) {
        pending.emplace_back(&*it, &*out);
      }
    } else {
      *to = *from;  // a scalar
    }
  }
  return root;
}

}  // namespace

// ---------------------------------------------------------------------------

Result<Json> Decode(std::string_view text, DecodeOptions options) {
  return DecodeAs<Json>(text, options, NumberMode::kNative);
}

Result<OrderedJson> DecodeOrdered(std::string_view text, DecodeOptions options) {
  return DecodeAs<OrderedJson>(text, options, NumberMode::kNative);
}

Result<Json> DecodeKeepNumbers(std::string_view text, DecodeOptions options) {
  options.numbers_as_double = false;
  return DecodeAs<Json>(text, options, NumberMode::kText);
}

Result<OrderedJson> DecodeOrderedKeepNumbers(std::string_view text, DecodeOptions options) {
  options.numbers_as_double = false;
  return DecodeAs<OrderedJson>(text, options, NumberMode::kText);
}

const Error& ErrTooDeep() {
  static const Error err = Error::Sentinel("exceeded max depth");
  return err;
}

const Error& ErrTooLarge() {
  static const Error err = Error::Sentinel("exceeded max size");
  return err;
}

const Error& ErrDuplicateName() {
  static const Error err = Error::Sentinel("duplicate field");
  return err;
}

const Error& ErrTrailingData() {
  static const Error err = Error::Sentinel("data after the JSON value");
  return err;
}

bool ExactDouble(std::string_view number, double* out) {
  return !number.empty() && ParseDouble(number, out) && ExactlyNumber(number, *out);
}

bool DoubleWritesBack(std::string_view number, double* out) {
  return !number.empty() && ParseDouble(number, out) && SameNumber(number, *out);
}

bool SameNumberText(std::string_view a, std::string_view b) {
  Decimal x, y;
  if (!ParseDecimal(a, &x) || !ParseDecimal(b, &y)) return false;
  return x.negative == y.negative && x.exp == y.exp && x.digits == y.digits;
}

std::optional<std::string> IntegerPart(std::string_view number, size_t max_digits) {
  Decimal v;
  if (!ParseDecimal(number, &v)) return std::nullopt;
  if (!v.exp.huge.empty()) {
    if (v.exp.huge[0] == '-') return std::string("0");
    return std::nullopt;  // more digits than any caller asks for
  }
  if (v.digits.empty() || v.exp.small < 0) return std::string("0");
  if (v.exp.small >= static_cast<long long>(max_digits)) return std::nullopt;
  std::string out = v.negative ? "-" : "";
  auto whole = static_cast<size_t>(v.exp.small) + 1;
  if (v.digits.size() >= whole) {
    out.append(v.digits, 0, whole);
  } else {
    out += v.digits;
    out.append(whole - v.digits.size(), '0');
  }
  return out;
}

std::optional<std::string> RoundedDecimals(std::string_view number, int places, size_t max_size) {
  Decimal v;
  if (places < 0 || !ParseDecimal(number, &v)) return std::nullopt;
  if (!v.exp.huge.empty()) {
    if (v.exp.huge[0] != '-') return std::nullopt;  // longer than any bound
    v.digits.clear();  // no digit reaches the places kept, nor half of one
    v.exp.small = 0;
  }
  const long long p = places;
  const bool zero = v.digits.empty();
  // Digits left of the point (at least the one zero of 0.xx).
  const long long whole = zero || v.exp.small < 0 ? 1 : v.exp.small + 1;
  const long long sign = v.negative ? 1 : 0;
  if (whole + p + (p > 0 ? 1 : 0) + sign > static_cast<long long>(max_size)) return std::nullopt;
  // The significant digit worth 10^e (index v.exp - e), or a zero.
  auto digitAt = [&v](long long e) {
    long long i = v.exp.small - e;
    return i >= 0 && i < static_cast<long long>(v.digits.size()) ? v.digits[static_cast<size_t>(i)] : '0';
  };
  std::string out = v.negative ? "-" : "";
  for (long long e = whole - 1; e >= -p; e--) out += digitAt(e);
  if (digitAt(-p - 1) >= '5') {  // half or more of the last place: away from zero
    size_t i = out.size();
    while (i > static_cast<size_t>(sign) && out[i - 1] == '9') out[--i] = '0';
    if (i > static_cast<size_t>(sign)) {
      out[i - 1]++;
    } else {
      out.insert(out.begin() + sign, '1');
    }
  }
  if (p > 0) out.insert(out.end() - p, '.');
  if (out.size() > max_size) return std::nullopt;
  return out;
}

std::optional<std::string> CanonicalNumberText(std::string_view number) {
  Decimal v;
  if (!ParseDecimal(number, &v)) return std::nullopt;
  if (v.digits.empty()) return std::string("0");
  std::string out = v.negative ? "-" : "";
  const std::string& d = v.digits;
  const long long e = v.exp.small;
  if (!v.exp.huge.empty() || e < -6 || e >= 21) {
    out += d[0];
    if (d.size() > 1) {
      out += '.';
      out.append(d, 1, std::string::npos);
    }
    if (!v.exp.huge.empty()) {
      out += v.exp.huge[0] == '-' ? "e" : "e+";
      out += v.exp.huge;
    } else {
      out += e < 0 ? "e-" : "e+";
      out += std::to_string(e < 0 ? -e : e);
    }
  } else if (e < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-e - 1), '0');
    out += d;
  } else if (d.size() <= static_cast<size_t>(e) + 1) {
    out += d;
    out.append(static_cast<size_t>(e) + 1 - d.size(), '0');
  } else {
    out.append(d, 0, static_cast<size_t>(e) + 1);
    out += '.';
    out.append(d, static_cast<size_t>(e) + 1, std::string::npos);
  }
  return out;
}

std::string NumberOutText(std::string_view number) {
  double d = 0;
  if (DoubleWritesBack(number, &d)) return FormatDouble(d);
  return std::string(number);
}

Json MakeNumberText(std::string_view digits) {
  return Json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), kNumberTextSubtype);
}

Json MakeRawJSON(std::string_view json) {
  return Json::binary(std::vector<std::uint8_t>(json.begin(), json.end()), kRawJSONSubtype);
}

namespace {

template <typename J>
bool IsNumberTextOf(const J& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kNumberTextSubtype;
}

template <typename J>
std::string NumberTextOf(const J& value) {
  if (IsNumberTextOf(value)) {
    const auto& bin = value.get_binary();
    return std::string(bin.begin(), bin.end());
  }
  std::string out;
  if (value.is_number()) AppendScalar(out, value, true);
  return out;
}

}  // namespace

bool IsNumberText(const Json& value) { return IsNumberTextOf(value); }
bool IsNumberText(const OrderedJson& value) { return IsNumberTextOf(value); }

const char* KindName(const Json& value) { return IsNumberText(value) ? "number" : value.type_name(); }

std::string NumberText(const Json& value) { return NumberTextOf(value); }
std::string NumberText(const OrderedJson& value) { return NumberTextOf(value); }

std::string Encode(const Json& value, EncodeOptions options) {
  std::string out;
  (void)EncodeTo(out, value, options);
  return out;
}

std::string Encode(const OrderedJson& value, EncodeOptions options) {
  std::string out;
  (void)EncodeTo(out, value, options);
  return out;
}

Error EncodeStreamed(const Json& value, EncodeOptions options, const ChunkSink& sink) {
  std::string out;
  out.reserve(kPieceSize + kPieceSize / 4);
  return EncodeTo(out, value, options, &sink);
}

Json Copy(const Json& value) { return CopyOf(value); }
OrderedJson Copy(const OrderedJson& value) { return CopyOf(value); }

Result<std::string> Compact(std::string_view document, bool escape_html) {
  std::string out;
  {
    OutBuffer buffer(out, document.size());
    CompactHandler h{buffer, escape_html};
    Scanner scanner(document);
    if (Error err = scanner.Run(h, false)) return err;
  }
  return out;
}

Error IndentStreamed(std::string_view document, const ChunkSink& sink, std::string_view prefix,
                     std::string_view indent, bool escape_html) {
  {
    NullHandler check;
    Scanner scanner(document);
    if (Error err = scanner.Run(check, false)) return err;
  }
  std::string piece;
  Error sink_err;
  {
    OutBuffer buffer(piece, sink, &sink_err);
    IndentHandler h(buffer, sink_err, prefix, indent, escape_html);
    Scanner scanner(document);
    if (Error err = scanner.Run(h, false)) return err;
    buffer.Flush();
  }
  return sink_err;
}

ChunkSink AppendTo(std::string* out) {
  return [out](std::string_view piece) {
    out->append(piece);
    return Error();
  };
}

bool Valid(std::string_view text) {
  NullHandler h;
  Scanner scanner(text);
  return !scanner.Run(h, false);
}

std::string Quote(std::string_view text, bool escape_html) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  AppendEscaped(out, text, escape_html);
  out.push_back('"');
  return out;
}

std::size_t QuotedSize(std::string_view text, bool escape_html) {
  // Counts what AppendEscaped would write.
  struct Count {
    std::size_t n = 0;
    void append(const char*, std::size_t k) { n += k; }
    Count& operator+=(std::string_view v) {
      n += v.size();
      return *this;
    }
  } count;
  AppendEscaped(count, text, escape_html);
  return count.n + 2;
}

std::string FormatDouble(double value) {
  std::string out;
  AppendJsonDouble(out, value);
  return out;
}

}  // namespace kelvrin::jsontext
