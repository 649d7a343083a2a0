// Documents nested just below the one nesting limit, run through the built
// programs as a user would, with the stack limited to 1 MiB: every road that
// takes such a document in (stored by sync, written through after a read,
// written back after a change, read from the app configuration, handed to the
// MCP server as a tool argument) finishes without a crash, and so does a
// --select path as long as an argument can be. Indented output of
// a deep answer is written as it is made: the program's peak memory stays far
// below the size of what it prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/jsontext/json.h"
#include "tests/support/kelvrin_e2e.h"
#include "tests/support/small_stack.h"
#include "tests/support/temp_dir.h"
#include "tests/support/peak_memory.h"

namespace kelvrin {
namespace {

using testing::FakeResponse;
using testing::ProgramPath;
using testing::RunOptions;
using testing::RunResult;
using strings::Contains;

constexpr char kToken[] = "app-token-abcd1234";
constexpr char kS2S[] = "s2s-token-abcd1234";
constexpr char kKey[] = "mgmt-key-abcd1234";
// Below the limit of 10,000 with room for the record around it.
constexpr int kDepth = 9990;

std::string Nested(std::string_view open, std::string_view inner, std::string_view close, int n) {
  std::string doc;
  doc.reserve((open.size() + close.size()) * n + inner.size());
  for (int i = 0; i < n; i++) doc += open;
  doc += inner;
  for (int i = 0; i < n; i++) doc += close;
  return doc;
}

// Objects nested kDepth deep around a searchable word.
std::string DeepObjects() { return Nested(R"({"note":)", R"("bottom marker")", "}", kDepth); }
std::string DeepLists() { return Nested("[", R"("bottom marker")", "]", kDepth); }

// The programs started while one lives run with a 1 MiB stack (their
// threads get the same by default).
constexpr rlim_t kProgramStack = 1024 * 1024;

class DeepE2E : public testing::KelvrinServiceTest {
 protected:
  DeepE2E()
      : KelvrinServiceTest(
            {.creds = {.app_token = kToken, .s2s_token = kS2S, .api_key = kKey}, .management_path = ""}) {}
  RunOptions Options() const {
    RunOptions opts = KelvrinServiceTest::Options();
    // Each run walks documents thousands deep and may take many seconds on
    // a loaded machine; the bound only ends a hung run.
    opts.timeout = std::chrono::minutes(5);
    return opts;
  }
  RunResult Run(const std::vector<std::string>& args) { return testing::RunKelvrin(sb_, args, Options()); }
};

TEST_F(DeepE2E, EveryRoadIntoTheStoreAndTheAppConfigurationSurvivesASmallStack) {
  const std::string record = R"({"id":"deep-1","name":"deep record","deep":)" + DeepObjects() + "}";
  const std::string listed = R"({"id":"deep-2","name":"deep list","deep":)" + DeepLists() + "}";
  // sync: every resource answers; two of them hold deep records.
  svc_.Script("GET", "/v1/client/leaderboard", FakeResponse::Json(200, record));
  svc_.Script("GET", "/v2/publishers/offers", FakeResponse::Json(200, "{\"data\":[" + listed + "]}"));
  svc_.Script("GET", "/v2/publishers/revenue", FakeResponse::Json(200, R"({"data":[]})"));
  svc_.Script("GET", "/v2/publishers/offers/report", FakeResponse::Json(200, R"({"data":[]})"));
  // A read written through, a change written back, the app configuration.
  svc_.Script("GET", "/v1/client/level-info", FakeResponse::Json(200, record));
  svc_.Script("PATCH", "/v1/client/auth/custom-fields", FakeResponse::Json(200, record));
  svc_.Script("GET", "/workspaces/ws/apps/app",
              FakeResponse::Json(200, R"({"data":{"data":)" + DeepObjects() + "}}"));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;  // part of standard output
  };
  const Case cases[] = {
      {"sync", {"sync"}, "\"event\":\"sync_summary\""},
      {"write-through of a read",
       {"rewards", "level-info", "--user-id", "U", "--json", "--select", "id"},
       "\"deep-1\""},
      {"write-back of a change",
       {"users", "set-custom-fields", "--user-id", "U", "--body-json", R"({"deep":{"a":1}})",
        "--json", "--select", "id"},
       "deep-1"},
      {"app configuration",
       {"callbacks", "get-url", "--workspace-uuid", "ws", "--app-uuid", "app"},
       "No callback URLs configured yet"},
      {"compact", {"rewards", "level-info", "--user-id", "U", "--agent"}, "deep-1"},
  };
  testing::ProgramStackLimit limit(kProgramStack);
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.signal, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_TRUE(Contains(r.out, c.want)) << c.name << "\n" << r.out.substr(0, 400);
  }
  // The walks reached the bottom of the stored records.
  RunResult found = Run({"search", "bottom marker", "--data-source", "local", "--json",
                         "--select", "id"});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  for (const char* id : {"deep-1", "deep-2"}) EXPECT_TRUE(Contains(found.out, id)) << found.out;
}

std::string ToolCall(int id, const std::string& name, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" + arguments +
         "}}\n";
}

