/*
 * Implements the JSON-RPC side of the MCP server: decoding a message text under a size bound,
 * dispatching single requests against a mutex-guarded, name-ordered tool map, and answering
 * batches member by member while measuring the reply. Handle and HandleText share one path:
 * RefuseBatch screens a batch as a whole, HandleOne wraps Dispatch so that an escaping exception
 * becomes an Internal error with the request's id, and AnswerMembers stops on a cancelled context
 * or when the reply would pass kMaxReplyBytes. EncodeReply and DecodeFailure turn oversized or
 * undecodable messages into single error responses.
 */
#include "internal/mcp/server.h"

#include <exception>
#include <memory>
#include <utility>
#include <nlohmann/json.hpp>

#include "internal/base/thread.h"
#include "internal/jsontext/json.h"
#include "internal/trustedfs/path_trust.h"

namespace kelvrin::mcp {

using nlohmann::json;

// Order matters: NegotiatedProtocolVersion falls back to front(), so the first entry is the
// default answer.
const std::vector<std::string>& SupportedProtocolVersions() {
  static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                    "2024-11-05"};
  return versions;
}

// Any other shape of message or params leaves requested empty, which matches no entry; so a client
// asking for "2023-01-01", or sending no params, is answered with "2025-11-25".
std::string NegotiatedProtocolVersion(const json& request) {
  std::string_view requested;
  if (request.is_object()) {
    auto params = request.find("params");
    if (params != request.end() && params->is_object()) {
      auto pv = params->find("protocolVersion");
      if (pv != params->end() && pv->is_string()) requested = pv->get_ref<const std::string&>();
    }
  }
  for (const std::string& v : SupportedProtocolVersions()) {
    if (v == requested) return v;
  }
  return SupportedProtocolVersions().front();
}

// For example, "2025-03-26" sorts before "2025-06-18" and gives kAllowed, while "2025-06-18"
// itself and "2025-11-25" give kRefused.
Batches BatchesFor(std::string_view protocol_version) {
  // Revisions are dates, which order as text.
  return protocol_version.empty() || protocol_version < "2025-06-18" ? Batches::kAllowed
                                                                     : Batches::kRefused;
}

Server::Server(ServerInfo info) : info_(std::move(info)) {}

void Server::AddTool(tool::Tool tool) {
  std::lock_guard<std::mutex> lock(mu_);
  // The name is copied out before the tool is moved, because key and value both come from the same
  // object; a tool of an existing name replaces the old one.
  std::string name = tool.name;
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

std::vector<const tool::Tool*> Server::Tools() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<const tool::Tool*> out;
  out.reserve(tools_.size());
  // The lock covers only the collecting; the pointers point at map nodes, which inserting other
  // names leaves in place.
  for (const auto& [name, tool] : tools_) out.push_back(&tool);
  return out;
}

const tool::Tool* Server::FindTool(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  // std::less<> lets the string_view be looked up without building a std::string.
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : &it->second;
}

// id is echoed as given, so callers pass null when the request's id is unknown or invalid.
json ErrorResponse(const json& id, int code, std::string_view message) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"error", json{{"code", code}, {"message", std::string(message)}}}};
}

