// Fuzz target of what the server reads from a query worker, which runs
// client text and so may send anything: the bytes, taken in pieces of any
// size, give whole frames of at most the bound or a refusal, never a part
// of one; each frame is a reply or refused; and a reply framed again reads
// back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/mcp/worker_frames.h"
#include "tests/fuzz/require.h"

using kelvrin::fuzz::Require;
using namespace kelvrin::mcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte: the size of the pieces the bytes come in, and the
  // reader's bound.
  const std::size_t piece = 1 + data[0] % 64;
  const std::size_t bound = 1 + std::size_t{data[0]} * 4;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  FrameReader reader(bound);
  std::size_t given = 0;
  std::size_t taken = 0;
  bool refused = false;
  while (!refused) {
    std::string payload;
    FrameReader::State state = reader.Next(&payload);
    if (state == FrameReader::State::kTooLong) {
      refused = true;
      break;
    }
    if (state == FrameReader::State::kDone) {
      Require(payload.size() <= bound, "a frame is within the bound");
      taken += 4 + payload.size();
      auto reply = DecodeReply(payload);
      if (reply.ok()) {
        auto again = DecodeReply(EncodeReply(*reply));
        Require(again.ok() && again->text == reply->text && again->is_error == reply->is_error,
                "a reply encoded again reads the same");
        Require(ReplyHead(*reply) + reply->text == Frame(EncodeReply(*reply)),
                "a reply's head and its text are its frame");
        auto moved = DecodeReply(std::string(payload));
        Require(moved.ok() && moved->text == reply->text && moved->is_error == reply->is_error,
                "a reply reads the same from its own bytes");
      }
      std::string framed = Frame(payload);
      FrameReader whole(bound);
      whole.Add(framed);
      std::string back;
      Require(whole.Next(&back) == FrameReader::State::kDone && back == payload && whole.held() == 0,
              "a frame read back is the payload");
      continue;
    }
    if (given >= bytes.size()) break;
    std::string_view next = bytes.substr(given, piece);
    given += next.size();
    reader.Add(next);
  }
  if (!refused) Require(taken + reader.held() == given, "every byte given is in a frame or held");
  auto request = DecodeRequest(bytes);
  if (request.ok()) {
    auto again = DecodeRequest(EncodeRequest(*request));
    Require(again.ok() && again->query == request->query && again->left == request->left &&
                again->limit == request->limit && again->tool == request->tool,
            "a request encoded again reads the same");
  }
  return 0;
}
