// Reads a Markdown document on standard input with markdown-it and prints what a reader of it
// sees, as one JSON object: `headings` (every heading as {tag, text}), `records` (the JSON of
// every HTML block that is a "zorv-post" comment, parsed; null for a block that is not one),
// `html` (every HTML block's text) and `paragraphs` (every paragraph rendered as HTML).
// Usage: node markdown_sheet_peer.mjs < sheet.md
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(import.meta.url);
const MarkdownIt = require('markdown-it');

// HTML on, as CommonMark reads a document: a comment line is an HTML block.
const md = new MarkdownIt({ html: true });
const tokens = md.parse(readFileSync(0, 'utf8'), {});
const out = { headings: [], records: [], html: [], paragraphs: [] };
for (let i = 0; i < tokens.length; i++) {
  const t = tokens[i];
  if (t.type === 'heading_open') out.headings.push({ tag: t.tag, text: tokens[i + 1].content });
  if (t.type === 'html_block') {
    out.html.push(t.content);
    const m = /^<!-- zorv-post (.*) -->\n?$/s.exec(t.content);
    out.records.push(m ? JSON.parse(m[1]) : null);
  }
  if (t.type === 'paragraph_open') {
    out.paragraphs.push(md.renderer.renderInline(tokens[i + 1].children, md.options, {}));
  }
}
process.stdout.write(JSON.stringify(out) + '\n');
