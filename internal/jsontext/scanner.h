// The JSON scanner of this layer: one validating pass over the bytes, without
// recursion, that hands every token to a handler. The encoder, the decoder,
// the token rewriters and the raw views (raw.h) all read JSON through it.
// Only files of internal/jsontext include this header.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/jsontext/depth.h"

namespace kelvrin::jsontext::scan {

// Byte classes inside a string literal.
enum : unsigned char {
  kPlain = 0,
  kQuote = 1,
  kBackslash = 2,
  kControl = 3,
  kHtml = 4,     // & < >
  kNonAscii = 5  // 0x80 and above
};

struct ByteClasses {
  unsigned char c[256];
  constexpr ByteClasses() : c{} {
    for (int i = 0; i < 256; i++) {
      c[i] = i < 0x20 ? kControl : i >= 0x80 ? kNonAscii : kPlain;
    }
    c['"'] = kQuote;
    c['\\'] = kBackslash;
    c['&'] = kHtml;
    c['<'] = kHtml;
    c['>'] = kHtml;
  }
};
inline constexpr ByteClasses kClass;

// ---------------------------------------------------------------------------
// Scanner: one validating pass over the bytes, no recursion. It calls a
// handler for every token:
//   BeginContainer(char open, bool empty), EndContainer(char close, bool empty),
//   Comma(), Colon(), Key(raw, needs_rewrite), String(raw, needs_rewrite),
//   Number(text), Literal(text).
// `raw` of a string is the text between the quotes, still escaped;
// needs_rewrite tells whether it holds escapes, HTML characters or bytes
// above 0x7F. A handler whose Key returns an Error may refuse a key: the
// scan stops with that error; one with `Error Halted()` is asked after every
// value and may end the scan there with its error (a decoder over its
// budget, an indenter whose sink failed).

inline std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = "'";
  if (c >= 0x20 && c < 0x7F) {
    q.push_back(static_cast<char>(c));
  } else if (c == '\n') {
    q += "\\n";
  } else if (c == '\r') {
    q += "\\r";
  } else if (c == '\t') {
    q += "\\t";
  } else {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    q += buf;
  }
  q += "'";
  return q;
}

inline Error Unexpected(unsigned char c, const char* context) {
  return Error("invalid character " + QuoteChar(c) + " " + context);
}

inline Error EndOfInput() { return Error("unexpected end of JSON input"); }

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

class Scanner {
 public:
  // Nesting deeper than max_depth fails with ErrTooDeep().
  explicit Scanner(std::string_view s, int max_depth = kMaxDepth)
      : p_(reinterpret_cast<const unsigned char*>(s.data())), n_(s.size()), max_depth_(max_depth) {}

  // Scans one value; with allow_trailing stops after it, else only white
  // space may follow.
  template <typename Handler>
  Error Run(Handler& h, bool allow_trailing);
  // How far the scan got: after Run with allow_trailing, the offset just
  // past the value.
  size_t pos() const { return i_; }

 private:
  void SkipSpace() {
    while (i_ < n_ && IsSpace(p_[i_])) i_++;
  }
  // At an opening quote. On success i_ is past the closing quote.
  Error ScanString(std::string_view* raw, bool* rewrite);
  Error ScanNumber(std::string_view* text);
  Error ScanLiteral(std::string_view* text);
  // At an object key: the key, its colon and the space after it.
  template <typename Handler>
  Error ScanKey(Handler& h);

  const unsigned char* p_;
  size_t n_;
  int max_depth_;
  size_t i_ = 0;
};

inline Error Scanner::ScanString(std::string_view* raw, bool* rewrite) {
  size_t start = ++i_;
  bool special = false;
  for (;;) {
    // Fast run over plain bytes.
    while (i_ < n_ && kClass.c[p_[i_]] == kPlain) i_++;
    if (i_ >= n_) return EndOfInput();
    unsigned char c = p_[i_];
    switch (kClass.c[c]) {
      case kQuote:
        *raw = std::string_view(reinterpret_cast<const char*>(p_) + start, i_ - start);
        *rewrite = special;
        i_++;
        return Error();
      case kBackslash: {
        special = true;
        if (i_ + 1 >= n_) return EndOfInput();
        unsigned char e = p_[i_ + 1];
        switch (e) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            i_ += 2;
            break;
          case 'u':
            for (size_t k = 2; k < 6; k++) {
              if (i_ + k >= n_) return EndOfInput();
              if (!strings::IsHexDigit(static_cast<char>(p_[i_ + k]))) {
                return Unexpected(p_[i_ + k], "in \\u hexadecimal character escape");
              }
            }
            i_ += 6;
            break;
          default:
            return Unexpected(e, "in string escape code");
        }
        break;
      }
      case kControl:
        return Unexpected(c, "in string literal");
      default:  // kHtml, kNonAscii
        special = true;
        i_++;
        break;
    }
  }
}

