/*
 * Checks CheckTomlText against a table of texts, each paired with the exact error message
 * expected, or an empty string when the text must pass. The refused cases cover characters outside
 * ASCII in keys and after values, bytes that are not UTF-8, non-ASCII characters after backslashes
 * in multi-line strings, dates whose T has no time after it, and quotes inside bare values. The
 * accepted cases cover strings, quoted keys after dots, comments, arrays, full date-times and a
 * byte order mark.
 */
#include "internal/config/toml_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvrin::config {
namespace {

// Found by the configuration fuzz target: toml++ 3.3 runs into code marked
// unreachable when it asks whether one of these characters is white space,
// and breaks its own assumption of a digit after a date-time's T.
TEST(CheckTomlText, RefusesWhatTheParserMustNotSee) {
  // A case's name is printed with a failing expectation, so the output says which text failed.
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" when the text passes
  };
  // Columns count characters, with one column per byte that is not UTF-8. In "a = \"\xFF\xFE\" é"
  // the two bad bytes each take one column, which puts é at column 10. In "a = \"\"\"a\"\"\"\"é"
  // the run of four quotes closes the string and is consumed whole, which puts é at column 13. In
  // the date-time reproducer the date starts right after the 12-letter key and " = ", at column
  // 16.
  const Case cases[] = {
      {"fuzz reproducer U+FDFF", "f\xEF\xB7\xBF" "f", "toml: line 1 (column 2): unexpected character U+FDFF outside a string or comment"},
      {"after a value", "a = 1\xC3\xA9", "toml: line 1 (column 6): unexpected character U+00E9 outside a string or comment"},
      {"bare key", "ok = 1\n\xC3\xA9 = 1", "toml: line 2 (column 1): unexpected character U+00E9 outside a string or comment"},
      {"after a string", "a = \"x\" \xE3\x80\x81", "toml: line 1 (column 9): unexpected character U+3001 outside a string or comment"},
      {"after a closing with extra quotes", "a = \"\"\"a\"\"\"\"\xC3\xA9", "toml: line 1 (column 13): unexpected character U+00E9 outside a string or comment"},
      {"after a backslash", "a = \"\"\"\\\xC3\xA9\"\"\"", "toml: line 1 (column 9): unexpected character U+00E9 after a backslash in a multi-line string (write it as a \\u escape)"},
      {"after a line-ending backslash", "a = \"\"\"x \\  \r\n\n  \xC3\xA9\"\"\"", "toml: line 3 (column 3): unexpected character U+00E9 after a backslash in a multi-line string (write it as a \\u escape)"},
      // Bytes that are not UTF-8 are named as bytes, each one column.
      {"broken sequence outside", "a = 1 \xFF", "toml: line 1 (column 7): unexpected byte 0xFF outside a string or comment"},
      {"overlong NUL", "a = 1 \xC0\x80", "toml: line 1 (column 7): unexpected byte 0xC0 outside a string or comment"},
      {"five-byte form", "a = 1 \xF8\x88\x80\x80\x80", "toml: line 1 (column 7): unexpected byte 0xF8 outside a string or comment"},
      {"surrogate", "a = 1 \xED\xA0\x80", "toml: line 1 (column 7): unexpected byte 0xED outside a string or comment"},
      {"a real U+FFFD", "a = 1 \xEF\xBF\xBD", "toml: line 1 (column 7): unexpected character U+FFFD outside a string or comment"},
      {"column after bad bytes in a string", "a = \"\xFF\xFE\" \xC3\xA9", "toml: line 1 (column 10): unexpected character U+00E9 outside a string or comment"},
      {"fuzz reproducer: date-time without a time", "token_expiry = 1979-05-27T.999999-07:00\nheaders = { a = \"b\" }\n", "toml: line 1 (column 16): expected a time after the date's T"},
      {"date-time in an array without a time", "a = [\n 1979-05-27t]", "toml: line 2 (column 2): expected a time after the date's T"},
      {"date-times", "a = 1979-05-27T07:32:00Z\nb = [1979-05-27t07:32:00, 1979-05-27 07:32:00]\nc = 1979-05-27\n", ""},
      {"fuzz reproducer: quote inside a bare value", "a = 1979-05-27T00'32:00.9\xEF\xB7\xBF'", "toml: line 1 (column 26): unexpected character U+FDFF outside a string or comment"},
      {"fuzz reproducer: quotes after a dot inside a bare value", "token_ery = 305-5--ote:02hea.\"\"\"\xEF\xB7\xBF\"\"\"", "toml: line 1 (column 33): unexpected character U+FDFF outside a string or comment"},
      {"quote after a dot in an array", "a = [1.'\xC3\xA9']", "toml: line 1 (column 9): unexpected character U+00E9 outside a string or comment"},
      {"quoted keys after dots", "a.\"\xC3\xA9\" = 1\nb = { c.'\xC3\xA9' = 1, d.\"\xC3\xA9\" = [1, 2] }\n[e.\"\xC3\xA9\"]\n[[f.'\xC3\xA9']]", ""},
      {"fuzz reproducer: quotes after an equals sign inside a bare value", "b=1baappOto=\"\"\"a\\tbsbabrl\xC3\xA9 =E", "toml: line 1 (column 26): unexpected character U+00E9 outside a string or comment"},
      {"bracket inside a bare value", "a = 1{\"\xC3\xA9\"}", "toml: line 1 (column 8): unexpected character U+00E9 outside a string or comment"},
      {"values after white space and commas", "a = [ 1,\"\xC3\xA9\", true ,'\xC3\xA9' ]\nb = {x=1,y=\"\xC3\xA9\"}", ""},
      {"quote after a value", "a = 1\"\xC3\xA9\"", "toml: line 1 (column 7): unexpected character U+00E9 outside a string or comment"},
      {"basic string", "a = \"\xC3\xA9 \xEF\xB7\xBF\"", ""},
      {"literal string", "a = '\xC3\xA9\\'", ""},
      {"quoted keys", "\"\xC3\xA9\" = 1\n[ '\xC3\xA9' ]\na.\"\xC3\xA9\" = 1", ""},
      {"comment", "a = 1 # \xC3\xA9 \" '\n", ""},
      {"escaped quote", "a = \"\\\"\xC3\xA9\"", ""},
      {"multi-line strings", "a = \"\"\"\n\xC3\xA9\"\"\xC3\xA9\\\"\"\"\"\nb = '''\xC3\xA9\\\n\xC3\xA9'''''", ""},
      {"line-ending backslash then ASCII", "a = \"\"\"x \\\n  y\xC3\xA9\"\"\"", ""},
      {"byte order mark", "\xEF\xBB\xBF" "a = 1", ""},
      {"array of strings", "a = [\n  \"\xC3\xA9\", # \xC3\xA9\n  '\xC3\xA9',\n]", ""},
  };
  // EXPECT_EQ does not stop the loop, so every case is checked even after a mismatch.
  for (const auto& c : cases) {
    Error err = CheckTomlText(c.text);
    // An Error that is set converts to true and gives its message; an unset Error is compared as
    // "", which is what a passing case expects.
    EXPECT_EQ(err ? err.message() : "", c.error) << c.name;
  }
}

}  // namespace
}  // namespace kelvrin::config
