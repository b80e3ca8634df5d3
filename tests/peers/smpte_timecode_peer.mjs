// Prints smpte-timecode's non-drop text of every "frames fps" line of standard input.
// Usage: node smpte_timecode_peer.mjs < frames.txt
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(import.meta.url);
const Timecode = require('smpte-timecode');

for (const line of readFileSync(0, 'utf8').split('\n')) {
  if (!line.length) continue;
  const [frames, fps] = line.split(' ').map(Number);
  process.stdout.write(new Timecode(frames, fps, false).toString() + '\n');
}
