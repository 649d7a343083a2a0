// The shortest decimal digits that read back as the same double, and the
// two layouts (plain and exponent) the JSON and text formatters build from
// them.
#pragma once

#include <string>

namespace kelvrin::base::floattext {

// Digits of a finite, non-zero |v| without a point, and the decimal exponent
// of the first digit (|v| = d.ddd x 10^exp).
struct Digits {
  char d[32];
  int n = 0;
  int exp = 0;
};

Digits ShortestDigits(double v);

// Plain decimal layout: 0.000ddd, ddd000 or dd.d.
void AppendFixed(std::string& out, const Digits& g);

// Exponent layout: d.ddde+XX with at least `min_exp_digits` exponent digits.
void AppendExponent(std::string& out, const Digits& g, int min_exp_digits);

}  // namespace kelvrin::base::floattext

// Read by every package as kelvrin::floattext.
namespace kelvrin {
namespace floattext = base::floattext;
}  // namespace kelvrin
