// The functions and tokenizers replaced on a watched connection: the
// engine's own results for every input, and an end at the deadline where
// the engine's own would run on for minutes.
#include "internal/sqldb/interruptible.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "internal/sqldb/differential_testing.h"
#include "internal/sqldb/sqlite_api.h"

namespace kelvrin::sqldb {
namespace {

using testing::OpenTwins;
using testing::Outcome;
using testing::TwinConns;

class InterruptibleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto twins = OpenTwins();
    ASSERT_TRUE(twins.ok()) << twins.error().message();
    twins_ = std::move(twins).value();
  }
  // Both connections give the same outcome.
  void ExpectSame(const std::string& sql, const std::vector<BindValue>& args = {}) {
    EXPECT_EQ(Outcome(*twins_.ours, sql, args), Outcome(*twins_.engines, sql, args)) << sql;
  }
  // The same outcome, but for a printf whose output passes the length
  // limit: the engine's own answers NULL, ours the error of the limit.
  void ExpectSameFormat(const std::string& sql, const std::vector<BindValue>& args = {}) {
    const std::string engines = Outcome(*twins_.engines, sql, args);
    EXPECT_EQ(Outcome(*twins_.ours, sql, args), engines == "null:\n" ? "error: string or blob too big" : engines) << sql;
  }
  TwinConns twins_;
};

