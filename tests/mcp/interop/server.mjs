// An MCP server over stdio with four registered tools: titles, output schemas, structured content,
// an isError result and a throwing handler.
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { z } from "zod";

const server = new McpServer({ name: "interop", version: "1.4.2" });

server.registerTool(
  "search",
  {
    title: "Search",
    description: "Find documents",
    inputSchema: { query: z.string(), limit: z.number().int().optional() },
    outputSchema: { hits: z.array(z.string()) },
  },
  async ({ query, limit }) => {
    const hits = [query, `${query}-${limit ?? 1}`];
    return { content: [{ type: "text", text: hits.join(",") }], structuredContent: { hits } };
  },
);

server.registerTool(
  "Read_File",
  { title: "Read a file", description: "Reads a file", inputSchema: { path: z.string() } },
  async ({ path }) => ({ content: [{ type: "text", text: `no such file: ${path}` }], isError: true }),
);

server.registerTool(
  "fs.read",
  { description: "Throws", inputSchema: { path: z.string() } },
  async () => {
    throw new Error("disk on fire");
  },
);

server.registerTool(
  "h\u00e9llo",
  {
    title: "Hello",
    inputSchema: { who: z.string() },
    outputSchema: { greeting: z.string() },
  },
  async ({ who }) => ({
    content: [{ type: "text", text: `hello ${who}` }, { type: "text", text: "!" }],
    structuredContent: { greeting: `hello ${who}` },
  }),
);

await server.connect(new StdioServerTransport());
