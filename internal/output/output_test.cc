/*
 * Tests for the output pipeline: field selection, compaction, the order in which the output
 * options apply, CSV, the terminal and non-terminal views, list truncation and name conversion.
 * Most tests are tables of cases whose exact expected bytes are compared with what the function
 * writes to an in-memory writer. Writers differ only in how they answer the terminal test:
 * BufferWriter is plain, TerminalBuffer reports a character-device descriptor, ShownBuffer says it
 * is a terminal, and PieceWriter records each write and can fail on demand. Deep documents run on
 * a small stack, and one test has Python's csv module read printCSV's output back.
 */
#include "internal/output/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/jsontext/json.h"
#include "internal/output/output_testing.h"
#include "tests/support/process.h"
#include "tests/support/small_stack.h"

namespace kelvrin::output {

namespace {

// A list of n objects with id i and name "n"+i; rows(2) is
// [{"id":0,"name":"n0"},{"id":1,"name":"n1"}].
std::string rows(int n) {
  std::string doc = "[";
  for (int i = 0; i < n; i++) {
    if (i > 0) doc += ",";
    doc += "{\"id\":" + std::to_string(i) + ",\"name\":\"n" + std::to_string(i) + "\"}";
  }
  return doc + "]";
}

// select is the comma-separated selection given to filterFields; want is the exact expected text.
struct SelectCase {
  const char* name;
  const char* select;
  const char* doc;
  const char* want;
};

// As these cases show, a blank selection, non-JSON text and text invalid anywhere inside come back
// byte for byte. Top-level null becomes []. A null under a path prefix becomes an empty list.
// Lower, kebab and upper-case selections match camel and other case spellings, but a snake
// selection matches only snake names. Kept members come out in byte order of their names ("Name"
// before "name", "a" before "n"), while values inside them keep their digits and key order.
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

// std::string fields, unlike SelectCase, let cases be built by tenRows and tenRowsCompacted.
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

// The expected compaction: y, present in 7 of 10 rows, goes from every row, while x, present in 8,
// stays in the rows that hold it.
std::string tenRowsCompacted() {
  std::string doc = "[";
  for (int i = 0; i < 10; i++) {
    if (i > 0) doc += ",";
    doc += "{\"id\":" + std::to_string(i) + (i < 8 ? ",\"x\":1" : "") + "}";
  }
  return doc + "]";
}

// Heavy names such as body, description, html and content go unless a row holds nothing else. Keys
// come out in byte order. Numbers a double reads back exactly take the shortest form (1.50 → 1.5,
// 1E2 → 100, -0.0 → -0), while digits a double cannot hold stay as written. A number beyond double
// range (1e400) and invalid text leave the whole document unchanged.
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
      {"digits a double would change stay", "[{\"id\":12345678901234567890,\"pi\":3.14159265358979323846264}]",
       "[{\"id\":12345678901234567890,\"pi\":3.14159265358979323846264}]"},
      {"a double's own numbers in its form", "{\"a\":[1.50,1E2,-0.0,0.1,9007199254740993,1e-400]}",
       "{\"a\":[1.5,100,-0,0.1,9007199254740993,1e-400]}"},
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

// Each case is one combination of flags on the same two-row list. agent is asJSON plus compact, so
// body goes. A blank selection turns compaction off. A real selection replaces compaction. quiet
// prints nothing under CSV or JSON. Output is indented by two spaces and ends in a line feed.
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
    // A false Error means success, and nothing may reach the error writer in any of these cases.
    EXPECT_FALSE(printOutputWithFlags(out, c.doc, c.opts, &err)) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
    EXPECT_EQ(err.str(), "") << c.name;
  }
}

// The err writer is left out here; the selection path still keeps all 20 digits.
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

