#include "internal/cliutil/side_names.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvrin::cliutil {
namespace {

// A name too long to take what is added to it is cut and given a hash of
// the whole name: two long names that differ only past the cut get names
// of their own, and a name always gets the same one.
TEST(FitNameTest, LongNamesThatDifferPastTheCutStayApart) {
  const std::string a(250, 'a');
  EXPECT_NE(FitName("", a + "12345", ".new"), FitName("", a + "12346", ".new"));
  EXPECT_EQ(FitName("", a + "12345", ".new"), FitName("", a + "12345", ".new"));
}

}  // namespace
}  // namespace kelvrin::cliutil
