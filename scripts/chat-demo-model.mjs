// A scripted OpenAI-style chat model on 127.0.0.1 for scripts/chat-demo. It prints its port on
// the first line of standard output, then serves streamed chat completions: while the request
// offers the tool named by DEMO_TOOL and holds no tool result yet, it calls that tool; otherwise
// it answers with a short text that quotes how many characters the tool result had. The
// call's arguments are DEMO_TOOL_ARGS (JSON text, default {}). A GET of
// the models list (the key check) answers an empty list.
import http from 'node:http';

const tool = process.env.DEMO_TOOL || 'mcp__zorv-media__list_skills';
const toolArgs = process.env.DEMO_TOOL_ARGS || '{}';

function sse(res, chunks) {
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  for (const c of chunks) res.write(`data: ${JSON.stringify(c)}\n\n`);
  res.end('data: [DONE]\n\n');
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    if (req.method === 'GET' && req.url.endsWith('/models')) {  // the key check
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ data: [] }));
      return;
    }
    let request = {};
    try { request = JSON.parse(body); } catch { /* answered as plain text below */ }
    const offered = (request.tools || []).some((t) => t.function && t.function.name === tool);
    const results = (request.messages || []).filter((m) => m.role === 'tool');
    process.stderr.write(`model request ${req.url}: ${(request.tools || []).length} tools offered, ` +
                        `${results.length} tool results\n`);
    if (offered && results.length === 0) {
      sse(res, [
        { choices: [{ delta: { tool_calls: [{ index: 0, id: 'call_demo_1', type: 'function',
                                              function: { name: tool, arguments: toolArgs } }] } }] },
        { choices: [{ delta: {}, finish_reason: 'tool_calls' }] },
      ]);
      return;
    }
    const size = results.length ? String(results[0].content || '').length : 0;
    const text = results.length
      ? `I checked your workspace: the tool answered with ${size} characters.`
      : 'Hello from the scripted model.';
    sse(res, [
      { choices: [{ delta: { content: text } }] },
      { choices: [{ delta: {}, finish_reason: 'stop' }],
        usage: { prompt_tokens: 12, completion_tokens: 9 } },
    ]);
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
