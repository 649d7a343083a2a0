#include "internal/output/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/output/terminal_test_util.h"

namespace kelvrin::cli {
namespace {

std::string rows(int n) {
  std::string doc = "[";
  for (int i = 0; i < n; i++) {
    if (i > 0) doc += ",";
    doc += "{\"id\":" + std::to_string(i) + ",\"name\":\"n" + std::to_string(i) + "\"}";
  }
  return doc + "]";
}

struct SelectCase {
  const char* name;
  const char* select;
  const char* doc;
  const char* want;
};

TEST(FilterFields, Examples) {
  const SelectCase cases[] = {
      {"only blanks and commas", " , ,", "{\"a\": 1}", "{\"a\": 1}"},
      {"descends into envelope lists", "id",
       "{\"data\":[{\"id\":1,\"x\":2}],\"meta\":{\"page\":1}}",
       "{\"data\":[{\"id\":1}],\"meta\":{\"page\":1}}"},
      {"nested objects not searched", "id", "{\"data\":{\"id\":1}}", "{}"},
      {"path into list", "data.id", "{\"data\":[{\"id\":1,\"x\":2}],\"meta\":{\"page\":1}}",
       "{\"data\":[{\"id\":1}]}"},
      {"null under prefix", "a.b", "{\"a\":null}", "{\"a\":[]}"},
      {"scalar under prefix", "a.b", "{\"a\":5}", "{\"a\":5}"},
      {"object under prefix, no match", "a.b", "{\"a\":{\"c\":1}}", "{\"a\":{}}"},
      {"upper-case selection, id", "ID", "{\"id\":1,\"x\":2}", "{\"id\":1}"},
      {"upper-case selection, Id", "ID", "{\"Id\":1,\"x\":2}", "{\"Id\":1}"},
      {"upper-case selection, ID", "ID", "{\"ID\":1,\"x\":2}", "{\"ID\":1}"},
      {"both spellings kept", "name", "{\"name\":1,\"Name\":2,\"x\":3}",
       "{\"Name\":2,\"name\":1}"},
      {"kebab picks camel", "created-at", "{\"createdAt\":1,\"created_at\":2}",
       "{\"createdAt\":1}"},
      {"lower picks camel", "createdat", "{\"createdAt\":1,\"created_at\":2}",
       "{\"createdAt\":1}"},
      {"snake picks only snake", "created_at", "{\"createdAt\":1,\"created_at\":2}",
       "{\"created_at\":2}"},
      {"userid", "userid", "{\"userID\":\"u\",\"x\":1}", "{\"userID\":\"u\"}"},
      {"user-id", "user-id", "{\"userID\":\"u\",\"x\":1}", "{\"userID\":\"u\"}"},
      {"top-level null", "id", "null", "[]"},
      {"top-level string", "id", "\"text\"", "\"text\""},
      {"top-level number", "id", " 5 ", " 5 "},
      {"not JSON", "id", "{oops", "{oops"},
      {"invalid deep inside", "id", "[{\"id\":1},{\"a\":[tru]}]", "[{\"id\":1},{\"a\":[tru]}]"},
      {"list of rows", "id, name", "[{\"id\":1,\"name\":\"a\",\"x\":1},{\"id\":2}]",
       "[{\"id\":1,\"name\":\"a\"},{\"id\":2}]"},
      {"kept values keep digits, order, no white space", "a,n",
       "{\"n\": 12345678901234567890, \"a\": {\"z\": 1.50, \"b\": [1, 2]}}",
       "{\"a\":{\"z\":1.50,\"b\":[1,2]},\"n\":12345678901234567890}"},
      {"html escaped", "a", "{\"a\":\"<&> x\"}", "{\"a\":\"\\u003c\\u0026\\u003e x\"}"},
      {"duplicate keys: last wins", "a", "{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"envelope without lists", "id", "{\"meta\":{\"id\":1},\"n\":2}", "{}"},
      {"empty list in envelope", "id", "{\"data\":[],\"n\":2}", "{\"data\":[],\"n\":2}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filterFields(c.doc, c.select), c.want) << c.name;
  }
}

struct CompactCase {
  const char* name;
  std::string doc;
  std::string want;
};

std::string tenRows() {
  // x in 8 of 10 rows (kept), y in 7 (dropped), id always (key field).
  std::string doc = "[";
  for (int i = 0; i < 10; i++) {
    if (i > 0) doc += ",";
    doc += "{\"id\":" + std::to_string(i);
    if (i < 8) doc += ",\"x\":1";
    if (i < 7) doc += ",\"y\":2";
    doc += "}";
  }
  return doc + "]";
}

std::string tenRowsCompacted() {
  std::string doc = "[";
  for (int i = 0; i < 10; i++) {
    if (i > 0) doc += ",";
    doc += "{\"id\":" + std::to_string(i) + (i < 8 ? ",\"x\":1" : "") + "}";
  }
  return doc + "]";
}

TEST(CompactFields, Examples) {
  const CompactCase cases[] = {
      {"one row keeps all but heavy",
       "[{\"id\":1,\"foo\":2,\"body\":\"b\",\"description\":\"d\",\"html\":\"h\"}]",
       "[{\"foo\":2,\"id\":1}]"},
      {"two rows keep every non-heavy field either holds",
       "[{\"a\":1,\"content\":\"c\"},{\"b\":2}]", "[{\"a\":1},{\"b\":2}]"},
      {"ten rows need 8", tenRows(), tenRowsCompacted()},
      {"three rows need 2", "[{\"a\":1,\"b\":1},{\"a\":2},{\"c\":3,\"id\":7}]",
       "[{\"a\":1},{\"a\":2},{\"id\":7}]"},
      {"row of heavy fields stays whole", "[{\"body\":\"b\",\"html\":\"<p>\"}]",
       "[{\"body\":\"b\",\"html\":\"\\u003cp\\u003e\"}]"},
      {"object drops three names",
       "{\"id\":1,\"description\":\"d\",\"comments\":[],\"attachments\":[],\"body\":\"b\","
       "\"html\":\"h\"}",
       "{\"body\":\"b\",\"html\":\"h\",\"id\":1}"},
      {"big integer through a double", "[{\"id\":12345678901234567890}]",
       "[{\"id\":12345678901234567000}]"},
      {"numbers and keys re-encoded", "[{\"id\": 1.50, \"z\": {\"b\": 1e2, \"a\": \"\\u0041\"}}]",
       "[{\"id\":1.5,\"z\":{\"a\":\"A\",\"b\":100}}]"},
      {"null", "null", "[]"},
      {"empty list", " [ ] ", "[]"},
      {"null row", "[null,{\"id\":1}]", "[null,{\"id\":1}]"},
      {"list of numbers unchanged", "[1, 2]", "[1, 2]"},
      {"string unchanged", "\"x\"", "\"x\""},
      {"invalid deep inside", "[{\"id\":1}, {\"a\":\"\\q\"}]", "[{\"id\":1}, {\"a\":\"\\q\"}]"},
      {"number too big for a double", "[{\"id\":1e400}]", "[{\"id\":1e400}]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compactFields(c.doc), c.want) << c.name;
  }
}

struct PipelineCase {
  const char* name;
  OutputOptions opts;
  std::string doc;
  std::string want;
};

TEST(PrintOutputWithFlags, OptionsApplyInOrder) {
  OutputOptions selectBlank;
  selectBlank.selectFields = " , ,";
  selectBlank.compact = true;
  OutputOptions quietCSV;
  quietCSV.quiet = true;
  quietCSV.csv = true;
  OutputOptions quietJSON;
  quietJSON.quiet = true;
  quietJSON.asJSON = true;
  OutputOptions agent;
  agent.asJSON = true;
  agent.compact = true;
  OutputOptions agentSelect = agent;
  agentSelect.selectFields = "x";
  OutputOptions json;
  json.asJSON = true;
  const std::string list = "[{\"id\":1,\"x\":2,\"body\":\"b\"},{\"id\":2,\"x\":3}]";
  const PipelineCase cases[] = {
      {"blank selection suppresses compact", selectBlank, list,
       "[\n  {\n    \"id\": 1,\n    \"x\": 2,\n    \"body\": \"b\"\n  },\n  {\n    \"id\": 2,\n"
       "    \"x\": 3\n  }\n]\n"},
      {"quiet with csv", quietCSV, list, ""},
      {"quiet with json", quietJSON, list, ""},
      {"agent compacts", agent, list,
       "[\n  {\n    \"id\": 1,\n    \"x\": 2\n  },\n  {\n    \"id\": 2,\n    \"x\": 3\n  }\n]\n"},
      {"selection replaces compaction", agentSelect, list,
       "[\n  {\n    \"x\": 2\n  },\n  {\n    \"x\": 3\n  }\n]\n"},
      {"20 digits under --json", json, "{\"n\":12345678901234567890}",
       "{\n  \"n\": 12345678901234567890\n}\n"},
      {"html escaped under --json", json, "[\"a&b<c>\"]", "[\n  \"a\\u0026b\\u003cc\\u003e\"\n]\n"},
  };
  for (const auto& c : cases) {
    BufferWriter out, err;
    EXPECT_FALSE(printOutputWithFlags(out, c.doc, c.opts, &err)) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
    EXPECT_EQ(err.str(), "") << c.name;
  }
}

TEST(PrintOutputWithFlags, TwentyDigitsUnderSelect) {
  OutputOptions opts;
  opts.selectFields = "id";
  BufferWriter out;
  ASSERT_FALSE(printOutputWithFlags(out, "[{\"id\":12345678901234567890,\"x\":1}]", opts));
  EXPECT_EQ(out.str(), "[\n  {\n    \"id\": 12345678901234567890\n  }\n]\n");
}

TEST(PrintJSONFiltered, EncodesAndFilters) {
  OutputOptions opts;
  opts.selectFields = "b";
  BufferWriter out;
  ASSERT_FALSE(printJSONFiltered(out, nlohmann::json::object({{"a", 1}, {"b", "<"}}), opts));
  EXPECT_EQ(out.str(), "{\n  \"b\": \"\\u003c\"\n}\n");
}

struct CSVCase {
  const char* name;
  std::string doc;
  std::string want;
};

TEST(PrintCSV, Examples) {
  const CSVCase cases[] = {
      {"object unchanged", "{\"a\": 1}", "{\"a\": 1}\n"},
      {"empty list unchanged", "[]", "[]\n"},
      {"union of keys, quoted comma", "[{\"b\":1},{\"a\":\"x,y\"}]", "a,b\n,1\n\"x,y\",\n"},
      {"numbers plain", "[{\"a\":3,\"b\":0.1,\"c\":1e21,\"d\":null,\"e\":true}]",
       "a,b,c,d,e\n3,0.1,1000000000000000000000,,true\n"},
      {"composite values", "[{\"m\":{\"b\":\"s\",\"a\":1000000,\"c\":null,\"d\":[0.00001,123456,0.0001]}}]",
       "m\nmap[a:1e+06 b:s c:<nil> d:[1e-05 123456 0.0001]]\n"},
      {"quotes doubled, line feed quoted, carriage return not",
       "[{\"a\":\"say \\\"hi\\\"\",\"b\":\"x\\ny\",\"c\":\"x\\ry\"}]",
       "a,b,c\n\"say \"\"hi\"\"\",\"x\ny\",x\ry\n"},
  };
  for (const auto& c : cases) {
    BufferWriter out;
    EXPECT_FALSE(printCSV(out, c.doc)) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

TEST(PrintOutput, NotATerminalKeepsTheDocument) {
  BufferWriter out;
  ASSERT_FALSE(printOutput(out, "{\"b\":1, \"a\":2.50}", false));
  EXPECT_EQ(out.str(), "{\n  \"b\": 1,\n  \"a\": 2.50\n}\n");
}

TEST(PrintOutput, InvalidJSONIsAnErrorAndWritesNothing) {
  BufferWriter out;
  EXPECT_TRUE(printOutput(out, "{oops", true));
  EXPECT_EQ(out.str(), "");
}

struct TerminalCase {
  const char* name;
  std::string doc;
  std::string want;
};

TEST(PrintOutput, OnATerminal) {
  const TerminalCase cases[] = {
      {"empty list", "[]", "[]\n"},
      {"object sorted", "{\"b\":1,\"a\":{\"d\":2,\"c\":\"<\"}}",
       "{\n  \"a\": {\n    \"c\": \"\\u003c\",\n    \"d\": 2\n  },\n  \"b\": 1\n}\n"},
      {"null", "null", "null\n"},
      {"list of numbers as text", "[1, 2]", "[1, 2]\n"},
      {"string as text", "\"s\"", "\"s\"\n"},
      {"list of objects as a table", "[{\"id\":1,\"name\":\"a\"},{\"id\":22,\"name\":\"b\"}]",
       "ID  NAME\n1   a\n22  b\n"},
  };
  for (const auto& c : cases) {
    TerminalBuffer out;
    BufferWriter err;
    ASSERT_FALSE(printOutput(out, c.doc, false, &err)) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
    EXPECT_EQ(err.str(), "") << c.name;
  }
}

TEST(PrintOutput, LongTableHintFrom25Rows) {
  for (int n : {24, 25}) {
    TerminalBuffer out;
    BufferWriter err;
    ASSERT_FALSE(printOutput(out, rows(n), false, &err));
    EXPECT_EQ(std::count(out.str().begin(), out.str().end(), '\n'), n + 1);
    if (n == 24) {
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_EQ(err.str(),
                "\nShowing 25 results. To narrow: add --limit, --json --select, or filter "
                "flags.\n");
    }
  }
}

TEST(TruncateJSONArray, Examples) {
  EXPECT_EQ(truncateJSONArray("[1, 2, 3]", 2), "[1,2]");
  EXPECT_EQ(truncateJSONArray("[ {\"b\": 12345678901234567890, \"a\": 2}, 2 ]", 1),
            "[{\"b\":12345678901234567890,\"a\":2}]");
  EXPECT_EQ(truncateJSONArray("[1, 2, 3]", 3), "[1, 2, 3]");
  EXPECT_EQ(truncateJSONArray("[1, 2, 3]", 0), "[1, 2, 3]");
  EXPECT_EQ(truncateJSONArray("[1, 2, 3]", -1), "[1, 2, 3]");
  EXPECT_EQ(truncateJSONArray("{\"a\": 1}", 1), "{\"a\": 1}");
  EXPECT_EQ(truncateJSONArray("[1, 2", 1), "[1, 2");
}

TEST(CamelToKebab, Examples) {
  EXPECT_EQ(camelToKebab("createdAt"), "created-at");
  EXPECT_EQ(camelToKebab("userID"), "user-id");
  EXPECT_EQ(camelToKebab("HTMLParser"), "htmlparser");
  EXPECT_EQ(camelToKebab("version2Name"), "version2name");
  EXPECT_EQ(camelToKebab("größeÄnderung"), "größe-änderung");
}

}  // namespace
}  // namespace kelvrin::cli
