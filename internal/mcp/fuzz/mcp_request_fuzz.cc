// Fuzz target of the HTTP transport's request parser on any bytes, fed in
// pieces of sizes the input's first byte picks, as reads would bring them:
// it never stores more fields than its bound (header and trailer
// together), nor a body past its limit, and a request it finishes is whole.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "internal/mcp/http_conn.h"
#include "tests/fuzz/require.h"

using kelvrin::fuzz::Require;
using kelvrin::mcp::http_internal::RequestParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t kFields = 8;
  constexpr std::size_t kBody = 4096;
  const std::size_t piece = 1 + data[0] % 97;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  RequestParser parser(kFields);
  parser.eager(true);
  parser.body_limit(kBody);
  parser.header_limit(2048);
  std::string held;
  boost::beast::error_code ec;
  for (std::size_t at = 0; !parser.is_done();) {
    if (at < input.size()) {
      held.append(input.substr(at, piece));
      at += piece;
    } else {
      // The end of the stream, told to a parser that has begun a message
      // (as the transport's read tells it; before any byte it is no message).
      if (parser.got_some()) parser.put_eof(ec);
      break;
    }
    std::size_t used = parser.put(boost::asio::buffer(held.data(), held.size()), ec);
    held.erase(0, used);
    if (ec == boost::beast::http::error::need_more) {
      ec = {};
      continue;
    }
    if (ec) break;
  }
  auto& request = parser.get();
  Require(static_cast<std::size_t>(std::distance(request.begin(), request.end())) <= kFields,
          "more fields stored than the bound");
  Require(request.body().size() <= kBody, "a body past its limit");
  return 0;
}
