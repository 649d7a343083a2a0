#include "internal/trustedfs/side_names.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvrin::trustedfs {
namespace {

// A name too long to take what is added to it is cut and given a hash of
// the whole name: two long names that differ only past the cut get names
// of their own, and a name always gets the same one.
TEST(FitNameTest, LongNamesThatDifferPastTheCutStayApart) {
  const std::string a(250, 'a');
  EXPECT_NE(FitName("", a + "12345", ".new").value(), FitName("", a + "12346", ".new").value());
  EXPECT_EQ(FitName("", a + "12345", ".new").value(), FitName("", a + "12345", ".new").value());
}

// Two names of 255 bytes that share their first 242 and a 32-bit FNV-1a
// hash (a search finds such a pair in a second) still get side names of
// their own, each within the limit of a name.
TEST(FitNameTest, NamesWhoseShortHashAgreesGetSideNamesOfTheirOwn) {
  const std::string a = std::string(242, 'k') + "prsmcabu263fk", b = std::string(242, 'k') + "itq4n3eerzfe1";
  struct Side {
    const char* prefix;
    const char* suffix;
    size_t extra;
  } sides[] = {{"", ".new", 0}, {".", ".lock", 0}, {".", ".tmp-", 6}};
  for (const Side& s : sides) {
    SCOPED_TRACE(s.suffix);
    const std::string of_a = FitName(s.prefix, a, s.suffix, s.extra).value();
    const std::string of_b = FitName(s.prefix, b, s.suffix, s.extra).value();
    EXPECT_NE(of_a, of_b);
    EXPECT_LE(of_a.size() + s.extra, 255u);
    EXPECT_LE(of_b.size() + s.extra, 255u);
  }
}

}  // namespace
}  // namespace kelvrin::trustedfs
