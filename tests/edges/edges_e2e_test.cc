// Answers that test the edges of the output, run as a user would: the built
// program against a fake service on 127.0.0.1. Numbers that no double holds
// keep their digits on every path, text from the service never reaches a
// terminal with its control characters, and documents nested to the limit
// never crash the program, even on a small stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/cliutil/context.h"
#include "internal/jsontext/json.h"
#include "internal/store/store.h"
#include "tests/support/kelvrin_e2e.h"
#include "tests/support/small_stack.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

using testing::FakeResponse;
using testing::RunOptions;
using testing::RunResult;
using strings::Contains;

constexpr char kToken[] = "app-token-abcd1234";
constexpr char kLevelPath[] = "/v1/client/level-info";
// A live read that never answers from the response cache: every case sees
// its own answer.
const std::vector<std::string> kRead = {"rewards", "level-info", "--user-id", "U",
                                        "--data-source", "live", "--no-cache"};

constexpr char kBig[] = "12345678901234567890";
constexpr char kPi[] = "3.14159265358979323846264";

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class EdgesE2E : public testing::KelvrinServiceTest {
 protected:
  EdgesE2E() : KelvrinServiceTest({.creds = {.app_token = kToken}}) {}
  // Every read of the level answers `body`.
  void Answer(const std::string& body) { svc_.Script("GET", kLevelPath, FakeResponse::Json(200, body)); }
};

TEST_F(EdgesE2E, NumbersKeepTheirDigitsOnEveryPath) {
  const std::string object = std::string(R"({"id":"a","big":)") + kBig + R"(,"pi":)" + kPi + "}";
  const std::string list = "[" + object + "]";
  std::string wide = std::string(R"([{"id":"a","big":)") + kBig + R"(,"pi":)" + kPi;
  for (int i = 0; i < 8; i++) wide += ",\"n" + std::to_string(i) + "\":{\"x\":1}";
  wide += "}]";
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> flags;
    bool terminal;
    bool cells = false;  // a table or cards: two decimals rounded on the digits
  };
  const Case cases[] = {
      {"--compact on an object", object, {"--compact"}, false},
      {"--compact on a list", list, {"--compact"}, false},
      {"--agent on an object", object, {"--agent"}, false},
      {"--agent on a list", list, {"--agent"}, false},
      {"--csv", list, {"--csv"}, false},
      {"table", list, {}, true, true},
      {"cards", wide, {}, true, true},
      {"object view", object, {}, true},
  };
  for (const Case& c : cases) {
    Answer(c.answer);
    RunResult r = c.terminal ? RunOnTerminal(With(kRead, c.flags)) : Run(With(kRead, c.flags));
    ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.Describe();
    const std::string& got = c.terminal ? r.screen : r.out;
    EXPECT_TRUE(Contains(got, c.cells ? std::string(kBig) + ".00" : kBig)) << c.name << "\n" << got;
    EXPECT_TRUE(Contains(got, c.cells ? "3.14" : kPi)) << c.name << "\n" << got;
    EXPECT_FALSE(Contains(got, "12345678901234567000")) << c.name;
    EXPECT_FALSE(Contains(got, "12345678901234567168")) << c.name;
  }
}

TEST_F(EdgesE2E, ImportSendsEachNumberAsWritten) {
  svc_.Script("POST", "/offers", FakeResponse::Json(201, R"({"id":"new"})"));
  const std::string file = sb_.work_dir() + "/data.jsonl";
  ASSERT_TRUE(testing::WriteFile(
      file, std::string(R"({"big":)") + kBig + R"(,"pi":)" + kPi + R"(,"price":1.50,"n":3})" + "\n"));
  RunResult r = Run({"import", "offers", "--input", file});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto posts = svc_.Requests("POST", "/offers");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, std::string(R"({"big":)") + kBig + R"(,"n":3,"pi":)" + kPi + R"(,"price":1.5})");
}

TEST_F(EdgesE2E, CallbackTestPayloadKeepsItsDigits) {
  RunOptions opts;
  testing::AddServiceEnv(opts, svc_.base_url(), {.app_token = kToken, .s2s_token = "s2s-token-abcd1234"});
  const std::string data = std::string(R"({"big":)") + kBig + R"(,"pi":)" + kPi +
                           R"(,"huge":123456789012345678901234567890})";
  RunResult r = Run({"callbacks-api", "test-url", "--dry-run", "--url", "https://example.com/cb", "--data", data,
                     "--custom-fields", std::string(R"({"n":)") + kPi + "}"},
                    opts);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  for (const std::string& want : {std::string("\"big\": ") + kBig, std::string("\"pi\": ") + kPi,
                                 std::string("\"huge\": 123456789012345678901234567890"),
                                 std::string("\"n\": ") + kPi}) {
    EXPECT_TRUE(Contains(r.err, want)) << want << "\n" << r.err;
  }
}

