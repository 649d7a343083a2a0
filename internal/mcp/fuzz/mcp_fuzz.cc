// Fuzz target of the MCP server's JSON-RPC message handling: each input is
// one session, its lines fed in order to one server, as the stdio transport
// does. The server has the tools that stay on this machine (the API
// operation search and the local data tools, over an empty private home);
// kelvrin_execute (network) and the mirrored commands (child processes) are
// left out. Every answer must be one valid JSON text.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/cliutil/context.h"
#include "internal/jsontext/json.h"
#include "internal/mcp/endpoints.h"
#include "internal/mcp/localdata.h"
#include "internal/mcp/register.h"
#include "tests/fuzz/require.h"

namespace {

using namespace kelvrin;
using fuzz::Require;

// Passes on every tool but the one that sends requests.
class LocalTools : public mcp::ToolRegistry {
 public:
  explicit LocalTools(mcp::Server& server) : server_(server) {}
  void AddTool(mcp::Tool tool) override {
    if (tool.name != "kelvrin_execute") server_.AddTool(std::move(tool));
  }

 private:
  mcp::Server& server_;
};

const mcp::Server& TheServer() {
  static const std::unique_ptr<mcp::Server> server = [] {
    ::setenv("HOME", fuzz::PrivateFolder("mcp").c_str(), 1);
    ::setenv("KELVRIN_NO_KEYRING", "1", 1);
    auto s = mcp::NewServer();
    LocalTools local(*s);
    mcp::RegisterCodeOrchestrationTools(local);
    mcp::RegisterLocalDataTools(local);
    Require(s->FindTool("kelvrin_execute") == nullptr, "a network tool is registered");
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const mcp::Server& server = TheServer();
  std::string_view session(reinterpret_cast<const char*>(data), size);
  while (!session.empty()) {
    size_t end = session.find('\n');
    std::string_view line = session.substr(0, end);
    session.remove_prefix(end == std::string_view::npos ? session.size() : end + 1);
    auto answer = server.HandleText(line, cliutil::Context::Background());
    if (answer) Require(jsontext::Valid(*answer), "an answer is not valid JSON");
  }
  return 0;
}
