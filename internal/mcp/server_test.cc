/*
 * Tests how a JSON-RPC 2.0 tool server answers messages, both through its in-memory entry points
 * (HandleText, Handle, DecodeMessage, EncodeReply) and through ServeStdio over pipes. Small
 * helpers build servers with test tools, request and batch texts, and a Pipes pair that stands in
 * for a host's stdin and stdout. The in-memory tests cover initialize negotiation, tool listing
 * and results, protocol error codes, batches, and the bounds on decoded size, batch size and reply
 * size. The stdio tests cover line framing, calls running concurrently, refusal when busy,
 * cancellation by stop or by notice, and a host that stops reading. One test changes the
 * process-wide CallThreads settings and puts them back from a destructor when it leaves.
 */
#include "internal/mcp/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/kept_threads.h"
#include "internal/mcp/stdio.h"
#include "tests/support/process.h"

namespace kelvrin::mcp {
namespace {

using nlohmann::json;

// Registers echo (read-only, one required string "text" and one optional object "opts") and boom
// (always throws), so tests can reach a normal result, a failure the tool reports itself, and an
// exception.
std::unique_ptr<Server> NewTestServer() {
  auto sp = std::make_unique<Server>(ServerInfo{"Kelvrin", "2.0.1", "Read the context first."});
  Server& s = *sp;
  s.AddTool(tool::Tool{.name = "echo",
                 .description = "Echoes",
                 .params = {{"text", "string", "What to echo", true}, {"opts", "object", "", false}},
                 .annotations = tool::ToolAnnotations::ReadOnly(),
                 .handler = [](const cliutil::Context&, const json& args) {
                   // A missing "text" becomes a tool failure rather than a protocol error; the
                   // results test expects this exact message with isError true.
                   if (!args.is_object() || !args.contains("text")) return tool::ToolResult::Failure("text is required");
                   return tool::ToolResult::Text(args["text"].get<std::string>());
                 }});
  s.AddTool(tool::Tool{.name = "boom",
                 .description = "Throws",
                 .handler = [](const cliutil::Context&, const json&) -> tool::ToolResult {
                   // The server turns this exception into an isError result whose text reads
                   // "internal error: bad".
                   throw std::runtime_error("bad");
                 }});
  return sp;
}

// Returns the parsed reply, or the string "no answer" when HandleText yields nothing
// (notifications, responses, calls whose context ended), so tests can compare against json("no
// answer").
json Call(const Server& s, std::string_view text) {
  auto out = s.HandleText(text, cliutil::Context::Background());
  if (!out) return json("no answer");
  return json::parse(*out);
}

// The id is echoed with its type kept (number 1, string "a"). A supported requested revision is
// returned as is; any other gets SupportedProtocolVersions().front().
TEST(ServerTest, InitializeNegotiatesVersionAndNamesTheServer) {
  auto sp = NewTestServer();
  Server& s = *sp;
  json r = Call(s, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(r["id"], 1);
  EXPECT_EQ(r["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(r["result"]["serverInfo"], (json{{"name", "Kelvrin"}, {"version", "2.0.1"}}));
  EXPECT_EQ(r["result"]["capabilities"], (json{{"tools", {{"listChanged", false}}}}));
  EXPECT_EQ(r["result"]["instructions"], "Read the context first.");
  // An unknown revision gets the newest one this server speaks.
  r = Call(s, R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"1999-01-01"}})");
  EXPECT_EQ(r["id"], "a");
  EXPECT_EQ(r["result"]["protocolVersion"], SupportedProtocolVersions().front());
}

// Tools come back sorted by name, so boom precedes echo although it was registered later. boom
// sets no annotations, which shows the defaults: not read-only, destructive, not idempotent, open
// world.
TEST(ServerTest, ToolsListInNameOrderWithSchemaAndHints) {
  auto sp = NewTestServer();
  Server& s = *sp;
  json r = Call(s, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  json tools = r["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "boom");
  EXPECT_EQ(tools[0]["annotations"], (json{{"readOnlyHint", false}, {"destructiveHint", true},
                                           {"idempotentHint", false}, {"openWorldHint", true}}));
  EXPECT_EQ(tools[0]["inputSchema"], (json{{"type", "object"}, {"properties", json::object()}}));
  EXPECT_EQ(tools[1]["name"], "echo");
  EXPECT_EQ(tools[1]["annotations"]["readOnlyHint"], true);
  EXPECT_EQ(tools[1]["annotations"]["destructiveHint"], false);
  // Only params flagged true appear in "required"; an object param gets empty "properties"; opts
  // has an empty description, and no "description" key is emitted for it.
  EXPECT_EQ(tools[1]["inputSchema"],
            json::parse(R"({"type":"object","required":["text"],"properties":{
              "text":{"type":"string","description":"What to echo"},
              "opts":{"type":"object","properties":{}}}})"));
}

// Each tool result becomes exactly one text content item plus isError. With no "arguments" (id 4),
// the handler sees a non-object and reports failure.
TEST(ServerTest, ToolResultsHoldOneTextAndTheErrorFlag) {
  auto sp = NewTestServer();
  Server& s = *sp;
  json ok = Call(s, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})");
  EXPECT_EQ(ok["result"], json::parse(R"({"content":[{"type":"text","text":"hi"}],"isError":false})"));
  json failed = Call(s, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo"}})");
  EXPECT_EQ(failed["result"], json::parse(R"({"content":[{"type":"text","text":"text is required"}],"isError":true})"));
  json thrown = Call(s, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"boom","arguments":{}}})");
  EXPECT_EQ(thrown["result"]["isError"], true);
  EXPECT_EQ(thrown["result"]["content"][0]["text"], "internal error: bad");
}

// Each row gives an input, the id the error must carry, and the code. Once the text parses and the
// id has a valid type, the id is echoed. An unreadable text, an empty array, a non-object, or an
// object id leaves it null.
TEST(ServerTest, ProtocolErrors) {
  auto sp = NewTestServer();
  Server& s = *sp;
  struct Case {
    const char* in;
    json id;
    int code;
  } cases[] = {
      {"{not json", nullptr, kParseError},
      {"[]", nullptr, kInvalidRequest},
      {"42", nullptr, kInvalidRequest},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 1, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", 1, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", nullptr, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", 1, kMethodNotFound},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}})", 1, kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})", 1, kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":"x"})", 1, kInvalidParams},
  };
  // Every error reply must also carry jsonrpc "2.0", even when the input never named a version.
  for (const Case& c : cases) {
    json r = Call(s, c.in);
    EXPECT_EQ(r["id"], c.id) << c.in;
    EXPECT_EQ(r["error"]["code"], c.code) << c.in;
    EXPECT_EQ(r["jsonrpc"], "2.0") << c.in;
  }
}

