// Fuzz target of the MCP server's JSON-RPC message handling: each input is
// one session, its lines fed in order to one server, as the stdio transport
// does: cut into reads (of sizes the input's first byte picks) and split by
// the transport's line reader, which must give what a plain split gives.
// Batches are taken on even lines and refused on odd ones. The server has the tools that stay on this machine (the API
// operation search and the local data tools, over an empty private home);
// kelvrin_execute (network) and the mirrored commands (child processes) are
// left out. Every answer must be one valid JSON text.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cliutil/context.h"
#include "internal/jsontext/json.h"
#include "internal/mcp/endpoints.h"
#include "internal/mcp/line_reader.h"
#include "internal/mcp/localdata.h"
#include "internal/mcp/register.h"
#include "tests/fuzz/require.h"

namespace {

using namespace kelvrin;
using fuzz::Require;

// Passes on every tool but the one that sends requests.
class LocalTools : public mcp::tool::ToolRegistry {
 public:
  explicit LocalTools(mcp::Server& server) : server_(server) {}
  void AddTool(mcp::tool::Tool tool) override {
    if (tool.name != "kelvrin_execute") server_.AddTool(std::move(tool));
  }

 private:
  mcp::Server& server_;
};

const mcp::Server& TheServer() {
  static const std::unique_ptr<mcp::Server> server = [] {
    auto env = std::make_shared<const base::Environment>(
        base::Environment{{"HOME", fuzz::PrivateFolder("mcp")}, {"KELVRIN_NO_KEYRING", "1"}});
    auto s = mcp::NewServer();
    LocalTools local(*s);
    mcp::RegisterCodeOrchestrationTools(local, env);
    mcp::RegisterLocalDataTools(local, env);
    Require(s->FindTool("kelvrin_execute") == nullptr, "a network tool is registered");
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const mcp::Server& server = TheServer();
  if (size == 0) return 0;
  const std::size_t read = 1 + data[0] % 17;
  constexpr std::size_t kMaxLine = 512;
  std::string_view session(reinterpret_cast<const char*>(data) + 1, size - 1);

  // What a plain split gives, a line too long as "\n".
  std::vector<std::string> want;
  for (std::string_view rest = session; !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    want.push_back(line.size() > kMaxLine ? "\n" : std::string(line));
  }

  mcp::LineReader reader(kMaxLine);
  std::size_t n = 0;
  auto take = [&](mcp::LineReader::Next next) {
    Require(n < want.size(), "the line reader gives more lines than there are");
    Require(next.kind == mcp::LineReader::Kind::kTooLong ? want[n] == "\n" : want[n] == next.line,
            "the line reader gives another line than a plain split");
    if (next.kind == mcp::LineReader::Kind::kLine) {
      auto answer = server.HandleText(next.line, cliutil::Context::Background(),
                                      n % 2 ? mcp::Batches::kRefused : mcp::Batches::kAllowed);
      if (answer) Require(jsontext::Valid(*answer), "an answer is not valid JSON");
    }
    ++n;
  };
  for (std::size_t at = 0; at < session.size(); at += read) {
    reader.Append(session.substr(at, read));
    for (auto next = reader.Take(); next.kind != mcp::LineReader::Kind::kNone; next = reader.Take()) take(next);
  }
  if (auto last = reader.Finish(); last.kind != mcp::LineReader::Kind::kNone) take(last);
  Require(n == want.size(), "the line reader gives fewer lines than there are");
  Require(reader.scanned() == session.size(), "the line reader looks at some byte twice or never");
  return 0;
}
