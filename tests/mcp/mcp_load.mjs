// Puts kelvrin-mcp under load through the official MCP TypeScript SDK client
// over streamable HTTP, in steps that the test paces:
//
//   node mcp_load.mjs http://127.0.0.1:PORT/mcp N TOOL ARGUMENTS_JSON
//
// 1. starts N calls of TOOL at once, prints "started", waits for a line;
// 2. pings (with a bound) and cancels the first call through its abort
//    signal (the SDK sends notifications/cancelled), prints "cancelled",
//    waits for a line;
// 3. ends the session (DELETE), prints "deleted", waits for a line;
// 4. closes and prints what it saw as one JSON object.
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, count, tool, argsJSON] = process.argv.slice(2);
const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
const step = async (name) => {
  process.stdout.write(name + "\n");
  await lines.next();
};

const out = { ping: null, cancelled: null, outcomes: [] };
const transport = new StreamableHTTPClientTransport(new URL(url));
const client = new Client({ name: "kelvrin-load", version: "1.0.0" });
try {
  await client.connect(transport);
  const aborts = [];
  const calls = [];
  for (let i = 0; i < Number(count); i++) {
    const abort = new AbortController();
    aborts.push(abort);
    calls.push(
      client
        .callTool({ name: tool, arguments: JSON.parse(argsJSON) }, undefined, {
          signal: abort.signal,
          timeout: 600000,
        })
        .then((r) => ({ result: r }), (e) => ({ error: String(e?.message ?? e) })),
    );
  }
  await step("started");
  const t0 = Date.now();
  try {
    // The bound only ends a hang (a ping held up by the running calls would
    // never be answered); it stays inside the test's own wait for the next
    // line.
    await client.ping({ timeout: 60000 });
    out.ping = { ok: true, ms: Date.now() - t0 };
  } catch (e) {
    out.ping = { ok: false, error: String(e?.message ?? e) };
  }
  aborts[0].abort("no longer needed");
  out.cancelled = await calls[0];
  await step("cancelled");
  await transport.terminateSession();
  await step("deleted");
  await client.close();
  out.outcomes = await Promise.all(calls.slice(1));
} catch (e) {
  out.error = String(e?.stack ?? e);
}
process.stdout.write(JSON.stringify(out) + "\n");
process.exit(out.error ? 1 : 0);
