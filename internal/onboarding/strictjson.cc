/*
 * Parses one strict JSON value from the front of a text into a Value, with a single position
 * moving through the text as a recursive descent goes on. Duplicate object keys, unknown escapes,
 * raw control characters and nesting deeper than kMaxJSONDepth are errors. Lone surrogate escapes
 * and invalid UTF-8 bytes become the replacement character. Integers that fit in 64 bits become
 * int64_t, other numbers double. ParseFirstValue reports where the value ended and leaves whatever
 * follows to its caller.
 */
#include "internal/onboarding/strictjson.h"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace kelvrin::onboarding {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Only space before the value is skipped; end points just past the value and is set only on
  // success.
  Error Run(Value& out, size_t& end) {
    SkipSpace();
    if (Error e = ParseValue(out, 0)) return e;
    // Whatever follows the value (even right after a scalar, as in "1x")
    // is the caller's to judge.
    end = pos_;
    return Error();
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && IsJSONSpace(s_[pos_])) ++pos_;
  }

  // depth counts open containers: ParseValue hands depth + 1 to an object or array, which passes
  // its own depth on to its members; for "[[1]]" the outer array gets 1 and the inner array 2.
  Error ParseValue(Value& out, int depth) {
    if (pos_ >= s_.size()) return Error("unexpected end of input");
    char c = s_[pos_];
    switch (c) {
      case '{':
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"': {
        std::string text;
        if (Error e = ParseString(text)) return e;
        out = std::move(text);
        return Error();
      }
      case 't':
        return ParseLiteral("true", out, Value(true));
      case 'f':
        return ParseLiteral("false", out, Value(false));
      case 'n':
        return ParseLiteral("null", out, Value(nullptr));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
        // Also reached where a value is missing, as in "[1,]", whose ']' after the comma gives
        // "invalid delimiter".
        return Error("invalid delimiter");
    }
  }

  Error ParseLiteral(std::string_view word, Value& out, Value value) {
    // substr stops at the end of the text, so a cut-off "tru" is an invalid literal; "truex" reads
    // as true with end before the x.
    if (s_.substr(pos_, word.size()) != word) return Error("invalid literal");
    pos_ += word.size();
    out = std::move(value);
    return Error();
  }

  // Follows the JSON number grammar: "01" reads as 0 with end at the 1, and "1." or "1e" are
  // invalid numbers.
  Error ParseNumber(Value& out) {
    size_t start = pos_;
    bool integral = true;
    if (s_[pos_] == '-') ++pos_;
    // A lone "-" at the end of the text.
    if (pos_ >= s_.size()) return Error("invalid number");
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return Error("invalid number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      size_t digits = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == digits) return Error("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      size_t digits = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == digits) return Error("invalid number");
    }
    std::string literal(s_.substr(start, pos_ - start));
    if (integral) {
      errno = 0;
      char* endp = nullptr;
      long long v = std::strtoll(literal.c_str(), &endp, 10);
      // strtoll sets ERANGE beyond 64 bits, so "9223372036854775808" falls through to the double
      // below.
      if (errno == 0 && endp && *endp == '\0') {
        out = static_cast<int64_t>(v);
        return Error();
      }
    }
    // Fractions, exponents and integers beyond 64 bits: no integer field can
    // hold them, so a double is enough.
    out = std::strtod(literal.c_str(), nullptr);
    return Error();
  }

  Error ParseString(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= s_.size()) return Error("unterminated string");
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return Error();
      }
      // Bytes below 0x20 may appear only escaped; bytes from 0x80 up go to the UTF-8 decoding
      // below.
      if (c < 0x20) return Error("control character in string");
      if (c == '\\') {
        // A backslash as the last byte leaves the string unterminated.
        if (pos_ + 1 >= s_.size()) return Error("unterminated string");
        char e = s_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            int r = ReadHex4(pos_);
            if (r < 0) return Error("invalid unicode escape");
            pos_ += 4;
            char32_t rune = static_cast<char32_t>(r);
            if (rune >= 0xD800 && rune <= 0xDFFF) {
              rune = 0xFFFD;
              // A high surrogate followed by an escaped low surrogate is one
              // character; anything else leaves a replacement character.
              if (r <= 0xDBFF && pos_ + 1 < s_.size() && s_[pos_] == '\\' &&
                  s_[pos_ + 1] == 'u') {
                int low = ReadHex4(pos_ + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                  rune = utf8::CombineSurrogates(static_cast<char32_t>(r), static_cast<char32_t>(low));
                  pos_ += 6;
                }
              }
            }
            utf8::AppendRune(out, rune);
            break;
          }
          default:
            return Error("invalid escape");
        }
        continue;
      }
      char32_t r;
      size_t size = utf8::DecodeRune(s_, pos_, &r);
      // Each invalid byte becomes one replacement character, while a correctly encoded U+FFFD is
      // three bytes long and is copied as it stands.
      if (size == 1 && r == utf8::kRuneError) {
        utf8::AppendRune(out, utf8::kRuneError);
      } else {
        out.append(s_.substr(pos_, size));
      }
      pos_ += size;
    }
  }

  // Returns -1 when fewer than four characters remain or one is not a hex digit.
  int ReadHex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = strings::HexDigitValue(s_[at + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  Error ParseArray(Value& out, int depth) {
    if (depth > kMaxJSONDepth) return ErrTooDeep();
    ++pos_;
    out = Value::array();
    SkipSpace();
    // An empty array, with space allowed inside as in "[ ]"; "[1 2]" ends with "invalid character
    // in array".
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Error();
    }
    while (true) {
      SkipSpace();
      Value element;
      if (Error e = ParseValue(element, depth)) return e;
      out.push_back(std::move(element));
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return Error();
      }
      return Error("invalid character in array");
    }
  }

  Error ParseObject(Value& out, int depth) {
    if (depth > kMaxJSONDepth) return ErrTooDeep();
    ++pos_;
    out = Value::object();
    std::set<std::string> seen;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Error();
    }
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return Error("expected object key");
      std::string key;
      if (Error e = ParseString(key)) return e;
      if (!seen.insert(key).second) return Error("duplicate field");
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Error("expected colon");
      ++pos_;
      SkipSpace();
      Value member;
      if (Error e = ParseValue(member, depth)) return e;
      out[key] = std::move(member);
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return Error();
      }
      return Error("invalid character in object");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

const Error& ErrTooDeep() {
  // One shared sentinel, so an error can be matched against it with Is rather than by its text.
  static const Error err = Error::Sentinel("exceeded max depth");
  return err;
}

Error ParseFirstValue(std::string_view text, Value& out, size_t& end) {
  Parser parser(text);
  return parser.Run(out, end);
}

}  // namespace kelvrin::onboarding
