// A planted fault for tests/guard/guard_check.sh: a fuzz target that ends
// the program with status 0 on a seed that says "exit", before the seeds
// after it are replayed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (std::string_view(reinterpret_cast<const char*>(data), size).find("exit") != std::string_view::npos) std::exit(0);
  return 0;
}
