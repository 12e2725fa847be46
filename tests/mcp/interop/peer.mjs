// A stdio MCP client of server.mjs driven line by line: each input line is a JSON command, each answer
// one JSON line.
//   {"op":"list"}                                  -> {"tools":[...]}
//   {"op":"call","name":n,"arguments":{...}}       -> {"result":{...}} or {"error":{"code":c,"message":m}}
//     with "method": the request goes out under that JSON-RPC method instead of tools/call
//   {"op":"check","result":{...}}                  -> {"ok":true|false}
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { CallToolResultSchema } from "@modelcontextprotocol/sdk/types.js";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
const transport = new StdioClientTransport({ command: process.execPath, args: [path.join(here, "server.mjs")] });
const client = new Client({ name: "qel-interop-peer", version: "1.0.0" });
await client.connect(transport);

const out = (v) => process.stdout.write(JSON.stringify(v) + "\n");
const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  const cmd = JSON.parse(line);
  try {
    if (cmd.op === "list") {
      out({ tools: (await client.listTools()).tools });
    } else if (cmd.op === "call") {
      const params = { name: cmd.name, arguments: cmd.arguments };
      out({
        result: cmd.method
          ? await client.request({ method: cmd.method, params }, CallToolResultSchema)
          : await client.callTool(params),
      });
    } else if (cmd.op === "check") {
      out({ ok: CallToolResultSchema.safeParse(cmd.result).success });
    } else {
      out({ error: { code: -1, message: `unknown op ${cmd.op}` } });
    }
  } catch (e) {
    out({ error: { code: typeof e.code === "number" ? e.code : -1, message: String(e.message ?? e) } });
  }
}
await client.close();