// No id means a notification, so even a tools/call gets nothing back. A message with "result" is a
// response from the host and is not answered either.
TEST(ServerTest, NotificationsAndResponsesGetNoAnswer) {
  auto sp = NewTestServer();
  Server& s = *sp;
  EXPECT_EQ(Call(s, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), json("no answer"));
  EXPECT_EQ(Call(s, R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo"}})"), json("no answer"));
  EXPECT_EQ(Call(s, R"({"jsonrpc":"2.0","id":9,"result":{}})"), json("no answer"));
}

// Four members give three replies in input order: the notification is dropped, and the bare 5
// yields an Invalid Request in its place.
TEST(ServerTest, BatchAnswersEachRequestInOrder) {
  auto sp = NewTestServer();
  Server& s = *sp;
  json r = Call(s, R"([{"jsonrpc":"2.0","id":1,"method":"ping"},
                       {"jsonrpc":"2.0","method":"notifications/initialized"},
                       5,
                       {"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}}])");
  ASSERT_TRUE(r.is_array());
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_EQ(r[1]["error"]["code"], kInvalidRequest);
  EXPECT_EQ(r[2]["result"]["content"][0]["text"], "x");
  // A batch of notifications alone gets no answer at all, not an empty array.
  EXPECT_EQ(Call(s, R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])"), json("no answer"));
}

// Params are left out when null, the default, so Request(1, "ping") carries no "params" key.
std::string Request(int id, std::string_view method, const json& params = nullptr) {
  json m{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return m.dump();
}

// A comma goes in only once something follows "[": {"a","b"} gives "[a,b]", and an empty vector
// gives "[]".
std::string Batch(const std::vector<std::string>& members) {
  std::string out = "[";
  for (const std::string& m : members) out += (out.size() > 1 ? "," : "") + m;
  return out + "]";
}

// A server whose tools count their runs: "mib" answers a MiB of text,
// "stop" ends the context it is handed a reference to.
struct CountingServer {
  // Both tools increment this; each BatchLimits case compares it with the number of members that
  // should have run.
  std::atomic<int> runs{0};
  // The context BatchLimits hands to HandleText and Handle; "stop" cancels it, so members after it
  // see an ended context.
  cliutil::Context ctx;
  Server s{ServerInfo{"t", "1", ""}};
  CountingServer() {
    // Returns 1u << 20 = 1,048,576 characters, which lets tests count how many answers fit under
    // kMaxReplyBytes.
    s.AddTool(tool::Tool{.name = "mib", .handler = [this](const cliutil::Context&, const json&) {
                     ++runs;
                     return tool::ToolResult::Text(std::string(1u << 20, 'x'));
                   }});
    s.AddTool(tool::Tool{.name = "stop", .handler = [this](const cliutil::Context&, const json&) {
                     ++runs;
                     ctx.Cancel();
                     return tool::ToolResult::Text("stopping");
                   }});
  }
  // A tools/call naming only the tool, with no "arguments".
  static std::string CallOf(int id, const char* tool) { return Request(id, "tools/call", {{"name", tool}}); }
};

// A ping whose params hold `n` empty objects: some 100 estimated bytes
// decoded for every 3 of text.
std::string PingOfEmptyObjects(const std::string& id, std::size_t n) {
  // The id is spliced in as raw JSON text, so callers pass "1" or a quoted string.
  std::string text = "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"ping\",\"params\":[";
  // Each object adds at most three characters (",{}"), plus two for the closing "]}".
  text.reserve(text.size() + 3 * n + 2);
  for (std::size_t i = 0; i < n; ++i) text += i ? ",{}" : "{}";
  return text + "]}";
}

// The bound applies to an estimate of the decoded size, not to the length of the text.
TEST(ServerTest, DecodedMessagesAreBounded) {
  auto sp = NewTestServer();
  // The estimate of a message of `n` empty objects, and the most that fit.
  auto estimate = [](std::size_t n) {
    std::size_t bytes = 0;
    // DecodeMessage reports the estimated decoded bytes through its second argument.
    EXPECT_TRUE(DecodeMessage(PingOfEmptyObjects("1", n), &bytes).ok());
    return bytes;
  };
  // base is the cost of the message with no objects and each the cost of one more, so n objects
  // cost about base + n * each.
  const std::size_t base = estimate(0), each = estimate(1) - base;
  // The largest n that stays within the bound. Say the bound were 1000, base 100 and each 30: fit
  // = 900 / 30 = 30, and 100 + 30 * 30 = 1000 still fits.
  const std::size_t fit = (kMaxDecodedBytes - base) / each;
  // Checks that the linear estimate holds at fit itself, so the message that is one object longer
  // is the first one over.
  ASSERT_LE(estimate(fit), kMaxDecodedBytes);
  EXPECT_EQ(Call(*sp, PingOfEmptyObjects("1", fit))["result"], json::object());
  // One more: refused as it is read, naming the bound; a text a small
  // part of the bound in size.
  const std::string over = PingOfEmptyObjects("2", fit + 1);
  // At about three characters of text per object, the refused text is far shorter than the bound;
  // only the decoded estimate rejects it.
  EXPECT_LT(over.size(), kMaxDecodedBytes / 16);
  std::size_t read = 0;
  auto decoded = DecodeMessage(over, &read);
  ASSERT_FALSE(decoded.ok());
  // Decoding stops within one object past the bound instead of reading the whole message.
  EXPECT_LE(read, kMaxDecodedBytes + each);
  // The refusal carries the request's id when it was read before the
  // refusal, so that the client can match it; else null.
  const std::string pad = over.substr(over.find(",\"method\""));  // ,"method":"ping","params":[...]}
  const std::string head = R"({"jsonrpc":"2.0")";
  struct Case {
    const char* name;
    std::string text;
    json id;
  } cases[] = {
      {"a number id before the pad", over, 2},
      {"a string id before the pad", head + R"(,"id":"seven")" + pad, "seven"},
      {"the id after the pad", head + pad.substr(0, pad.size() - 1) + R"(,"id":7})", nullptr},
      {"an id of no request's type", head + R"(,"id":{"n":7})" + pad, nullptr},
      {"a batch", "[" + over + "]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json r = Call(*sp, c.text);
    EXPECT_EQ(r["id"], c.id);
    EXPECT_EQ(r["error"]["code"], kInvalidRequest);
    EXPECT_EQ(r["error"]["message"], "Invalid Request: the message would take more than " +
                                          std::to_string(kMaxDecodedBytes) + " bytes decoded");
  }
  // A text cut short is a parse error, whatever id it read.
  json cut = Call(*sp, R"({"jsonrpc":"2.0","id":7,"method":"ping")");
  EXPECT_EQ(cut["id"], nullptr);
  EXPECT_EQ(cut["error"]["code"], kParseError);
  // Other texts that do not decode are still parse errors.
  EXPECT_EQ(Call(*sp, "[{},")["error"]["code"], kParseError);
}

TEST(ServerTest, BatchLimits) {
  // Through both entry points: what a batch may ask for, and what is run
  // when it asks for more.
  std::vector<std::string> pings, pingsPastTheBound, mibs;
  // Exactly kMaxBatchMembers pings: the largest batch allowed.
  for (int i = 0; i < static_cast<int>(kMaxBatchMembers); ++i) pings.push_back(Request(i, "ping"));
  pingsPastTheBound = pings;
  // One more member, a mib call; its run count of 0 shows that the whole batch is refused before
  // any member runs.
  pingsPastTheBound.push_back(CountingServer::CallOf(1000, "mib"));
  // For example, if kMaxReplyBytes were 8 MiB this gives 7. The batch built below then has 9 mib
  // calls, two more than that.
  const std::size_t mibsThatFit = kMaxReplyBytes / (1u << 20) - 1;
  for (std::size_t i = 0; i < mibsThatFit + 2; ++i) mibs.push_back(CountingServer::CallOf(static_cast<int>(i), "mib"));
  struct Case {
    const char* name;
    std::string batch;
    // The answer: an array of this many, or one error with this code, or
    // none (code 0, members 0).
    std::size_t members;
    int code;
    std::string message;
    int runs;  // tool runs; -1 for "no more than `mibsThatFit` + 1"
  } cases[] = {
      {"as many members as allowed", Batch(pings), kMaxBatchMembers, 0, "", 0},
      {"one member more", Batch(pingsPastTheBound), 0, kInvalidRequest,
       "Invalid Request: a batch holds at most " + std::to_string(kMaxBatchMembers) + " messages", 0},
      {"answers past the reply bound", Batch(mibs), 0, kInternalError,
       "reply too large: the answer would pass " + std::to_string(kMaxReplyBytes) + " bytes", -1},
      {"answers within it", Batch(std::vector<std::string>(mibs.begin(), mibs.begin() + 4)), 4, 0, "", 4},
      {"a stop between members", Batch({CountingServer::CallOf(1, "stop"), CountingServer::CallOf(2, "mib")}), 0,
       0, "", 1},
  };
  for (const Case& c : cases) {
    // Each case runs through HandleText and again through Handle on an already decoded message;
    // both must behave the same.
    for (bool text : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (text ? " (text)" : " (decoded)"));
      // A fresh CountingServer per pass, so runs starts at zero and ctx starts uncancelled.
      CountingServer cs;
      std::optional<json> r;
      if (text) {
        if (auto t = cs.s.HandleText(c.batch, cs.ctx)) r = json::parse(*t);
      } else {
        // Dereferencing assumes the decode succeeded; every batch here stays under the decoded
        // bound.
        r = cs.s.Handle(*DecodeMessage(c.batch), cs.ctx);
      }
      if (c.code == 0 && c.members == 0) {
        EXPECT_FALSE(r.has_value());
      } else if (c.code == 0) {
        ASSERT_TRUE(r && r->is_array());
        EXPECT_EQ(r->size(), c.members);
      } else {
        ASSERT_TRUE(r && r->is_object());
        // Errors about a batch as a whole carry a null id because no single request owns them.
        EXPECT_EQ((*r)["id"], nullptr);
        EXPECT_EQ((*r)["error"]["code"], c.code);
        EXPECT_EQ((*r)["error"]["message"], c.message);
      }
      if (c.runs >= 0) {
        EXPECT_EQ(cs.runs, c.runs);
      } else {
        // Members stop running once the reply would pass the bound, so at most one more than fits
        // is run.
        EXPECT_LE(cs.runs, static_cast<int>(mibsThatFit) + 1);
      }
    }
  }
}

TEST(ServerTest, OneReplyPastTheBound) {
  Server s(ServerInfo{"t", "1", ""});
  s.AddTool(tool::Tool{.name = "huge", .handler = [](const cliutil::Context&, const json&) {
                   // kMaxReplyBytes characters of text plus the JSON around them passes the bound,
                   // so this reply is replaced by an Internal error that keeps id 7.
                   return tool::ToolResult::Text(std::string(kMaxReplyBytes, 'x'));
                 }});
  json r = Call(s, Request(7, "tools/call", {{"name", "huge"}}));
  EXPECT_EQ(r["id"], 7);
  EXPECT_EQ(r["error"]["code"], kInternalError);
  // A reply within the bound is left as it is.
  json small{{"jsonrpc", "2.0"}, {"id", 1}, {"result", json::object()}};
  // EncodeReply only differs from EncodeMessage for replies over the bound.
  EXPECT_EQ(EncodeReply(small), EncodeMessage(small));
}

// Whatever fails while a request is answered, the answer carries the
// request's id: alone, as text, and as a member of a batch.
TEST(ServerTest, AFailureWhileAnsweringCarriesTheRequestsId) {
  Server s(ServerInfo{"t", "1", ""});
  s.AddTool(tool::Tool{.name = "throws", .handler = [](const cliutil::Context&, const json&) -> tool::ToolResult {
                   // Throwing a non-std::exception value gives a JSON-RPC Internal error, unlike
                   // boom's std::runtime_error, which became an isError tool result.
                   throw 42;
                 }});
  const std::string call = Request(7, "tools/call", {{"name", "throws"}});
  json alone = Call(s, call);
  EXPECT_EQ(alone["id"], 7);
  EXPECT_EQ(alone["error"]["code"], kInternalError);
  EXPECT_EQ(alone["error"]["message"], "Internal error: unknown failure");
  // Going through HandleText again must give the same object as the first call.
  EXPECT_EQ(json::parse(*s.HandleText(call, cliutil::Context::Background())), alone);
  // Inside a batch, the failed member's reply is that same object, and the member after it is
  // still answered.
  json batch = json::parse(*s.HandleText(Batch({call, Request(8, "ping")}), cliutil::Context::Background()));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0], alone);
  EXPECT_EQ(batch[1]["id"], 8);
}

