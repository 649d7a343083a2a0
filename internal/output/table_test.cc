/*
 * Checks the terminal layout of records: cell text from formatCellValue, the field ranking and
 * name splitting behind column choice, the table-or-cards decision of printAutoTable, escaping of
 * control characters, two-decimal number display and the terminal test of wantsHumanTable. The
 * table-driven tests loop over named cases and attach the name to each failure. BufferWriter
 * collects printed bytes for comparison, and a falsy Error from printAutoTable means the write
 * succeeded.
 */
#include "internal/output/table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/jsontext/json.h"
#include "tests/support/small_stack.h"

namespace kelvrin::output {

namespace {

using nlohmann::json;

// name only labels failures; value is the JSON passed to formatCellValue and want the exact text
// expected back.
struct CellCase {
  const char* name;
  json value;
  std::string want;
};

TEST(FormatCellValue, Examples) {
  const std::string e30(60, 'x');
  std::string accents;  // 31 two-byte characters: 62 bytes
  for (int i = 0; i < 31; i++) accents += "\xC3\xA9";
  // Whole floats such as 3.0 and -0.0 pass the trunc test and print through int64, as does -2^63,
  // while 2^63 fails the upper bound and gets "%.2f". The date-time case has at least 19 bytes
  // with '-' at 4 and 7 and 'T' at 10, so only 10 bytes remain. The accents text is 62 bytes;
  // keeping 57 would end inside the 29th character, so 56 bytes (28 characters) stay.
  const CellCase cases[] = {
      {"null", nullptr, ""},
      {"true", true, "true"},
      {"integer", 3.0, "3"},
      {"fraction", 2.5, "2.50"},
      {"half", 0.5, "0.50"},
      {"negative zero", -0.0, "0"},
      {"lowest int64", -9223372036854775808.0, "-9223372036854775808"},
      {"2^63 is outside int64", 9223372036854775808.0, "9223372036854775808.00"},
      {"1e20", 1e20, "100000000000000000000.00"},
      {"-1e22 never converted", -1e22, "-10000000000000000000000.00"},
      {"date-time shows the date", "2024-05-01T10:00:00Z", "2024-05-01"},
      {"bare date stays", "2024-05-01", "2024-05-01"},
      {"60 bytes stay", e30, e30},
      {"61 bytes cut", std::string(61, 'y'), std::string(57, 'y') + "..."},
      {"cut never splits a character", accents, accents.substr(0, 56) + "..."},
      {"object by name any case", json{{"Name", "x"}, {"id", "1"}}, "x"},
      {"object name null falls to id", json{{"name", nullptr}, {"id", 1}}, "1"},
      {"object by code", json{{"code", "c"}}, "c"},
      {"object without names", json{{"z", 1}}, ""},
      {"list of strings", json{"a", "b"}, "a, b"},
      {"list of number and object", json::array({1, json{{"a", 1}}}), "1, {\"a\":1}"},
      {"empty list", json::array(), ""},
      {"list of objects", json::array({json{{"qty", 2}, {"name", "Burger"}, {"price", 5.5}},
                                       json{{"title", "Pizza"}, {"size_name", "L"}},
                                       json{{"Side1", json{{"label", "Fries"}}}},
                                       json{{"z", 1}}, 5}),
       "\n    2x Burger ($5.50)\n    Pizza \xE2\x80\x94 L\n    Fries\n{\"z\":1}"},
      {"object summary with zero quantity and price",
       json::array({json{{"count", 0}, {"name", "n"}, {"amount", 0}, {"category", "c"}}}),
       "\n    n \xE2\x80\x94 c"},
  };
  // In the object cases, a null "name" still matches in findField but yields "", so
  // formatSingleObject moves on to id. In the lists of objects, 5 is skipped as a non-object and
  // {"z":1} has no summary parts, so it prints as unindented compact JSON. Quantity and price
  // texts equal to "0" are dropped.
  for (const auto& c : cases) {
    EXPECT_EQ(formatCellValue(c.value), c.want) << c.name;
  }
}

TEST(FormatCellValue, LongSummaryCutAt77Bytes) {
  // An object with none of the summary keys falls back to its compact JSON; at 108 bytes it
  // exceeds the 80-byte limit of formatObjectSummary.
  json obj = {{"z", std::string(100, 'q')}};
  // formatObjectArray puts a line feed before each summary, hence the leading "\n" in the expected
  // text.
  std::string text = formatCellValue(json::array({obj}));
  std::string full = "{\"z\":\"" + std::string(100, 'q') + "\"}";
  EXPECT_EQ(text, "\n" + full.substr(0, 77) + "...");
}

TEST(FormatCellValue, SummaryCutNeverSplitsACharacter) {
  // {"z":" is 6 bytes; 35 three-byte characters put byte 77 inside one.
  std::string euros;
  for (int i = 0; i < 35; i++) euros += "\xE2\x82\xAC";
  std::string text = formatCellValue(json::array({json{{"z", euros}}}));
  // 6 + 23*3 = 75 bytes of whole characters; the 24th spans bytes 75 to 77, so the cut keeps 75
  // bytes: the prefix and 69 bytes of euros.
  EXPECT_EQ(text, "\n{\"z\":\"" + euros.substr(0, 69) + "...");
}

TEST(PrioritizeFields, Ranking) {
  // user_id misses the exact table and splits to user and id, giving 0 + 1 = 1; status is tier 2;
  // note is 5; the boolean active is raised from 5 to 6.
  json row = {{"user_id", "u"}, {"status", "s"}, {"active", true}, {"note", "n"}};
  EXPECT_EQ(prioritizeFields(row, false),
            (std::vector<std::string>{"user_id", "status", "note", "active"}));

  // nlohmann::json keeps keys sorted, so equal tiers follow alphabetical order. createdAt and
  // statusCode lowercase to exact names (1, 2); status_code ends in code (2 + 1); total_amount
  // ends in amount (3 + 1), tying with kind at 4 and sorting after it. created_at ends in "at" and
  // userId lowercases to one word, so both are tier 5. nested and list are skipped.
  json tiers = {{"zeta", 1},         {"total_amount", 1}, {"status_code", 1}, {"userId", 1},
                {"created_at", 1},   {"createdAt", 1},    {"statusCode", 1},  {"id", 1},
                {"nested", json{{"a", 1}}}, {"list", json::array()}, {"kind", "k"}};
  EXPECT_EQ(prioritizeFields(tiers, false),
            (std::vector<std::string>{"id", "createdAt", "statusCode", "status_code",
                                      "kind", "total_amount", "created_at", "userId",
                                      "zeta"}));

  // With skipEmpty, an empty string and null both format to "" and are dropped.
  json empty = {{"id", 1}, {"name", ""}, {"note", nullptr}};
  EXPECT_EQ(prioritizeFields(empty, true), (std::vector<std::string>{"id"}));
}

TEST(SplitCamelCase, Words) {
  EXPECT_EQ(splitCamelCase("user_id"), (std::vector<std::string>{"user", "id"}));
  EXPECT_EQ(splitCamelCase("createdAt"), (std::vector<std::string>{"created", "at"}));
  // Runs of separators yield no empty words, and B is lowered after the lower-to-upper split.
  EXPECT_EQ(splitCamelCase("a--B_"), (std::vector<std::string>{"a", "b"}));
  // Only separators leave cur empty throughout, so no word is pushed.
  EXPECT_EQ(splitCamelCase("__"), (std::vector<std::string>{}));
}

struct LayoutCase {
  const char* name;
  json rows;
  std::string want;
};

// The layout is a table when there are at most 8 fields and no more than 2 are non-scalar,
// otherwise cards.
TEST(PrintAutoTable, Layouts) {
  // Seven scalars fit the table rule, but the columns are cut to six by rank, so d (last in tier
  // 5) is dropped.
  json sevenScalars = json::array({json{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"id", 5},
                                        {"name", "n"}, {"status", "s"}}});
  json eightSixScalar = json::array({json{{"id", 1}, {"a", 1}, {"b", 1}, {"c", 1}, {"d", 1},
                                          {"e", 1}, {"o", json{{"name", "x"}}},
                                          {"l", json::array({1})}}});
  // Nine fields make cards. The empty c is skipped by skipEmpty, while b's "0" and f's "false"
  // stay as fields but are not printed as details. The label width is 1, so "d:" pads to 2
  // columns.
  json nine = json::array({json{{"id", 1}, {"a", 1}, {"b", 0}, {"c", ""}, {"d", 1}, {"e", 1},
                                {"f", false}, {"g", 1}, {"h", 1}}});
  // One scalar out of four fields fails 1 + 2 >= 4, so cards are used; objects and arrays are
  // never fields, leaving only id.
  json threeNested = json::array({json{{"id", 1}, {"o", json{{"a", 1}}},
                                       {"p", json{{"a", 1}}}, {"q", json::array()}}});
  // Columns come from the first row only: the second row's missing name gives an empty cell and
  // its other field is ignored.
  json twoRows = json::array({json{{"id", "1"}, {"name", "first"}},
                              json{{"id", "22"}, {"other", "x"}}});
  // The empty name is skipped and the list is not a field. status becomes the title's second part
  // and the longest label, so labels pad to 7 columns. In the second row, status "" prints no
  // dash, the literal "[]" and "null" texts are skipped, and the object list starts with a line
  // feed, so it follows "note:" directly.
  json cards = json::array(
      {json{{"id", 7}, {"name", ""}, {"status", "ok"}, {"note", "hello"}, {"flag", false},
            {"zero", 0}, {"list", json::array({1})}, {"a", 1}, {"b", 2}},
       json{{"id", 8}, {"status", ""}, {"a", "[]"}, {"b", "null"},
            {"note", json::array({json{{"name", "item"}}})}}});
  const LayoutCase cases[] = {
      {"eight fields, six scalar: table", eightSixScalar,
       "ID  A  B  C  D  E\n1   1  1  1  1  1\n"},
      {"seven scalars: six columns, last ranked dropped", sevenScalars,
       "ID  NAME  STATUS  A  B  C\n5   n     s       1  2  3\n"},
      {"nine fields: cards", nine,
       "ID 1 \xE2\x80\x94 1\n  d:   1\n  e:   1\n  g:   1\n  h:   1\n"},
      {"three nested: cards", threeNested, "ID 1\n"},
      {"missing cells empty, later fields ignored", twoRows, "ID  NAME\n1   first\n22  \n"},
      {"cards skip empty details, no dash for empty second", cards,
       "ID 7 \xE2\x80\x94 ok\n  a:       1\n  b:       2\n  note:    hello\n\n"
       "ID 8\n  note:\n    item\n"},
  };
  for (const auto& c : cases) {
    BufferWriter out;
    EXPECT_FALSE(printAutoTable(out, c.rows, false)) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

TEST(PrintAutoTable, BoldHeadersAndTitlesWithColour) {
  BufferWriter table;
  ASSERT_FALSE(printAutoTable(table, json::array({json{{"id", 1}, {"name", "n"}}}), true));
  // The bold takes no column: the rows line up with the headings shown.
  EXPECT_EQ(table.str(), "\x1b[1mID\x1b[0m  \x1b[1mNAME\x1b[0m\n1   n\n");

  BufferWriter cards;
  // Nine fields force cards; only the title label is bold.
  json wide = json::array({json{{"id", 1}, {"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1},
                                {"f", 1}, {"g", 1}, {"h", 1}}});
  ASSERT_FALSE(printAutoTable(cards, wide, true));
  EXPECT_EQ(cards.str().rfind("\x1b[1mID\x1b[0m 1 \xE2\x80\x94 1\n", 0), 0u);
}

// Text from the service never reaches the terminal with its control
// characters: tables and cards show them escaped.
TEST(PrintAutoTable, ControlCharactersFromDataAreEscaped) {
  const std::string hostile = "x\x1b]52;c;aGk=\x07\x1b[2J\r\xC2\x9B" "1m\tend";
  const std::string shown = "x\\x1b]52;c;aGk=\\x07\\x1b[2J\\r\\u009b1m\\tend";
  // Three scalar fields make this a table, so the key with a control shows up escaped in its
  // heading; the ten-field row makes cards, where note is a detail and the object o is not a
  // field.
  json table = json::array({json{{"id", 1}, {"name", hostile}, {"k\x1b[2J", "v"}}});
  json cards = json::array({json{{"id", 1}, {"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1},
                                 {"f", 1}, {"g", 1}, {"note", hostile},
                                 {"o", json{{"name", hostile}}}}});
  for (const json& rows : {table, cards}) {
    BufferWriter out;
    ASSERT_FALSE(printAutoTable(out, rows, false));
    const std::string& got = out.str();
    EXPECT_NE(got.find(shown), std::string::npos) << got;
    // Cells are joined by tabs for the tabwriter, so each control, tab included, must arrive
    // escaped in both layouts.
    EXPECT_EQ(got.find('\x1b'), std::string::npos) << got;
    EXPECT_EQ(got.find('\r'), std::string::npos) << got;
    EXPECT_EQ(got.find('\x07'), std::string::npos) << got;
    EXPECT_EQ(got.find("\xC2\x9B"), std::string::npos) << got;
  }
  // A C1 control inside compact JSON of a cell is escaped too.
  EXPECT_EQ(formatCellValue(json::array({1, json{{"a", "\xC2\x9B"}}})), "1, {\"a\":\"\\u009b\"}");
}

// Rows decode as a table's do: an integer in the int64 range, else exactly
// two decimals of the double, correctly rounded, wherever the double holds
// the integer digits (below 2^53), so every tie in a column rounds one way;
// beyond that two decimals rounded on the number's own digits (never digits
// of a double the answer does not hold); past 64 characters the number as
// written.
TEST(FormatCellValue, TwoDecimalsOfTheDoubleWhileItHoldsTheIntegerDigits) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.234", "1.23"},
      {"1.235", "1.24"},
      {"2.5", "2.50"},
      {"0.1", "0.10"},
      {"0.001", "0.00"},
      {"1e-400", "0.00"},
      {"1e23", "100000000000000000000000.00"},
      {"12345678901234567890", "12345678901234567890.00"},
      {"12345678901234567890.5", "12345678901234567890.50"},
      // Ties, held exactly or not, round as their doubles do.
      {"2.675", "2.67"},    // 2.67499999999999982236431605997495353221893310546875
      {"1.005", "1.00"},    // 1.00499999999999989341858963598497211933135986328125
      {"0.375", "0.38"},    // exactly a double: a tie, to the even digit
      {"0.125", "0.12"},    // exactly a double: a tie, to the even digit
      {"0.625", "0.62"},
      {"-2.675", "-2.67"},
      {"-1.005", "-1.00"},
      {"-0.375", "-0.38"},
      {"-0.125", "-0.12"},
      {"-1.235", "-1.24"},  // -1.2350000000000000976996261670137755572795867919921875
      {"-0.001", "-0.00"},
      {"9.995", "9.99"},
      {"2.67500000000000000000000000001", "2.67"},  // more digits than a double holds
      {"4503599627370495.5", "4503599627370495.50"},
      {"-0.25", "-0.25"},
      // At 2^53 and beyond: rounded on the number's own digits.
      {"9007199254740992.5", "9007199254740992.50"},
      {"-12345678901234567890.5", "-12345678901234567890.50"},
      {"-1e23", "-100000000000000000000000.00"},
      {"0.10", "0.10"},
      {"1e20", "100000000000000000000.00"},
      {"9223372036854775808", "9223372036854775808.00"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9007199254740993", "9007199254740993"},
      {"9007199254740993.0", "9007199254740993"},
      {"4.611686018427388e18", "4611686018427388000"},
      {"1e2", "100"},
      {"7", "7"},
      {"-0", "0"},
      {"1e60", "1000000000000000000000000000000000000000000000000000000000000.00"},
      {"1e61", "1e61"},
      {"-1e60", "-1e60"},  // 65 characters with its sign
      // 2^200, exactly a double: 61 digits and .00 fit; 2^210 does not.
      {"1606938044258990275541962092341162602522202993782792835301376",
       "1606938044258990275541962092341162602522202993782792835301376.00"},
      {"1645504557321206042154969182557350504982735865633579863348609024",
       "1645504557321206042154969182557350504982735865633579863348609024"},
      {"1e300", "1e300"},
      {"1E+400", "1E+400"},
  };
  for (const auto& c : cases) {
    // Each number is decoded inside a one-element list and the element is formatted.
    auto v = jsontext::Decode(std::string("[") + c.in + "]",
                              {.numbers_as_double = true, .keep_inexact_numbers = true, .exact_doubles = true});
    ASSERT_TRUE(v.ok()) << c.in;
    // 1e60 rounds to 61 digits plus ".00", 64 characters, which fits; 1e61 or -1e60 would need 65,
    // so the text as written is returned.
    EXPECT_EQ(formatCellValue((*v)[0]), c.want) << c.in;
  }
  // Numbers inside a list keep their digits too.
  auto list = jsontext::Decode(R"([[9223372036854775808,1e23,0.5]])",
                               {.numbers_as_double = true, .keep_inexact_numbers = true, .exact_doubles = true});
  ASSERT_TRUE(list.ok());
  // Non-string list elements are encoded as JSON, so they keep their written digits with no
  // two-decimal form.
  EXPECT_EQ(formatCellValue((*list)[0]), "9223372036854775808, 1e23, 0.5");
}

TEST(FormatCellValue, NumbersADoubleWouldChangeRoundOnTheirDigits) {
  auto rows = jsontext::Decode(R"({"big":12345678901234567890,"pi":3.14159265358979323846264,"f":2.5})",
                               {.numbers_as_double = true, .keep_inexact_numbers = true});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(formatCellValue((*rows)["big"]), "12345678901234567890.00");
  EXPECT_EQ(formatCellValue((*rows)["pi"]), "3.14");
  EXPECT_EQ(formatCellValue((*rows)["f"]), "2.50");
  BufferWriter out;
  ASSERT_FALSE(printAutoTable(out, json::array({*rows}), false));
  // big, f and pi all rank 5 and sort alphabetically; the widest cell is 23 characters and the
  // column is padded by 2, so BIG is followed by 22 blanks.
  EXPECT_EQ(out.str(), "BIG" + std::string(22, ' ') + "F     PI\n" +
                           "12345678901234567890.00  2.50  3.14\n");
}

TEST(FormatCellValue, DeepObjectsOnASmallStack) {
  std::string doc;
  // The nesting goes past kCellDepth; the recursion through findField stops there, and the
  // remainder prints as cut JSON.
  const int depth = jsontext::kMaxDepth - 1;
  for (int i = 0; i < depth; i++) doc += "{\"name\":";
  doc += "\"n\"";
  for (int i = 0; i < depth; i++) doc += "}";
  auto v = jsontext::Decode(doc);
  ASSERT_TRUE(v.ok());
  std::string got;
  // RunOnSmallStack checks that the bounded recursion does not exhaust a small stack.
  ASSERT_TRUE(testing::RunOnSmallStack([&] { got = formatCellValue(*v); }));
  EXPECT_EQ(got.rfind("{\"name\":{\"name\":", 0), 0u) << got.substr(0, 80);
  EXPECT_EQ(got.substr(got.size() - 3), "...");
}

TEST(PrintAutoTable, EmptyListPrintsNothing) {
  BufferWriter out;
  // An empty array returns before the first row is read.
  EXPECT_FALSE(printAutoTable(out, json::array(), false));
  EXPECT_EQ(out.str(), "");
}

TEST(WantsHumanTable, OptionsAndTerminal) {
  BufferWriter buf;
  OutputOptions none;
  // A buffer is not a terminal, so even with no options set the table is off.
  EXPECT_FALSE(wantsHumanTable(buf, none));
  FileWriter devnull(fopen("/dev/null", "w"), "/dev/null");
  EXPECT_TRUE(wantsHumanTable(devnull, none));
  // Each pass sets exactly one option to show that it alone turns the table off on a writer where
  // it was on.
  for (int i = 0; i < 6; i++) {
    OutputOptions o;
    switch (i) {
      case 0: o.asJSON = true; break;
      case 1: o.csv = true; break;
      case 2: o.compact = true; break;
      case 3: o.quiet = true; break;
      case 4: o.plain = true; break;
      case 5: o.selectFields = "id"; break;
    }
    EXPECT_FALSE(wantsHumanTable(devnull, o)) << i;
  }
}

}  // namespace
}  // namespace kelvrin::output