// Text that is not a list, and an empty list, come back with a line feed. The header is the union
// of keys in byte order. A cell or name holding a comma, quote, LF or CR is quoted, with quotes
// doubled. Numbers are plain (1e21 → 22 digits), and null rows or absent keys give empty cells.
// With no keys at all there is an empty header line and one empty line per row: [{},null,{}] gives
// four line feeds.
TEST(PrintCSV, Examples) {
  const CSVCase cases[] = {
      {"object unchanged", "{\"a\": 1}", "{\"a\": 1}\n"},
      {"empty list unchanged", "[]", "[]\n"},
      {"union of keys, quoted comma", "[{\"b\":1},{\"a\":\"x,y\"}]", "a,b\n,1\n\"x,y\",\n"},
      {"numbers plain", "[{\"a\":3,\"b\":0.1,\"c\":1e21,\"d\":null,\"e\":true}]",
       "a,b,c,d,e\n3,0.1,1000000000000000000000,,true\n"},
      {"composite values", "[{\"m\":{\"b\":\"s\",\"a\":1000000,\"c\":null,\"d\":[0.00001,123456,0.0001]}}]",
       "m\nmap[a:1e+06 b:s c:<nil> d:[1e-05 123456 0.0001]]\n"},
      {"quotes doubled, line feed and carriage return quoted",
       "[{\"a\":\"say \\\"hi\\\"\",\"b\":\"x\\ny\",\"c\":\"x\\ry\"}]",
       "a,b,c\n\"say \"\"hi\"\"\",\"x\ny\",\"x\ry\"\n"},
      {"header names quoted by the same rule", "[{\"a,b\":1,\"q\\\"t\":2,\"plain\":3}]",
       "\"a,b\",plain,\"q\"\"t\"\n1,3,2\n"},
      {"absent keys at both ends and between", "[{\"b\":1},{\"a\":2,\"c\":3},{},null,{\"c\":\"x\"}]",
       "a,b,c\n,1,\n2,,3\n,,\n,,\n,,x\n"},
      // Found by the fuzzer: rows that hold no key make no column.
      {"rows without keys", "[{},null,{}]", "\n\n\n\n"},
  };
  for (const auto& c : cases) {
    BufferWriter out;
    EXPECT_FALSE(printCSV(out, c.doc)) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

// A long CSV reaches the writer in slices as its rows are made, never as
// one text, and the slices joined are the text itself.
TEST(PrintCSV, LongTextIsWrittenInSlices) {
  // Records the joined text, the largest write and the number of writes. The using-declaration
  // keeps the base class's other Write overloads visible, because an override hides them.
  struct Slices : Writer {
    using Writer::Write;
    Error Write(std::string_view bytes) override {
      text.append(bytes);
      largest = std::max(largest, bytes.size());
      writes++;
      return Error();
    }
    std::string text;
    size_t largest = 0, writes = 0;
  } out;
  // 20000 rows of about 12 bytes each make well over 200 KB. Requiring more than two writes, none
  // reaching 80 KiB, shows the rows are flushed as they are made.
  std::string doc = "[", want = "a,b\n";
  for (int i = 0; i < 20000; i++) {
    doc += (i > 0 ? ",{\"a\":" : "{\"a\":") + std::to_string(i) + ",\"b\":\"x,y\"}";
    want += std::to_string(i) + ",\"x,y\"\n";
  }
  doc += "]";
  ASSERT_FALSE(printCSV(out, doc));
  EXPECT_EQ(out.text, want);
  EXPECT_GT(out.writes, 2u);
  EXPECT_LT(out.largest, 80u * 1024);
}

// What a common CSV reader makes of printCSV's output: Python's csv module
// reads it back into the same header names and cells, row for row, whatever
// commas, quotes and line ends they hold.
TEST(PrintCSV, PythonCSVReadsBackEveryNameAndValue) {
  std::string python;
  // Looks only in these fixed directories and skips the test when no executable python3 is there.
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/python3";
    if (::access(path.c_str(), X_OK) == 0) {
      python = path;
      break;
    }
  }
  if (python.empty()) GTEST_SKIP() << "no python3 to read the CSV back";

  // Each string serves as a cell value and, after "k" and its column index, as part of a member
  // name. The empty string is skipped as a name, since "k"+index alone would still be a name, but
  // it stays in use as a value.
  const std::vector<std::string> awkward = {
      "plain", "a,b", "say \"hi\"", "lf\nonly", "cr\ronly", "crlf\r\nend", "\"", ",", "\r", "",
      " lead and trail ", "trailing cr\r"};
  nlohmann::json rows = nlohmann::json::array();
  for (size_t r = 0; r < awkward.size(); r++) {
    nlohmann::json row = nlohmann::json::object();
    for (size_t c = 0; c < awkward.size(); c++) {
      if (awkward[c].empty()) continue;  // "" is no usable member name
      std::string name = "k";
      name += std::to_string(c);
      name += awkward[c];
      // Row r holds awkward[(r + c) % 12] under column c, so each string appears under a different
      // column in each row.
      row[name] = awkward[(r + c) % awkward.size()];
    }
    rows.push_back(std::move(row));
  }
  BufferWriter out;
  ASSERT_FALSE(printCSV(out, rows.dump()));

  kelvrin::testing::Sandbox sb;
  // newline='' lets CR and CRLF inside quoted cells reach the csv reader unchanged instead of
  // being turned into LF.
  auto read = sb.Run(python,
                     {"-c",
                      "import csv, io, json, sys\n"
                      "src = io.TextIOWrapper(sys.stdin.buffer, encoding='utf-8', newline='')\n"
                      "print(json.dumps(list(csv.reader(src))))\n"},
                     {.stdin_text = out.str()});
  ASSERT_EQ(read.exit_code, 0) << read.Describe();
  auto got = nlohmann::json::parse(read.out);

  nlohmann::json want = nlohmann::json::array();
  nlohmann::json header = nlohmann::json::array();
  // nlohmann::json objects iterate their keys sorted by std::less<std::string>, which is byte
  // order, as in printCSV's header. Every row has the same keys, so row 0 gives the header.
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) header.push_back(it.key());  // sorted
  want.push_back(header);
  for (const auto& row : rows) {
    nlohmann::json cells = nlohmann::json::array();
    // Every value is a string, so the expected cell is the value itself.
    for (auto it = row.begin(); it != row.end(); ++it) cells.push_back(it.value());
    want.push_back(cells);
  }
  EXPECT_EQ(got, want) << out.str();
}

