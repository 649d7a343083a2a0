// kelvrin-mcp: the MCP server that offers the kelvrin toolkit to coding
// agents, over standard input and output or over streamable HTTP. What it
// does, and how it stops, is in internal/mcp/program.h.
#include "internal/mcp/program.h"

// The server is linked with jemalloc (but under the sanitizers, whose
// allocators replace it), which reads these settings when it starts:
//  - one arena per processor: a query runs on whichever thread the call got,
//    and what one query freed is reused by the next query on that processor
//    instead of lying in the arena of a thread that has ended, so a burst of
//    queries holds about one query's memory per processor;
//  - pages freed stay for reuse for about a second, then a background
//    thread hands them back to the kernel (at once, not first advised away
//    and kept mapped): one call after another reuses its memory, and a
//    server gone quiet holds about what it held before;
//  - what is left once no call has run for a second is handed back too
//    (internal/mcp/hand_back.h).
extern "C" {
// NOLINTNEXTLINE: the name jemalloc looks for.
extern const char* const malloc_conf;
const char* const malloc_conf = "percpu_arena:percpu,background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}

int main(int argc, char** argv) { return kelvrin::mcp::ProgramMain(argc, argv); }
