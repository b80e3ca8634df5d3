// Reads a receipts file from standard input with lossless-json and prints every sequence as the
// number's own text, one a line, then "<entity id> <seq>" for each latest entry.
// Usage: node receipts_seq_peer.mjs < file.sync-receipts.json
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(import.meta.url);
const { parse } = require('lossless-json');

const record = parse(readFileSync(0, 'utf8'));
for (const s of record.sequences) process.stdout.write(s.toString() + '\n');
for (const a of record.latest) process.stdout.write(a.entity_id + ' ' + a.seq.toString() + '\n');