// Empty and revisions up to 2025-03-26 allow batches; 2025-06-18 and later refuse them.
TEST(ServerTest, BatchesFollowTheProtocolVersion) {
  struct Case {
    std::string version;
    Batches want;
  } cases[] = {{"", Batches::kAllowed},           {"2024-11-05", Batches::kAllowed},
               {"2025-03-26", Batches::kAllowed}, {"2025-06-18", Batches::kRefused},
               {"2025-11-25", Batches::kRefused}};
  for (const Case& c : cases) EXPECT_EQ(BatchesFor(c.version), c.want) << c.version;

  auto sp = NewTestServer();
  const std::string batch = Batch({Request(1, "ping")});
  // The third argument chooses the batch policy; without it batches are answered, as the next
  // check shows.
  auto refused = sp->HandleText(batch, cliutil::Context::Background(), Batches::kRefused);
  ASSERT_TRUE(refused);
  EXPECT_EQ(json::parse(*refused)["error"]["code"], kInvalidRequest);
  EXPECT_TRUE(json::parse(*sp->HandleText(batch, cliutil::Context::Background())).is_array());
  // A single message is answered either way.
  EXPECT_EQ(json::parse(*sp->HandleText(Request(2, "ping"), cliutil::Context::Background(), Batches::kRefused))["id"], 2);
  // The version an initialize request agrees on.
  EXPECT_EQ(NegotiatedProtocolVersion(json::parse(Request(1, "initialize", {{"protocolVersion", "2025-03-26"}}))),
            "2025-03-26");
  // A protocolVersion that is not a string falls back to SupportedProtocolVersions().front().
  EXPECT_EQ(NegotiatedProtocolVersion(json::parse(Request(1, "initialize", {{"protocolVersion", 7}}))),
            SupportedProtocolVersions().front());
}