TEST_F(InterruptibleTest, GiveTheEnginesResults) {
  const char* const exprs[] = {
      // instr: characters counted, not bytes; blobs by bytes; mixed kinds
      // read as text; NULL and empty needles; numbers as their text.
      "instr('abcabc', 'ca')", "instr('héllo wörld', 'wö')", "instr('abc', '')", "instr('', '')",
      "instr('', 'a')", "instr(NULL, 'a')", "instr('a', NULL)", "instr(x'00610062', x'62')",
      "instr(x'c3a9c3a9', x'a9')", "instr('éé', CAST(x'a9' AS TEXT))", "instr(CAST(x'a9a9' AS TEXT), CAST(x'a9' AS TEXT))",
      "instr('xé', x'a9')", "instr(x'41c3a9', 'é')", "instr(12345, 34)", "instr(1.5, '.')", "instr('a' || char(0) || 'b', 'b')",
      "instr(zeroblob(3), x'00')", "instr(x'', x'00')", "instr('abc', 'abcd')",
      "instr(CAST(x'ff80808041' AS TEXT), 'A')",
      // replace: the first text when the pattern is empty (or begins with
      // NUL), non-overlapping from the left, NULLs, blobs made text.
      "replace('aaaa', 'aa', 'b')", "replace('abc', '', 'x')", "replace(5, '', 'x')", "typeof(replace(5, '', 'x'))",
      "replace('abc', char(0) || 'b', 'x')", "replace(NULL, 'a', 'b')", "replace('a', NULL, 'b')",
      "replace('a', 'a', NULL)", "replace('abcabc', 'bc', 'XYZW')", "replace(x'616263', x'62', x'00')",
      "typeof(replace(x'616263', 'b', 'x'))", "replace('aaa', 'aaaa', 'b')", "replace(123123, 2, 9)",
      "replace('é', x'a9', 'e')", "replace(printf('%.*c', 1000, 'a'), 'a', printf('%.*c', 1000, 'b')) = printf('%.*c', 1000000, 'b')",
      // like / glob: case folding of ASCII only, escapes, sets, invalid
      // UTF-8, NUL ends a text, blobs never match.
      "'ABC' LIKE 'abc'", "'Ébc' LIKE 'ébc'", "'abc' LIKE 'a_c'", "'ac' LIKE 'a_c'", "'abc' LIKE '%c'",
      "'abc' LIKE '%%%'", "'' LIKE '%'", "'' LIKE '_'", "'a%c' LIKE 'a\\%c' ESCAPE '\\'", "'abc' LIKE 'a\\%c' ESCAPE '\\'",
      "'a_c' LIKE 'a%_c' ESCAPE '%'", "'abc' LIKE 'a%_c' ESCAPE '%'", "'abc' LIKE 'ab_' ESCAPE '_'",
      "'ab_' LIKE 'ab__' ESCAPE '_'", "'abc' LIKE 'abc\\' ESCAPE '\\'", "'abc' LIKE 'ab%\\' ESCAPE '\\'",
      "'abc' LIKE 'abc' ESCAPE ''", "'abc' LIKE 'abc' ESCAPE 'ab'", "'abc' LIKE 'abc' ESCAPE NULL",
      "'aé' LIKE 'a_'", "'aé' LIKE 'aé' ESCAPE 'é'", "'a%' LIKE 'aé%' ESCAPE 'é'", "NULL LIKE 'a'", "'a' LIKE NULL",
      "x'61' LIKE 'a'", "'a' LIKE x'61'", "'a' || char(0) || 'b' LIKE 'a'", "'a' LIKE 'a' || char(0) || 'b'",
      "CAST(x'c0af' AS TEXT) LIKE CAST(x'e080af' AS TEXT)", "CAST(x'80' AS TEXT) LIKE '_'", "CAST(x'c3' AS TEXT) LIKE '_'",
      "CAST(x'eda080' AS TEXT) LIKE 'ﾭ'", "CAST(x'eda080' AS TEXT) LIKE '�'", "CAST(x'c3c3a9' AS TEXT) LIKE '__'",
      "12 LIKE 1 || '_'", "'abc' GLOB 'a*'", "'abc' GLOB 'A*'", "'abc' GLOB 'a?c'", "'abc' GLOB '[a-c]*'",
      "'b' GLOB '[^a]'", "'a' GLOB '[^a]'", "']' GLOB '[]]'", "'-' GLOB '[a-]'", "'-' GLOB '[]-a]'", "'b' GLOB '[]-a]'",
      "'b' GLOB '[a-c-e]'", "'-' GLOB '[a-c-e]'", "'d' GLOB '[a-c-e]'", "'a' GLOB '[a'", "'ab' GLOB '*[b'",
      "'xyzb' GLOB '*[ab]'", "'xyz' GLOB '*[ab]*'", "'é' GLOB '[à-ê]'", "'a*c' GLOB 'a[*]c'", "'abc' GLOB '*?'",
      "'' GLOB '*?'", "'ab' GLOB '*??*'", "'a' GLOB '*??*'", "'aXbXc' GLOB '*b*c'", "'aXbXd' GLOB '*b*c'",
      "'abcabd' LIKE '%abd'", "'mississippi' LIKE '%iss%ipp%'", "'mississippi' GLOB '*ss*ss*p'",
      "'c' GLOB '[c-a]'", "'a' GLOB '[c-a]'", "'b' GLOB '[c-a]'", "'-' GLOB '[a-c-]'", "'^' GLOB '[]^]'",
      "'^' GLOB '[^^]'", "'b' GLOB '[^]-a]'", "'abcbcd' GLOB '*bc?d'", "'aXbXbc' LIKE '%b_c'", "'abab' LIKE '%ab%ab'",
      "'ab' LIKE '%ab%ab'", "'aaa' LIKE 'a%a%a'", "'aa' LIKE 'a%a%a'", "'xAbAB' LIKE '%ab'", "'aab' GLOB '*a[ab]'",
      "'a%b' LIKE '%\\%%' ESCAPE '\\'", "'ab' LIKE '%\\' ESCAPE '\\'", "'ab' GLOB '*[ab'", "'' GLOB '[^'",
      "like('a%', 'a%')", "like('A', 'a', '')", "glob('[', '[')", "'[' GLOB '['",
      // trim: the set's characters as the engine cuts them, NUL ends the set.
      "trim('xxaxx', 'x')", "ltrim('xxaxx', 'x')", "rtrim('xxaxx', 'x')", "trim('ééaé', 'é')",
      "trim('abc', '')", "trim(NULL, 'a')", "trim('a', NULL)", "trim(12321, 1)", "typeof(trim(12321, 1))",
      "trim(x'c3a9c3', x'c3')", "hex(trim(x'c3a961', x'c3'))", "hex(trim(x'c3a961', 'a' || x'c3'))",
      "trim('abc', 'c' || char(0) || 'a')", "trim('  a  ')", "ltrim('  a')",
      // One set for every row (built once), and a set of each row's own.
      "(SELECT group_concat(trim(x, 'ab'), ',') FROM (SELECT 'abXba' AS x UNION ALL SELECT 'bbYaa' UNION ALL "
      "SELECT 'ab' UNION ALL SELECT '' UNION ALL SELECT NULL UNION ALL SELECT 'éa'))",
      "(SELECT group_concat(ltrim(x, ''), ',') || group_concat(rtrim(x, 'aé'), ',') FROM (SELECT 'abXba' AS x "
      "UNION ALL SELECT 'éaYé'))",
      "(SELECT group_concat(rtrim(x, y), ',') FROM (SELECT 'abXba' AS x, 'a' AS y UNION ALL SELECT 'bbYaa', 'b' "
      "UNION ALL SELECT 'xx', '' UNION ALL SELECT 'éaé', 'é' UNION ALL SELECT 'ab', NULL UNION ALL SELECT 'aXa', 'a'))",
  };
  for (const char* expr : exprs) ExpectSame(std::string("SELECT ") + expr);
}

