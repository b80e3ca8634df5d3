// Reads a Markdown document on standard input with markdown-it (GFM tables on, as the default
// preset has them) and prints what a reader of it sees, as one JSON object: `headings` (every
// heading as {tag, text}) and `tables` (every table as a list of rows, the header row first, each
// row the list of its cells' source texts as markdown-it splits them).
// Usage: node media_plan_peer.mjs < plan.md
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(import.meta.url);
const MarkdownIt = require('markdown-it');

const md = new MarkdownIt();
const tokens = md.parse(readFileSync(0, 'utf8'), {});
const out = { headings: [], tables: [] };
let table = null;
let row = null;
for (let i = 0; i < tokens.length; i++) {
  const t = tokens[i];
  if (t.type === 'heading_open') out.headings.push({ tag: t.tag, text: tokens[i + 1].content });
  if (t.type === 'table_open') table = [];
  if (t.type === 'table_close') {
    out.tables.push(table);
    table = null;
  }
  if (t.type === 'tr_open') row = [];
  if (t.type === 'tr_close') {
    table.push(row);
    row = null;
  }
  if ((t.type === 'th_open' || t.type === 'td_open') && row) row.push(tokens[i + 1].type === 'inline' ? tokens[i + 1].content : '');
}
process.stdout.write(JSON.stringify(out) + '\n');
