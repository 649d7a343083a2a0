// kelvrin-mcp: the MCP server that offers the kelvrin toolkit to coding
// agents, over standard input and output or over streamable HTTP. What it
// does, and how it stops, is in internal/mcp/program.h.
#include "internal/base/allocator.h"
#include "internal/mcp/program.h"

int main(int argc, char** argv) {
  // A long-running server: freed memory goes back to the kernel as glibc
  // does by default, a large answer's as soon as it is freed, and what is
  // left free in the heaps once no call has run for a moment (see
  // internal/mcp/hand_back.h).
  kelvrin::base::GiveLargeBlocksOwnMappings();
  return kelvrin::mcp::ProgramMain(argc, argv);
}
