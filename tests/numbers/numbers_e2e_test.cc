// Numbers a double cannot hold exactly, on the paths where a user meets them:
// the built programs against a fake service on 127.0.0.1. A number is shown
// or sent as the number the answer or the user wrote, never as other digits
// of its double (the double of 1e23 is 99999999999999991611392), and no
// number, however large, hides a record, drops an argument or makes a
// document unreadable.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/cliutil/context.h"
#include "internal/store/store.h"
#include "tests/support/kelvrin_e2e.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

using testing::FakeResponse;
using testing::ProgramPath;
using testing::RunOptions;
using testing::RunResult;
using strings::Contains;

constexpr char kToken[] = "app-token-abcd1234";
constexpr char kS2SToken[] = "s2s-token-abcd1234";
constexpr char kAPIKey[] = "kvrwk_e2e-management-key-0001";
constexpr char kLevelPath[] = "/v1/client/level-info";
const std::vector<std::string> kRead = {"rewards", "level-info", "--user-id", "U",
                                        "--data-source", "live", "--no-cache"};

// Numbers no double holds: past 2^53, past 2^64, past a double's range, and
// more decimals than a double keeps.
const std::vector<std::string> kWideNumbers = {"9007199254740993", "12345678901234567890", "1E+400",
                                               "3.14159265358979323846264"};

class NumbersE2E : public testing::KelvrinServiceTest {
 protected:
  NumbersE2E()
      : KelvrinServiceTest({.creds = {.app_token = kToken, .s2s_token = kS2SToken, .api_key = kAPIKey},
                            .management_path = "/api/public/v1"}) {}
  // One tools/call of kelvrin-mcp over stdio; the result's text.
  std::string CallTool(const std::string& name, const std::string& arguments) {
    RunOptions opts = Options();
    opts.stdin_text = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
                      R"(","arguments":)" + arguments + "}}\n";
    RunResult r = sb_.Run(ProgramPath("kelvrin-mcp"), {}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    auto resp = nlohmann::json::parse(r.out, nullptr, false);
    if (resp.is_discarded() || !resp.contains("result")) return "unreadable answer: " + r.out;
    return resp["result"]["content"][0]["text"].get<std::string>();
  }
};

// The words of the table row, or of the card, that holds `id` (a card runs
// from the line holding its id to the next card's).
std::vector<std::string> WordsOf(const std::string& screen, const std::string& id, bool card,
                                 const std::vector<std::string>& ids) {
  std::vector<std::string> words;
  bool inside = false;
  size_t start = 0;
  while (start < screen.size()) {
    size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    std::string line = screen.substr(start, end - start);
    start = end + 1;
    auto holds = [&line](const std::string& word) {
      size_t at = line.find(word);
      return at != std::string::npos && (at + word.size() == line.size() ||
                                         std::string(" \r\x1b").find(line[at + word.size()]) != std::string::npos);
    };
    bool other = false;
    for (const std::string& i : ids) other = other || (i != id && holds(i));
    if (holds(id)) {
      inside = true;
    } else if (other || !card) {
      inside = false;
    }
    if (!inside) continue;
    size_t w = 0;
    while (w < line.size()) {
      size_t e = line.find_first_of(" \r", w);
      if (e == std::string::npos) e = line.size();
      if (e > w) words.push_back(line.substr(w, e - w));
      w = e + 1;
    }
  }
  return words;
}

// Table and card cells: an integer in the int64 range, else exactly two
// decimals of the double, correctly rounded, while the double holds the
// integer digits (below 2^53), so ties in one column all round one way;
// beyond that rounded on the number's own digits; past 64 characters the
// number as the answer wrote it.
TEST_F(NumbersE2E, CellsShowTheAnswersNumbers) {
  struct Case {
    const char* value;
    const char* cell;
  };
  const Case cases[] = {
      {"1.234", "1.23"},
      {"1.235", "1.24"},
      {"2.5", "2.50"},
      {"0.1", "0.10"},
      {"0.001", "0.00"},
      {"1e-400", "0.00"},
      {"1e23", "100000000000000000000000.00"},
      {"12345678901234567890", "12345678901234567890.00"},
      {"12345678901234567890.5", "12345678901234567890.50"},
      {"2.675", "2.67"},
      {"1.005", "1.00"},
      {"0.375", "0.38"},
      {"0.125", "0.12"},
      {"-2.675", "-2.67"},
      {"3", "3"},
      {"9007199254740993", "9007199254740993"},
      {"1E+400", "1E+400"},
      {"1e300", "1e300"},
  };
  std::vector<std::string> ids;
  std::string table = "[", cards = "[";
  for (size_t i = 0; i < std::size(cases); i++) {
    ids.push_back("row" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    std::string row = R"({"id":")" + ids.back() + R"(","amount":)" + cases[i].value;
    table += (i > 0 ? "," : "") + row + "}";
    cards += (i > 0 ? "," : "") + row;
    for (char f = 'a'; f < 'i'; f++) cards += std::string(",\"") + f + "\":\"x\"";
    cards += "}";
  }
  table += "]";
  cards += "]";
  for (bool card : {false, true}) {
    svc_.Script("GET", kLevelPath, FakeResponse::Json(200, card ? cards : table));
    RunResult r = RunOnTerminal(kRead);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    for (size_t i = 0; i < std::size(cases); i++) {
      std::vector<std::string> words = WordsOf(r.screen, ids[i], card, ids);
      EXPECT_TRUE(std::find(words.begin(), words.end(), cases[i].cell) != words.end())
          << (card ? "card " : "table ") << cases[i].value << " wants " << cases[i].cell << "\n" << r.screen;
    }
  }
}

// A stored record holding a number past a double's range is found by every
// kind of search.
TEST_F(NumbersE2E, SearchFindsRecordsWithHugeNumbers) {
  {
    auto st = store::Store::OpenWithContext(cliutil::Context::Background(),
                                            sb_.data_home() + "/kelvrin/data.db");
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_FALSE((*st)->Upsert("offers", "o2", R"({"id":"o2","title":"zebra bravo","payout":1E+400})"));
  }
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"search", "bravo", "--json"}, {"search", "bravo", "--json", "--data-source", "local"}}) {
    RunResult r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_TRUE(Contains(r.out, "\"o2\"")) << args.size() << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, "1E+400")) << r.out;
  }
  EXPECT_TRUE(Contains(CallTool("search", R"({"query":"bravo"})"), "o2"));
}