TEST_F(InterruptibleTest, GiveTheEnginesResultsForArguments) {
  // Every pattern against every text, bound as text and as blobs.
  const std::vector<std::string> patterns = {
      "", "%", "_", "a%", "%a", "%a%", "a_%b", "%_%", "\\%", "a\\", "[a-", "*[!]*", "[]]*", "*?*?", "%é%", "_é",
      "ABC", "a*b?c", "[^]a]*", "[z-a]", "%%a%%", "a%b%c", "é", std::string("a\xff", 2), std::string("\xc3", 1)};
  const std::vector<std::string> texts = {
      "", "a", "abc", "ABC", "aXbYc", "é", "aé", "]]a", "%", "a\\", "z", "cba", std::string("a\xff", 2),
      std::string("\xc3\xa9", 2), std::string("a\0b", 3)};
  for (const std::string& p : patterns) {
    for (const std::string& t : texts) {
      for (const char* sql : {"SELECT like(?1, ?2)", "SELECT glob(?1, ?2)", "SELECT like(?1, ?2, '\\')",
                              "SELECT like(?1, ?2, '%')", "SELECT instr(?2, ?1)", "SELECT replace(?2, ?1, 'x')",
                              "SELECT trim(?2, ?1)", "SELECT rtrim(?2, ?1)"}) {
        ExpectSame(sql, {p, t});
        ExpectSame(sql, {Bytes{p}, t});
        ExpectSame(sql, {p, Bytes{t}});
      }
    }
  }
}

// printf and format: every conversion, flag, width and precision form,
// arguments of every kind and missing ones, and the formats that end early.
TEST_F(InterruptibleTest, PrintfGivesTheEnginesResults) {
  const char* const exprs[] = {
      "printf('%d %i %u %x %X %o', -1, -2, -3, 255, 255, 8)", "printf('%5d|%-5d|%05d|%+d|% d|%,d', 1, 2, 3, 4, 5, 1234567)",
      "printf('%.3d|%8.3d|%-8.3x|%#x|%#o|%#X', 1, 2, 3, 255, 8, 255)", "printf('%lld %ld %lx %llu', 1, 2, 255, -1)",
      "printf('%f %e %E %g %G', 1.5, 1.5, 1.5, 1e-10, 1e20)",
      "printf('%.2f|%10.3e|%-10.1f|%010.2f|%+.1f', 1.005, 2.5, 3.25, -4.5, 5.0)",
      "printf('%!f %!.3g %!e %!.20f', 1.5, 2.0, 3.0, 0.1)", "printf('%.20f %g %f %g', 0.1, 1e300*1e300, -0.0, -1e300*1e300)",
      "printf('%,.2f %,x %#.5g %#g', 12345.6, 123456, 1.0, 2.0)",
      "printf('%s|%5s|%-5s|%.2s|%5.1s|%!.3s', 'abc', 'ab', 'ab', 'abc', 'abc', 'ééééé')",
      "printf('%q|%Q|%w|%.3q|%.2Q|%!.1w|%-5.1q|', 'a''b', 'a''b', 'a\"b', 'a''''b', NULL, 'é\"', 'a''b')",
      "printf('%z|%Q|%s|%q|%w', 'zz', NULL, NULL, NULL, NULL)",
      "printf('%c|%5c|%-5c|%.3c|%5.2c|%.0c|%05c', 'a', 'b', 'c', 'd', 'ef', 'g', 'h')",
      "printf('%c|%.3c|%5c|%-3.2c|%!5c|%!-3c', 'é', 'é', 'é', 'é', 'é', 'é')",
      "hex(printf('[%c][%3c][%c][%.3c]', '', '', NULL, x'00'))", "hex(printf('%c', CAST(x'c3808080808041' AS TEXT)))",
      "hex(printf('%c|%.2c', x'ff41', CAST(x'e0' AS TEXT)))", "hex(printf('%c|%.2c', CAST(x'80c3' AS TEXT), CAST(x'f08080' AS TEXT)))",
      // A text that starts with a continuation byte holds no character:
      // how the width counts its copies on either side of the padding.
      "hex(printf('%5c|%5.2c|%5.3c|%-5c|%-5.2c|%-5.3c|%2.3c|%-2.3c', x'a9', x'a9', x'a9', x'a9', x'a9', x'a9', x'a9', x'a9'))",
      "hex(printf('%5.2c|%-5.2c|%05.2c|%!5c|%5.0c', x'c3a9', x'c3a9', x'a9', x'80', x'a9'))",
      "hex(printf('%2.2c|%3.3c|%4.3c|%1.2c|%-2.2c|%-3.3c|%3.2c', x'91', x'91', x'91', x'91', x'91', x'91', x'91'))",
      "hex(printf('%2.2c|%3.3c|%-2.2c|%4.3c', 'a', x'c3a9', 'b', x'c3a9'))",
      "printf('%c|%c|%c', 65, 3.5, x'6162')", "printf('%p|%#p|%10p|%lp|%.5p', 255, 255, 255, 255, 255)",
      "printf('%r|%5r|%#5r|%05r|%+r|%.5r|%-5r|', 1, 2, 1, 12, 13, 2, 4)", "printf('%r %r %r %r %r %r', 11, 112, 21, -1, 0, 103)",
      "printf('%d%n%d|%5n|%5%|%-5%|%.3%', 1, 2)", "printf('%*d|%-*d|%*d|%.*d|%*.*f', 5, 1, 5, 2, -5, 3, 3, 4, 8, 2, 1.5)",
      "printf('%*d', 4294967301, 1)", "printf('%.*s|%.*d', -2, 'abc', -3, 5)", "length(printf('%*d', -2147483648, 1))",
      "printf('%.*d', -2147483648, 1)", "length(printf('%4294967297d', 1))", "length(printf('%2147483649d', 1))",
      "length(printf('%2147483648d', 1))", "length(printf('%.4294967297c', 'x'))", "length(printf('%.2147483649d', 1))",
      "length(printf('%.*c', 2147483648, 'x'))", "length(printf('%.*c', 4294967296 + 7, 'x'))", "printf('a%yb')",
      "printf('a%')", "printf('%')", "printf('%%')", "printf('100%% %')", "printf('%5')", "printf('%-')", "printf('%.')",
      "printf('%*', 3)", "printf('%.*', 3)", "printf('%lll d', 1)", "printf('%.5.3d', 1)", "printf('%**d', 1, 2, 3)",
      "printf('%5.*3d', 2, 1)", "printf('%hd|', 3)", "printf('%0-5d|%-05d|%5-d', 1, 2, 3)", "printf('%!d %!x %!s', 1, 255, 'a')",
      "printf('%T', 'x')", "printf('%S %k', 1)", "printf('%d %s %f %Q %c|', NULL, NULL, NULL, NULL, NULL)",
      "printf('%d|%s|%f|%Q|%c|%x|')", "printf('%d|%d|%d|%s|%q', '12abc', 1.9, x'3132', 12.5, 3.5)",
      "printf('%s|%d', x'41004200', 'x')", "printf(NULL)", "typeof(printf(NULL))", "typeof(printf(''))",
      "typeof(printf('%s', ''))", "typeof(printf('%n'))", "typeof(printf('a%.0s', 'b'))", "typeof(printf('%.0c', ''))",
      "printf(12, 1)", "printf(x'256400', 7)", "format('%d-%s', 3, 'x')", "format('%5.1f%%', 99.44)",
      "printf('%s', 'a', 'b', 'c')", "printf()", "format()", "printf('%.100000%') = '%'", "length(printf('%0100000%'))",
      "length(printf('%.1000f|%.1000e|%#.1000g', 1.0, 1.0, 1.0))", "length(printf('%.1000g|%!.100g|%#.1000G', 1.0/3, 1.0/3, 1.0))",
      "length(printf('%.1000x|%.1000p|%.1000r', 1, 1, 1))", "length(printf('%,.1000d', 1234567))",
      "printf('%!.5c|%!5.2c', 'é', 'é')",
  };
  for (const char* expr : exprs) ExpectSame(std::string("SELECT ") + expr);
}