// Stored numbers group by value, each group under one canonical text; two
// values that one double would hold stay two groups.
TEST_F(EdgesE2E, AnalyticsGroupsNumbersByValue) {
  struct Case {
    std::vector<std::string> values;  // each a stored record's "status"
    std::vector<std::string> groups;  // "text\tcount", every group
  };
  const Case cases[] = {
      {{"1e400", "1E+400", "10e399"}, {"1e+400\t3"}},
      {{"12345678901234567890", "12345678901234567890.0"}, {"12345678901234567890\t2"}},
      {{"1e23", "100000000000000000000000"}, {"1e+23\t2"}},
      {{"12345678901234567890", "12345678901234567891"},
       {"12345678901234567890\t1", "12345678901234567891\t1"}},
      {{"0", "-0", "0.00"}, {"0\t3"}},
      {{"1.50", "15e-1", "1.5", "2.5"}, {"1.5\t3", "2.5\t1"}},
      {{"3.14159265358979323846264", "3.141592653589793238462640"}, {"3.14159265358979323846264\t2"}},
  };
  auto type = [](size_t c) {  // one resource type per case
    std::string t = "case";
    t += std::to_string(c);
    return t;
  };
  {
    auto st = store::Store::OpenWithContext(cliutil::Context::Background(),
                                            sb_.data_home() + "/kelvrin/data.db");
    ASSERT_TRUE(st.ok()) << st.error().message();
    for (size_t c = 0; c < std::size(cases); c++) {
      for (size_t i = 0; i < cases[c].values.size(); i++) {
        std::string id = "r";
        id += std::to_string(i);
        ASSERT_FALSE((*st)->Upsert(type(c), id,
                                   R"({"id":")" + id + R"(","status":)" + cases[c].values[i] + "}"));
      }
    }
  }
  for (size_t c = 0; c < std::size(cases); c++) {
    RunResult r = Run({"analytics", "--type", type(c), "--group-by", "status"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    std::string want = "status\tCount\n---\t-----\n";
    for (const std::string& g : cases[c].groups) want += g + "\n";
    EXPECT_EQ(r.out, want) << cases[c].values[0];
  }
}

// The bytes a terminal must never get from data: OSC 52 (clipboard), the
// clear-screen sequence, a bare carriage return and the C1 control U+009B.
TEST_F(EdgesE2E, ServiceTextNeverReachesTheTerminalRaw) {
  const std::string hostile = R"(x\u001b]52;c;aGk=\u0007\u001b[2J\rover\u009b1m)";
  const std::string shown = "x\\x1b]52;c;aGk=\\x07\\x1b[2J\\rover\\u009b1m";
  struct Case {
    const char* name;
    std::string answer;
    std::string want;  // how the text shows
  };
  const Case cases[] = {
      {"table", R"([{"id":"a","name":")" + hostile + R"("}])", shown},
      {"cards", R"([{"id":"a","b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"note":")" + hostile + R"("}])",
       shown},
      {"field name", R"([{"id":"a","k)" + hostile + R"(":"v"}])",
       "KX\\x1b]52;C;AGK=\\x07\\x1b[2J\\rOVER\\u009b1M"},
      // JSON views write the JSON escapes, and \u009b for the C1 control.
      {"object view", R"({"id":"a","name":")" + hostile + R"("})", hostile},
      {"text view", R"([")" + hostile + R"("])", hostile},
  };
  for (const Case& c : cases) {
    Answer(c.answer);
    RunResult r = RunOnTerminal(kRead);
    ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.Describe();
    EXPECT_TRUE(Contains(r.screen, c.want)) << c.name << "\n" << r.screen;
    EXPECT_FALSE(Contains(r.screen, "\x1b]")) << c.name;
    EXPECT_FALSE(Contains(r.screen, "\x1b[2J")) << c.name;
    EXPECT_FALSE(Contains(r.screen, "\rover")) << c.name;
    EXPECT_FALSE(Contains(r.screen, "\xC2\x9B")) << c.name;
  }

  // An error line that quotes text of the answer: escaped on a terminal,
  // the exact bytes on a pipe.
  svc_.Script("POST", "/v1/client/promotions/wheel/spin",
              FakeResponse::Json(200, R"({"partialFailureError":{"message":")" + hostile + R"("}})"));
  const std::vector<std::string> spin = {"rewards", "spin-wheel", "--user-id", "U"};
  RunResult e = sb_.StartOnTerminal(testing::ProgramPath("kelvrin"), spin, Options()).Wait();
  EXPECT_NE(e.exit_code, 0) << e.Describe();
  EXPECT_TRUE(Contains(e.screen, "response: " + shown + "\r\n")) << e.screen;
  EXPECT_FALSE(Contains(e.screen, "\x1b]")) << e.screen;
  EXPECT_FALSE(Contains(e.screen, "\x1b[2J")) << e.screen;
  EXPECT_FALSE(Contains(e.screen, "\rover")) << e.screen;
  EXPECT_FALSE(Contains(e.screen, "\xC2\x9B")) << e.screen;
  RunResult piped = Run(spin);
  EXPECT_NE(piped.exit_code, 0) << piped.Describe();
  EXPECT_TRUE(Contains(piped.err, "response: x\x1b]52;c;aGk=\x07\x1b[2J\rover\xC2\x9B" "1m\n")) << piped.err;

  // Scripts get the bytes as they are: CSV keeps the text exact.
  Answer(R"([{"id":"a","name":"tab\there"}])");
  RunResult csv = Run(With(kRead, {"--csv"}));
  ASSERT_EQ(csv.exit_code, 0) << csv.Describe();
  EXPECT_EQ(csv.out, "id,name\na,tab\there\n");
}

