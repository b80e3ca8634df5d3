// An MCP server over streamable HTTP with sessions (a random id per initialize) and event-stream
// replies: the SDK's own McpServer and StreamableHTTPServerTransport, one pair per session, on
// 127.0.0.1 at the port given as PORT. Its tools stand in for a render service:
// "submit_workflow" answers a job id, "get_job_status" reports the job running once and then
// completed, "get_output" lists the image at IMAGE_URL.
import { createServer } from "node:http";
import { randomUUID } from "node:crypto";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

const jobs = new Map();
const text = (value) => ({ content: [{ type: "text", text: JSON.stringify(value) }] });

function mcpServer() {
  const server = new McpServer({ name: "zorv-render-peer", version: "1.0.0" });
  server.registerTool(
    "submit_workflow",
    { description: "Queues a workflow", inputSchema: { workflow: z.record(z.string(), z.any()) } },
    async ({ workflow }) => {
      const id = `job-${jobs.size + 1}`;
      jobs.set(id, { polls: 0, nodes: Object.keys(workflow).length });
      return text({ prompt_id: id, queued: true });
    },
  );
  server.registerTool(
    "get_job_status",
    { description: "A job's status", inputSchema: { prompt_id: z.string() } },
    async ({ prompt_id }) => {
      const job = jobs.get(prompt_id);
      if (!job) return { isError: true, content: [{ type: "text", text: `no job ${prompt_id}` }] };
      job.polls += 1;
      return text({ job_status: job.polls > 1 ? "Completed" : "running" });
    },
  );
  server.registerTool(
    "get_output",
    {
      description: "A job's outputs",
      inputSchema: { prompt_id: z.string(), client_os: z.string(), inline_urls: z.boolean() },
    },
    async ({ prompt_id }) => text({ prompt_id, results: [{ url: process.env.IMAGE_URL }] }),
  );
  return server;
}

const transports = new Map();
const port = Number(process.env.PORT);
createServer(async (req, res) => {
  const sid = req.headers["mcp-session-id"];
  let transport = typeof sid === "string" ? transports.get(sid) : undefined;
  if (!transport) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    await mcpServer().connect(transport);
  }
  await transport.handleRequest(req, res);
}).listen(port, "127.0.0.1", () => console.log(`listening on 127.0.0.1:${port}`));