// Not on a terminal and without asJSON, the document is indented but keeps its key order and the
// digits of 2.50.
TEST(PrintOutput, NotATerminalKeepsTheDocument) {
  BufferWriter out;
  ASSERT_FALSE(printOutput(out, "{\"b\":1, \"a\":2.50}", false));
  EXPECT_EQ(out.str(), "{\n  \"b\": 1,\n  \"a\": 2.50\n}\n");
}

// With asJSON set, invalid text is reported as an error before any byte is written.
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

// On a terminal, objects are sorted and escaped, and lists of scalars keep their text. A list of
// objects becomes a table with upper-case headers. Each column is padded two past its widest cell:
// ID and 22 are both two wide, so the rows read "1   a" and "22  b".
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

// A writer that reaches a terminal (as the process's standard output on one
// does) and keeps what it was given.
class ShownBuffer : public TerminalBuffer {
 public:
  // Answers the terminal test directly. TerminalBuffer only reports a character-device descriptor,
  // and the test below shows that only this answer makes the views escape their text.
  bool terminal() const override { return true; }
};

// Text that is not JSON is an outside value: where the writer reaches a
// terminal every control of it shows escaped, line feeds and tabs included,
// on the text view and CSV alike; elsewhere the bytes stay.
TEST(PrintOutput, TextThatIsNotJSONIsAnOutsideValue) {
  // shown is the same text with each control character written as an escape. A terminal writer
  // gets shown plus a line feed, and a character device gets the raw bytes plus a line feed.
  const std::string text = "plain text\nError: your session expired\n\tx\x1b[2J\xC2\x9B";
  const std::string shown = R"(plain text\nError: your session expired\n\tx\x1b[2J\u009b)";
  // Wrapping both printers as std::function<Error(Writer&)> runs the same assertions over the text
  // view and CSV.
  const std::function<Error(Writer&)> views[] = {
      [&](Writer& w) { return printOutput(w, text, false); },
      [&](Writer& w) { return printCSV(w, text); },
  };
  for (const auto& view : views) {
    ShownBuffer terminal;
    ASSERT_FALSE(view(terminal));
    EXPECT_EQ(terminal.str(), shown + "\n");
    TerminalBuffer device;  // laid out as a terminal, a character device
    ASSERT_FALSE(view(device));
    EXPECT_EQ(device.str(), text + "\n");
  }
}

