// Fuzz target of the number helpers of the JSON layer on arbitrary bytes
// read as one number's text: the exactness test, the decimal comparison and
// the integer part, with the properties that tie them to the double.
//  - Any text: nothing crashes; text that is no JSON number is no number to
//    any helper (not the same as itself, no integer part, rounding or
//    canonical text).
//  - A number is the same number as itself and as its canonical text, which
//    is its own canonical text.
//  - A double that is exactly the number prints as that number with two
//    decimals wherever a quarter step holds it.
//  - A number's text leaves the program as the same number (NumberOutText).
//  - The integer part is plain digits with an optional sign and no leading
//    zero, and is the number itself when the number is whole.
//  - Rounded to two decimals on its digits, a number is plain digits with
//    two decimals, rounds to itself again, and agrees with the two-decimal
//    print of its double wherever that double is exactly the number and no
//    tie stands at the third decimal.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "internal/jsontext/json.h"
#include "tests/fuzz/require.h"

using kelvrin::fuzz::Require;
namespace jt = kelvrin::jsontext;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // One JSON number and nothing else (the helpers are given only such text).
  bool number = jt::Valid(text) && !text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9')) &&
                text.find_first_of(" \t\r\n") == std::string_view::npos;
  if (!number) {
    double d = 0;
    Require(!jt::SameNumberText(text, text) && !jt::SameNumberText(text, "1"),
            "text that is no number compares as one");
    Require(!jt::IntegerPart(text) && !jt::ExactDouble(text, &d) && !jt::DoubleWritesBack(text, &d),
            "text that is no number reads as one");
    Require(!jt::RoundedDecimals(text, 2, 4096) && !jt::CanonicalNumberText(text),
            "text that is no number is laid out as one");
    return 0;
  }
  Require(jt::SameNumberText(text, text), "a number differs from itself");
  std::optional<std::string> canonical = jt::CanonicalNumberText(text);
  Require(canonical && jt::SameNumberText(text, *canonical), "a canonical text of another number");
  Require(jt::CanonicalNumberText(*canonical) == canonical, "a canonical text that is not its own");

  double d = 0;
  if (jt::ExactDouble(text, &d)) {
    Require(std::isfinite(d), "an exact double is not finite");
    if (std::fabs(d) < 1e300 && std::trunc(d * 4) == d * 4) {
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.2f", d);
      Require(jt::SameNumberText(text, buf), "an exact double prints another number with two decimals");
    }
  }
  Require(jt::SameNumberText(text, jt::NumberOutText(text)), "a number leaves as another number");

  if (std::optional<std::string> two = jt::RoundedDecimals(text, 2, 80)) {
    std::string_view r = *two;
    Require(r.size() <= 80, "a rounded number longer than asked for");
    std::string_view digits = r[0] == '-' ? r.substr(1) : r;
    size_t point = digits.find('.');
    Require(point != std::string_view::npos && point > 0 && digits.size() == point + 3 &&
                digits.substr(0, point).find_first_not_of("0123456789") == std::string_view::npos &&
                digits.substr(point + 1).find_first_not_of("0123456789") == std::string_view::npos &&
                (point == 1 || digits[0] != '0'),
            "a rounded number that is not plain digits with two decimals");
    if (r != "-0.00") Require(jt::RoundedDecimals(r, 2, 80) == *two, "rounding a rounded number changes it");
    std::optional<std::string> three = jt::RoundedDecimals(text, 3, 81);
    bool tie = three && three->back() == '5' && jt::SameNumberText(*three, text);
    if (jt::ExactDouble(text, &d) && d != 0 && std::fabs(d) < 1e40 && !tie) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.2f", d);
      Require(r == buf, "a rounded number differs from its exact double's two decimals");
    }
  }

  std::optional<std::string> whole = jt::IntegerPart(text);
  if (whole) {
    std::string_view w = *whole;
    Require(!w.empty(), "an empty integer part");
    if (w[0] == '-') w.remove_prefix(1);
    Require(!w.empty() && w.find_first_not_of("0123456789") == std::string_view::npos,
            "an integer part that is no integer");
    Require(w.size() == 1 || w[0] != '0', "an integer part with a leading zero");
    Require(*whole != "-0", "a negative zero integer part");
    if (text.find_first_of(".eE") == std::string_view::npos && text != "-0") {
      Require(jt::SameNumberText(text, *whole), "a whole number's integer part is another number");
    }
  }
  return 0;
}