// Adding a tool under an existing name replaces it, so the count stays 2. The empty handler is
// never called.
TEST(ServerTest, LaterRegistrationReplacesTool) {
  auto sp = NewTestServer();
  Server& s = *sp;
  s.AddTool(tool::Tool{.name = "echo", .description = "second", .handler = {}});
  ASSERT_EQ(s.Tools().size(), 2u);
  EXPECT_EQ(s.FindTool("echo")->description, "second");
}

// --- stdio ---------------------------------------------------------------

struct Pipes {
  // The test writes in[1] and the server reads in[0]; the server writes out[1] and the test reads
  // out[0].
  int in[2];
  int out[2];
  Pipes() {
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
  }
  // Descriptors set to -1 after a test closes them are skipped, which prevents a double close.
  ~Pipes() {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  void Send(std::string_view s) { ASSERT_EQ(write(in[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Closing the write end is what lets the server see end of input.
  void CloseInput() {
    close(in[1]);
    in[1] = -1;
  }
  // The next message written: one line (null once the output ended first).
  json ReadOne() {
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1) {
      if (c == '\n') return json::parse(line);
      line.push_back(c);
    }
    return nullptr;
  }
  // Blocks until end of file, so out[1] must be closed first. Every message must end with a line
  // feed.
  std::vector<json> ReadAll() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    std::vector<json> msgs;
    size_t start = 0, nl;
    while ((nl = all.find('\n', start)) != std::string::npos) {
      msgs.push_back(json::parse(all.substr(start, nl - start)));
      start = nl + 1;
    }
    EXPECT_EQ(start, all.size()) << "output ends without a line feed";
    return msgs;
  }
};

TEST(StdioTest, LinesInLinesOutUntilEndOfInput) {
  auto sp = NewTestServer();
  Server& s = *sp;
  Pipes p;
  // A CRLF ending is accepted, and blank and whitespace-only lines produce no answer.
  p.Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n\n   \n");
  // A line that is not JSON gets a parse error with a null id.
  p.Send("oops\n");
  p.Send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  // The \n inside the JSON string is escaped, so it stays in the text without breaking the line.
  p.Send("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"text\":\"a\\nb\"}}}");
  p.CloseInput();  // the last line has no line feed and still counts
  cliutil::Context stop;
  // ServeStdio returns an Error that is false when input ends normally.
  Error err = ServeStdio(s, p.in[0], p.out[1], stop);
  EXPECT_FALSE(err) << err.message();
  // ServeStdio leaves out[1] open; the test closes it so ReadAll can reach end of file.
  close(p.out[1]);
  p.out[1] = -1;
  std::vector<json> msgs = p.ReadAll();
  ASSERT_EQ(msgs.size(), 3u);
  std::map<std::string, json> byID;
  // Answers may come in any order because calls run concurrently, so they are keyed by the dumped
  // id: "1", "null" and "2".
  for (const json& m : msgs) byID[m["id"].dump()] = m;
  EXPECT_EQ(byID["1"]["result"], json::object());
  EXPECT_EQ(byID["null"]["error"]["code"], kParseError);
  EXPECT_EQ(byID["2"]["result"]["content"][0]["text"], "a\nb");
}

// A tool that sleeps until its call is cancelled, counting the calls that
// run and the ones that saw their cancellation.
struct HangTool {
  // started counts each entry to the handler; cancelled counts each SleepFor that ended with an
  // error.
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};

  tool::Tool Make() {
    return tool::Tool{.name = "hang", .handler = [this](const cliutil::Context& ctx, const json&) {
                  ++started;
                  // SleepFor returns an Error when the call's context ends before the 60 seconds
                  // are up.
                  Error e = ctx.SleepFor(std::chrono::seconds(60));
                  if (e) ++cancelled;
                  return e ? tool::ToolResult::Failure(e.message()) : tool::ToolResult::Text("woke");
                }};
  }
};

// The id is raw JSON text and the line ends with a line feed, ready to Send.
std::string HangCall(const std::string& id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"tools/call\",\"params\":{\"name\":\"hang\"}}\n";
}

using testing::Eventually;

// After a stop, serving waits for every cancelled call however slow the
// machine (not only its usual bound), so that what the calls saw is known
// once it returns.
StdioOptions AllCallsAwaited() { return StdioOptions{.stop_wait = testing::kWait}; }

TEST(StdioTest, EveryCallRunsOnItsOwnThread) {
  // Sixteen calls block until all sixteen run at once: a fixed pool of
  // workers smaller than that would never let them finish.
  constexpr int kCalls = 16;
  std::atomic<int> running{0};
  std::mutex mu;
  std::condition_variable cv;
  Server s(ServerInfo{"t", "1", ""});
  // Each call waits until all kCalls have arrived; every arrival notifies so that the calls
  // already waiting check the count again.
  s.AddTool(tool::Tool{.name = "wait", .handler = [&](const cliutil::Context&, const json&) {
                   std::unique_lock<std::mutex> lock(mu);
                   ++running;
                   cv.notify_all();
                   // If fewer than kCalls ever run at once, the 30 second wait ends and the call
                   // answers "alone".
                   bool all = cv.wait_for(lock, std::chrono::seconds(30), [&] { return running.load() >= kCalls; });
                   return all ? tool::ToolResult::Text("ok") : tool::ToolResult::Failure("alone");
                 }});
  Pipes p;
  for (int i = 0; i < kCalls; ++i) {
    p.Send("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) +
           ",\"method\":\"tools/call\",\"params\":{\"name\":\"wait\"}}\n");
  }
  p.CloseInput();
  cliutil::Context stop;
  EXPECT_FALSE(ServeStdio(s, p.in[0], p.out[1], stop));
  close(p.out[1]);
  p.out[1] = -1;
  std::vector<json> msgs = p.ReadAll();
  ASSERT_EQ(msgs.size(), static_cast<size_t>(kCalls));
  for (const json& m : msgs) EXPECT_EQ(m["result"]["content"][0]["text"], "ok");
}

// A call, and a batch that holds one, run on a thread that waits for
// work: they need no new thread, so they run while none can be started.
TEST(StdioTest, CallsRunOnAWaitingThread) {
  // An idle call thread is kept for an hour, so the one this test prepares cannot expire before it
  // is used.
  base::CallThreads().KeepAtMost(base::kKeptCallThreads, std::chrono::hours(1));
  struct Restore {
    // Puts the usual idle limit back when the test ends, even if an ASSERT returns early.
    ~Restore() { base::CallThreads().KeepAtMost(base::kKeptCallThreads, base::kKeptCallThreadIdle); }
  } restore;
  auto sp = NewTestServer();
  Pipes p;
  cliutil::Context stop;
  // Serving runs on its own thread because the test has to write and read while it serves.
  std::thread serving([&] { EXPECT_FALSE(ServeStdio(*sp, p.in[0], p.out[1], stop)); });
  p.Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(p.ReadOne()["id"], 1);  // the writer runs
  const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})";
  for (const std::string& message : {call, "[" + call + "]"}) {
    SCOPED_TRACE(message);
    // Runs an empty task so that a call thread exists and then goes idle.
    ASSERT_FALSE(base::CallThreads().Run([] {}));
    ASSERT_TRUE(Eventually([] { return base::CallThreads().idle() >= 1; }));
    // New thread starts fail from here until the call with 0 below, so the answer can only come
    // from the waiting thread.
    base::FailThreadStartsForTest(1000);
    p.Send(message + "\n");
    json answer = p.ReadOne();
    base::FailThreadStartsForTest(0);
    // The batch form answers with a one-element array; its member is unwrapped before the check.
    if (answer.is_array() && answer.size() == 1) answer = answer[0];
    EXPECT_EQ(answer["result"]["content"][0]["text"], "x") << answer.dump();
  }
  p.CloseInput();
  serving.join();
}

