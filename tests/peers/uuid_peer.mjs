// Prints, for every line of standard input, "<line> <valid> <version>" as uuid 14 judges it.
// Usage: node uuid_peer.mjs < names.txt
import { readFileSync } from 'node:fs';
import { validate, version } from 'uuid14';

for (const line of readFileSync(0, 'utf8').split('\n')) {
  if (!line.length) continue;
  const ok = validate(line);
  process.stdout.write(`${line} ${ok} ${ok ? version(line) : 0}\n`);
}
