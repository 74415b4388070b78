// The yardstick of the MCP client benchmark: the reference server's own SDK client calling its
// "echo" tool over stdio. Usage: node mcp_sdk_echo.mjs <reference dir> <server program>
// It connects once, prints "ready", then for each line "CALLERS CALLS" read from its input runs
// CALLS tools/call requests spread over CALLERS concurrent callers on the one connection and
// prints the milliseconds they took.
import { createInterface } from "node:readline";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [referenceDir, serverProgram] = process.argv.slice(2);
const sdk = (path) => pathToFileURL(join(referenceDir, "node_modules/@modelcontextprotocol/sdk/dist/esm", path)).href;
const { Client } = await import(sdk("client/index.js"));
const { StdioClientTransport } = await import(sdk("client/stdio.js"));

const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command: serverProgram, args: ["stdio"], stderr: "ignore" }));

async function caller(count) {
  for (let i = 0; i < count; i++) {
    await client.callTool({ name: "echo", arguments: { message: "hi" } });
  }
}

process.stdout.write("ready\n");
for await (const line of createInterface({ input: process.stdin })) {
  const [callers, calls] = line.trim().split(/\s+/).map(Number);
  if (!callers || !calls) break;
  const start = process.hrtime.bigint();
  const each = Math.ceil(calls / callers);
  await Promise.all(Array.from({ length: callers }, () => caller(each)));
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  process.stdout.write(`${ms}\n`);
}
await client.close();
process.exit(0);