TEST(StdioTest, ProtocolRequestsAreAnsweredWhileLongCallsRun) {
  HangTool hang;
  Server s(ServerInfo{"t", "1", ""});
  s.AddTool(hang.Make());
  Pipes p;
  for (int i = 0; i < 16; ++i) p.Send(HangCall(std::to_string(i)));
  cliutil::Context stop;
  std::thread serving(
      [&] { EXPECT_EQ(ServeStdio(s, p.in[0], p.out[1], stop, -1, AllCallsAwaited()).message(), "context canceled"); });
  ASSERT_TRUE(Eventually([&] { return hang.started == 16; }));
  p.Send("{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}\n");
  char buf[256];
  ssize_t n = read(p.out[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  // The exact bytes: keys in sorted order and one line feed, written while all 16 calls are still
  // blocked.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "{\"id\":\"p\",\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  stop.Cancel();
  p.CloseInput();
  serving.join();
  // Stopping cancels every one of the 16 running calls.
  EXPECT_EQ(hang.cancelled, 16);
}

TEST(StdioTest, CallsBeyondTheLimitAreRefusedAtOnce) {
  HangTool hang;
  Server s(ServerInfo{"t", "1", ""});
  s.AddTool(hang.Make());
  Pipes p;
  p.Send(HangCall("1") + HangCall("2"));
  cliutil::Context stop;
  std::thread serving(
      [&] { ServeStdio(s, p.in[0], p.out[1], stop, -1, StdioOptions{.max_calls = 2, .stop_wait = testing::kWait}); });
  ASSERT_TRUE(Eventually([&] { return hang.started == 2; }));
  p.Send(HangCall("3"));
  json refused = p.ReadOne();
  EXPECT_EQ(refused["id"], 3);
  EXPECT_EQ(refused["error"]["code"], kInternalError);
  // The third call is answered at once with its id instead of waiting for a free slot.
  EXPECT_EQ(refused["error"]["message"], "server busy: too many tool calls in progress; try again later");
  stop.Cancel();
  p.CloseInput();
  serving.join();
}

TEST(StdioTest, LargeDecodedMessagesAreHeldInBounds) {
  // Calls whose messages decode large hold their share of the bound until
  // answered; past it a large one is refused at once, and a small one still
  // runs.
  HangTool hang;
  Server s(ServerInfo{"t", "1", ""});
  s.AddTool(hang.Make());
  auto large = [](const std::string& id) {
    std::string call = HangCall(id);
    // 8000 empty objects make the arguments decode large while the text stays modest.
    std::string junk = PingOfEmptyObjects("0", 8000);
    // Dropping the last three characters ("}}\n") lets "arguments" be added inside params before
    // the braces are closed again.
    return call.substr(0, call.size() - 3) + ",\"arguments\":" + junk + "}}\n";
  };
  std::size_t bytes = 0;
  std::string one = large("1");
  ASSERT_TRUE(DecodeMessage(one, &bytes).ok());
  // The message must count as large; smaller ones are not held against max_decoded_held.
  ASSERT_GT(bytes, kSmallDecodedBytes);
  Pipes p;
  p.Send(one + large("2"));
  cliutil::Context stop;
  StdioOptions options;
  // Two and a half large messages: two held ones fit (2 * bytes), and a third would need 3 *
  // bytes, which is over.
  options.max_decoded_held = bytes * 2 + bytes / 2;
  options.stop_wait = testing::kWait;  // the calls end before `hang` does
  std::thread serving([&] { ServeStdio(s, p.in[0], p.out[1], stop, -1, options); });
  ASSERT_TRUE(Eventually([&] { return hang.started == 2; }));
  p.Send(large("3"));
  json refused = p.ReadOne();
  EXPECT_EQ(refused["id"], 3);
  EXPECT_EQ(refused["error"]["code"], kInternalError);
  EXPECT_EQ(refused["error"]["message"], "server busy: too many large messages in progress; try again later");
  // A small call still runs while the large budget is full.
  p.Send(HangCall("4"));
  EXPECT_TRUE(Eventually([&] { return hang.started == 3; }));
  stop.Cancel();
  p.CloseInput();
  serving.join();
}

TEST(StdioTest, StopCancelsRunningCallsWhichGetNoAnswer) {
  HangTool hang;
  Server s(ServerInfo{"t", "1", ""});
  s.AddTool(hang.Make());
  Pipes p;
  int wake[2];
  ASSERT_EQ(pipe(wake), 0);
  // Input stays open, so the server would block reading it without the wake pipe.
  p.Send(HangCall("1"));
  cliutil::Context stop;
  std::thread stopper([&] {
    ASSERT_TRUE(Eventually([&] { return hang.started == 1; }));
    stop.Cancel();
    char b = 1;
    // The byte on wake[1] wakes ServeStdio from its read so that it notices the stop.
    EXPECT_EQ(write(wake[1], &b, 1), 1);
  });
  Error err = ServeStdio(s, p.in[0], p.out[1], stop, wake[0], AllCallsAwaited());
  stopper.join();
  EXPECT_EQ(err.message(), "context canceled");
  EXPECT_EQ(hang.cancelled, 1);
  close(p.out[1]);
  p.out[1] = -1;
  // The cancelled call writes nothing.
  EXPECT_TRUE(p.ReadAll().empty());
  close(wake[0]);
  close(wake[1]);
}

TEST(StdioTest, EndOfInputLetsRunningCallsFinishAndAnswersThem) {
  // The slow call is still running after the input ended and the ping was
  // answered; it is neither cancelled nor left unanswered, and serving ends
  // without error once its answer is written.
  std::atomic<bool> open{false};
  std::atomic<bool> started{false};
  Server s(ServerInfo{"t", "1", ""});
  s.AddTool(tool::Tool{.name = "slow", .handler = [&](const cliutil::Context& ctx, const json&) {
                   started = true;
                   while (!open && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                   return ctx.Done() ? tool::ToolResult::Failure("cancelled") : tool::ToolResult::Text("done");
                 }});
  Pipes p;
  p.Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"slow\"}}\n");
  p.Send("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
  p.CloseInput();
  cliutil::Context stop;
  std::atomic<bool> served{false};
  std::thread serving([&] {
    EXPECT_FALSE(ServeStdio(s, p.in[0], p.out[1], stop));
    served = true;
  });
  // Once the call runs and the ping is answered, serving waits for the call
  // rather than ending with the input: it is still serving a moment later.
  EXPECT_TRUE(Eventually([&] { return started.load(); }));
  EXPECT_EQ(p.ReadOne()["id"], 2);
  // 200 ms after the ping's answer, serving must still be waiting for the slow call.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(served);
  open = true;
  serving.join();
  close(p.out[1]);
  p.out[1] = -1;
  std::vector<json> msgs = p.ReadAll();
  // Only call 1's answer remains; ReadOne already consumed the ping's.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["id"], 1);
  EXPECT_EQ(msgs[0]["result"]["content"][0]["text"], "done");
}

TEST(StdioTest, StopWhileWaitingAfterEndOfInputCancelsAtOnce) {
  HangTool hang;
  Server s(ServerInfo{"t", "1", ""});
  s.AddTool(hang.Make());
  Pipes p;
  p.Send(HangCall("1"));
  // Input is already closed, so the stop comes while serving waits only for the running call.
  p.CloseInput();
  cliutil::Context stop;
  std::thread stopper([&] {
    ASSERT_TRUE(Eventually([&] { return hang.started == 1; }));
    stop.Cancel();
  });
  Error err = ServeStdio(s, p.in[0], p.out[1], stop, -1, AllCallsAwaited());
  stopper.join();
  EXPECT_EQ(err.message(), "context canceled");
  EXPECT_EQ(hang.cancelled, 1);
  close(p.out[1]);
  p.out[1] = -1;
  // The cancelled call gets no answer.
  EXPECT_TRUE(p.ReadAll().empty());
}

TEST(StdioTest, AHostThatStopsReadingHoldsUpNeitherReadingNorAStop) {
  // The host reads no answer: the pipe fills with the first big one. The
  // reader still takes messages (a cancellation notice reaches its call)
  // unless the answers waiting pass the bound; either way a stop ends
  // serving, and the writer goes once the host closes its end.
  struct Case {
    const char* name;
    std::size_t max_queued;
    bool reader_goes_on;
  } cases[] = {{"answers within the bound", 16u << 20, true}, {"answers past the bound", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HangTool hang;
    Server s(ServerInfo{"t", "1", ""});
    s.AddTool(hang.Make());
    s.AddTool(tool::Tool{.name = "big", .handler = [](const cliutil::Context&, const json&) {
                     return tool::ToolResult::Text(std::string(1u << 20, 'x'));
                   }});
    Pipes p;
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    // The test never reads out[0], so writing this 1 MiB answer blocks the writer.
    p.Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"big\"}}\n");
    cliutil::Context stop;
    std::atomic<bool> served{false};
    std::thread serving([&] {
      EXPECT_EQ(ServeStdio(s, p.in[0], p.out[1], stop, wake[0], StdioOptions{.max_queued = c.max_queued}).message(),
                "context canceled");
      served = true;
    });
    // Pings answered meanwhile only pile up behind the big answer.
    for (int i = 0; i < 100; ++i) p.Send("{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}\n");
    // Whether this call starts shows whether the reader kept taking messages.
    p.Send(HangCall("2"));
    if (c.reader_goes_on) {
      ASSERT_TRUE(Eventually([&] { return hang.started == 1; }));
      // The cancellation notice has to get through the reader while the writer is blocked.
      p.Send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":2}}\n");
      EXPECT_TRUE(Eventually([&] { return hang.cancelled == 1; }));
    }
    stop.Cancel();
    char b = 1;
    // Wakes a reader that is blocked on input so that it sees the stop.
    EXPECT_EQ(write(wake[1], &b, 1), 1);
    bool ended = Eventually([&] { return served.load(); });
    EXPECT_TRUE(ended) << "serving did not end after the stop";
    // With the read end closed, the writer's pending write fails and the writer ends, so join can
    // return.
    close(p.out[0]);  // the blocked writer fails and goes
    p.out[0] = -1;
    serving.join();
    close(wake[0]);
    close(wake[1]);
  }
}

TEST(StdioTest, CancelledNotificationCancelsThatCallWhichGetsNoAnswer) {
  HangTool hang;
  Server s(ServerInfo{"t", "1", ""});
  s.AddTool(hang.Make());
  Pipes p;
  // Ids are JSON strings here, and the notices name them by requestId.
  p.Send(HangCall("\"c1\""));
  p.Send(HangCall("\"c2\""));
  std::thread sender([&] {
    ASSERT_TRUE(Eventually([&] { return hang.started == 2; }));
    p.Send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":\"c1\"}}\n");
    // The notice alone ends the call, before the input ends.
    EXPECT_TRUE(Eventually([&] { return hang.cancelled == 1; }));
    p.Send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":\"c2\"}}\n");
    EXPECT_TRUE(Eventually([&] { return hang.cancelled == 2; }));
    p.CloseInput();
  });
  cliutil::Context stop;
  // Ends without error once the sender closes input, after both calls have been cancelled.
  EXPECT_FALSE(ServeStdio(s, p.in[0], p.out[1], stop));
  sender.join();
  close(p.out[1]);
  p.out[1] = -1;
  // Neither cancelled call is answered.
  EXPECT_TRUE(p.ReadAll().empty());
}

