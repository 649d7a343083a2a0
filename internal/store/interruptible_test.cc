// The functions and tokenizers replaced on a watched connection: the
// engine's own results for every input, and an end at the deadline where
// the engine's own would run on for minutes.
#include "internal/store/interruptible.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/store/differential_testing.h"
#include "internal/store/sqlite_api.h"

namespace kelvrin::store {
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
  ExpectSame("SELECT length(replace(printf('%.*c', 1000, 'a'), 'a', 'b'))");
  ExpectSame("SELECT length(replace(printf('%.*c', 500, 'a'), 'a', 'bb'))");
  ExpectSame("SELECT length(replace(printf('%.*c', 501, 'a'), 'a', 'bb'))");
  ExpectSame("SELECT length(replace(printf('%.*c', 900, 'a'), 'aa', 'b'))");
}

// Calls that the engine's own functions take minutes over: those whose work
// stays a product of the lengths (a pattern with single-character wildcards
// or sets between two stars, trim with a long set) end at the deadline, the
// others answer.
TEST_F(InterruptibleTest, LongCallsEndAtTheDeadlineOrAnswer) {
  Conn& ours = *twins_.ours;
  const std::string interrupted = "error: query exceeded its time limit: interrupted";
  const char* const ending[] = {
      "SELECT printf('%.*c', 1000000, 'a') LIKE '%' || printf('%.*c', 49990, 'a') || '_b%'",
      "SELECT printf('%.*c', 1000000, 'a') GLOB '*' || printf('%.*c', 49990, 'a') || '?b*'",
      "SELECT printf('%.*c', 1000000, 'a') GLOB '*[a]' || printf('%.*c', 49990, 'a') || 'b*'",
      "SELECT length(trim(printf('%.*c', 4000000, 'a'), printf('%.*c', 1000000, 'b') || 'a'))",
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
  };
  for (const Answered& a : answered) EXPECT_EQ(Outcome(ours, a.sql), a.want) << a.sql;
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
}  // namespace kelvrin::store