namespace {

json ResultResponse(const json& id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// Each param becomes a property with its type and optional description, and object-typed params
// get an empty properties map. For example, one required string param q gives {type:object,
// properties:{q:{type:string}}, required:[q]}; "required" is left out when no param is required.
json InputSchema(const tool::Tool& tool) {
  json properties = json::object();
  json required = json::array();
  for (const tool::ToolParam& p : tool.params) {
    json prop{{"type", p.type}};
    if (!p.description.empty()) prop["description"] = p.description;
    if (p.type == "object") prop["properties"] = json::object();
    properties[p.name] = std::move(prop);
    if (p.required) required.push_back(p.name);
  }
  json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

bool ValidID(const json& id) {
  // Number text counts as well: DecodeMessage keeps numbers that a double would change as number
  // text, and their ids must still be echoed. Null, boolean and structured ids are rejected.
  return id.is_string() || id.is_number() || jsontext::IsNumberText(id);
}

// The answer to a request whose answering failed on the way (memory ran out,
// say): every such failure of a request is answered with its own id.
json FailedAnswer(const json& id, std::string_view why) {
  return ErrorResponse(id, kInternalError, "Internal error: " + std::string(why));
}

}  // namespace

// HandleOne relies on this when answering a failure: only a message with a string method and a
// valid id gets an error back, and anything else is left unanswered.
std::optional<json> RequestID(const json& message) {
  if (!message.is_object()) return std::nullopt;
  auto m = message.find("method");
  auto id = message.find("id");
  if (m == message.end() || !m->is_string() || id == message.end() || !ValidID(*id)) {
    return std::nullopt;
  }
  return *id;
}

// Only the method is checked, not the jsonrpc version or the id, so an initialize notification
// also counts.
bool IsInitializeRequest(const json& message) {
  auto one = [](const json& m) {
    if (!m.is_object()) return false;
    auto method = m.find("method");
    return method != m.end() && method->is_string() && *method == "initialize";
  };
  if (!message.is_array()) return one(message);
  // A batch holds requests; a list inside it is an invalid request, never
  // looked into (it may be nested as deep as the reader allows).
  for (const json& m : message) {
    if (one(m)) return true;
  }
  return false;
}

json Server::ToolsList() const {
  json tools = json::array();
  // Tools() is in name order, so the list is too; every entry carries all four annotation hints.
  for (const tool::Tool* t : Tools()) {
    json entry{{"name", t->name},
               {"description", t->description},
               {"inputSchema", InputSchema(*t)},
               {"annotations", json{{"readOnlyHint", t->annotations.read_only},
                                    {"destructiveHint", t->annotations.destructive},
                                    {"idempotentHint", t->annotations.idempotent},
                                    {"openWorldHint", t->annotations.open_world}}}};
    tools.push_back(std::move(entry));
  }
  return json{{"tools", std::move(tools)}};
}

// A missing handler or a std::exception from the handler becomes a text result with isError true,
// which keeps tool failures out of the JSON-RPC error channel.
json Server::CallTool(const tool::Tool& tool, const json& arguments, const cliutil::Context& ctx) const {
  tool::ToolResult r;
  // A call is a command of its own: who can write a folder or file is
  // asked of the group and user databases afresh.
  trustedfs::ForgetGroupAnswers();
  try {
    r = tool.handler ? tool.handler(ctx, arguments) : tool::ToolResult::Failure("tool has no handler");
  } catch (const std::exception& e) {
    r = tool::ToolResult::Failure(std::string("internal error: ") + e.what());
  }
  // The content always holds exactly one text item, even when the text is empty.
  return json{{"content", json::array({json{{"type", "text"}, {"text", std::move(r.text)}}})},
              {"isError", r.is_error}};
}

// CallTool already catches handler exceptions, so what lands here comes from dispatch itself. It
// is answered only when the message is a real request; for a notification the failure passes
// silently.
std::optional<json> Server::HandleOne(const json& message, const cliutil::Context& ctx) const {
  try {
    return Dispatch(message, ctx);
  } catch (const std::exception& e) {
    std::optional<json> id = RequestID(message);
    if (!id) return std::nullopt;
    return FailedAnswer(*id, e.what());
  } catch (...) {
    std::optional<json> id = RequestID(message);
    if (!id) return std::nullopt;
    return FailedAnswer(*id, "unknown failure");
  }
}

std::optional<json> Server::Dispatch(const json& message, const cliutil::Context& ctx) const {
  if (!message.is_object()) {
    // A non-object (a number, a string or a list inside a batch) has no readable id, so the error
    // carries null.
    return ErrorResponse(nullptr, kInvalidRequest, "Invalid Request");
  }
  auto idIt = message.find("id");
  bool hasID = idIt != message.end();
  // An id of the wrong type is replaced by null in any error, since the request is then invalid.
  json id = hasID && ValidID(*idIt) ? *idIt : json(nullptr);
  auto version = message.find("jsonrpc");
  auto methodIt = message.find("method");
  if (methodIt == message.end()) {
    // A response to a request of ours (we send none) or garbage.
    if (message.contains("result") || message.contains("error")) return std::nullopt;
    return ErrorResponse(id, kInvalidRequest, "Invalid Request");
  }
  // These checks run before the notification test below, so a malformed message without an id
  // still gets an error.
  if (version == message.end() || *version != "2.0" || !methodIt->is_string() ||
      (hasID && !ValidID(*idIt))) {
    return ErrorResponse(id, kInvalidRequest, "Invalid Request");
  }
  const std::string& method = methodIt->get_ref<const std::string&>();
  // The message's parts are looked at where they are, never copied: a copy
  // of a parsed value recurses once per level, and an argument may be nested
  // as deep as the reader allows.
  static const json kNoParams = json::object();
  const json* paramsAt = &kNoParams;
  // Null params count as absent. Scalar params are Invalid params for a request and are ignored
  // for a notification.
  if (auto p = message.find("params"); p != message.end() && !p->is_null()) {
    if (!p->is_object() && !p->is_array()) {
      return hasID ? std::optional<json>(ErrorResponse(id, kInvalidParams, "Invalid params"))
                   : std::nullopt;
    }
    paramsAt = &*p;
  }
  const json& params = *paramsAt;
  if (!hasID) return std::nullopt;  // notifications: initialized, cancelled, others ignored

  if (method == "initialize") {
    // protocolVersion is read from the whole message, not from params, and the capabilities
    // advertise tools only.
    json result{{"protocolVersion", NegotiatedProtocolVersion(message)},
                {"capabilities", json{{"tools", json{{"listChanged", false}}}}},
                {"serverInfo", json{{"name", info_.name}, {"version", info_.version}}}};
    if (!info_.instructions.empty()) result["instructions"] = info_.instructions;
    return ResultResponse(id, std::move(result));
  }
  if (method == "ping") return ResultResponse(id, json::object());
  if (method == "tools/list") return ResultResponse(id, ToolsList());
  if (method == "tools/call") {
    // Array params pass the earlier check but are refused here, since a call needs a name and
    // arguments by key.
    if (!params.is_object()) return ErrorResponse(id, kInvalidParams, "Invalid params");
    auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
      return ErrorResponse(id, kInvalidParams, "Invalid params: tool name is required");
    }
    const tool::Tool* tool = FindTool(name->get_ref<const std::string&>());
    if (tool == nullptr) {
      // An unknown tool is a protocol error, unlike a failing tool, whose failure is a result with
      // isError.
      return ErrorResponse(id, kInvalidParams,
                           "unknown tool " + jsontext::Quote(name->get<std::string>(), false));
    }
    // Missing arguments reach the handler as null from a static, and present ones are passed where
    // they lie, so a handler sees either an object, null or whatever the client sent.
    static const json kNoArguments = nullptr;
    auto a = params.find("arguments");
    json result = CallTool(*tool, a != params.end() ? *a : kNoArguments, ctx);
    // A call cancelled while it ran (by a notice, the end of its session or
    // a shutdown) gets no response.
    if (ctx.Done()) return std::nullopt;
    return ResultResponse(id, std::move(result));
  }
  // Any other method sent with an id gets Method not found, including notification names.
  return ErrorResponse(id, kMethodNotFound, "Method not found");
}

namespace {

// How the answering of a batch ended.
enum class BatchEnd { kDone, kStopped, kTooLarge };

// Answers the members in order, handing each answer and its text to `keep`,
// and stops where `stop` ends or the reply would pass its bound. The reply
// is measured as it grows: what was kept so far is never more than the
// bound.
template <typename Answer, typename Keep>
BatchEnd AnswerMembers(std::size_t count, const cliutil::Context& stop, const Answer& answer,
                       const Keep& keep) {
  // Each kept member adds its text plus 1 for the comma that follows the first. Two answers of 10
  // and 20 bytes measure 2+10+21 = 33, the exact length AnswerBatch builds.
  std::size_t bytes = 2;  // the brackets
  bool first = true;
  for (std::size_t i = 0; i < count; ++i) {
    // Checked before each member, so a member already running is finished; a stop then drops even
    // the answers already kept.
    if (stop.Done()) return BatchEnd::kStopped;
    std::optional<json> r = answer(i);
    // Members with no answer (notifications, responses) add no bytes and no comma.
    if (!r) continue;
    std::string text = EncodeMessage(*r);
    bytes += text.size() + (first ? 0 : 1);
    // The text is measured before it is kept, and members after the oversized one are never run.
    if (bytes > kMaxReplyBytes) return BatchEnd::kTooLarge;
    first = false;
    keep(std::move(*r), std::move(text));
  }
  return BatchEnd::kDone;
}

}  // namespace

json ReplyTooLarge(const json& id, std::size_t bound) {
  return ErrorResponse(id, kInternalError,
                       "reply too large: the answer would pass " + std::to_string(bound) + " bytes");
}

// The order is empty, then revision, then size. An empty array under kRefused gets the plain
// Invalid Request, and 101 members under the default limit get the message naming 100.
std::optional<json> RefuseBatch(const json& message, Batches batches, std::size_t max_members) {
  if (!message.is_array()) return std::nullopt;
  if (message.empty()) return ErrorResponse(nullptr, kInvalidRequest, "Invalid Request");
  if (batches == Batches::kRefused) {
    return ErrorResponse(nullptr, kInvalidRequest,
                         "Invalid Request: batches are not part of this protocol version");
  }
  if (message.size() > max_members) {
    return ErrorResponse(nullptr, kInvalidRequest,
                         "Invalid Request: a batch holds at most " +
                             std::to_string(max_members) + " messages");
  }
  return std::nullopt;
}

std::optional<std::string> AnswerBatch(std::size_t count, const cliutil::Context& stop,
                                       const MemberAnswer& answer) {
  std::string out = "[";
  BatchEnd end = AnswerMembers(count, stop, answer, [&](json, std::string text) {
    // A size over 1 means something already follows the opening bracket.
    if (out.size() > 1) out += ',';
    out += text;
  });
  if (end == BatchEnd::kStopped) return std::nullopt;
  // The partial text is dropped for one error object, not an array; its id is null because it
  // answers the whole batch.
  if (end == BatchEnd::kTooLarge) return EncodeMessage(ReplyTooLarge(nullptr));
  // A size of 1 means only "[": every member was a notification or a response, so the batch gets
  // no reply.
  if (out.size() == 1) return std::nullopt;
  out += ']';
  return out;
}

std::string EncodeReply(const json& reply, std::size_t bound) {
  static const json kNoID = nullptr;
  auto at = reply.is_object() ? reply.find("id") : reply.end();
  // The id is taken before encoding so that both failure paths can name it; a reply without an id
  // uses null.
  const json& id = reply.is_object() && at != reply.end() ? *at : kNoID;
  try {
    std::string text = EncodeMessage(reply);
    // A text of exactly bound bytes passes; one byte more is replaced by ReplyTooLarge.
    if (text.size() <= bound) return text;
  } catch (const std::exception& e) {
    return EncodeMessage(FailedAnswer(id, e.what()));
  }
  return EncodeMessage(ReplyTooLarge(id, bound));
}

std::optional<json> Server::Handle(const json& message, const cliutil::Context& ctx,
                                   Batches batches) const {
  if (!message.is_array()) return HandleOne(message, ctx);
  if (auto refused = RefuseBatch(message, batches)) return refused;
  // Answers are kept as json objects; the text AnswerMembers encodes is used only for measuring
  // and is then discarded.
  json out = json::array();
  BatchEnd end = AnswerMembers(
      message.size(), ctx, [&](std::size_t i) { return HandleOne(message[i], ctx); },
      [&](json r, std::string) { out.push_back(std::move(r)); });
  if (end == BatchEnd::kStopped) return std::nullopt;
  if (end == BatchEnd::kTooLarge) return ReplyTooLarge(nullptr);
  if (out.empty()) return std::nullopt;
  return out;
}

Result<json> DecodeMessage(std::string_view text, std::size_t* bytes, json* refused_id) {
  // A number that a double would change (in tool arguments, say) keeps its
  // digits as number text.
  std::size_t estimate = 0;
  json partial;
  auto decoded = jsontext::Decode(text, jsontext::DecodeOptions{.numbers_as_double = true,
                                                                .keep_inexact_numbers = true,
                                                                .max_bytes = kMaxDecodedBytes,
                                                                .bytes = &estimate,
                                                                .partial = refused_id ? &partial : nullptr});
  // The estimate is reported even when decoding fails, and the partial tree is asked for only when
  // a refused id is wanted.
  if (bytes) *bytes = estimate;
  if (refused_id) {
    *refused_id = nullptr;
    // refused_id is reset first so a caller never sees a stale id. It is filled only on the size
    // refusal, from a string or number id already read into the partial object.
    if (!decoded && decoded.error().Is(jsontext::ErrTooLarge()) && partial.is_object()) {
      auto id = partial.find("id");
      if (id != partial.end() && (id->is_string() || id->is_number())) *refused_id = std::move(*id);
    }
  }
  return decoded;
}

json DecodeFailure(const Error& err, const json& id) {
  // Only the size refusal may carry an id; every other failure is a Parse error with a null id,
  // since nothing read can be relied on.
  if (err.Is(jsontext::ErrTooLarge())) {
    return ErrorResponse(id, kInvalidRequest,
                         "Invalid Request: the message would take more than " + std::to_string(kMaxDecodedBytes) +
                             " bytes decoded");
  }
  return ErrorResponse(nullptr, kParseError, "Parse error");
}

void FreeElsewhere(json message, std::size_t bytes, std::function<void()> then) {
  // The message and the callback are moved into one shared pair so that the thread's lambda can
  // own both; assigning an empty json is what releases the tree, and then runs after it on the
  // same thread.
  auto parts = std::make_shared<std::pair<json, std::function<void()>>>(std::move(message), std::move(then));
  auto free = [](std::pair<json, std::function<void()>>& p) {
    p.first = json();
    if (p.second) p.second();
  };
  // No thread to be had: freed here, as it would have been.
  if (bytes > kSmallDecodedBytes && !base::StartThread([parts, free] { free(*parts); })) return;
  // Reached for messages of at most kSmallDecodedBytes and when no thread starts; then still runs
  // after the free.
  free(*parts);
}

// Every reply text and every size measurement in this file uses this one encoder, so measured
// sizes match what is written.
std::string EncodeMessage(const json& message) { return jsontext::Encode(message); }

// Unlike Handle, a single reply goes through EncodeReply and a batch through AnswerBatch, so both
// are bounded as text. A text that does not decode is always answered, even if it was meant as a
// notification.
std::optional<std::string> Server::HandleText(std::string_view text, const cliutil::Context& ctx,
                                              Batches batches) const {
  json refused_id;
  auto decoded = DecodeMessage(text, nullptr, &refused_id);
  if (!decoded) return EncodeMessage(DecodeFailure(decoded.error(), refused_id));
  const json& message = *decoded;
  if (!message.is_array()) {
    auto r = HandleOne(message, ctx);
    if (!r) return std::nullopt;
    return EncodeReply(*r);
  }
  if (auto refused = RefuseBatch(message, batches)) return EncodeMessage(*refused);
  return AnswerBatch(message.size(), ctx,
                     [&](std::size_t i) { return HandleOne(message[i], ctx); });
}

}  // namespace kelvrin::mcp
