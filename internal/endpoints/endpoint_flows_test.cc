// The template's flows on rows that the rewards group does not exercise
// (query and body flags, --body-json, delete, download, hooks), run in
// process against a fake service on 127.0.0.1.
#include <gtest/gtest.h>

#include "internal/cli/root.h"
#include "internal/base/environment.h"
#include "internal/cmdcore/errors.h"
#include "internal/endpoints/endpoint.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::endpoints {

namespace {

using testing::FakeResponse;

// Query rows cover each flag kind plus a required path flag. Only start-date sets a wire name
// (startDate); the test expects the others to go as page_size and include_done.
constexpr EndpointFlag kQueryFlags[] = {
    {.name = "status", .kind = EndpointFlagKind::kText, .usage = "Status", .dest = EndpointDest::kQuery},
    {.name = "page-size", .kind = EndpointFlagKind::kInteger, .usage = "Page size", .dest = EndpointDest::kQuery},
    {.name = "include-done", .kind = EndpointFlagKind::kSwitch, .usage = "Done too", .dest = EndpointDest::kQuery},
    {.name = "start-date", .kind = EndpointFlagKind::kText, .usage = "Start", .dest = EndpointDest::kQuery,
     .wire = "startDate", .required = true},
    {.name = "app-id", .kind = EndpointFlagKind::kText, .usage = "App", .dest = EndpointDest::kPath, .required = true},
};
// ad-id goes to the body as maid. name is required, and the stdin source sits beside the body
// flags.
constexpr EndpointFlag kBodyFlags[] = {
    {.name = "ad-id", .kind = EndpointFlagKind::kText, .usage = "Ad", .dest = EndpointDest::kBody, .wire = "maid"},
    {.name = "amount", .kind = EndpointFlagKind::kInteger, .usage = "Amount", .dest = EndpointDest::kBody},
    {.name = "name", .kind = EndpointFlagKind::kText, .usage = "Name", .dest = EndpointDest::kBody, .required = true},
    kStdinFlag,
};
// Rows whose body comes only from --body-json or standard input.
constexpr EndpointFlag kBodyJSONFlags[] = {kBodyJSONFlag, kStdinFlag};

// after_read hook that replaces the answer with [1] when --status is cut. Seeing [1] in the output
// proves the hook ran before output.
std::string cutLimit(const EndpointRequest& req, std::string body) {
  return req.FlagText("status") == "cut" ? std::string("[1]") : body;
}
constexpr EndpointHooks kCutHooks{.after_read = cutLimit};
// run hook that takes over the whole flow. It prints the resolved path and never contacts the
// service.
Error ownRun(EndpointRequest& req) {
  return req.cmd->OutOrStdout().Write("own flow for " + req.path + "\n");
}
constexpr EndpointHooks kOwnRunHooks{.run = ownRun};

// Seven rows: one per flow kind (list, the three changes, delete and download) plus ping, which
// has its own run hook and requires_input off.
constexpr EndpointDef kRows[] = {
    {.group = "grp", .use = "list", .short_help = "List", .method = "GET", .path = "/v1/apps/{appId}/things",
     .tier = "client", .flow = EndpointFlow::kRead, .flags = kQueryFlags, .list = true, .hooks = &kCutHooks},
    {.group = "grp", .use = "create", .short_help = "Create", .method = "POST", .path = "/v1/things",
     .tier = "client", .flow = EndpointFlow::kMutation, .flags = kBodyFlags},
    {.group = "grp", .use = "update <id>", .short_help = "Update", .method = "PATCH", .path = "/v1/things/{id}",
     .tier = "client", .flow = EndpointFlow::kMutation, .flags = kBodyJSONFlags},
    {.group = "grp", .use = "replace <id>", .short_help = "Replace", .method = "PUT", .path = "/v1/things/{id}",
     .tier = "client", .flow = EndpointFlow::kMutation, .flags = kBodyJSONFlags},
    {.group = "grp", .use = "delete <id>", .short_help = "Delete", .method = "DELETE", .path = "/v1/things/{id}",
     .tier = "client", .flow = EndpointFlow::kDelete},
    {.group = "grp", .use = "download-file <filename> <hash>", .short_help = "Download", .method = "GET",
     .path = "/v1/files/{filename}/{hash}", .tier = "client", .flow = EndpointFlow::kDownload},
    {.group = "grp", .use = "ping", .short_help = "Ping", .method = "GET", .path = "/v1/ping", .tier = "client",
     .flow = EndpointFlow::kRead, .requires_input = false, .hooks = &kOwnRunHooks},
};

class EndpointFlows : public ::testing::Test {
 protected:
  // dir_ and svc_ are declared before env_, so both are built before env_ is initialised with
  // their path and base URL. Reordering the members would read them before construction.
  EndpointFlows()
      : env_({{"HOME", dir_.path()},
              {"KELVRIN_NO_KEYRING", "1"},
              {"KELVRIN_BASE_URL_OVERRIDE", svc_.base_url()},
              {"KELVRIN_APP_TOKEN", "tok-12345678"}}) {}

