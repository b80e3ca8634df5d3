// The same SVG drawn by resvg (npm @resvg/resvg-js) and compared with our PNG by pixelmatch.
// Usage: node resvg_peer.mjs IN.svg SCALE BACKGROUND OURS.png
// Prints {"width", "height"} of resvg's drawing, {"oursWidth", "oursHeight"} of OURS.png and
// "mismatched", the pixels pixelmatch (threshold 0.1, anti-aliasing allowed) counts as
// different; -1 when the sizes differ.
import fs from 'node:fs';
import resvgJs from '@resvg/resvg-js';
import pixelmatch from 'pixelmatch';
import { PNG } from 'pngjs';

const [svgFile, scale, background, oursFile] = process.argv.slice(2);
const drawn = new resvgJs.Resvg(fs.readFileSync(svgFile), {
  fitTo: { mode: 'zoom', value: Number(scale) },
  background,
  font: { loadSystemFonts: false },
}).render();
const ours = PNG.sync.read(fs.readFileSync(oursFile));
let mismatched = -1;
if (drawn.width === ours.width && drawn.height === ours.height) {
  mismatched = pixelmatch(drawn.pixels, ours.data, null, ours.width, ours.height, { threshold: 0.1 });
}
process.stdout.write(JSON.stringify({
  width: drawn.width, height: drawn.height, oursWidth: ours.width, oursHeight: ours.height, mismatched,
}) + '\n');