// A '*' precision whose low 32 bits are 0x80000000 is no precision at all;
// others are precisions of their low 32 bits' magnitude.
TEST_F(InterruptibleTest, PrintfStarPrecisionOfTheLowestIntegerIsNone) {
  for (int64_t precision : {int64_t{2147483648}, int64_t{-2147483648}, int64_t{6442450944}, int64_t{-6442450944},
                            int64_t{4294967296}, int64_t{-4294967294}, int64_t{4294967299}}) {
    for (const char* call : {"printf('[%.*s]', ?1, 'abc')", "printf('%.*f', ?1, 1.5)", "printf('%.*q', ?1, 'a''b')",
                             "printf('%!.*s', ?1, 'ééé')", "printf('%.*e', ?1, 1.5)", "printf('%.*g', ?1, 1.23456789)",
                             "printf('%.*Q|%.*w', ?1, 'x''y', ?1, 'z\"')", "printf('%.*d|%.*x', ?1, 5, ?1, 255)",
                             "length(printf('%.*c', ?1, 'x'))", "printf('[%5.*s]', ?1, 'abc')",
                             "printf('[%*.*s]', ?1, ?1, 'abc')"}) {
      ExpectSameFormat(std::string("SELECT ") + call, {precision});
    }
  }
}

// A real conversion that drops its trailing zeros, at a precision that can
// only add zeros: made with a smaller precision of the same low 12 bits,
// it gives what the engine's own gives with the precision as written,
// including where the engine rounds by those bits (%.4097g rounds 1.23 to
// 1.73) and near the length limit, where it refuses the room the digits
// would take.
TEST_F(InterruptibleTest, PrintfPrecisionsThatOnlyAddZerosGiveTheEnginesResults) {
  const char* const values[] = {"1.23", "1e300", "1.7976931348623157e308", "0.001", "9.99999999999999e-5",
                                "1.0/3", "5e-324", "-0.0", "0.5", "99999.5", "-2.5e-10", "1e300*1e300", "123456789012345678.0"};
  const char* const formats[] = {"%.*g", "%.*G", "%!.*g", "%!.*f", "%!.*e", "%!.*E", "%#!.*f", "%30.*g", "%-30.*g",
                                 "%+.*g", "% !.*e", "%0!40.*f", "%,.*g"};
  const int64_t precisions[] = {8191, 8192, 8193, 8194, 8197, 8200, 8210, 8213, 8214, 12287, 12288, 12289, 12300,
                                16384 + 17, 65536 + 3, 1048576 + 19};
  for (const char* value : values) {
    for (const char* format : formats) {
      for (int64_t precision : precisions) {
        ExpectSame(std::string("SELECT printf('") + format + "', ?1, " + value + ")", {precision});
      }
    }
  }
  // Once each at the size of the attack.
  for (const char* format : {"%.*g", "%!.*f", "%!.*e"}) {
    ExpectSame(std::string("SELECT printf('") + format + "', 16000000, 1e300)");
  }
  // Near the length limit, where the engine's own refuses a precision by
  // the room its digits would take.
  for (Conn* c : {twins_.ours.get(), twins_.engines.get()}) (**Sqlite()).limit(c->handle(), SQLITE_LIMIT_LENGTH, 20000);
  for (int64_t precision : {19000, 19550, 19590, 19599, 19600, 19601, 19700, 19980, 19984, 19985, 19986, 19987, 20000}) {
    for (const char* format : {"%.*g", "%!.*f", "%!.*e", "%*.*g", "%-*.*G"}) {
      for (const char* value : {"1e300", "0.001", "1.5", "1e-300"}) {
        const std::string call = std::string("SELECT printf('") + format + "', " +
                                 (std::string(format).find("*.*") != std::string::npos ? "?1 / 100, ?1" : "?1") +
                                 ", " + value + ")";
        ExpectSameFormat(call, {precision});
      }
    }
  }
}

