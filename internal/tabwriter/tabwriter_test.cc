/*
 * Checks the layout through the Format helper and through a Writer directly. It covers the default
 * table settings, tab fill, right alignment and discarded empty columns, text split across Write
 * calls, reuse after Flush, and passing on a sink's error.
 */
#include "internal/tabwriter/tabwriter.h"

#include <gtest/gtest.h>

namespace kelvrin::tabwriter {
namespace {

// Each case uses the default Options (min_width 2, padding 2, blank fill). For example, in "empty
// cell is filled" "ab" makes column 0 four wide, so the empty cell becomes four blanks.
TEST(Format, TableLayout) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"columns", "NAME\tSTATUS\nalpha\tok\nb\tfailed\n", "NAME   STATUS\nalpha  ok\nb      failed\n"},
      {"minimum width includes the gap", "\tx\n\ty\n", "  x\n  y\n"},
      {"narrow cell", "a\tx\n", "a  x\n"},
      {"empty cell is filled", "\tx\nab\ty\n", "    x\nab  y\n"},
      {"last cell not filled", "a\tb\nccc\tdddd\n", "a    b\nccc  dddd\n"},
      {"line without tab ends the block", "a\tb\nno tabs here\nccc\td\n",
       "a  b\nno tabs here\nccc  d\n"},
      {"form feed ends the block", "a\tb\fccc\td\n", "a  b\nccc  d\n"},
      {"inner column only where present", "a\tb\tc\naaaa\tbb\n", "a     b  c\naaaa  bb\n"},
      {"trailing tab makes a column", "aaa\t\nb\tc\n", "aaa  \nb    c\n"},
      {"characters not bytes", "\xc3\xa9\tx\nab\ty\n", "\xc3\xa9   x\nab  y\n"},
      {"style sequences take no column", "\x1b[1mID\x1b[0m\tX\n1\ty\n",
       "\x1b[1mID\x1b[0m  X\n1   y\n"},
      {"wide characters take two columns", "\xe4\xb8\xad\xe6\x96\x87\tx\nab\ty\n",
       "\xe4\xb8\xad\xe6\x96\x87  x\nab    y\n"},
      {"combining marks take none", "e\xcc\x81\tx\nab\ty\n", "e\xcc\x81   x\nab  y\n"},
      {"no final line feed", "a\tb\ncc\td", "a   b\ncc  d"},
      {"empty", "", ""},
      {"blank lines", "\n\n", "\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.in), c.want) << c.name;
  }
}

TEST(Format, OtherSettings) {
  const std::string text = "a\tb\tc\td\t.\n123\t12345\t1234567\t123456789\t.\n";
  // Column 0 is 3 wide ("123"), rounded up to the tab stop 8, so "a" gets one tab. Column 3 is 9
  // wide, rounded up to 16, so "d" needs 15 columns of fill and gets two tabs.
  EXPECT_EQ(Format(text, {.min_width = 0, .tab_width = 8, .padding = 0, .pad_char = '\t'}),
            "a\tb\tc\td\t\t.\n123\t12345\t1234567\t123456789\t.\n");
  // Widths are max(5, cell + 1), so column 0 is 5 and "a" gets four blanks before it; tab_width is
  // unused because the fill is a blank.
  EXPECT_EQ(Format(text, {.min_width = 5, .tab_width = 0, .padding = 1, .align_right = true}),
            "    a     b       c         d.\n  123 12345 1234567 123456789.\n");
  // The middle column holds only empty '\v' cells, so it gets width 0 and "a" is followed only by
  // the two blanks of column 0.
  EXPECT_EQ(Format("a\v\vb\nc\v\vd\n", {.discard_empty_columns = true}), "a  b\nc  d\n");
}

TEST(Writer, StreamsAcrossWritesAndReportsSinkErrors) {
  std::string out;
  Writer w([&out](std::string_view b) {
    out.append(b);
    return Error();
  });
  // "NAME" is split across two writes and must still be measured as one cell; column 0 is max(2,
  // 1, 2) + 2 = 4 wide.
  w.Write("ID\tNA");
  w.Write("ME\n1\tx");
  w.Write("\n22\ty\n");
  EXPECT_TRUE(w.Flush().ok());
  EXPECT_EQ(out, "ID  NAME\n1   x\n22  y\n");
  // Usable again after a flush.
  w.Write("a\tb\n");
  EXPECT_TRUE(w.Flush().ok());
  EXPECT_EQ(out, "ID  NAME\n1   x\n22  y\na  b\n");

  // Flush must return the sink's error message unchanged.
  Writer failing([](std::string_view) { return Error("write /dev/stdout: broken pipe"); });
  failing.Write("a\tb\n");
  Error err = failing.Flush();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "write /dev/stdout: broken pipe");
}

}  // namespace
}  // namespace kelvrin::tabwriter
