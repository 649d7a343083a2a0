// Fuzz target of the HTTP transport's Accept header check: any header text,
// against the two media types the transport asks for. An admitted type is
// named in the header, by itself or by a wildcard; a header that ends with
// a "*/*" range admits everything.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/mcp/http.h"
#include "tests/fuzz/require.h"

using kelvrin::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view accept(reinterpret_cast<const char*>(data), size);
  const std::string lower = kelvrin::strings::ToLower(accept);
  for (std::string_view type : {std::string_view("application/json"), std::string_view("text/event-stream")}) {
    const std::string major = std::string(type.substr(0, type.find('/'))) + "/*";
    if (kelvrin::mcp::Accepts(accept, type)) {
      Require(lower.find(type) != std::string::npos || lower.find("*/*") != std::string::npos ||
                  lower.find(major) != std::string::npos,
              "an admitted type is named in the header");
    }
    Require(kelvrin::mcp::Accepts(std::string(accept) + ",*/*", type), "a trailing */* admits every type");
  }
  return 0;
}