  // code is the exit code from exitCodeOf, out and err are the captured streams, and message is
  // the error text, or empty on success.
  struct Outcome {
    int code;
    std::string out;
    std::string err;
    std::string message;
  };
  // Builds a fresh root and "grp" group on every call, so flag values never carry over between
  // runs in one test. "grp" is prepended, so callers pass only the subcommand and its flags.
  Outcome Run(std::vector<std::string> args) {
    cmdcore::rootFlags flags;
    flags.env = env_;
    auto root = cli::newRootCmd(flags);
    auto group = newEndpointGroupCmd("grp", "Test rows", flags);
    for (const EndpointDef& def : kRows) group->AddCommand(newEndpointCmd(def, flags));
    root->AddCommand(std::move(group));
    command::StringWriter out, err;
    root->SetOut(&out);
    root->SetErr(&err);
    args.insert(args.begin(), "grp");
    Error e = root->ExecuteC(args).error;
    return {cmdcore::exitCodeOf(e), out.str(), err.str(), e ? e.message() : ""};
  }

  testing::TempDir dir_;
  testing::FakeService svc_;
  base::Environment env_;
};

TEST_F(EndpointFlows, QueryAndPathFlags) {
  // The path value a/1 is expected to reach the service encoded as a%2F1, so the slash stays
  // inside one segment.
  svc_.Script("GET", "/v1/apps/a%2F1/things", FakeResponse::Json(200, R"([{"id":"t1"},{"id":"t2"}])"));
  Outcome o = Run({"list", "--app-id", "a/1", "--start-date", "2024-01-01", "--status", "open", "--page-size", "0",
                   "--include-done"});
  ASSERT_EQ(o.code, 0) << o.message << o.err;
  auto reqs = svc_.Requests("GET", "/v1/apps/a%2F1/things");
  ASSERT_EQ(reqs.size(), 1u);
  // The test expects keys in alphabetical order, page-size 0 omitted, the switch sent as true, and
  // no X-User-Id header, since this row declares none.
  EXPECT_EQ(reqs[0].query, "include_done=true&startDate=2024-01-01&status=open");
  EXPECT_FALSE(reqs[0].HasHeader("X-User-Id"));
  // The StringWriter is not a terminal, so JSON mode applies and the answer is wrapped with its
  // provenance.
  EXPECT_EQ(o.out, "{\n  \"meta\": {\n    \"source\": \"live\"\n  },\n  \"results\": [\n    {\n      \"id\": \"t1\"\n"
                   "    },\n    {\n      \"id\": \"t2\"\n    }\n  ]\n}\n");

  // The hook cuts the answer before output.
  o = Run({"list", "--app-id", "a/1", "--start-date", "x", "--status", "cut", "--page-size", "7", "--no-cache"});
  ASSERT_EQ(o.code, 0) << o.message;
  EXPECT_EQ(o.out, "{\n  \"meta\": {\n    \"source\": \"live\"\n  },\n  \"results\": [\n    1\n  ]\n}\n");
  // This time page-size 7 is sent because it is non-zero, alongside the cut status.
  EXPECT_EQ(svc_.Requests("GET", "/v1/apps/a%2F1/things").back().query, "page_size=7&startDate=x&status=cut");

  // Required query and path flags are usage errors, in flag order.
  o = Run({"list", "--app-id", "a"});
  // Exit code 2 marks a usage error.
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.message, "required flag \"start-date\" not set");
  o = Run({"list", "--start-date", "a"});
  EXPECT_EQ(o.message, "required flag \"app-id\" not set");
}

