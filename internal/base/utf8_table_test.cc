// The generated table of character properties (utf8_table.h) through
// RuneWidth and IsPrint, and against the C library's wcwidth over every code
// point.
#include <locale.h>
#include <wchar.h>

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "internal/base/utf8.h"
#include "internal/base/utf8_table.h"

namespace kelvrin::base::utf8 {
namespace {

// An inclusive range of code points. Holds is true for both lo and hi.
struct Span {
  char32_t lo, hi;
  bool Holds(char32_t r) const { return r >= lo && r <= hi; }
};

// Each run gives width and printability from its first code point up to the next run's first.
// Starting at 0 and strictly ascending means every code point falls under exactly one run.
TEST(Utf8Table, RunsStartAtZeroAndAscend) {
  ASSERT_EQ(table::kRuns[0].first, 0u);
  for (size_t i = 1; i < std::size(table::kRuns); i++) {
    const auto& prev = table::kRuns[i - 1];
    const auto& run = table::kRuns[i];
    ASSERT_LT(prev.first, run.first) << i;
    // No run may start past U+10FFFF, the last Unicode code point.
    ASSERT_LE(run.first, 0x10FFFFu) << i;
    // Neighbours with the same properties would have been one run.
    EXPECT_TRUE(prev.width != run.width || prev.printable != run.printable) << std::hex << run.first;
    // Only widths 0, 1 and 2 are allowed.
    EXPECT_LE(run.width, 2u) << std::hex << run.first;
  }
}

// Width and printability are independent properties. For example, U+00AD counts one column here
// but is not printable in the IsPrint test.
TEST(Utf8Table, RuneWidth) {
  struct Case {
    char32_t rune;
    int width;
    const char* what;
  } cases[] = {
      {'a', 1, "ASCII"},
      {0x00, 1, "NUL: control characters count one, they are escaped before measuring"},
      {0x1B, 1, "ESC"},
      {0x7F, 1, "DEL"},
      {0x9B, 1, "C1 control CSI"},
      {0x00AD, 1, "soft hyphen, shown as a hyphen"},
      {0x00E9, 1, "precomposed e acute"},
      {0x0301, 0, "combining acute accent"},
      {0x0901, 0, "Devanagari sign candrabindu"},
      {0x05B0, 0, "Hebrew point sheva"},
      {0x0600, 1, "Arabic number sign, a visible format character"},
      {0x1100, 2, "Hangul leading consonant"},
      {0x1160, 0, "Hangul medial vowel filler"},
      {0x11A8, 0, "Hangul final consonant"},
      {0xD7B0, 0, "Hangul medial vowel, extended"},
      {0xAC00, 2, "Hangul syllable"},
      {0x200B, 0, "zero-width space"},
      {0x200D, 0, "zero-width joiner"},
      {0x202E, 0, "right-to-left override (escaped on a terminal before measuring)"},
      {0x2028, 1, "line separator (escaped on a terminal before measuring)"},
      {0xFE0F, 0, "variation selector 16"},
      {0xFEFF, 0, "byte order mark"},
      {0x2615, 2, "hot beverage"},
      {0x26A1, 2, "high voltage"},
      {0x2B50, 2, "white medium star"},
      {0x231A, 2, "watch"},
      {0x2600, 1, "sun: an emoji with text presentation"},
      {0x1F680, 2, "rocket"},
      {0x1F600, 2, "grinning face"},
      {0x1F321, 1, "thermometer: text presentation"},
      {0x1F32C, 1, "wind blowing face: text presentation"},
      {0x1F32D, 2, "hot dog"},
      {0x1F1E6, 1, "regional indicator: a flag is two of them in two columns"},
      {0x1FAE8, 2, "shaking face (Unicode 15.0)"},
      {0x3000, 2, "ideographic space"},
      {0x4E2D, 2, "CJK ideograph"},
      {0x9FFF, 2, "unassigned in the CJK block: wide by default"},
      {0xFF21, 2, "full-width A"},
      {0xFF76, 1, "half-width katakana"},
      {0x2460, 1, "circled digit one: ambiguous counts one"},
      {0x3248, 1, "circled number ten on black square: ambiguous counts one"},
      {0x4DC0, 1, "hexagram: neutral in this data"},
      {0xE000, 1, "private use"},
      {0xFFFD, 1, "replacement character"},
      {0x0378, 1, "unassigned outside the wide blocks"},
      {0x2A6DF, 2, "CJK extension B"},
      {0x3FFFD, 2, "plane 3, unassigned: wide by default"},
      {0xE0001, 0, "language tag"},
      {0xE0100, 0, "variation selector 17"},
      {0x10FFFF, 1, "the last code point"},
      {0x110000, 1, "past the last code point"},
  };
  for (const Case& c : cases) {
    // std::hex prints the code point as, for example, "U+1f680" before the case's description.
    EXPECT_EQ(RuneWidth(c.rune), c.width) << std::hex << "U+" << static_cast<uint32_t>(c.rune) << " " << c.what;
  }
}

// A combining accent is printable yet zero columns wide, while no-break and ideographic spaces are
// not printable. Printable is not the same as having width.
TEST(Utf8Table, IsPrint) {
  struct Case {
    char32_t rune;
    bool printable;
    const char* what;
  } cases[] = {
      {' ', true, "space"},
      {'~', true, "tilde"},
      {'\t', false, "tab"},
      {0x7F, false, "DEL"},
      {0x85, false, "C1 next line"},
      {0x00A0, false, "no-break space"},
      {0x00AD, false, "soft hyphen, a format character"},
      {0x00E9, true, "e acute"},
      {0x0301, true, "combining acute accent"},
      {0x0378, false, "unassigned"},
      {0x0600, false, "Arabic number sign, a format character"},
      {0x200B, false, "zero-width space"},
      {0x202E, false, "right-to-left override"},
      {0x2028, false, "line separator"},
      {0x3000, false, "ideographic space"},
      {0x4E2D, true, "CJK ideograph"},
      {0xD7FF, false, "unassigned Hangul code point"},
      {0xE000, false, "private use"},
      {0xFFFD, true, "replacement character"},
      {0x1F680, true, "rocket"},
      {0x1FAE8, true, "shaking face (Unicode 15.0)"},
      {0x31350, true, "CJK extension H (Unicode 15.0)"},
      {0xE0100, true, "variation selector 17"},
      {0xE0001, false, "language tag"},
      {0x10FFFF, false, "noncharacter"},
      {0x110000, false, "past the last code point"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPrint(c.rune), c.printable) << std::hex << "U+" << static_cast<uint32_t>(c.rune) << " " << c.what;
  }
}

// The glibc wcwidth of a C.UTF-8 locale as the reference, over every code
// point. The exceptions below are written for a C library whose data is
// Unicode 14.0 (glibc 2.36, Debian 12's); with another the comparison is
// skipped.
TEST(Utf8Table, AgreesWithTheCLibrary) {
  // Creates a locale object for C.UTF-8 without touching the process-wide locale. A failure
  // returns the null locale_t and the test is skipped.
  locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) GTEST_SKIP() << "no C.UTF-8 locale";
  // uselocale installs the locale for this thread only, so wcwidth below reads UTF-8 character
  // data.
  locale_t previous = uselocale(loc);
  // The destructor runs on every exit, including GTEST_SKIP and a failed ASSERT. It reinstalls the
  // previous locale before freeing loc, because freeing the locale still in use is undefined under
  // POSIX.
  struct Restore {
    locale_t previous, loc;
    ~Restore() {
      uselocale(previous);
      freelocale(loc);
    }
  } restore{previous, loc};

