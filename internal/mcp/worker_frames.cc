/*
 * Encodes the messages between the server and a query worker and cuts a byte stream into
 * length-prefixed frames. A request is a tool byte, two 8-byte little-endian numbers and the query
 * text, and a reply is one kind byte ('A' or 'E') followed by the text. Frame puts a 4-byte
 * little-endian length before a payload, and ReplyHead builds only that length and the kind byte
 * for a reply. FrameReader collects incoming bytes until Next can hand back one whole payload, and
 * it keeps any bytes of the following frame for the next call.
 */
#include "internal/mcp/worker_frames.h"

#include <utility>

namespace kelvrin::mcp {

namespace {

constexpr char kAnswer = 'A';
constexpr char kToolError = 'E';

// Writes `v` as 8 bytes, lowest first. GetU64 reads them back in the same order and needs at least
// 8 bytes in `in`.
void PutU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t GetU64(std::string_view in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(in[static_cast<std::size_t>(i)])} << (8 * i);
  return v;
}

}  // namespace

std::string EncodeRequest(const WorkerRequest& request) {
  std::string out;
  // Byte 0 holds the tool, bytes 1–8 the milliseconds left, bytes 9–16 the limit, and the query
  // follows. For example, sql with 1500 ms, limit 0 and "select 1" gives 25 bytes, with byte 1 =
  // 0xDC and byte 2 = 0x05.
  out.reserve(17 + request.query.size());
  out.push_back(static_cast<char>(request.tool));
  PutU64(out, static_cast<std::uint64_t>(request.left.count()));
  PutU64(out, static_cast<std::uint64_t>(request.limit));
  out.append(request.query);
  return out;
}

Result<WorkerRequest> DecodeRequest(std::string_view payload) {
  // The 17-byte minimum keeps both GetU64 reads inside the payload. An empty query is allowed.
  if (payload.size() < 17) return Error("malformed request");
  WorkerRequest request;
  const auto tool = static_cast<QueryTool>(payload[0]);
  if (tool != QueryTool::kSql && tool != QueryTool::kSearch) return Error("malformed request");
  request.tool = tool;
  const auto left = static_cast<std::int64_t>(GetU64(payload.substr(1)));
  // A negative count, sent as a large unsigned value, reads back negative here, so both zero and
  // negative time are refused.
  if (left <= 0) return Error("malformed request");
  request.left = std::chrono::milliseconds(left);
  request.limit = static_cast<std::int64_t>(GetU64(payload.substr(9)));
  request.query.assign(payload.substr(17));
  return request;
}

std::string EncodeReply(const tool::ToolResult& result) {
  std::string out;
  out.reserve(1 + result.text.size());
  out.push_back(result.is_error ? kToolError : kAnswer);
  out.append(result.text);
  return out;
}

Result<tool::ToolResult> DecodeReply(std::string_view payload) { return DecodeReply(std::string(payload)); }

// Erasing the kind byte shifts the text down inside the same string, so the result's text reuses
// the payload's storage.
Result<tool::ToolResult> DecodeReply(std::string&& payload) {
  if (payload.empty() || (payload[0] != kAnswer && payload[0] != kToolError)) return Error("malformed reply");
  const bool failed = payload[0] == kToolError;
  payload.erase(0, 1);
  return failed ? tool::ToolResult::Failure(std::move(payload)) : tool::ToolResult::Text(std::move(payload));
}

std::string ReplyHead(const tool::ToolResult& result) {
  // Frames the single kind byte, then overwrites its length of 1 with the length of kind plus
  // text. For text "hi" the head is 03 00 00 00 'A', and the text follows it unframed.
  std::string head = Frame(result.is_error ? std::string_view(&kToolError, 1) : std::string_view(&kAnswer, 1));
  const auto n = static_cast<std::uint32_t>(1 + result.text.size());
  for (int i = 0; i < 4; ++i) head[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return head;
}

std::string Frame(std::string_view payload) {
  std::string out;
  out.reserve(4 + payload.size());
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(payload);
  return out;
}

std::optional<std::uint32_t> FrameReader::Length() const {
  if (buffer_.size() < 4) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::uint32_t{static_cast<unsigned char>(buffer_[static_cast<std::size_t>(i)])} << (8 * i);
  return n;
}

void FrameReader::RoomForFrame() {
  const auto n = Length();
  // Called only when a length has just arrived or a frame has just been removed. A length over
  // max_ reserves nothing, so a huge announced length costs no memory before Next refuses it.
  if (n && *n <= max_ && buffer_.capacity() < 4 + std::size_t{*n}) buffer_.reserve(4 + std::size_t{*n});
}

void FrameReader::Add(std::string_view bytes) {
  // Room is reserved only on the Add that completes the 4 length bytes. Later Adds for the same
  // frame find the room already there.
  const bool had_length = buffer_.size() >= 4;
  buffer_.append(bytes);
  if (!had_length) RoomForFrame();
}

FrameReader::State FrameReader::Next(std::string* payload) {
  const auto length = Length();
  if (!length) return State::kMore;
  const std::size_t n = *length;
  // Nothing is removed on kTooLong, so every later call returns kTooLong again.
  if (n > max_) return State::kTooLong;
  // Length() returned a value, so the buffer holds at least 4 bytes and this subtraction cannot
  // wrap.
  if (buffer_.size() - 4 < n) return State::kMore;
  if (buffer_.size() - 4 == n) {
    // The whole buffer is this frame: its bytes become the payload, moved
    // down over the length in place.
    *payload = std::move(buffer_);
    payload->erase(0, 4);
    buffer_ = std::string();
  } else {
    // The bytes past this frame start the next one. They stay in the buffer, and room is reserved
    // for that frame if its length has already arrived.
    payload->assign(buffer_, 4, n);
    buffer_.erase(0, 4 + n);
    RoomForFrame();
  }
  return State::kDone;
}

}  // namespace kelvrin::mcp