std::string Nested(std::string_view open, std::string_view inner, std::string_view close, int n) {
  std::string doc;
  for (int i = 0; i < n; i++) doc += open;
  doc += inner;
  for (int i = 0; i < n; i++) doc += close;
  return doc;
}

// The walks run on answers nested to the limit. Output that would be indented
// JSON (hundreds of megabytes for such an answer) is left out with --quiet:
// selection and compaction still run before it.
TEST_F(EdgesE2E, DeepDocumentsNeverCrash) {
  const int depth = jsontext::kMaxDepth - 3;  // room for a row around it
  const std::string lists = Nested("[", "1", "]", depth);
  const std::string objects = Nested(R"({"a":)", "1", "}", depth);
  const std::string envelopes = Nested(R"({"x":1,"a":[)", "1", "]}", depth / 2);
  const std::string names = R"([{"id":"r","o":)" + Nested(R"({"name":)", R"("n")", "}", depth) + "}]";
  const std::string row = R"([{"id":"r","deep":)" + lists + "}]";
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> flags;
    bool terminal;
    std::string want;  // part of the output
  };
  const Case cases[] = {
      {"--select in lists", lists, {"--select", "id", "--quiet"}, false, ""},
      {"--select in envelopes", envelopes, {"--select", "id", "--quiet"}, false, ""},
      {"--compact on an object", objects, {"--compact", "--quiet"}, false, ""},
      {"--compact on a list", row, {"--compact", "--quiet"}, false, ""},
      {"--csv", row, {"--csv"}, false, "deep,id\n[[[["},
      {"table", names, {}, true, "ID"},
      {"cards", R"([{"id":"r","a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"o":)" +
                    Nested(R"({"name":)", R"("n")", "}", depth) + "}]",
       {}, true, "ID r"},
  };
  testing::ProgramStackLimit limit(testing::kSmallStack);  // 256 KiB
  for (const Case& c : cases) {
    Answer(c.answer);
    RunResult r = c.terminal ? RunOnTerminal(With(kRead, c.flags)) : Run(With(kRead, c.flags));
    EXPECT_EQ(r.signal, 0) << c.name << "\n" << r.Describe();
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_TRUE(Contains(c.terminal ? r.screen : r.out, c.want)) << c.name;
  }
}

// A --config that names a pipe (standard input, as <(...) and /dev/fd/N
// are) is neither read as missing (silent defaults) nor written through: a
// load and a save both say what it is and what to do instead.
TEST_F(EdgesE2E, AConfigurationOnAPipeSaysSo) {
  const std::string said =
      "Error: reading config: open /dev/stdin: a pipe, not a regular file; save the configuration to a file and "
      "name that file with --config\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"load", {"--config", "/dev/stdin", "auth", "status"}},
      {"save",
       {"--config", "/dev/stdin", "setup", "credentials", "--store", "--insecure-storage", "--no-verify", "--with-key",
        "--workspace-id", "WS-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(c.args, RunOptions{.stdin_text = std::string("workspace_uuid = \"WS-PIPE\"\n")});
    EXPECT_NE(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.err, said);
  }
}

}  // namespace
}  // namespace kelvrin
