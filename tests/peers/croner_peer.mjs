// Prints croner's next instants of every "zone<TAB>after<TAB>count<TAB>expression" line of standard
// input: one line per input line, the instants in UTC ISO form separated by spaces, or "error "
// and croner's message when it refuses the expression.
// Usage: node croner_peer.mjs < cases.tsv
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(import.meta.url);
const { Cron } = require('croner');

for (const line of readFileSync(0, 'utf8').split('\n')) {
  if (!line.length) continue;
  const [zone, after, count, expr] = line.split('\t');
  try {
    const job = new Cron(expr, { timezone: zone, paused: true, mode: '5-part' });
    const runs = job.nextRuns(Number(count), new Date(after));
    process.stdout.write(runs.map((d) => d.toISOString()).join(' ') + '\n');
  } catch (e) {
    process.stdout.write('error ' + String(e.message).replace(/\s+/g, ' ') + '\n');
  }
}
