// Prints json-stable-stringify's text of every JSON line of standard input, one line each.
// Usage: node stable_stringify_peer.mjs < values.jsonl
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(import.meta.url);
const stringify = require('json-stable-stringify');

for (const line of readFileSync(0, 'utf8').split('\n')) {
  if (line.length) process.stdout.write(stringify(JSON.parse(line)) + '\n');
}
