/*
 * Turns a double into its shortest digit string and decimal exponent by way of std::to_chars in
 * scientific form, then lays those digits out as a plain decimal or with an exponent.
 */
#include "internal/base/float_text.h"

#include <charconv>
#include <cmath>

namespace kelvrin::base::floattext {

Digits ShortestDigits(double v) {
  Digits out;
  char buf[64];
  // Scientific to_chars with no precision gives the shortest form that reads back the same, e.g.
  // 1234.5 gives "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; p++) {
    // Leaving out the point gives d "12345" and n 5; the exponent parsed below is 3.
    if (*p != '.') out.d[out.n++] = *p;
  }
  if (p < res.ptr) {
    p++;
    bool neg = *p == '-';
    if (*p == '+' || *p == '-') p++;
    int e = 0;
    std::from_chars(p, res.ptr, e);
    out.exp = neg ? -e : e;
  }
  return out;
}

void AppendFixed(std::string& out, const Digits& g) {
  // For d "12345": exp 3 gives dp 4 and "1234.5"; exp -3 gives dp -2 and "0.0012345"; exp 6 gives
  // dp 7 and "1234500".
  int dp = g.exp + 1;  // digits before the point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out.append(g.d, g.n);
  } else if (dp >= g.n) {
    out.append(g.d, g.n);
    out.append(static_cast<size_t>(dp - g.n), '0');
  } else {
    out.append(g.d, dp);
    out.push_back('.');
    out.append(g.d + dp, g.n - dp);
  }
}

void AppendExponent(std::string& out, const Digits& g, int min_exp_digits) {
  out.push_back(g.d[0]);
  if (g.n > 1) {
    out.push_back('.');
    out.append(g.d + 1, g.n - 1);
  }
  out.push_back('e');
  out.push_back(g.exp < 0 ? '-' : '+');
  std::string e = std::to_string(g.exp < 0 ? -g.exp : g.exp);
  // Zero padding: min_exp_digits 2 turns exponent 5 into "e+05".
  if (static_cast<int>(e.size()) < min_exp_digits) {
    out.append(static_cast<size_t>(min_exp_digits) - e.size(), '0');
  }
  out += e;
}

}  // namespace kelvrin::base::floattext
