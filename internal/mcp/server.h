// The MCP server: its identity, its tools, and the JSON-RPC 2.0 dispatch of
// the protocol's messages (initialize, ping, tools/list, tools/call and the
// notifications). The transports (stdio.h, http.h) feed it message texts and
// write back what it answers.
//
// Messages: one JSON-RPC object, or a batch (a non-empty array of them)
// answered by an array of the responses (notifications get none; an empty
// array is one Invalid Request error). Tool failures are results with the
// error flag, never protocol errors; protocol errors are the JSON-RPC ones
// (parse error, invalid request, method not found, invalid params).
//
// What one message may ask for is bounded whatever the transport (the table
// of every limit, with its test, is in stdio.h): a batch holds at most
// kMaxBatchMembers messages, the text of one reply (a batch's answers
// together) at most kMaxReplyBytes, and batches belong to the protocol
// revisions before 2025-06-18. A reply is measured as its members are
// answered, so a batch that asks for more is refused before its reply is
// built. The context handed to Handle is looked at between the members of
// a batch: once it ends, the rest go unanswered and the batch gets no
// answer.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cliutil/context.h"
#include "internal/mcp/tool/tool.h"

namespace kelvrin::mcp {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// Messages in one batch; a longer batch is refused with one Invalid Request
// error before any member is answered.
inline constexpr std::size_t kMaxBatchMembers = 100;
// Bytes of the text of one reply. A batch whose answers pass it gets one
// Internal error instead (the answers so far are dropped, the members
// after are not run); so does a single request whose answer passes it.
inline constexpr std::size_t kMaxReplyBytes = 16u << 20;

// Estimated bytes of one decoded message (the memory of its tree, as
// jsontext::DecodedBytes counts it). A message that would take more is
// answered with one Invalid Request error naming the bound, with the
// message's id when the id came before the part that passed the bound (else
// null); its reading stops there, so a text of "{}" never takes more than
// this decoded.
inline constexpr std::size_t kMaxDecodedBytes = 64u << 20;
// Decoded messages up to this estimate are small: they count toward no
// transport's bound on decoded messages held, and are freed wherever they
// end (a larger tree takes a while to free, and is freed off the thread
// that serves).
inline constexpr std::size_t kSmallDecodedBytes = 64u << 10;

// Protocol revisions this server speaks, newest first.
const std::vector<std::string>& SupportedProtocolVersions();
// The revision the server answers an initialize request with: the one the
// client asked for when this server speaks it, else the newest.
std::string NegotiatedProtocolVersion(const nlohmann::json& initialize_request);

// Whether a message may be a batch.
enum class Batches { kAllowed, kRefused };
// Batches are part of the revisions before 2025-06-18; "" (nothing
// negotiated yet) counts as the oldest revision.
Batches BatchesFor(std::string_view protocol_version);

struct ServerInfo {
  std::string name;
  std::string version;
  std::string instructions;
};

class Server : public tool::ToolRegistry {
 public:
  explicit Server(ServerInfo info);

  const ServerInfo& info() const { return info_; }
  void AddTool(tool::Tool tool) override;
  // Registered tools in name order.
  std::vector<const tool::Tool*> Tools() const;
  const tool::Tool* FindTool(std::string_view name) const;

  // One decoded message (object or batch). Returns the response to write,
  // or nothing when no answer is due (notifications, responses, a tool call
  // whose context ended while it ran, a batch whose context ended before
  // its last member). With Batches::kRefused a batch is answered with an
  // Invalid Request error.
  std::optional<nlohmann::json> Handle(const nlohmann::json& message, const cliutil::Context& ctx,
                                       Batches batches = Batches::kAllowed) const;
  // The same from text: invalid JSON gives the parse error response.
  std::optional<std::string> HandleText(std::string_view text, const cliutil::Context& ctx,
                                        Batches batches = Batches::kAllowed) const;

  // Calls a tool as tools/call does (for tests and the transports): the
  // result object {content: [{type: text, text}], isError}.
  nlohmann::json CallTool(const tool::Tool& tool, const nlohmann::json& arguments,
                          const cliutil::Context& ctx) const;

 private:
  // One message; a request whose answering fails on the way (memory runs
  // out, say) is answered with an Internal error carrying its id.
  std::optional<nlohmann::json> HandleOne(const nlohmann::json& message,
                                          const cliutil::Context& ctx) const;
  std::optional<nlohmann::json> Dispatch(const nlohmann::json& message,
                                         const cliutil::Context& ctx) const;
  nlohmann::json ToolsList() const;

  ServerInfo info_;
  mutable std::mutex mu_;
  std::map<std::string, tool::Tool, std::less<>> tools_;
};

// A JSON-RPC error response.
nlohmann::json ErrorResponse(const nlohmann::json& id, int code, std::string_view message);

// For a transport that answers the members of a batch itself (each with a
// context of its own): the error response when the message is a batch that
// is refused as a whole (empty, not allowed, more than kMaxBatchMembers
// members), else nothing.
std::optional<nlohmann::json> RefuseBatch(const nlohmann::json& message, Batches batches,
                                          std::size_t max_members = kMaxBatchMembers);
// Answers the `count` members of a batch in order, member i by `answer(i)`,
// under the reply bound, and looking at `stop` before each member. Gives
// the text of the reply, or nothing when no member is answered or `stop`
// ended first.
using MemberAnswer = std::function<std::optional<nlohmann::json>(std::size_t index)>;
std::optional<std::string> AnswerBatch(std::size_t count, const cliutil::Context& stop,
                                       const MemberAnswer& answer);
// The text of a single reply; in its place the Internal error for its id
// when the text passes `bound` bytes or cannot be written.
std::string EncodeReply(const nlohmann::json& reply, std::size_t bound = kMaxReplyBytes);
// The one error of a reply that would pass `bound` bytes.
nlohmann::json ReplyTooLarge(const nlohmann::json& id, std::size_t bound = kMaxReplyBytes);
// Decodes a message text the way the transports do (numbers as doubles, as
// tool arguments are read), under kMaxDecodedBytes. `bytes`, when set,
// receives the estimate of the decoded tree; `refused_id`, when set, the
// request id of a message refused for that bound when the id was read
// before the refusal (else null).
Result<nlohmann::json> DecodeMessage(std::string_view text, std::size_t* bytes = nullptr,
                                     nlohmann::json* refused_id = nullptr);
// The answer to a message text that did not decode: the parse error (its id
// null), or the Invalid Request error of one over kMaxDecodedBytes, with the
// id read before the refusal (DecodeMessage's `refused_id`).
nlohmann::json DecodeFailure(const Error& err, const nlohmann::json& refused_id);
// Frees a decoded message of `bytes` estimated bytes: one over
// kSmallDecodedBytes on a thread of its own (here when none can start),
// `then` after it.
void FreeElsewhere(nlohmann::json message, std::size_t bytes, std::function<void()> then = nullptr);
// The compact text of a response.
std::string EncodeMessage(const nlohmann::json& message);

// A message's request id when it is a request (has a method and an id of
// string or number type); nothing for notifications and responses.
std::optional<nlohmann::json> RequestID(const nlohmann::json& message);
// True when the message (or one of a batch) is a request to initialize.
bool IsInitializeRequest(const nlohmann::json& message);

}  // namespace kelvrin::mcp
