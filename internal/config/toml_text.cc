#include "internal/config/toml_text.h"

#include <cstdio>
#include <string>

#include "internal/base/utf8.h"

namespace kelvrin::config {
namespace {

bool IsAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when text[i] starts "YYYY-MM-DDT" (or "t") followed by anything but a
// digit.
bool DateWithoutTime(std::string_view text, size_t i) {
  static constexpr std::string_view kShape = "0000-00-00T";
  if (i + kShape.size() > text.size()) return false;
  for (size_t k = 0; k < kShape.size(); k++) {
    char c = text[i + k];
    bool fits = kShape[k] == '0' ? IsDigit(c) : kShape[k] == 'T' ? (c == 'T' || c == 't') : c == kShape[k];
    if (!fits) return false;
  }
  size_t after = i + kShape.size();
  return after == text.size() || !IsDigit(text[after]);
}

// True when the quote at text[i] opens a string: after white space or a
// character that a key or value follows ("." only inside a key: a."b").
// Inside a bare value (1979'05, 1."x") the parser reads it as part of that
// value, up to the next white space.
bool OpensString(std::string_view text, size_t i, bool in_key) {
  if (i == 0 || (i == 3 && text.substr(0, 3) == "\xEF\xBB\xBF")) return true;
  char before = text[i - 1];
  return std::string_view(" \t\r\n=[{,").find(before) != std::string_view::npos || (before == '.' && in_key);
}

// Length of the run of `quote` starting at text[i].
size_t RunOf(std::string_view text, size_t i, char quote) {
  size_t n = 0;
  while (i + n < text.size() && text[i + n] == quote) n++;
  return n;
}

}  // namespace

Error CheckTomlText(std::string_view text) {
  enum class State { kOut, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral };
  State state = State::kOut;
  char last = '\n';  // the last character outside strings but white space
  // Whether a key is being read (else a value), and the arrays and inline
  // tables of the value around.
  bool in_key = true;
  bool in_bare_value = false;
  std::string nesting;
  size_t i = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  // Columns count characters, each byte that is not UTF-8 as one.
  auto refuse = [&](size_t at, std::string_view what) {
    size_t line = 1, line_start = 0;
    for (size_t k = 0; k < at; k++) {
      if (text[k] == '\n') {
        line++;
        line_start = k + 1;
      }
    }
    size_t column = utf8::RuneCount(text.substr(line_start, at - line_start)) + 1;
    return Error::Format("toml: line %zu (column %zu): %s", line, column, std::string(what));
  };
  // Names the character at `at`, or the byte there when it starts no UTF-8
  // character (an overlong form, a surrogate, a lead byte without its
  // continuation, a byte that never occurs in UTF-8).
  auto unexpected = [&](size_t at, std::string_view where) {
    char32_t cp;
    size_t length = utf8::DecodeRune(text, at, &cp);
    char code[32];
    if (cp == utf8::kRuneError && length == 1) {
      std::snprintf(code, sizeof code, "byte 0x%02X", static_cast<unsigned>(static_cast<unsigned char>(text[at])));
    } else {
      std::snprintf(code, sizeof code, "character U+%04X", static_cast<unsigned>(cp));
    }
    return refuse(at, "unexpected " + std::string(code) + " " + std::string(where));
  };
  while (i < text.size()) {
    char c = text[i];
    switch (state) {
      case State::kOut: {
        if (!IsAscii(c)) return unexpected(i, "outside a string or comment");
        bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        // A bare value (number, date, boolean) runs up to white space, a
        // comma, a closing bracket or a comment: quotes, brackets and "="
        // inside it are part of it.
        if (in_bare_value) {
          if (!space && std::string_view(",]}#").find(c) == std::string_view::npos) {
            i++;
            break;
          }
          in_bare_value = false;
        }
        if (!in_key && !space && std::string_view("=[]{},#\"'").find(c) == std::string_view::npos) {
          if ((last == '=' || last == '[' || last == ',') && DateWithoutTime(text, i)) {
            return refuse(i, "expected a time after the date's T");
          }
          in_bare_value = true;
        }
        if (!space) last = c;
        switch (c) {
          case '\n': in_key = in_key || nesting.empty(); break;
          case '=': in_key = false; break;
          case '{': nesting.push_back('{'); in_key = true; break;
          case '[':
            // At the start of a line, a table header: its name is a key.
            if (!in_key || !nesting.empty()) {
              nesting.push_back('[');
              in_key = false;
            }
            break;
          case '}':
          case ']':
            if (!nesting.empty()) nesting.pop_back();
            in_key = false;
            break;
          case ',': in_key = !nesting.empty() && nesting.back() == '{'; break;
          default: break;
        }
        if (c == '#') {
          state = State::kComment;
        } else if ((c == '"' || c == '\'') && !in_bare_value && OpensString(text, i, in_key)) {
          bool multi = RunOf(text, i, c) >= 3;
          state = c == '"' ? (multi ? State::kMultiBasic : State::kBasic)
                           : (multi ? State::kMultiLiteral : State::kLiteral);
          i += multi ? 3 : 1;
          continue;
        }
        i++;
        break;
      }
      case State::kComment:
        if (c == '\n') state = State::kOut;
        i++;
        break;
      case State::kBasic:
      case State::kLiteral:
        if (c == '\n' || (c == '"' && state == State::kBasic) || (c == '\'' && state == State::kLiteral)) {
          state = State::kOut;
        } else if (c == '\\' && state == State::kBasic && i + 1 < text.size() && IsAscii(text[i + 1])) {
          i++;  // the escaped character
        }
        i++;
        break;
      case State::kMultiBasic:
      case State::kMultiLiteral: {
        char quote = state == State::kMultiBasic ? '"' : '\'';
        if (c == quote) {
          // Up to two quotes before the closing three belong to the string.
          size_t run = RunOf(text, i, quote);
          if (run >= 3) state = State::kOut;
          i += run;
          break;
        }
        if (c == '\\' && state == State::kMultiBasic) {
          size_t next = i + 1;
          // A line-ending backslash: white space and line breaks up to the
          // next character are dropped, and that character is looked at as
          // white space.
          while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == '\r' ||
                                        text[next] == '\n')) {
            next++;
          }
          if (next < text.size() && !IsAscii(text[next])) {
            return unexpected(next, "after a backslash in a multi-line string (write it as a \\u escape)");
          }
          // An escape takes the character after the backslash with it.
          i = next == i + 1 ? i + 2 : next;
          break;
        }
        i++;
        break;
      }
    }
  }
  return Error();
}

}  // namespace kelvrin::config
