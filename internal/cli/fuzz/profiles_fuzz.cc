// Fuzz target of the profiles file (~/.kelvrin/profiles.json): whatever
// decodes encodes to a file that decodes to the same profiles.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/cli/profiles.h"
#include "tests/fuzz/require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvrin;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto store = cli::decodeProfileStore(text);
  if (!store) return 0;
  std::string written = cli::encodeProfileStore(*store);
  auto again = cli::decodeProfileStore(written);
  fuzz::Require(again.ok(), "a written profiles file does not read back");
  fuzz::Require(cli::encodeProfileStore(*again) == written, "profiles changed through their file");
  fuzz::Require(again->Profiles.size() == store->Profiles.size(), "profiles were lost");
  return 0;
}
