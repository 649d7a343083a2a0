// json_set and json_insert on a client's connection: the engine's own
// answers, subtypes and errors, but for a path of more components than a
// document may nest, refused however the path is given.
#include "internal/sqldb/client_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/sqldb/builtin_function.h"
#include "internal/sqldb/differential_testing.h"
#include "internal/sqldb/sqlite_api.h"

namespace kelvrin::sqldb {
namespace {

using testing::OpenTwins;
using testing::Outcome;
using testing::TwinConns;

class ClientJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto twins = OpenTwins(/*restricted=*/true);
    ASSERT_TRUE(twins.ok()) << twins.error().message();
    twins_ = std::move(twins).value();
  }
  TwinConns twins_;
};

// `unit` `n` times after "$", computed by the query.
std::string PathOf(long n, const std::string& unit) {
  return "'$' || replace(hex(zeroblob(" + std::to_string(n) + ")), '00', '" + unit + "')";
}

// The root replaced by a value keeps the value's own kind and subtype: a
// text is a string to the next JSON function, a JSON value is JSON.
TEST_F(ClientJsonTest, AnswersAsTheEngine) {
  const std::string deep = "json_set('{}', " + PathOf(2000, ".a") + ", 1)";
  const std::string exprs[] = {
      // The root.
      "json_array(json_set('{}', '$', 'abc'))",
      "json_set('{}', '$.a', json_set('{}', '$', 'abc'))",
      "subtype(json_set('{}', '$', 'abc')), subtype(json_set('{}', '$.a', 'abc'))",
      "json_array(json_insert('{}', '$', 'abc')), subtype(json_insert('{}', '$', 'abc'))",
      "json_array(json_set('[1]', '$', json('[2]'))), subtype(json_set('[1]', '$', json('[2]')))",
      "json_array(json_set('{}', '$', json_array(1, 'x')))",
      "json_array(json_set('{}', '$', 1)), json_array(json_set('{}', '$', 2.5)), json_array(json_set('{}', '$', NULL))",
      "typeof(json_set('{}', '$', 1)), typeof(json_set('{}', '$', NULL))",
      "json_set('{}', '$', x'00')",
      "json_array(json_set('{}', '$', 'abc', '$.b', 1))",
      "json_array(json_set('{}', '$.b', 1, '$', 'abc'))",
      "json_object('k', json_set('{\"a\":1}', '$', 'x'), 'j', json_set('{\"a\":1}', '$', json('{}')))",
      "json_set('{}', '$', json_set('{}', '$', 'abc'))",
      "json_array(json_replace('{}', '$', 'abc')), '{}' -> '$'",
      "json_set('[]', '$', '[1]'), json_array(json_set('[]', '$', '[1]'))",
      // Elsewhere.
      "json_set('{\"a\":1}', '$.b', 2)", "json_insert('{\"a\":[1,2]}', '$.a[#]', 3, '$.c.\"d.e\"', 'x', '$.a[0]', 9)",
      "json_set('{}', '$.a', json('[1, {\"b\" : 2}]'), '$.c', json_array(1, 'x'), '$.d', '[1]')",
      "json_set('{', '$.a', 1)", "json_set('{}', 'a', 1)", "json_insert('{}', '$.a')", "json_set('{}', '$.a', x'00')",
      "json_set(NULL, '$.a', 1)", "json_set('{}', NULL, 1)", "json_set('{}')", "json_insert()",
      // Paths that are no text: read as their text.
      "json_set('{}', CAST('$.a' AS BLOB), 1)", "json_set('{}', 5, 1)", "json_set('{}', 1.5, 1)",
      "json_set('{}', CAST('$.a' || char(0) || '.b.c' AS BLOB), 1)", "json_set('{}', x'', 1)",
      // A value nested deeper than the engine reads goes in as it is.
      "length(json_set('{}', '$.a', " + deep + ")), json_valid(json_set('{}', '$.a', " + deep + "))",
      "length(json_insert('[]', '$[#]', " + deep + "))",
  };
  for (const std::string& expr : exprs) {
    const std::string sql = "SELECT " + expr;
    EXPECT_EQ(Outcome(*twins_.ours, sql), Outcome(*twins_.engines, sql)) << sql;
  }
}