// At a small length limit: widths and precisions on either side of it, in
// every conversion, and outputs that pass it by their sum. Where the
// engine's own printf answers NULL for an output past the limit, ours fails
// with "string or blob too big", the answer it gives at once for a width or
// precision past the limit, before any work.
TEST_F(InterruptibleTest, PrintfStaysWithinTheLengthLimit) {
  for (Conn* c : {twins_.ours.get(), twins_.engines.get()}) (**Sqlite()).limit(c->handle(), SQLITE_LIMIT_LENGTH, 1000);
  for (int n : {998, 999, 1000, 1001, 1002, 5000}) {
    for (const char* f : {"%*d", "%.*d", "%*.0f", "%.*f", "%.*e", "%.*g", "%#.*g", "%.*x", "%.*p", "%.*r", "%*s", "%.*s",
                          "%*c", "%.*c", "%*%", "%.*%", "%*n", "%.*q", "%*Q", "%*.*c"}) {
      ExpectSameFormat(std::string("SELECT length(printf('") + f + "', ?1, 1, 2))", {int64_t{n}});
      ExpectSameFormat(std::string("SELECT length(printf('ab") + f + "', ?1, 'é', 'é'))", {int64_t{n}});
      ExpectSameFormat(std::string("SELECT length(printf('") + f + "', ?1, 'é'))", {int64_t{n / 2}});
    }
    // An infinite real makes no digits: "Inf" at any precision.
    for (const char* f : {"%.*g", "%.*f", "%.*e", "%#.*g", "%!.*f", "%+.*G", "%*.*g"}) {
      for (const char* value : {"1e999", "-1e999", "1.5"}) {
        ExpectSameFormat(std::string("SELECT printf('") + f + "', ?1, " + value + ", " + value + ")", {int64_t{n}});
      }
    }
    ExpectSameFormat("SELECT length(printf('%.*c%.*c', ?1, 'a', ?1, 'b'))", {int64_t{n / 2}});
    ExpectSameFormat("SELECT length(printf('%s%s', ?1, ?1))", {std::string(static_cast<size_t>(n / 2), 'x')});
    ExpectSameFormat("SELECT length(printf(?1))", {std::string(static_cast<size_t>(n), 'x')});
  }
}

// A pattern longer than the engine's pattern length limit fails as too
// complex, at the default limit (50,000 bytes) and at one set lower; one at
// the limit is matched.
TEST_F(InterruptibleTest, PatternsPastTheLengthLimitAreRefused) {
  for (int limit : {0, 100}) {
    if (limit > 0) {
      for (Conn* c : {twins_.ours.get(), twins_.engines.get()}) {
        (**Sqlite()).limit(c->handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, limit);
      }
    }
    const int64_t at = limit > 0 ? limit : 50000;
    for (int64_t bytes : {at - 1, at, at + 1, at * 3}) {
      const std::string pattern = std::string(static_cast<size_t>(bytes - 1), 'a') + "%";
      for (const char* sql : {"SELECT like(?1, ?2)", "SELECT glob(?1, ?2)", "SELECT like(?1, ?2, '\\')",
                              "SELECT ?2 LIKE ?1", "SELECT ?2 GLOB ?1"}) {
        ExpectSame(sql, {pattern, pattern});
        ExpectSame(sql, {pattern, std::string("b")});
      }
    }
  }
}