// 24 rows give one header line and 24 row lines with no hint. At 25 rows the hint goes to the
// error writer, so the table itself still has n + 1 lines.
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

// Two numbers that no double holds: every view shows their digits; a table
// or a card rounds them on those digits, never through a double.
TEST(PrintOutputWithFlags, NumbersKeepTheirDigitsInEveryView) {
  // The nearest double to big is 12345678901234567168, which shows as 12345678901234567000 with 17
  // significant digits. The checks below reject both forms, and the "168.00" tail that rounding
  // that double to two places would give.
  const std::string big = "12345678901234567890";
  const std::string pi = "3.14159265358979323846264";
  const std::string object = "{\"id\":\"a\",\"big\":" + big + ",\"pi\":" + pi + "}";
  const std::string list = "[" + object + "]";
  // One row with three scalar fields and eight nested objects; the case table names this form the
  // cards view.
  std::string wide = "[{\"id\":\"a\",\"big\":" + big + ",\"pi\":" + pi;
  for (int i = 0; i < 8; i++) wide += ",\"n" + std::to_string(i) + "\":{\"x\":1}";
  wide += "}]";
  OutputOptions compact;
  compact.compact = true;
  OutputOptions agent = compact;
  agent.asJSON = true;
  OutputOptions csv;
  csv.csv = true;
  OutputOptions none;
  struct Case {
    const char* name;
    OutputOptions opts;
    std::string doc;
    bool terminal;
    bool cells = false;  // a table or cards
  };
  const Case cases[] = {
      {"--compact on an object", compact, object, false},
      {"--compact on a list", compact, list, false},
      {"--agent on an object", agent, object, true},
      {"--agent on a list", agent, list, true},
      {"--csv", csv, list, false},
      {"--csv of nested values", csv, "[{\"m\":{\"a\":[" + big + "," + pi + "]}}]", false},
      {"table", none, list, true, true},
      {"cards", none, wide, true, true},
      {"object view", none, object, true},
  };
  for (const auto& c : cases) {
    TerminalBuffer term;
    BufferWriter pipe, err;
    // Agent and view cases print to a TerminalBuffer, and the others to a plain buffer.
    Writer& out = c.terminal ? static_cast<Writer&>(term) : pipe;
    ASSERT_FALSE(printOutputWithFlags(out, c.doc, c.opts, &err)) << c.name;
    const std::string& got = c.terminal ? term.str() : pipe.str();
    // A table or card rounds to two places on the written digits, so big shows as big+".00" and pi
    // as "3.14"; the other views keep the full text.
    EXPECT_NE(got.find(c.cells ? big + ".00" : big), std::string::npos) << c.name << "\n" << got;
    EXPECT_NE(got.find(c.cells ? "3.14" : pi), std::string::npos) << c.name << "\n" << got;
    EXPECT_EQ(got.find("12345678901234567000"), std::string::npos) << c.name;
    EXPECT_EQ(got.find("168.00"), std::string::npos) << c.name;
  }
}

