// A scripted OpenAI-style chat model on 127.0.0.1 for design sessions run by a running instance.
// It writes "port N" on the first line of standard output and ends when its standard input ends
// (tests/support/node_script.hpp); meanwhile it serves chat completions, streamed or not as the
// request asks:
//   - the team planner's call (its last message starts "Design brief:") gets a team of two board
//     agents, "Left" and "Right";
//   - a board agent's call (its system prompt names its assigned canvas region) that offers the
//     create_board_node tool and holds no tool result yet calls it once, for a text input node
//     placed inside that region; once the request holds a tool result, it answers with a closing
//     line;
//   - every other call gets a closing line of prose.
// A request whose body holds the text HOLD-THE-TEAM and comes from a board agent is never
// answered (the connection stays open), so that a test can end the instance mid-session.
// A GET of the models list (the key check) answers an empty list. Each request is logged on
// standard error as one line: "<kind> <tool results> <message count>".
import http from 'node:http';

const placeTool = 'mcp__zorv-canvas__create_board_node';
const regionText =
  /assigned canvas region is x (-?[\d.]+), y (-?[\d.]+), width ([\d.]+), height ([\d.]+)/;

function textOf(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.map((p) => (p && p.text) || '').join('');
  return '';
}

function systemText(request) {
  const parts = [];
  if (typeof request.system === 'string') parts.push(request.system);
  for (const m of request.messages || []) if (m.role === 'system') parts.push(textOf(m.content));
  return parts.join('\n');
}

// The streamed form of one answer: its text, or its one tool call.
function stream(res, answer) {
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  const send = (c) => res.write(`data: ${JSON.stringify(c)}\n\n`);
  if (answer.call) {
    send({ choices: [{ index: 0, delta: { role: 'assistant', tool_calls: [{
      index: 0, id: answer.call.id, type: 'function',
      function: { name: answer.call.name, arguments: JSON.stringify(answer.call.args) } }] } }] });
    send({ choices: [{ index: 0, delta: {}, finish_reason: 'tool_calls' }] });
  } else {
    send({ choices: [{ index: 0, delta: { role: 'assistant', content: answer.text } }] });
    send({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }],
           usage: { prompt_tokens: 12, completion_tokens: 9 } });
  }
  res.end('data: [DONE]\n\n');
}

function whole(res, answer, model) {
  const message = answer.call
    ? { role: 'assistant', content: null, tool_calls: [{ id: answer.call.id, type: 'function',
        function: { name: answer.call.name, arguments: JSON.stringify(answer.call.args) } }] }
    : { role: 'assistant', content: answer.text };
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ id: 'c1', object: 'chat.completion', created: 1, model,
    choices: [{ index: 0, message, finish_reason: answer.call ? 'tool_calls' : 'stop' }],
    usage: { prompt_tokens: 12, completion_tokens: 9 } }));
}

let calls = 0;

function answerFor(request, body) {
  const messages = request.messages || [];
  const last = messages.length ? textOf(messages[messages.length - 1].content) : '';
  const results = messages.filter((m) => m.role === 'tool').length;
  if (last.startsWith('Design brief:')) {
    const plan = { agents: [
      { name: 'Left', role: 'board', prompt: 'the left half of the board' },
      { name: 'Right', role: 'board', prompt: 'the right half of the board' },
    ] };
    return { kind: 'planner', text: JSON.stringify(plan) };
  }
  const region = systemText(request).match(regionText);
  if (region) {
    if (body.includes('HOLD-THE-TEAM')) return { kind: 'hold' };
    const offered = (request.tools || []).some((t) => t.function && t.function.name === placeTool);
    if (offered && results === 0) {
      const [x, y, w, h] = region.slice(1).map(Number);
      calls += 1;
      return { kind: 'agent-call', call: { id: `call_node_${calls}`, name: placeTool, args: {
        nodeKind: 'input', inputType: 'text', label: `Direction ${calls}`,
        text: `Direction ${calls}: warm light, quiet palette.`,
        x: x + Math.min(20, w / 4), y: y + Math.min(20, h / 4) } } };
    }
    return { kind: 'agent-done', text: 'I placed my direction node in my region.' };
  }
  return { kind: 'other', text: 'Finished.' };
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    if (req.method === 'GET' && req.url.endsWith('/models')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ data: [] }));
      return;
    }
    let request = {};
    try { request = JSON.parse(body); } catch { /* an empty request: a closing line */ }
    const answer = answerFor(request, body);
    const results = (request.messages || []).filter((m) => m.role === 'tool').length;
    process.stderr.write(`${answer.kind} ${results} ${(request.messages || []).length}\n`);
    if (answer.kind === 'hold') return;  // left open until the client goes
    if (request.stream) stream(res, answer);
    else whole(res, answer, request.model || 'scripted');
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
