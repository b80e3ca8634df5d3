// A scripted OpenAI-style chat model on 127.0.0.1 for scripts/chat-demo. It prints its port on
// the first line of standard output, then serves streamed chat completions: while the request
// offers the tool named by DEMO_TOOL and holds no tool result yet, it calls that tool; otherwise
// it answers with a short text that quotes how many characters the tool result had. The
// call's arguments are DEMO_TOOL_ARGS (JSON text, default {}), or with DEMO_TOOL_ARGS_BYTES=N an
// object {"pad":"a..."} of N bytes; DEMO_TOOL_CALLS (default 1) is how many calls of it that reply
// makes. Each request is logged with the byte length of its body. With DEMO_ENDLESS=1 every chat reply is instead text in
// deltas of 64 KiB that never ends (until the client goes). A GET of the models list (the key
// check) answers an empty list.
//
// It also stands in for the brand analysis's model: the research summary, the brand identity
// compile (every required value, with content in a few dimensions) and the six deep-dive passes
// (the pass's smallest count of observations over the kinds its prompt names), each told apart
// by its system prompt, and embeddings (a small fixed vector). Each brand request's first 300
// characters of user text go to the log. The brand-guidelines draft answers a short markdown
// document titled with the request's client name.
import http from 'node:http';

const tool = process.env.DEMO_TOOL || 'mcp__zorv-media__list_skills';
const padBytes = Number(process.env.DEMO_TOOL_ARGS_BYTES || '0');
const toolArgs = padBytes > 0 ? JSON.stringify({ pad: 'a'.repeat(Math.max(0, padBytes - 10)) })
                              : process.env.DEMO_TOOL_ARGS || '{}';
const toolCalls = Number(process.env.DEMO_TOOL_CALLS || '1');
const endless = process.env.DEMO_ENDLESS === '1';

function endlessText(req, res) {
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  const line = `data: ${JSON.stringify({ choices: [{ delta: { content: 'z'.repeat(64 << 10) } }] })}\n\n`;
  let sent = 0;
  const more = () => {
    while (!res.destroyed) {
      sent += line.length;
      if (!res.write(line)) break;
    }
    if (!res.destroyed) res.once('drain', more);
  };
  res.on('close', () => process.stderr.write(`endless reply ended after ${sent} bytes\n`));
  more();
}

function sse(res, chunks) {
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  for (const c of chunks) res.write(`data: ${JSON.stringify(c)}\n\n`);
  res.end('data: [DONE]\n\n');
}

const REQUIRED = {
  who: { background: '', working_on_now: '', recent_projects: [], details: [] },
  brand_info: { name: '', tagline: '', category: '', positioning: '', vision: '', mission: '',
                origin_story: '' },
  brand_values: { core_values: [], brand_promise: '', differentiators: [], non_negotiables: [] },
  target_audience: { demographics: { age_range: '', gender: '', income_level: '' },
                     psychographics: { lifestyle: '', values: [], behavior: '' } },
  tone_of_voice: { personality_traits: [], communication_style: '', avoid: [], tone_dos: [],
                   tone_donts: [] },
  visual_identity: { color_system: { primary_colors: [], secondary_colors: [],
                                     color_usage_rules: '' } },
  photography: { style: { keywords: [], camera_feel: '', pose_guidelines: '', casting_attitude: '' },
                 technical: { lighting: '', contrast: '', color_grading: '' } },
  brand_behavior: { do_dont: { visual_dos: [], visual_donts: [], copy_dos: [], copy_donts: [] } },
};

function brandReply(request) {
  const messages = request.messages || [];
  const text = (m) => (typeof m.content === 'string' ? m.content : JSON.stringify(m.content || ''));
  const system = text(messages.find((m) => m.role === 'system') || {});
  const user = text(messages.find((m) => m.role === 'user') || {});
  const log = (what) => process.stderr.write(`brand ${what} request (${request.model}): ` +
                                             `${user.slice(0, 300).replace(/\n/g, ' ')}\n`);
  if (system.startsWith("Summarize the brand's visual identity")) {
    log('summary');
    return 'Deep teal and sand, calm coastal photography in soft daylight, plainspoken copy.';
  }
  if (system.startsWith('You draft a compact brand-guidelines working document')) {
    log('guidelines');
    const client = (/^Client: (.*)$/m.exec(user) || [null, 'Client'])[1];
    return `\n# ${client} Brand Guidelines\nv1 · drafted by the scripted model\n\n## Voice\nPlain and warm.\n`;
  }
  if (system.startsWith('You are a Brand Identity Analyst')) {
    log('compile');
    const out = structuredClone(REQUIRED);
    out.brand_info.tagline = 'Fair winds';
    out.brand_info.category = 'Outdoor apparel';
    out.target_audience.demographics.age_range = '25-40';
    out.tone_of_voice.personality_traits = ['warm', 'plainspoken'];
    return JSON.stringify(out);
  }
  const kinds = /Use kinds: ((?:"[a-z_]+"(?:, )?)+)/.exec(system);
  const minimum = /array of (\d+)[–-]\d+/.exec(system);
  if (kinds && minimum && system.includes('Return ONLY a JSON array')) {
    log('deep-dive');
    const names = kinds[1].split(', ').map((k) => k.replace(/"/g, ''));
    const out = [];
    for (let j = 0; j < Number(minimum[1]); ++j)
    {
      const kind = names[j % names.length];
      const subject = `observation ${j + 1} on ${kind.replace(/_/g, ' ')}`;
      out.push({ kind, text: kind === 'dont' ? `Avoid breaking ${subject}.` : `Keep to ${subject}.` });
    }
    return JSON.stringify(out);
  }
  return null;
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
    if (req.url.endsWith('/embeddings')) {
      const inputs = [].concat(request.input ?? []);
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ object: 'list',
        data: inputs.map((_, index) => ({ index, embedding: [0.5, 0.25, 1] })) }));
      return;
    }
    const brand = brandReply(request);
    if (brand !== null) {
      sse(res, [
        { choices: [{ delta: { content: brand } }] },
        { choices: [{ delta: {}, finish_reason: 'stop' }],
          usage: { prompt_tokens: 900, completion_tokens: 300 } },
      ]);
      return;
    }
    const offered = (request.tools || []).some((t) => t.function && t.function.name === tool);
    const results = (request.messages || []).filter((m) => m.role === 'tool');
    process.stderr.write(`model request ${req.url}: ${(request.tools || []).length} tools offered, ` +
                        `${results.length} tool results, ${Buffer.byteLength(body)} bytes\n`);
    for (const m of request.messages || []) {
      for (const c of m.tool_calls || []) {
        if (c.function && c.function.arguments.includes('omitted_bytes'))
          process.stderr.write(`  tool call ${c.id} arguments: ${c.function.arguments}\n`);
      }
    }
    if (endless) {
      endlessText(req, res);
      return;
    }
    if (offered && results.length === 0) {
      const calls = [];
      for (let i = 0; i < toolCalls; ++i) {
        calls.push({ index: i, id: `call_demo_${i + 1}`, type: 'function',
                     function: { name: tool, arguments: toolArgs } });
      }
      sse(res, [
        { choices: [{ delta: { tool_calls: calls } }] },
        { choices: [{ delta: {}, finish_reason: 'tool_calls' }] },
      ]);
      return;
    }
    const size = results.length ? String(results[0].content || '').length : 0;
    const refused = results.filter((m) => String(m.content || '').startsWith('Error:')).length;
    const text = results.length
      ? `I checked your workspace: the tool answered with ${size} characters` +
        (results.length > 1 ? ` (${results.length} results, ${refused} of them errors).` : '.')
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