// Every JSON function that takes a path, with a path of each length given
// as a text and as a blob: the same outcome either way. Those that build
// what a path names refuse one of more components than a document may
// nest; the rest only look and answer as the engine (their work bounded by
// the document's nesting, here as deep as it may be).
TEST_F(ClientJsonTest, PathsOfEveryKindAreCountedAsTheEngineReadsThem) {
  struct Function {
    const char* call;  // P: the path
    bool builds;
  } functions[] = {
      {"json_set(D, P, 1)", true},
      {"json_insert(D, P, 1)", true},
      {"json_set(D, '$.x', 1, P, 1)", true},
      {"json_extract(D, P)", false},
      {"json_extract(D, '$', P)", false},
      {"D -> P", false},
      {"D ->> P", false},
      {"json_remove(D, P)", false},
      {"json_replace(D, P, 1)", false},
      {"json_type(D, P)", false},
      {"json_array_length(D, P)", false},
      {"(SELECT count(*) FROM json_each(D, P))", false},
      {"(SELECT count(*) FROM json_tree(D, P))", false},
  };
  struct Document {
    std::string text;
    std::string unit;  // of a path that goes into it
  } documents[] = {
      {"'{}'", ".a"},
      {"'{\"a\":1}'", ".a"},
      {"replace(hex(zeroblob(2000)), '00', '[') || replace(hex(zeroblob(2000)), '00', ']')", "[0]"},
  };
  for (const Function& f : functions) {
    for (const Document& d : documents) {
      for (const long n : {1L, 2000L, 2001L, 1000000L}) {
        for (const bool blob : {false, true}) {
          std::string path = PathOf(n, d.unit);
          if (blob) path = "CAST(" + path + " AS BLOB)";
          std::string call = f.call;
          call.replace(call.find('D'), 1, d.text);
          call.replace(call.find('P'), 1, path);
          const std::string sql = "SELECT length(" + call + ")";
          const std::string ours = Outcome(*twins_.ours, sql);
          if (f.builds && n > static_cast<long>(kMaxJsonPathComponents)) {
            EXPECT_EQ(ours, "error: " + JsonPathTooLongMessage(static_cast<std::size_t>(n))) << sql;
          } else {
            EXPECT_EQ(ours, Outcome(*twins_.engines, sql)) << sql;
          }
        }
      }
    }
  }
}

// The query as a client sends it, at the length limit of the
// engine: refused with the path's own message, never a crash.
TEST_F(ClientJsonTest, ABlobPathAtTheLengthLimitIsRefused) {
  const std::string sql =
      "SELECT length(json_set('{}', CAST('$' || replace(hex(zeroblob(1000000)),'00','.a') AS BLOB), 1))";
  EXPECT_EQ(Outcome(*twins_.ours, sql), "error: " + JsonPathTooLongMessage(1000000));
}

TEST(BuiltinFunctionTest, FindsTheEnginesOwnAndCallsIt) {
  ASSERT_TRUE(Sqlite().ok());
  for (const char* name : {"json_set", "json_insert", "upper"}) {
    EXPECT_TRUE(FindBuiltinFunction(name, name[0] == 'u' ? 1 : -1).ok()) << name;
  }
  for (const auto& [name, args] : std::vector<std::pair<const char*, int>>{
           {"no_such_function", -1}, {"json_set", 2}, {"upper", -1}, {"kelvrin_record_probe", -1}}) {
    EXPECT_FALSE(FindBuiltinFunction(name, args).ok()) << name << "/" << args;
  }
  // The engine's upper, called under another name on a connection of its own.
  auto upper = FindBuiltinFunction("upper", 1);
  ASSERT_TRUE(upper.ok()) << upper.error().message();
  ConnSettings settings;
  settings.filename = ":memory:";
  auto conn = Conn::Open(settings);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_EQ(Lib().create_function_v2((*conn)->handle(), "engines_upper", 1, SQLITE_UTF8, upper->user_data, upper->call,
                                     nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(Outcome(**conn, "SELECT engines_upper('abc é'), engines_upper(NULL)"), "text:ABC é\nnull:\n");
}

}  // namespace
}  // namespace kelvrin::sqldb