TEST(StdioTest, BatchesEndWithTheirProtocolVersion) {
  // Batches are answered until initialize agrees on a revision that has
  // none; one that has them takes them again.
  auto sp = NewTestServer();
  Pipes p;
  auto init = [](int id, const char* v) { return Request(id, "initialize", {{"protocolVersion", v}}) + "\n"; };
  const std::string batch = Batch({Request(10, "ping")}) + "\n";
  // The first batch comes before any initialize and is answered; after 2025-03-26 one is answered;
  // after 2025-06-18 one is refused; after 2024-11-05 one is answered again.
  p.Send(batch + init(1, "2025-03-26") + batch + init(2, "2025-06-18") + batch + init(3, "2024-11-05") + batch);
  p.CloseInput();
  cliutil::Context stop;
  EXPECT_FALSE(ServeStdio(*sp, p.in[0], p.out[1], stop));
  close(p.out[1]);
  p.out[1] = -1;
  std::vector<json> msgs = p.ReadAll();
  int answered = 0, refused = 0;
  for (const json& m : msgs) {
    if (m.is_array()) ++answered;
    if (m.is_object() && m.contains("error")) {
      ++refused;
      EXPECT_EQ(m["error"]["message"], "Invalid Request: batches are not part of this protocol version");
    }
  }
  // Four batch replies plus three initialize results make seven messages.
  EXPECT_EQ(msgs.size(), 7u);
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(refused, 1);
}

