// Linked into every fuzz target: a report of UndefinedBehaviorSanitizer stops
// the run like a crash (libFuzzer then saves the input), and every report
// carries its stack. Also the targets' property check.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/require.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace kelvrin::fuzz {

void Require(bool ok, const char* property) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

}  // namespace kelvrin::fuzz