TEST_F(DeepE2E, McpToolCallsWithDeepArgumentsLeaveTheServerRunning) {
  const std::string deep = DeepObjects();
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"no-such-tool", R"({"x":)" + deep + "}"},
      {"kelvrin_search", R"({"query":"offers","extra":)" + deep + "}"},
      {"kelvrin_execute",
       R"({"endpoint_id":"users.set-custom-fields","params":{"user_id":"U","deep":)" + deep + "}}"},
      {"search", R"({"query":"offers","deep":)" + deep + "}"},
      {"callbacks_params_list", R"({"deep":)" + deep + "}"},
  };
  std::string input;
  for (size_t i = 0; i < calls.size(); i++) {
    input += ToolCall(static_cast<int>(i + 1), calls[i].first, calls[i].second);
  }
  // A batch whose one element is a list nested to the limit.
  input += std::string(kDepth, '[') + std::string(kDepth, ']') + "\n";
  input += R"({"jsonrpc":"2.0","id":99,"method":"ping"})" "\n";
  RunOptions opts = Options();
  opts.stdin_text = input;
  opts.env["KELVRIN_CLI_PATH"] = ProgramPath("kelvrin");
  testing::ProgramStackLimit limit(kProgramStack);
  RunResult r = sb_.Run(ProgramPath("kelvrin-mcp"), {}, opts);
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // One answer per call, and the server still answered the ping after them.
  for (size_t i = 0; i < calls.size(); i++) {
    EXPECT_TRUE(Contains(r.out, "\"id\":" + std::to_string(i + 1) + ",")) << calls[i].first;
  }
  EXPECT_TRUE(Contains(r.out, R"([{"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"}])"))
      << r.out.substr(0, 2000);
  EXPECT_TRUE(Contains(r.out, R"({"id":99,"jsonrpc":"2.0","result":{}})")) << r.out.substr(0, 2000);
}

// Peak resident memory of a child in KiB, from the kernel's account.
long PeakKiB(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env, int* status) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  rusage usage{};
  wait4(pid, status, 0, &usage);
  return usage.ru_maxrss;
}

// A 20 KB answer nested 9,999 deep indents to about 200 MB. Written as it is
// made, the program stays far below that: the bound is generous (the
// program itself, libraries and the answer take some tens of MB).
TEST_F(DeepE2E, IndentedOutputOfADeepAnswerIsStreamed) {
  const int depth = jsontext::kMaxDepth - 1;
  const std::string objects = Nested(R"({"a":)", "1", "}", depth);
  const std::string lists = Nested("[", "1", "]", depth);
  RunOptions opts = Options();
  std::vector<std::string> env;
  for (const auto& [k, v] : sb_.BaseEnv()) env.push_back(k + "=" + v);
  for (const auto& [k, v] : opts.env) env.push_back(k + "=" + v);
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {"--json, objects", objects, {"--json"}},
      {"--json, lists", lists, {"--json"}},
      {"the null device as a terminal, objects", objects, {}},
      {"--agent, objects", objects, {"--agent"}},
  };
  constexpr long kBoundKiB = 128 * 1024;
  for (const Case& c : cases) {
    svc_.Script("GET", "/v1/client/level-info", FakeResponse::Json(200, c.answer));
    std::vector<std::string> args = {"rewards", "level-info", "--user-id", "U",
                                     "--data-source", "live", "--no-cache"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    int status = 0;
    long peak = PeakKiB(ProgramPath("kelvrin"), args, env, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << " status " << status;
    EXPECT_PEAK_BELOW_KIB(peak, kBoundKiB) << c.name;
  }
}

// --select paths as long as one argument may be (128 KiB), under a 1 MiB
// stack: taken apart and followed without recursion and in memory linear in
// their length, and a path as deep as the deepest document reaches its value.
TEST_F(DeepE2E, ASelectPathOfAnyLengthIsFollowedWithoutRecursion) {
  const std::string deep = Nested(R"({"a":)", R"({"v":1,"w":2})", "}", kDepth);
  svc_.Script("GET", "/v1/client/level-info", FakeResponse::Json(200, deep));
  const std::vector<std::string> read = {"rewards", "level-info", "--user-id", "U",
                                         "--data-source", "live", "--no-cache", "--select"};
  std::string down;  // a.a.…a (kDepth words)
  for (int i = 0; i < kDepth; i++) down += i == 0 ? "a" : ".a";
  testing::ProgramStackLimit limit(kProgramStack);

  // 100,000 segments: the words down, then empty ones; and a list of 50,000
  // one-word paths. The bound is generous: a copy of the path per segment
  // took gigabytes.
  struct Case {
    const char* name;
    std::string select;
  };
  const Case cases[] = {
      {"100,000 segments", down + std::string(100000 - kDepth, '.')},
      {"50,000 paths", [] {
         std::string list = "a";
         for (int i = 1; i < 50000; i++) list += ",a";
         return list;
       }()},
  };
  std::vector<std::string> env;
  RunOptions opts = Options();
  for (const auto& [k, v] : sb_.BaseEnv()) env.push_back(k + "=" + v);
  for (const auto& [k, v] : opts.env) env.push_back(k + "=" + v);
  constexpr long kBoundKiB = 200 * 1024;
  for (const Case& c : cases) {
    std::vector<std::string> args = read;
    args.push_back(c.select);
    int status = 0;
    long peak = PeakKiB(ProgramPath("kelvrin"), args, env, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << " status " << status;
    EXPECT_PEAK_BELOW_KIB(peak, kBoundKiB) << c.name;
  }

  // The value at the bottom, and only it, with the path around it (in the
  // envelope of a live read).
  std::vector<std::string> args = read;
  args.push_back(down + ".v");
  RunResult r = Run(args);
  ASSERT_EQ(r.signal, 0) << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string compact;
  compact.reserve(deep.size());
  for (char ch : r.out) {
    if (ch != ' ' && ch != '\n') compact += ch;
  }
  const std::string want =
      R"({"meta":{"source":"live"},"results":)" + Nested(R"({"a":)", R"({"v":1})", "}", kDepth) + "}";
  EXPECT_TRUE(compact == want)
      << compact.substr(0, 200) << "…" << compact.substr(compact.size() - std::min<size_t>(compact.size(), 200));
}

}  // namespace
}  // namespace kelvrin
