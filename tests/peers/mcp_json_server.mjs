// An MCP server over streamable HTTP that answers every request with one JSON document (no event
// streams, no session ids): the SDK's own McpServer and StreamableHTTPServerTransport with
// enableJsonResponse, a fresh pair per request, on 127.0.0.1 at the port given as PORT.
// Its "echo" and "get-sum" tools answer as server-everything's do.
import { createServer } from "node:http";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

function mcpServer() {
  const server = new McpServer({ name: "zorv-json-peer", version: "1.0.0" });
  server.registerTool(
    "echo",
    { description: "Echoes back the input string", inputSchema: { message: z.string().describe("Message to echo") } },
    async ({ message }) => ({ content: [{ type: "text", text: `Echo: ${message}` }] }),
  );
  server.registerTool(
    "get-sum",
    {
      description: "Returns the sum of two numbers",
      inputSchema: { a: z.number().describe("First number"), b: z.number().describe("Second number") },
    },
    async ({ a, b }) => ({ content: [{ type: "text", text: `The sum of ${a} and ${b} is ${a + b}.` }] }),
  );
  return server;
}

const port = Number(process.env.PORT);
createServer(async (req, res) => {
  const server = mcpServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res);
}).listen(port, "127.0.0.1", () => console.log(`listening on 127.0.0.1:${port}`));