// A number argument of a mirrored tool becomes a flag with its own digits.
TEST_F(NumbersE2E, McpArgumentsKeepTheirDigits) {
  for (const std::string& n : kWideNumbers) {
    std::string text = CallTool("iframe_generate_url", R"({"uid":"u1","token":"t","offer-id":)" + n + "}");
    std::string escaped = n;  // as a query value
    if (auto plus = escaped.find('+'); plus != std::string::npos) escaped.replace(plus, 1, "%2B");
    EXPECT_TRUE(Contains(text, "offer-id=" + escaped + "&")) << n << "\n" << text;
  }
  std::string text = CallTool("iframe_generate_url", R"({"uid":"u1","token":"t","offer-id":7})");
  EXPECT_TRUE(Contains(text, "offer-id=7&")) << text;
}

// The code of a partial failure keeps the integer's digits; a fraction is
// dropped.
TEST_F(NumbersE2E, PartialFailureCodeKeepsItsDigits) {
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"9007199254740993", R"("code":9007199254740993)"},
      {"12345678901234567890", R"("code":12345678901234567890)"},
      {"7.9", R"("code":7)"},
      {"-2.5", R"("code":-2)"},
  };
  for (const Case& c : cases) {
    svc_.Script("POST", "/v1/client/promotions/wheel/spin",
                FakeResponse::Json(200, std::string(R"({"partialFailureError":{"code":)") + c.code +
                                            R"(,"message":"m"}})"));
    RunResult r = Run({"rewards", "spin-wheel", "--user-id", "U", "--json"});
    EXPECT_EQ(r.exit_code, 6) << c.code << "\n" << r.Describe();
    std::string compact;
    for (char ch : r.out) {
      if (ch != ' ' && ch != '\n') compact += ch;
    }
    EXPECT_TRUE(Contains(compact, c.want)) << c.code << "\n" << r.out;
  }
}

// A JSON body the user gives is sent with its numbers as written, however
// large, on every way of giving it.
TEST_F(NumbersE2E, GivenBodiesKeepTheirNumbers) {
  const std::string object = R"({"a":1E+400,"b":9007199254740993,"c":0.10})";
  for (const char* flag : {"--data", "--tags", "--custom-fields"}) {
    RunResult r = Run({"callbacks-api", "test-url", "--dry-run", "--url", "https://example.com/cb", flag, object});
    ASSERT_EQ(r.exit_code, 0) << flag << "\n" << r.Describe();
    EXPECT_TRUE(Contains(r.err, "\"a\": 1E+400")) << flag << "\n" << r.err;
    EXPECT_TRUE(Contains(r.err, "\"b\": 9007199254740993")) << flag << "\n" << r.err;
  }
  for (const auto& how : std::vector<std::vector<std::string>>{{"--body-json", object}, {"--stdin"}}) {
    svc_.ClearRequests();
    svc_.Script("PATCH", "/v1/client/user/notification-feed", FakeResponse::Json(200, R"({"ok":true})"));
    RunOptions opts = Options();
    opts.stdin_text = object;
    std::vector<std::string> args = {"users", "mark-notifications-read", "--user-id", "U"};
    args.insert(args.end(), how.begin(), how.end());
    RunResult r = Run(args, opts);
    ASSERT_EQ(r.exit_code, 0) << how[0] << "\n" << r.Describe();
    auto sent = svc_.Requests("PATCH", "/v1/client/user/notification-feed");
    ASSERT_EQ(sent.size(), 1u) << how[0];
    EXPECT_EQ(sent[0].body, object) << how[0];
  }
  RunResult r = Run({"callbacks-api", "perform-test", "--dry-run", "--body-json", object});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.err, "1E+400")) << r.err;
}

// A management app answer holding a huge number is the selected app; a
// configuration value no double holds is refused, saying why.
TEST_F(NumbersE2E, ManagementAppWithAHugeNumber) {
  const std::string path = "/api/public/v1/workspaces/ws-1/apps/app-1";
  svc_.Script("GET", path,
              FakeResponse::Json(200, R"({"uuid":"app-1","stats":{"views":1E+400},"config":[)"
                                      R"({"internalIdentifier":"general.name","value":"Shop"}]})"));
  const std::vector<std::string> get = {"management-apps", "get", "--workspace-uuid", "ws-1", "--app-uuid", "app-1"};
  RunResult r = Run(get);
  EXPECT_FALSE(Contains(r.err, "did not match the selected app")) << r.Describe();
  if (r.exit_code == 0) {
    EXPECT_FALSE(Contains(r.out, "views\": 0")) << r.out;
  }

  svc_.Script("GET", path,
              FakeResponse::Json(200, R"({"uuid":"app-1","config":[)"
                                      R"({"internalIdentifier":"general.currency.factor","value":1E+400}]})"));
  r = Run(get);
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_FALSE(Contains(r.err, "did not match the selected app")) << r.err;
  EXPECT_TRUE(Contains(r.err, "general.currency.factor")) << r.err;
}

}  // namespace
}  // namespace kelvrin