// Set characters of any byte length: invalid UTF-8 lets a lead byte take
// any number of continuation bytes, and each such run is one character.
TEST_F(InterruptibleTest, TrimTakesSetCharactersOfAnyLength) {
  for (size_t continuations : {1, 63, 254, 255, 256, 257, 1000}) {
    const std::string long_char = "\xc3" + std::string(continuations, '\x80');
    const std::vector<std::string> sets = {long_char, long_char + "5", "5" + long_char, long_char + long_char,
                                           long_char.substr(0, long_char.size() - 1), std::string("\xc3")};
    const std::vector<std::string> texts = {long_char + "5" + long_char, long_char + long_char + "8",
                                            "\xc3" + std::string("\x80") + "5", long_char + "5" + long_char.substr(1),
                                            long_char.substr(0, long_char.size() - 1) + "5"};
    for (const std::string& set : sets) {
      for (const std::string& text : texts) {
        for (const char* sql : {"SELECT hex(trim(?1, ?2))", "SELECT hex(ltrim(?1, ?2))", "SELECT hex(rtrim(?1, ?2))"}) {
          ExpectSame(sql, {text, set});
          ExpectSame(sql, {Bytes{text}, set});
        }
      }
    }
  }
}

// A set of many characters is refused as too big where the engine's trim
// refuses it.
TEST_F(InterruptibleTest, TrimStaysWithinTheLengthLimit) {
  for (Conn* c : {twins_.ours.get(), twins_.engines.get()}) (**Sqlite()).limit(c->handle(), SQLITE_LIMIT_LENGTH, 1000);
  for (int chars : {1, 82, 83, 84, 85, 200}) {
    ExpectSame("SELECT trim('abcba', printf('%.*c', ?1, 'a'))", {int64_t{chars}});
    ExpectSame("SELECT trim('abcba', printf('%.*c', ?1, 'b') || 'a')", {int64_t{chars - 1}});
  }
}

TEST_F(InterruptibleTest, ReplaceStaysWithinTheLengthLimit) {
  for (Conn* c : {twins_.ours.get(), twins_.engines.get()}) {
    sqlite3* db = c->handle();
    (**Sqlite()).limit(db, SQLITE_LIMIT_LENGTH, 1000);
  }
  ExpectSame("SELECT length(replace(printf('%.*c', 999, 'a'), 'a', 'b'))");
  ExpectSameFormat("SELECT length(replace(printf('%.*c', 1000, 'a'), 'a', 'b'))");
  ExpectSame("SELECT length(replace(printf('%.*c', 500, 'a'), 'a', 'bb'))");
  ExpectSame("SELECT length(replace(printf('%.*c', 501, 'a'), 'a', 'bb'))");
  ExpectSame("SELECT length(replace(printf('%.*c', 900, 'a'), 'aa', 'b'))");
}