inline Error Scanner::ScanNumber(std::string_view* text) {
  size_t start = i_;
  if (p_[i_] == '-') {
    i_++;
    if (i_ >= n_) return EndOfInput();
    if (!IsDigit(p_[i_])) return Unexpected(p_[i_], "in numeric literal");
  }
  if (p_[i_] == '0') {
    i_++;
  } else {
    while (i_ < n_ && IsDigit(p_[i_])) i_++;
  }
  if (i_ < n_ && p_[i_] == '.') {
    i_++;
    if (i_ >= n_) return EndOfInput();
    if (!IsDigit(p_[i_])) return Unexpected(p_[i_], "after decimal point in numeric literal");
    while (i_ < n_ && IsDigit(p_[i_])) i_++;
  }
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    i_++;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) i_++;
    if (i_ >= n_) return EndOfInput();
    if (!IsDigit(p_[i_])) return Unexpected(p_[i_], "in exponent of numeric literal");
    while (i_ < n_ && IsDigit(p_[i_])) i_++;
  }
  *text = std::string_view(reinterpret_cast<const char*>(p_) + start, i_ - start);
  return Error();
}

inline Error Scanner::ScanLiteral(std::string_view* text) {
  const char* word = p_[i_] == 't' ? "true" : p_[i_] == 'f' ? "false" : "null";
  size_t len = p_[i_] == 'f' ? 5 : 4;
  for (size_t k = 1; k < len; k++) {
    if (i_ + k >= n_) return EndOfInput();
    if (p_[i_ + k] != static_cast<unsigned char>(word[k])) {
      std::string context = std::string("in literal ") + word + " (expecting " +
                            QuoteChar(static_cast<unsigned char>(word[k])) + ")";
      return Unexpected(p_[i_ + k], context.c_str());
    }
  }
  *text = std::string_view(reinterpret_cast<const char*>(p_) + i_, len);
  i_ += len;
  return Error();
}

template <typename Handler>
Error Scanner::ScanKey(Handler& h) {
  if (i_ >= n_) return EndOfInput();
  if (p_[i_] != '"') return Unexpected(p_[i_], "looking for beginning of object key string");
  std::string_view raw;
  bool rewrite;
  if (Error err = ScanString(&raw, &rewrite)) return err;
  if constexpr (std::is_same_v<decltype(h.Key(raw, rewrite)), Error>) {
    if (Error err = h.Key(raw, rewrite)) return err;
  } else {
    h.Key(raw, rewrite);
  }
  SkipSpace();
  if (i_ >= n_) return EndOfInput();
  if (p_[i_] != ':') return Unexpected(p_[i_], "after object key");
  i_++;
  h.Colon();
  SkipSpace();
  return Error();
}

template <typename Handler>
Error Scanner::Run(Handler& h, bool allow_trailing) {
  std::vector<char> stack;  // '{' or '['
  Error err;
  SkipSpace();
  for (;;) {
    // A value is expected here.
    if (i_ >= n_) return EndOfInput();
    unsigned char c = p_[i_];
    if (c == '{' || c == '[') {
      if (stack.size() >= static_cast<size_t>(max_depth_)) return ErrTooDeep();
      i_++;
      SkipSpace();
      if (i_ >= n_) return EndOfInput();
      char close = c == '{' ? '}' : ']';
      if (p_[i_] == static_cast<unsigned char>(close)) {
        i_++;
        h.BeginContainer(static_cast<char>(c), true);
        h.EndContainer(close, true);
      } else {
        stack.push_back(static_cast<char>(c));
        h.BeginContainer(static_cast<char>(c), false);
        if (c == '{' && (err = ScanKey(h))) return err;
        continue;  // the first element
      }
    } else if (c == '"') {
      std::string_view raw;
      bool rewrite;
      if ((err = ScanString(&raw, &rewrite))) return err;
      h.String(raw, rewrite);
    } else if (c == '-' || IsDigit(c)) {
      std::string_view text;
      if ((err = ScanNumber(&text))) return err;
      h.Number(text);
    } else if (c == 't' || c == 'f' || c == 'n') {
      std::string_view text;
      if ((err = ScanLiteral(&text))) return err;
      h.Literal(text);
    } else {
      return Unexpected(c, "looking for beginning of value");
    }
    // A handler may end the scan after any value.
    if constexpr (requires { h.Halted(); }) {
      if ((err = h.Halted())) return err;
    }

    // After a value: close containers or move to the next element.
    for (;;) {
      if (stack.empty()) {
        if (allow_trailing) return Error();
        SkipSpace();
        if (i_ < n_) {
          return Error::WithCause(Unexpected(p_[i_], "after top-level value").message(),
                                  ErrTrailingData());
        }
        return Error();
      }
      SkipSpace();
      if (i_ >= n_) return EndOfInput();
      unsigned char d = p_[i_];
      char top = stack.back();
      if (d == ',') {
        i_++;
        h.Comma();
        SkipSpace();
        if (top == '{' && (err = ScanKey(h))) return err;
        break;  // next value
      }
      if ((top == '{' && d == '}') || (top == '[' && d == ']')) {
        i_++;
        stack.pop_back();
        h.EndContainer(static_cast<char>(d), false);
        continue;
      }
      return Unexpected(d, top == '{' ? "after object key:value pair" : "after array element");
    }
  }
}

// A handler that only lets the scanner check the text.
struct NullHandler {
  void BeginContainer(char, bool) {}
  void EndContainer(char, bool) {}
  void Comma() {}
  void Colon() {}
  void Key(std::string_view, bool) {}
  void String(std::string_view, bool) {}
  void Number(std::string_view) {}
  void Literal(std::string_view) {}
};

}  // namespace kelvrin::jsontext::scan
