// Reads a CSV file on standard input with csv-parse, strictly: quotes must be well formed
// (relax_quotes off), every record must have exactly as many fields as the header (22), and
// nothing is trimmed, cast or skipped. Prints the records as one JSON list of lists of texts;
// exits 2 with the parser's message on standard error when the file does not read so.
// Usage: node analytics_csv_peer.mjs < export.csv
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(import.meta.url);
const { parse } = require('csv-parse/sync');

try {
  const records = parse(readFileSync(0, 'utf8'), {
    bom: false,
    cast: false,
    relax_quotes: false,
    relax_column_count: false,
    skip_empty_lines: false,
    trim: false,
  });
  const bad = records.findIndex((r) => r.length !== 22);
  if (bad >= 0) throw new Error(`record ${bad} has ${records[bad].length} fields`);
  process.stdout.write(JSON.stringify(records) + '\n');
} catch (e) {
  process.stderr.write(String(e && e.message ? e.message : e) + '\n');
  process.exit(2);
}