// Calls that the engine's own functions take minutes over: those whose work
// stays a product of the lengths (a pattern with single-character wildcards
// or sets between two stars, over long characters too) or is long (twenty
// million printf conversions) end at the deadline, the others answer.
TEST_F(InterruptibleTest, LongCallsEndAtTheDeadlineOrAnswer) {
  Conn& ours = *twins_.ours;
  const std::string interrupted = "error: query exceeded its time limit: interrupted";
  const char* const ending[] = {
      "SELECT printf('%.*c', 1000000, 'a') LIKE '%' || printf('%.*c', 49990, 'a') || '_b%'",
      "SELECT printf('%.*c', 1000000, 'a') GLOB '*' || printf('%.*c', 49990, 'a') || '?b*'",
      "SELECT printf('%.*c', 1000000, 'a') GLOB '*[a]' || printf('%.*c', 49990, 'a') || 'b*'",
      // Characters of 8,000 bytes each (a lead byte and continuation
      // bytes), under many single-character wildcards.
      "SELECT replace(printf('%.*c', 2000, 'x'), 'x', CAST(x'c3' AS TEXT) || replace(printf('%.*c', 7999, 'y'), 'y', "
      "CAST(x'80' AS TEXT))) LIKE '%' || printf('%.*c', 1000, '_') || 'b%'",
      "SELECT replace(printf('%.*c', 2000, 'x'), 'x', CAST(x'c3' AS TEXT) || replace(printf('%.*c', 7999, 'y'), 'y', "
      "CAST(x'80' AS TEXT))) GLOB '*' || printf('%.*c', 1000, '?') || 'b*'",
      // Many conversions, each quick.
      "SELECT length(printf(replace(printf('%.*c', 20000000, 'x'), 'x', '%.0c')))",
  };
  for (const char* sql : ending) {
    ours.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    EXPECT_EQ(Outcome(ours, sql), interrupted) << sql;
    ours.ClearInterrupt();
  }
  struct Answered {
    const char* sql;
    const char* want;
  } answered[] = {
      {"SELECT instr(printf('%.*c', 4000000, 'a'), printf('%.*c', 1000000, 'a') || 'b')", "integer:0\n"},
      {"SELECT instr(printf('%.*c', 4000000, 'a') || 'b', printf('%.*c', 1000000, 'a') || 'b')", "integer:3000001\n"},
      {"SELECT length(replace(printf('%.*c', 4000000, 'a'), printf('%.*c', 1000000, 'a') || 'b', 'x'))",
       "integer:4000000\n"},
      {"SELECT length(replace(printf('%.*c', 4000000, 'a'), printf('%.*c', 1000000, 'a'), 'x'))", "integer:4\n"},
      {"SELECT printf('%.*c', 1000000, 'a') LIKE '%' || printf('%.*c', 49990, 'a') || 'b'", "integer:0\n"},
      // Held to the end of the text, the last stretch is matched once.
      {"SELECT printf('%.*c', 1000000, 'a') LIKE '%' || printf('%.*c', 49990, 'a') || '_b'", "integer:0\n"},
      {"SELECT printf('%.*c', 1000000, 'a') GLOB '*' || printf('%.*c', 49990, 'a') || '?b'", "integer:0\n"},
      {"SELECT printf('%.*c', 1000000, 'a') GLOB '*[a]' || printf('%.*c', 49990, 'a') || 'b'", "integer:0\n"},
      {"SELECT printf('%.*c', 1000000, 'a') || 'b' GLOB '*[a]' || printf('%.*c', 49990, 'a') || 'b'", "integer:1\n"},
      {"SELECT printf('%.*c', 1000000, 'a') || 'B' LIKE '%' || printf('%.*c', 49990, 'A') || 'b'", "integer:1\n"},
      {"SELECT printf('%.*c', 1000000, 'a') GLOB '*' || printf('%.*c', 49990, 'a') || '*b'", "integer:0\n"},
      // A cut of trim looks up the text's end once per length of the set's
      // characters.
      {"SELECT length(trim(printf('%.*c', 4000000, 'a'), printf('%.*c', 1000000, 'b') || 'a'))", "integer:0\n"},
      // A set of many members is searched by halves at each character.
      {"SELECT printf('%.*c', 200000, 'b') GLOB '*[' || printf('%.*c', 49990, 'a') || ']*'", "integer:0\n"},
      {"SELECT printf('%.*c', 200000, 'b') || 'a' GLOB '*[' || printf('%.*c', 49990, 'a') || ']'", "integer:1\n"},
      // A width or precision past the length limit fails at once.
      {"SELECT length(printf('%.2000000000c', 'x'))", "error: string or blob too big"},
      {"SELECT length(printf('%.2000000000c%.2000000000c%.2000000000c', 'x', 'y', 'z'))",
       "error: string or blob too big"},
      {"SELECT length(format('%2000000000d', 1))", "error: string or blob too big"},
  };
  for (const Answered& a : answered) EXPECT_EQ(Outcome(ours, a.sql), a.want) << a.sql;
}

// The processor time this thread has used.
std::chrono::nanoseconds ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Processor time that one call at a 50 ms deadline may take: the deadline,
// one step of the work between two looks at the meter (at most about a
// conversion at the length limit), and a wide margin for a slow machine.
// The faults these calls show took from 6 s to minutes.
constexpr std::chrono::milliseconds kOneCallAtTheDeadline{1500};

// Each call either answers or ends at the deadline, within a bounded
// processor time.
void ExpectAnsweredOrEndedInTime(Conn& conn, const std::string& sql, const std::vector<BindValue>& args,
                                 const std::string& answer) {
  conn.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  const auto start = ThreadCpu();
  const std::string got = Outcome(conn, sql, args);
  const auto used = ThreadCpu() - start;
  conn.ClearInterrupt();
  if (got != "error: query exceeded its time limit: interrupted") {
    EXPECT_EQ(got, answer) << sql;
  }
  EXPECT_LT(used, kOneCallAtTheDeadline) << sql;
}

// printf at its worst at the server's length limit: a thousand conversions
// each asking for millions of digits, of which they keep a few (the
// engine's own took minutes), or all of them (the output passes the limit
// at the second), or near the limit, where they are made in full.
TEST_F(InterruptibleTest, PrintfAtItsWorstAnswersOrEndsAtTheDeadline) {
  Conn& ours = *twins_.ours;
  (**Sqlite()).limit(ours.handle(), SQLITE_LIMIT_LENGTH, 16 << 20);
  struct Case {
    const char* conversion;
    const char* answer;
  } cases[] = {
      {"%.16000000g", "integer:1300\n"},
      {"%.16000000G", "integer:1300\n"},
      {"%!.16000000g", "integer:3300\n"},
      {"%!.16000000f", "integer:3300\n"},
      {"%!.16000000e", "integer:7025\n"},
      // Within a few hundred bytes of the limit: made as written.
      {"%.16776900g", "integer:1300\n"},
      {"%!.16777000f", "error: string or blob too big"},
      // Outputs that hold their digits pass the limit at the second.
      {"%#.16000000g", "error: string or blob too big"},
      {"%.16000000f", "error: string or blob too big"},
      {"%.16000000e", "error: string or blob too big"},
      {"%16000000.16000000g", "error: string or blob too big"},
      // The other conversions keep what they make, or cut a text.
      {"%.16000000s", "integer:8\n"},
      {"%!.16000000q", "integer:6002\n"},
      {"%.16000000w", "integer:6002\n"},
      {"%16000000d", "error: string or blob too big"},
      {"%,.8000000d", "error: string or blob too big"},
      {"%.16000000c", "error: string or blob too big"},
      {"%16000000s", "error: string or blob too big"},
  };
  for (const Case& c : cases) {
    // The first conversion takes 1e300, the others 0.0 (missing arguments).
    const std::string sql = std::string("SELECT length(printf(replace(hex(zeroblob(1000)), '00', '") + c.conversion +
                            "'), 1e300))";
    ExpectAnsweredOrEndedInTime(ours, sql, {}, c.answer);
  }
  // As many arguments as a call takes, each a text of megabytes read as a
  // number (scanned to its end: seconds in all).
  std::string list = "?1";
  for (int i = 1; i < 126; ++i) list += ", ?1";
  ExpectAnsweredOrEndedInTime(ours, "SELECT length(printf(replace(hex(zeroblob(126)), '00', '%.0d'), " + list + "))",
                              {std::string(16000000, ' ')}, "integer:126\n");
}