TEST(StdioTest, AStopEndsABatchBetweenMembers) {
  // A batch's members run one after another on a thread of their own: a
  // stop while one runs ends the batch there, promptly, without an answer.
  HangTool hang;
  Server s(ServerInfo{"t", "1", ""});
  s.AddTool(hang.Make());
  Pipes p;
  std::vector<std::string> members;
  for (int i = 0; i < 100; ++i) {
    std::string call = HangCall(std::to_string(i));
    // Each member loses its line feed so it can sit inside the array.
    call.pop_back();  // the line feed
    members.push_back(call);
  }
  p.Send(Batch(members) + "\n" + Request(200, "ping") + "\n");
  cliutil::Context stop;
  std::thread stopper([&] {
    ASSERT_TRUE(Eventually([&] { return hang.started == 1; }));
    stop.Cancel();
  });
  // The stop is cancelled while the first member is still running.
  Error err = ServeStdio(s, p.in[0], p.out[1], stop, -1, AllCallsAwaited());
  stopper.join();
  EXPECT_EQ(err.message(), "context canceled");
  // The members after the first were cancelled before they ran, or never ran.
  EXPECT_EQ(hang.started, hang.cancelled.load());
  close(p.out[1]);
  p.out[1] = -1;
  std::vector<json> msgs = p.ReadAll();
  // The batch gets no answer; the only line that may appear is the ping's.
  for (const json& m : msgs) EXPECT_EQ(m["id"], 200);
}

TEST(ServerTest, ACallWhoseContextEndedGetsNoResponse) {
  auto sp = NewTestServer();
  cliutil::Context cancelled;
  // The context has ended before the call arrives.
  cancelled.Cancel();
  auto r = sp->HandleText(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})",
                          cancelled);
  // A tools/call under an ended context gets no reply at all.
  EXPECT_FALSE(r.has_value());
  // Other requests are still answered.
  EXPECT_TRUE(sp->HandleText(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", cancelled).has_value());
}

}  // namespace
}  // namespace kelvrin::mcp
