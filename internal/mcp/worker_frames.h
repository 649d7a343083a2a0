// What the server and a query worker (query_workers.h) say to each other
// over their socket: frames of a 4-byte length (little endian) and as many
// bytes. The server sends one request a call; the worker answers it with
// one reply. A worker runs client text, so what it sends back is read as
// outside input: a frame longer than the reader's bound, or a reply that is
// not one, is refused, and only a whole frame is ever taken, so a worker
// ended in the middle of its reply leaves no part of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/mcp/tool/tool.h"

namespace kelvrin::mcp {

// The tools whose queries run in workers.
enum class QueryTool : std::uint8_t { kSql = 1, kSearch = 2 };

// "query failed: " for sql, "search failed: " for search: what the tool's
// errors from its query begin with.
inline std::string_view FailurePrefix(QueryTool tool) {
  return tool == QueryTool::kSearch ? "search failed: " : "query failed: ";
}

struct WorkerRequest {
  QueryTool tool = QueryTool::kSql;
  // The time the query has left.
  std::chrono::milliseconds left{0};
  // search: the most results.
  std::int64_t limit = 0;
  std::string query;
};

// The payload of a frame (without its length).
std::string EncodeRequest(const WorkerRequest& request);
Result<WorkerRequest> DecodeRequest(std::string_view payload);
std::string EncodeReply(const tool::ToolResult& result);
// A reply: its kind (an answer or a tool error) and its text. Anything else
// is an error: "malformed reply".
Result<tool::ToolResult> DecodeReply(std::string_view payload);
// The same, taking the payload's bytes: the text keeps them, moved in
// place, so that a large answer is not copied once more.
Result<tool::ToolResult> DecodeReply(std::string&& payload);
// What a framed reply of `result` sends before its text: the frame's
// length and the reply's kind. Frame(EncodeReply(result)) is this and the
// text after it, which a worker writes as it is, uncopied.
std::string ReplyHead(const tool::ToolResult& result);

// `payload` framed.
std::string Frame(std::string_view payload);

// Takes bytes as they come and gives back whole frames of at most `max`
// bytes each.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max) : max_(max) {}
  // Once a frame's length is there, room for all of it is taken at once
  // (within the bound), so that a large frame is not copied as it grows.
  // A frame announced and never sent holds that room (address space, its
  // pages untouched) only as long as its worker lives: no more than a
  // reply at the bound takes, and the server ends the worker at its
  // call's deadline.
  void Add(std::string_view bytes);
  enum class State { kMore, kDone, kTooLong };
  // kDone with the next whole frame's payload in `*payload`; kMore while
  // the frame is not all there; kTooLong for a length past the bound (the
  // reader then takes nothing more).
  State Next(std::string* payload);
  // Bytes held of a frame not yet whole.
  std::size_t held() const { return buffer_.size(); }

 private:
  // The length of the frame that starts the buffer, if its four bytes are
  // there.
  std::optional<std::uint32_t> Length() const;
  void RoomForFrame();

  const std::size_t max_;
  std::string buffer_;
};

}  // namespace kelvrin::mcp
