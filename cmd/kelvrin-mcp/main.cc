// kelvrin-mcp: the MCP server that offers the kelvrin toolkit to coding
// agents, over standard input and output or over streamable HTTP. What it
// does, and how it stops, is in internal/mcp/program.h. It is linked with
// jemalloc (see internal/base/allocator.h).
#include "internal/mcp/program.h"

int main(int argc, char** argv) { return kelvrin::mcp::ProgramMain(argc, argv); }