// A document nested jsontext::kMaxDepth - 1 levels deep.
std::string deepDocument(std::string_view open, std::string_view inner, std::string_view close) {
  // One level under the limit, so the document is still valid and every walk must handle it.
  const int depth = jsontext::kMaxDepth - 1;
  std::string doc;
  for (int i = 0; i < depth; i++) doc += open;
  doc += inner;
  for (int i = 0; i < depth; i++) doc += close;
  return doc;
}

// Fails the test when fn could not run on the small stack at all.
void onSmallStack(const std::function<void()>& fn) { ASSERT_TRUE(testing::RunOnSmallStack(fn)); }

// The walks of selection, compaction, CSV and the terminal views on
// documents nested to the limit. (Indented JSON of such a document is
// hundreds of megabytes, so the walks are called directly.)
TEST(OutputPipeline, DeepDocumentsOnASmallStack) {
  const std::string lists = deepDocument("[", "1", "]");
  const std::string objects = deepDocument("{\"a\":", "1", "}");
  // Each pass adds an object and a list, so (kMaxDepth - 1) / 2 passes stay under the limit.
  // selected is the expected selection result: every level kept, members in byte order of their
  // names.
  std::string envelopes = "1", selected = "1";  // two levels each
  for (int i = 0; i < (jsontext::kMaxDepth - 1) / 2; i++) {
    envelopes = "{\"x\":1,\"a\":[" + envelopes + "]}";
    selected = "{\"a\":[" + selected + "],\"x\":1}";
  }
  // Removing the outer "[" and "]" leaves kMaxDepth - 3 lists, so the row's list and object bring
  // the total back to kMaxDepth - 1.
  const std::string inner = lists.substr(2, lists.size() - 4);  // room for a row around it
  const std::string row = "[{\"id\":\"r\",\"deep\":" + inner + "}]";
  std::string names = "\"n\"";
  // kMaxDepth - 3 objects, plus the row's object and list, again reach kMaxDepth - 1.
  for (int i = 0; i < jsontext::kMaxDepth - 3; i++) names = "{\"name\":" + names + "}";
  names = "[{\"id\":\"r\",\"o\":" + names + "}]";
  struct Case {
    const char* name;
    std::function<std::string()> walk;
    std::string want;
  };
  // Prints on a TerminalBuffer through the whole pipeline, with csv choosing between the CSV and
  // terminal views.
  auto print = [](const std::string& doc, bool csv) {
    OutputOptions opts;
    opts.csv = csv;
    TerminalBuffer out;
    EXPECT_FALSE(printOutputWithFlags(out, doc, opts));
    return out.str();
  };
  const Case cases[] = {
      {"select in lists", [&] { return filterFields(lists, "id"); }, lists},
      {"select in envelopes", [&] { return filterFields(envelopes, "id"); }, selected},
      {"select along a path", [&] { return filterFields(objects, "a"); }, objects},
      {"compact object", [&] { return compactFields("{\"a\":" + objects.substr(5) + "}"); },
       "{\"a\":" + objects.substr(5) + "}"},
      {"compact list", [&] { return compactFields(row); }, "[{\"deep\":" + inner + ",\"id\":\"r\"}]"},
      {"csv cell", [&] { return print(row, true); }, "deep,id\n" + std::string(jsontext::kMaxDepth - 3, '[') + "1" +
                                                        std::string(jsontext::kMaxDepth - 3, ']') + ",r\n"},
      {"table", [&] { return print(names, false); }, "ID\nr\n"},
  };
  for (const auto& c : cases) {
    std::string got;
    // Every walk runs on the small stack, so a walk whose stack use grows with depth fails at the
    // limit.
    onSmallStack([&] { got = c.walk(); });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A writer that keeps the size of every write; it fails from the write
// numbered `fail_at` on (0: never).
class PieceWriter : public Writer {
 public:
  // Writes are counted from 1: fail_at 2 makes the second and later writes fail. A failing write
  // is counted in pieces, but its bytes are not kept.
  explicit PieceWriter(int fd, size_t fail_at = 0) : fd_(fd), fail_at_(fail_at) {}
  Error Write(std::string_view bytes) override {
    pieces.push_back(bytes.size());
    if (fail_at_ != 0 && pieces.size() >= fail_at_) return Error("disk full");
    text.append(bytes);
    return Error();
  }
  // The printer reads this descriptor to choose a view; -1 is no terminal.
  int fd() const override { return fd_; }
  std::vector<size_t> pieces;
  std::string text;

 private:
  int fd_;
  size_t fail_at_;
};

// Indented text of a deep answer is hundreds of times its size: it is
// written in pieces as it is made, the same text as when made whole.
TEST(PrintOutput, DeepAnswersAreWrittenInPieces) {
  // At 2000 levels the indented text has about 2000 lines opening and 2000 closing at up to 4000
  // spaces each, roughly 8 MB from about 12 KB of input.
  std::string objects = "1";
  for (int i = 0; i < 2000; i++) objects = "{\"a\":" + objects + "}";
  std::string lists = std::string(2000, '[') + "1" + std::string(2000, ']');
  // The null device is a character device, which makes the last case take the terminal object
  // view.
  const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_device, 0);
  struct Case {
    const char* name;
    std::string doc;
    int fd;  // -1: not a terminal
    bool asJSON;
    std::string want;
  };
  jsontext::EncodeOptions indented;
  indented.indent = 2;
  // The expected text for the non-terminal cases comes from jsontext's streaming indenter,
  // collected into one string.
  auto indent = [](std::string_view doc) {
    std::string out;
    EXPECT_FALSE(jsontext::IndentStreamed(doc, jsontext::AppendTo(&out)));
    return out;
  };
  const Case cases[] = {
      {"--json, objects", objects, -1, true, indent(objects) + "\n"},
      {"--json, lists", lists, -1, true, indent(lists) + "\n"},
      {"a file", objects, -1, false, indent(objects) + "\n"},
      {"an object on a terminal", objects, null_device, false,
       jsontext::Encode(*jsontext::Decode(objects), indented) + "\n"},
  };
  for (const Case& c : cases) {
    PieceWriter out(c.fd);
    ASSERT_FALSE(printOutput(out, c.doc, c.asJSON)) << c.name;
    EXPECT_TRUE(out.text == c.want) << c.name;
    // The same text must arrive in more than ten writes, none larger than 256 KiB.
    EXPECT_GT(out.pieces.size(), 10u) << c.name;
    EXPECT_LE(*std::max_element(out.pieces.begin(), out.pieces.end()), size_t{256 * 1024}) << c.name;

    // A failed write ends the printing with its error.
    PieceWriter failing(c.fd, 2);
    // The second write fails, and no write follows it; its message is returned as it was given.
    Error err = printOutput(failing, c.doc, c.asJSON);
    EXPECT_EQ(err.message(), "disk full") << c.name;
    EXPECT_EQ(failing.pieces.size(), 2u) << c.name;
  }
  ::close(null_device);
}

// Keeps the first n elements, compacted. When n is zero or negative, n covers the whole list, the
// text is not a list, or the text is invalid, the input comes back untouched, white space
// included.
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

// A hyphen goes only where an upper-case letter follows a lower-case one, and everything is
// lowered. Upper-case runs and digits get no hyphen, and non-ASCII letters such as Ä count as
// upper case.
TEST(CamelToKebab, Examples) {
  EXPECT_EQ(camelToKebab("createdAt"), "created-at");
  EXPECT_EQ(camelToKebab("userID"), "user-id");
  EXPECT_EQ(camelToKebab("HTMLParser"), "htmlparser");
  EXPECT_EQ(camelToKebab("version2Name"), "version2name");
  EXPECT_EQ(camelToKebab("größeÄnderung"), "größe-änderung");
}

}  // namespace
}  // namespace kelvrin::output
