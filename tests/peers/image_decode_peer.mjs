// Decodes image files with real decoders and prints what they read. Usage:
// node image_decode_peer.mjs FILE... : one JSON object per file, in order:
//   {"file": path, "width": w, "height": h, "corner": [r, g, b, a]}
// (the top-left pixel); PNG through pngjs, JPEG (".jpg") through jpeg-js, by the file's
// extension. A file that does not decode prints {"file": path, "error": text}.
import fs from 'node:fs';
import { PNG } from 'pngjs';
import jpeg from 'jpeg-js';

for (const file of process.argv.slice(2)) {
  try {
    const bytes = fs.readFileSync(file);
    const image = file.endsWith('.jpg') ? jpeg.decode(bytes, { useTArray: true }) : PNG.sync.read(bytes);
    const d = image.data;
    console.log(JSON.stringify({ file, width: image.width, height: image.height, corner: [d[0], d[1], d[2], d[3]] }));
  } catch (e) {
    console.log(JSON.stringify({ file, error: String(e) }));
  }
}
