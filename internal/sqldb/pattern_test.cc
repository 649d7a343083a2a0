// The matcher charges its meter with the work it does, whatever the shape
// of the pattern and the text: given a stop signal that says stop at its
// first look, a match whose work passes the meter's period is stopped, and
// so is every search that could otherwise run long unseen.
#include "internal/sqldb/pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvrin::sqldb {
namespace {

// Says stop at the first look, and counts the looks.
bool StopAtOnce(void* looks) {
  ++*static_cast<int*>(looks);
  return true;
}

PatternResult Match(const std::string& pattern, const std::string& text, const PatternRules& rules, int* looks) {
  WorkMeter meter(StopAtOnce, looks);
  return MatchPattern(reinterpret_cast<const unsigned char*>(pattern.c_str()),
                      reinterpret_cast<const unsigned char*>(text.c_str()), rules, 0, meter);
}

// A character of `bytes` bytes: a lead byte and continuation bytes, as the
// engine reads invalid UTF-8.
std::string LongChar(size_t bytes) { return "\xc3" + std::string(bytes - 1, '\x80'); }

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Sets of many distinct characters: code points from U+0800 on, three bytes
// each, every other one (so none merge).
std::string ManyMembers(size_t n) {
  std::string out;
  for (uint32_t cp = 0x800; n > 0; cp += 2, --n) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

// Each case does far more than WorkMeter::kEvery units of real work while
// its count of parts and characters stays far below it.
TEST(PatternTest, WorkOfEveryShapeIsCharged) {
  const std::string long_chars = Repeat(LongChar(8000), 200);  // 1.6 MB, 200 characters
  struct Case {
    const char* name;
    std::string pattern;
    std::string text;
    const PatternRules& rules;
  } cases[] = {
      {"a set of many members tried at each character", "*[" + ManyMembers(16000) + "]*", std::string(200000, 'a'),
       kGlobRules},
      {"single-character wildcards over long characters", "%" + std::string(150, '_') + "b%", long_chars, kLikeRules},
      {"single-character wildcards over long characters (GLOB)", "*" + std::string(150, '?') + "b*", long_chars,
       kGlobRules},
      {"a plain stretch over long characters", "%xyz%b", long_chars, kLikeRules},
      {"a plain stretch over a long text", "%xyz%b", std::string(3 << 20, 'a'), kLikeRules},
      {"the last stretch held to the end of long characters", "%" + std::string(300, '_'), long_chars, kLikeRules},
      {"a set over long characters", "*[ab]*", long_chars, kGlobRules},
      {"the first stretch over long characters", std::string(190, '?') + "*", long_chars, kGlobRules},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int looks = 0;
    EXPECT_EQ(Match(c.pattern, c.text, c.rules, &looks), PatternResult::kStopped);
    EXPECT_EQ(looks, 1);
  }
}

// Small matches never look: the meter's period is far above their work.
TEST(PatternTest, SmallMatchesAnswerWithoutALook) {
  int looks = 0;
  EXPECT_EQ(Match("*[a-c]x?z*", "qqbxyzqq", kGlobRules, &looks), PatternResult::kMatch);
  EXPECT_EQ(Match("%b_d%", "abcde", kLikeRules, &looks), PatternResult::kMatch);
  EXPECT_EQ(Match("%xyz%b", "abc", kLikeRules, &looks), PatternResult::kNoMatch);
  EXPECT_EQ(looks, 0);
}

// Sets of many members, unsorted, overlapping, empty ranges and inverted:
// the binary search over merged ranges takes what a walk over every
// member would.
TEST(PatternTest, SetsTakeTheirMembers) {
  const std::string set = ManyMembers(3000);
  const std::string members[] = {set.substr(0, 3), set.substr(2997, 3), set.substr(8997, 3)};
  const std::string outside[] = {"a", "\xe0\xa0\x81", "\xef\xbf\xbd"};
  int looks = 0;
  for (const std::string& m : members) {
    EXPECT_EQ(Match("[" + set + "]", m, kGlobRules, &looks), PatternResult::kMatch) << m;
    EXPECT_EQ(Match("[^" + set + "]", m, kGlobRules, &looks), PatternResult::kNoMatch) << m;
  }
  for (const std::string& o : outside) {
    EXPECT_EQ(Match("[" + set + "]", o, kGlobRules, &looks), PatternResult::kNoMatch) << o;
    EXPECT_EQ(Match("[^" + set + "]", o, kGlobRules, &looks), PatternResult::kMatch) << o;
  }
  struct Case {
    const char* pattern;
    const char* text;
    PatternResult want;
  } cases[] = {
      {"[x-za-cb-e]", "d", PatternResult::kMatch},  {"[x-za-cb-e]", "f", PatternResult::kNoMatch},
      {"[c-aq]", "b", PatternResult::kNoMatch},     {"[c-aq]", "c", PatternResult::kMatch},
      {"[c-aq]", "q", PatternResult::kMatch},       {"[^c-a]", "b", PatternResult::kMatch},
      {"[a-ca-c]", "c", PatternResult::kMatch},     {"[]-a]", "-", PatternResult::kMatch},
      {"[a-c-e]", "-", PatternResult::kMatch},      {"[a-c-e]", "d", PatternResult::kNoMatch},
  };
  for (const Case& c : cases) EXPECT_EQ(Match(c.pattern, c.text, kGlobRules, &looks), c.want) << c.pattern;
  EXPECT_EQ(looks, 0);
}

}  // namespace
}  // namespace kelvrin::sqldb
