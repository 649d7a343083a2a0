// Drives kelvrin-mcp through the official MCP TypeScript SDK client, as an
// agent would, and prints what it saw as one JSON object on standard output.
//
//   node mcp_client.mjs stdio /path/to/kelvrin-mcp
//   node mcp_client.mjs http http://127.0.0.1:PORT/mcp
//
// Steps: connect (initialize), list the tools, then call the endpoint
// search, the endpoint executor, the SQL tool, the context tool and a
// mirrored command. The calls are given as JSON in the environment variable
// MCP_CALLS: a list of {name, arguments}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [mode, target] = process.argv.slice(2);
const calls = JSON.parse(process.env.MCP_CALLS || "[]");

const transport =
  mode === "stdio"
    ? new StdioClientTransport({ command: target, args: [], env: { ...process.env }, stderr: "inherit" })
    : new StreamableHTTPClientTransport(new URL(target));

const client = new Client({ name: "kelvrin-e2e", version: "1.0.0" });
const out = { server: null, instructions: null, tools: [], calls: [] };
try {
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.instructions = client.getInstructions() ?? null;
  out.capabilities = client.getServerCapabilities();
  const listed = await client.listTools();
  out.tools = listed.tools.map((t) => ({
    name: t.name,
    annotations: t.annotations ?? null,
    required: t.inputSchema?.required ?? [],
    properties: Object.keys(t.inputSchema?.properties ?? {}),
  }));
  for (const call of calls) {
    try {
      const r = await client.callTool({ name: call.name, arguments: call.arguments ?? {} });
      out.calls.push({ name: call.name, isError: r.isError ?? false, content: r.content });
    } catch (e) {
      out.calls.push({ name: call.name, protocolError: String(e?.message ?? e) });
    }
  }
  if (mode !== "stdio" && transport.terminateSession) await transport.terminateSession();
} catch (e) {
  out.error = String(e?.stack ?? e);
} finally {
  await client.close();
}
process.stdout.write(JSON.stringify(out) + "\n");
process.exit(out.error ? 1 : 0);
