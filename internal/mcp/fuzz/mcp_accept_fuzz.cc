// Fuzz target of the HTTP transport's header rules, on any header text.
// Accept, against the two media types the transport asks for: an admitted
// type is named in the header, by itself or by a wildcard; a "*/*" range
// added at the end never takes an admission away, and admits every type
// that the header did not name. Origin: an admitted one names a loopback
// host or the bound host.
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
    const bool widened = kelvrin::mcp::Accepts(std::string(accept) + ",*/*", type);
    if (kelvrin::mcp::Accepts(accept, type)) Require(widened, "a trailing */* keeps an admission");
    if (lower.find(type) == std::string::npos && lower.find(major) == std::string::npos) {
      Require(widened, "a trailing */* admits a type the header did not name");
    }
  }
  if (kelvrin::mcp::OriginAllowed(accept, "10.1.2.3")) {
    Require(lower.find("://") != std::string::npos &&
                (lower.find("localhost") != std::string::npos || lower.find("127.0.0.1") != std::string::npos ||
                 lower.find("::1") != std::string::npos || lower.find("10.1.2.3") != std::string::npos),
            "an admitted origin names a loopback host or the bound host");
  }
  return 0;
}