  // U+1FAE0 is new in 14.0, U+1F6DC in 15.0.
  if (wcwidth(0x1FAE0) != 2 || wcwidth(0x1F6DC) != -1) {
    // The skip message names the table's own Unicode version for the log.
    GTEST_SKIP() << "the C library's Unicode data is not 14.0; the table is " << table::kUnicodeVersion;
  }
  // Unlike a mismatched C library, a new table version fails instead of skipping, because the
  // exceptions list the 15.0 additions by name.
  ASSERT_STREQ(table::kUnicodeVersion, "15.0.0") << "revise the exceptions for the new data";

  // Where the C library counts otherwise, and why.
  struct Exception {
    // The code points this exception covers, inclusive.
    Span span;
    // The width RuneWidth must give, used in place of wcwidth's answer.
    int width;
    const char* why;
  };
  // The spans are checked in order, and a later match would override an earlier one.
  const Exception exceptions[] = {
      {{0x0000, 0x001F}, 1, "C0 controls: one column, as before (escaped before measuring); wcwidth -1, NUL 0"},
      {{0x007F, 0x009F}, 1, "DEL and C1 controls: one column, as before; wcwidth -1"},
      {{0x2028, 0x2029}, 1, "line and paragraph separators: escaped before measuring; wcwidth -1"},
      {{0x3248, 0x324F}, 1, "East_Asian_Width A: ambiguous counts one; glibc makes these two"},
      {{0x4DC0, 0x4DFF}, 1, "Yijing hexagrams are East_Asian_Width N in 15.0; glibc makes them two"},
      // Added in Unicode 15.0, so wcwidth says -1; the additions not listed
      // count one (two in the ideograph blocks, see below).
      {{0x0ECE, 0x0ECE}, 0, "15.0: Lao yamakkan (Mn)"},
      {{0x10EFD, 0x10EFF}, 0, "15.0: Arabic small low marks (Mn)"},
      {{0x11241, 0x11241}, 0, "15.0: Khojki vowel sign (Mn)"},
      {{0x11F00, 0x11F01}, 0, "15.0: Kawi signs (Mn)"},
      {{0x11F36, 0x11F3A}, 0, "15.0: Kawi vowel signs (Mn)"},
      {{0x11F40, 0x11F40}, 0, "15.0: Kawi vowel sign eu (Mn)"},
      {{0x11F42, 0x11F42}, 0, "15.0: Kawi conjoiner (Mn)"},
      {{0x13439, 0x1343F}, 0, "15.0: Egyptian hieroglyph format controls (Cf)"},
      {{0x13440, 0x13440}, 0, "15.0: Egyptian hieroglyph mirror horizontally (Mn)"},
      {{0x13447, 0x13455}, 0, "15.0: Egyptian hieroglyph modifiers (Mn)"},
      {{0x1B132, 0x1B132}, 2, "15.0: small hiragana ko (W)"},
      {{0x1B155, 0x1B155}, 2, "15.0: small katakana ko (W)"},
      {{0x1E08F, 0x1E08F}, 0, "15.0: combining Cyrillic small letter (Mn)"},
      {{0x1E4EC, 0x1E4EF}, 0, "15.0: Nag Mundari signs (Mn)"},
      {{0x1F6DC, 0x1F6DC}, 2, "15.0 emoji: wireless"},
      {{0x1FA75, 0x1FA77}, 2, "15.0 emoji: hearts"},
      {{0x1FA87, 0x1FA88}, 2, "15.0 emoji: maracas, flute"},
      {{0x1FAAD, 0x1FAAF}, 2, "15.0 emoji: folding fan, hair pick, khanda"},
      {{0x1FABB, 0x1FABD}, 2, "15.0 emoji: hyacinth, jellyfish, wing"},
      {{0x1FABF, 0x1FABF}, 2, "15.0 emoji: goose"},
      {{0x1FACE, 0x1FACF}, 2, "15.0 emoji: moose, donkey"},
      {{0x1FADA, 0x1FADB}, 2, "15.0 emoji: ginger root, pea pod"},
      {{0x1FAE8, 0x1FAE8}, 2, "15.0 emoji: shaking face"},
      {{0x1FAF7, 0x1FAF8}, 2, "15.0 emoji: pushing hands"},
  };
  // Unassigned code points (wcwidth -1, and not an addition above) count
  // one, and two in the blocks of ideographs, which are wide by default.
  const Span wide_by_default[] = {
      {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xF900, 0xFAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
  };

  // compared counts code points where wcwidth, or an exception, gave a real width. mismatches
  // counts every disagreement, not only the ones printed.
  size_t compared = 0, mismatches = 0;
  for (char32_t r = 0; r <= 0x10FFFF; r++) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;  // surrogates: never decoded
    // On glibc wchar_t is 32 bits, so every code point up to U+10FFFF fits.
    int want = wcwidth(static_cast<wchar_t>(r));
    for (const Exception& e : exceptions) {
      if (e.span.Holds(r)) want = e.width;
    }
    // Still -1 after the exceptions means the code point is unassigned in 14.0. For example, one
    // at 0x0378 wants 1, and one inside 0x30000–0x3FFFD wants 2.
    if (want < 0) {
      want = 1;
      for (const Span& s : wide_by_default) {
        if (s.Holds(r)) want = 2;
      }
    } else {
      compared++;
    }
    // The increment runs only on a mismatch because && short-circuits. Only the first 20
    // mismatches are printed, so a wholesale difference does not flood the log.
    if (RuneWidth(r) != want && ++mismatches <= 20) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(r) << ": " << RuneWidth(r) << " columns, want "
                    << want;
    }
  }
  // A single mismatch anywhere in the range fails the test.
  EXPECT_EQ(mismatches, 0u);
  // Every assigned character of 14.0 was compared (282,164 code points).
  EXPECT_GT(compared, 280000u);
}

}  // namespace
}  // namespace kelvrin::base::utf8