TEST_F(EndpointFlows, BodyFromFlags) {
  svc_.Script("POST", "/v1/things", FakeResponse::Json(201, R"({"id":"n1"})"));
  // The body follows flag-declaration order (maid, amount, name), not the command-line order.
  Outcome o = Run({"create", "--amount", "5", "--name", "N", "--ad-id", "M"});
  ASSERT_EQ(o.code, 0) << o.message;
  EXPECT_EQ(svc_.Requests("POST", "/v1/things").back().body, R"({"maid":"M","amount":5,"name":"N"})");
  // Empty text and a zero integer are both omitted, leaving {}.
  o = Run({"create", "--name", "", "--amount", "0"});
  ASSERT_EQ(o.code, 0) << o.message;
  EXPECT_EQ(svc_.Requests("POST", "/v1/things").back().body, "{}");
  // A missing required body flag gives exit 1 here rather than 2, and no request is sent, so the
  // count stays at two.
  o = Run({"create", "--amount", "1"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.message, "required flag \"name\" not set");
  EXPECT_EQ(svc_.Count("POST", "/v1/things"), 2u);
}

TEST_F(EndpointFlows, BodyJSON) {
  svc_.Script("PATCH", "/v1/things/7", FakeResponse::Json(200, R"({"id":"7"})"));
  struct Case {
    std::string value;
    int code;
    std::string message;  // prefix
    std::string sent;
  };
  // Objects are sent verbatim, an empty value sends {}, each non-object kind is named in the
  // error, and malformed JSON gets the parsing prefix.
  const Case cases[] = {
      {R"({"b":1,"a":2.50})", 0, "", R"({"b":1,"a":2.50})"},
      {"{}", 0, "", "{}"},
      {"", 0, "", "{}"},
      {"[1]", 1, "--body-json must be a JSON object, got JSON array", ""},
      {"\"s\"", 1, "--body-json must be a JSON object, got JSON string", ""},
      {"3", 1, "--body-json must be a JSON object, got JSON number", ""},
      {"true", 1, "--body-json must be a JSON object, got JSON boolean", ""},
      {"null", 1, "--body-json must be a JSON object, got JSON null", ""},
      {"{", 1, "parsing --body-json: ", ""},
  };
  for (const Case& c : cases) {
    size_t before = svc_.Count("PATCH", "/v1/things/7");
    Outcome o = Run({"update", "7", "--body-json", c.value});
    EXPECT_EQ(o.code, c.code) << c.value << ": " << o.message;
    // Only the prefix is compared, because the parser's own text follows it for malformed input.
    EXPECT_EQ(o.message.substr(0, c.message.size()), c.message) << c.value;
    if (c.sent.empty()) {
      EXPECT_EQ(svc_.Count("PATCH", "/v1/things/7"), before) << c.value;
    } else {
      EXPECT_EQ(svc_.Requests("PATCH", "/v1/things/7").back().body, c.sent) << c.value;
    }
  }
  Outcome o = Run({"update", "7"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.message, "required flag \"body-json\" not set");
  // The envelope's action is the lower-case method, resource is the group name, and the 200 answer
  // passes every success condition.
  o = Run({"update", "7", "--body-json", "{}", "--json"});
  EXPECT_EQ(o.out, "{\n  \"action\": \"patch\",\n  \"data\": {\n    \"id\": \"7\"\n  },\n  \"path\": \"/v1/things/7\",\n"
                   "  \"resource\": \"grp\",\n  \"status\": 200,\n  \"success\": true\n}\n");
}

// Every change goes to the service with the method of its row.
TEST_F(EndpointFlows, ChangesSendTheirRowsMethod) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string path;
  };
  const Case cases[] = {
      {{"create", "--name", "n"}, "POST", "/v1/things"},
      {{"update", "7", "--body-json", "{}"}, "PATCH", "/v1/things/7"},
      {{"replace", "7", "--body-json", "{}"}, "PUT", "/v1/things/7"},
      {{"delete", "7"}, "DELETE", "/v1/things/7"},
  };
  for (const Case& c : cases) {
    svc_.Script(c.method, c.path, FakeResponse::Json(200, R"({"id":"7"})"));
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, 0) << c.method << ": " << o.message;
    EXPECT_EQ(svc_.Count(c.method, c.path), 1u) << c.method;
  }
  // Exactly one request per case: no change is retried or sent twice.
  EXPECT_EQ(svc_.Requests().size(), std::size(cases));
}

