// Fuzz target of the URL reader: any text, read as an absolute URL and as a
// reference, its query read into pairs and its host given to the loopback
// test, and resolved against a fixed base. An absolute URL is also a
// reference with the same parts, the parts are pieces of the text, and the
// text made of the parts reads back as the same parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/cliutil/url.h"
#include "tests/fuzz/require.h"

using kelvrin::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kelvrin::cliutil::URLParts abs, ref;
  bool is_abs = kelvrin::cliutil::ParseURL(text, &abs);
  bool is_ref = kelvrin::cliutil::ParseURLReference(text, &ref);
  if (is_abs) {
    Require(is_ref, "an absolute URL is a reference");
    Require(!abs.scheme.empty(), "an absolute URL has a scheme");
    Require(abs.path == ref.path && abs.host == ref.host && abs.query == ref.query,
            "both readers split it alike");
  }
  if (is_ref) {
    kelvrin::cliutil::URLParts again;
    Require(kelvrin::cliutil::ParseURLReference(kelvrin::cliutil::FormatURL(ref), &again) &&
                again.path == ref.path && again.host == ref.host && again.query == ref.query &&
                again.fragment == ref.fragment && again.scheme == ref.scheme,
            "the text of the parts reads back as the same parts");
    kelvrin::cliutil::URLParts base;
    kelvrin::cliutil::ParseURL("https://u@h.example:8/a/b/c?q#f", &base);
    kelvrin::cliutil::URLParts target = kelvrin::cliutil::ResolveReference(base, ref);
    Require(target.path.find("/./") == std::string::npos && target.path.find("/../") == std::string::npos,
            "no dot segment is left in a resolved path");
    Require(text.find(ref.path) != std::string_view::npos, "the path is a piece of the text");
    Require(text.find(ref.hostname) != std::string_view::npos, "the host name is a piece of the text");
    (void)kelvrin::cliutil::IsLoopbackHost(ref.hostname);
    (void)kelvrin::cliutil::IsLoopbackHost(ref.host);
    bool refused = false;
    for (const auto& pair : kelvrin::cliutil::ParseQuery(ref.query, &refused)) {
      Require(pair.name.size() <= ref.query.size() && pair.value.size() <= ref.query.size(),
              "a decoded pair is no longer than the query");
    }
  }
  return 0;
}