// trim with a set of 125,000 four-byte characters chosen so that an
// unkeyed FNV-1a table of 262,144 slots, probed linearly, puts them all in
// its first 4,096 slots: every insertion walks the run before it (about
// 8e9 probes, half a minute, all unseen by the meter). Whatever the set,
// the call answers or ends at the deadline.
TEST_F(InterruptibleTest, TrimOfACraftedSetAnswersOrEndsAtTheDeadline) {
  std::string set;
  int chosen = 0;
  // Characters of a lead byte and three continuation bytes.
  for (uint32_t code = 0; chosen < 125000 && code < (1u << 24); ++code) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(0xc0 | ((code >> 18) & 0x3f)),
                                    static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3f)),
                                    static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3f)),
                                    static_cast<unsigned char>(0x80 | (code & 0x3f))};
    uint64_t h = 0xcbf29ce484222325u;
    for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3u;
    if (((h ^ (h >> 29)) & ((1u << 18) - 1)) >= 4096) continue;
    set.append(reinterpret_cast<const char*>(bytes), 4);
    ++chosen;
  }
  ASSERT_EQ(chosen, 125000);
  Conn& ours = *twins_.ours;
  (**Sqlite()).limit(ours.handle(), SQLITE_LIMIT_LENGTH, 16 << 20);
  for (const char* sql : {"SELECT trim('abc', ?1)", "SELECT ltrim(?1 || 'abc', ?1)", "SELECT rtrim('abc' || ?1, ?1)"}) {
    ExpectAnsweredOrEndedInTime(ours, sql, {Bytes{set}}, "text:abc\n");
  }
}

// Sets in any order, with repeats, characters of several lengths and ones
// that begin others: the engine's results.
TEST_F(InterruptibleTest, TrimOfMixedSetsGivesTheEnginesResults) {
  const std::vector<std::string> alphabet = {"a", "b", "z", "\xc3\xa9", "\xc3", "\xc3\xa9\x80", "\xe2\x82\xac",
                                             "\x80", "\xf0\x9f\x98\x80", "\xc3\x80\x80\x80\x80\x80", "\xc3\xa8"};
  std::mt19937 random(7);
  auto pick = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += alphabet[random() % alphabet.size()];
    return out;
  };
  for (int round = 0; round < 400; ++round) {
    const std::string set = pick(1 + random() % 40);
    const std::string text = pick(random() % 12) + "q" + pick(random() % 12);
    for (const char* sql : {"SELECT hex(trim(?1, ?2))", "SELECT hex(ltrim(?1, ?2))", "SELECT hex(rtrim(?1, ?2))"}) {
      ExpectSame(sql, {text, set});
      ExpectSame(sql, {Bytes{text}, Bytes{set}});
    }
  }
}

// A full-text query of very many words: the engine's setup, whose work grows
// as the square of the words, ends at the deadline.
TEST_F(InterruptibleTest, AFullTextQueryOfManyWordsEndsAtTheDeadline) {
  Conn& ours = *twins_.ours;
  ASSERT_FALSE(ours.Exec("CREATE VIRTUAL TABLE t USING fts5(content, tokenize='porter unicode61');"
                         "INSERT INTO t VALUES ('hello world')"));
  EXPECT_EQ(Outcome(ours, "SELECT count(*) FROM t WHERE t MATCH 'hello world'"), "integer:1\n");
  std::string words;
  for (int i = 0; i < 200000; ++i) {
    words += 'w';
    words += std::to_string(i);
    words += ' ';
  }
  ours.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  EXPECT_EQ(Outcome(ours, "SELECT count(*) FROM t WHERE t MATCH ?", {words}),
            "error: query exceeded its time limit: interrupted");
  ours.ClearInterrupt();
  EXPECT_EQ(Outcome(ours, "SELECT highlight(t, 0, '[', ']') FROM t WHERE t MATCH 'world'"),
            "text:hello [world]\n");
}

}  // namespace
}  // namespace kelvrin::sqldb
