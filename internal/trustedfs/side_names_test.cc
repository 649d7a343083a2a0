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

// A temporary name is its prefix, six letters or digits and its suffix,
// and nothing else; a whole-file write's (".<file>.tmp-" and the six)
// tells the file it stands for, and ".tmp-" elsewhere in a name (a cache
// key of that shape, say) makes no temporary name.
TEST(TempNameTest, TellsTemporaryNamesFromOthers) {
  struct Case {
    const char* name;
    const char* of;  // TempNameOf
  } cases[] = {
      {".config.toml.tmp-Ab3xY9", "config.toml"},
      {".a.tmp-b.tmp-000000", "a.tmp-b"},
      {".x.tmp-zzzzzz", "x"},
      {".config.toml.tmp-Ab3xY", ""},    // five
      {".config.toml.tmp-Ab3xY9z", ""},  // seven
      {".config.toml.tmp-Ab.xY9", ""},   // not letters and digits
      {".config.toml.tmp-Ab3xé", ""},
      {"config.toml.tmp-Ab3xY9", ""},  // not hidden
      {".tmp-Ab3xY9", ""},             // no file
      {"..tmp-Ab3xY9", ""},
      {".k.tmp-Ab3xY9.json", ""},  // the mark in the middle
      {".0123.tmp-abcdef.json", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TempNameOf(c.name), c.of) << c.name;
  }
  EXPECT_TRUE(IsTempName(".kelvrin-state-Q1w2E3", ".kelvrin-state-"));
  EXPECT_TRUE(IsTempName(".download-Q1w2E3.tar.gz", ".download-", ".tar.gz"));
  EXPECT_FALSE(IsTempName(".download-Q1w2E.tar.gz", ".download-", ".tar.gz"));
  EXPECT_FALSE(IsTempName(".download-Q1w2E3.tar.gzz", ".download-", ".tar.gz"));
  EXPECT_FALSE(IsTempName("x.kelvrin-state-Q1w2E3", ".kelvrin-state-"));
}

// What MakeRandomName makes, IsTempName tells.
TEST(TempNameTest, TellsEveryNameMade) {
  for (int i = 0; i < 50; ++i) {
    int err = 0;
    const std::string made = MakeRandomName(".a.json.tmp-", "", [](const std::string&) { return 0; }, &err);
    ASSERT_EQ(err, 0);
    EXPECT_TRUE(IsTempName(made, ".a.json.tmp-")) << made;
    EXPECT_EQ(TempNameOf(made), "a.json") << made;
  }
}

}  // namespace
}  // namespace kelvrin::trustedfs