TEST_F(EndpointFlows, Delete) {
  // A 204 with an empty body gives an envelope with no data key.
  svc_.Script("DELETE", "/v1/things/1", FakeResponse::Json(204, ""));
  Outcome o = Run({"delete", "1"});
  ASSERT_EQ(o.code, 0) << o.message;
  EXPECT_EQ(o.out, "{\n  \"action\": \"delete\",\n  \"path\": \"/v1/things/1\",\n  \"resource\": \"grp\",\n"
                   "  \"status\": 204,\n  \"success\": true\n}\n");
  EXPECT_EQ(svc_.Requests("DELETE", "/v1/things/1").back().body, "");

  // Nothing is scripted for id 2, and per the inline note the fake answers 404, which the delete
  // flow maps to exit 3.
  o = Run({"delete", "2"});  // unscripted: 404
  EXPECT_EQ(o.code, 3) << o.message;
  // With --ignore-missing the 404 becomes exit 0, and no envelope is printed.
  o = Run({"delete", "2", "--ignore-missing", "--json"});
  EXPECT_EQ(o.code, 0) << o.message;
  EXPECT_EQ(o.out.find("\"action\""), std::string::npos) << o.out;
}

TEST_F(EndpointFlows, Download) {
  // The filename "f 1" is expected on the wire as f%201.
  svc_.Script("GET", "/v1/files/f%201/h", FakeResponse::Bytes(200, std::string("\x00\x01zip", 5)));
  Outcome o = Run({"download-file", "f 1"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.message, "hash is required\nUsage: kelvrin grp download-file <hash>");
  // With both positionals missing, the command fails earlier with a different message. Neither
  // failing case reaches the service.
  o = Run({"download-file", "--dry-run"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.message, "missing required argument: <filename> <hash>");
  EXPECT_EQ(svc_.Requests().size(), 0u);

  // A third positional is ignored, and the bytes are written out exactly as received.
  o = Run({"download-file", "f 1", "h", "ignored"});
  ASSERT_EQ(o.code, 0) << o.message;
  EXPECT_EQ(o.out, std::string("\x00\x01zip", 5));
  // The refusal comes after the fetch, so two GETs are counted.
  o = Run({"download-file", "f 1", "h", "--json"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.message,
            "binary response cannot be rendered as structured output; redirect stdout or use --deliver file:<path>");
  EXPECT_EQ(svc_.Count("GET", "/v1/files/f%201/h"), 2u);
  // --quiet succeeds but prints nothing.
  o = Run({"download-file", "f 1", "h", "--quiet"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
}

// A dot segment would move the request to another endpoint once the path
// is normalised, so such a value never leaves the program.
TEST_F(EndpointFlows, DotSegmentsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"delete", ".."}, "id cannot be \".\" or \"..\": the value would not stay one path segment"},
      {{"update", ".", "--dry-run"}, "id cannot be \".\" or \"..\": the value would not stay one path segment"},
      {{"list", "--app-id", "..", "--start-date", "x"},
       "app-id cannot be \".\" or \"..\": the value would not stay one path segment"},
      {{"download-file", "f", ".."}, "hash cannot be \".\" or \"..\": the value would not stay one path segment"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    // Every refusal is a usage error whose message names the offending flag or positional.
    EXPECT_EQ(o.code, 2) << c.args[0];
    EXPECT_EQ(o.message, c.message) << c.args[0];
  }
  // No refused value produced a request.
  EXPECT_TRUE(svc_.Requests().empty());
  // Dots inside a longer value are ordinary characters.
  svc_.Script("DELETE", "/v1/things/...", FakeResponse::Json(204, ""));
  // "..." is neither "." nor "..", so it passes through as an ordinary segment.
  EXPECT_EQ(Run({"delete", "..."}).code, 0);
}

TEST_F(EndpointFlows, HookReplacesTheFlowAndInputMayBeOptional) {
  // ping declares no flags and takes no arguments, yet runs; its own flow prints the path and no
  // request reaches the service.
  Outcome o = Run({"ping"});
  ASSERT_EQ(o.code, 0) << o.message;
  EXPECT_EQ(o.out, "own flow for /v1/ping\n");
  EXPECT_TRUE(svc_.Requests().empty());
}

}  // namespace
}  // namespace kelvrin::endpoints
