// Text drawn by resvg (npm @resvg/resvg-js, which sets text on paths itself) with exactly the
// given font files, compared with our PNG of the same SVG by pixelmatch.
// Usage: node resvg_text_peer.mjs IN.svg WIDTH OURS.png FONT_FILE...
// Prints {"width", "height", "mismatched", "ink", "oursInk"}: the pixels pixelmatch (threshold
// 0.1, anti-aliasing allowed) counts as different (-1 when the sizes differ) and the pixels with
// any coverage in resvg's drawing and in ours. resvg's drawing is written beside OURS.png as
// OURS.png.resvg.png.
import fs from 'node:fs';
import resvgJs from '@resvg/resvg-js';
import pixelmatch from 'pixelmatch';
import { PNG } from 'pngjs';

const [svgFile, width, oursFile, ...fontFiles] = process.argv.slice(2);
const drawn = new resvgJs.Resvg(fs.readFileSync(svgFile), {
  fitTo: { mode: 'width', value: Number(width) },
  font: { loadSystemFonts: false, fontFiles },
}).render();
fs.writeFileSync(`${oursFile}.resvg.png`, drawn.asPng());
const ours = PNG.sync.read(fs.readFileSync(oursFile));
const inked = (pixels) => {
  let n = 0;
  for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 0) n += 1;
  return n;
};
let mismatched = -1;
if (drawn.width === ours.width && drawn.height === ours.height) {
  mismatched = pixelmatch(drawn.pixels, ours.data, null, ours.width, ours.height, { threshold: 0.1 });
}
process.stdout.write(JSON.stringify({
  width: drawn.width, height: drawn.height, mismatched, ink: inked(drawn.pixels), oursInk: inked(ours.data),
}) + '\n');
