// Decodes JPEG page images with jpeg-js and reports where they differ from a flat background.
// Usage: node deck_pages_peer.mjs R G B FROM_ROW TO_ROW FILE...
// One JSON object per file, in order: {"file", "width", "height", "strong": box, "faint": box},
// each box [left, top, right, bottom] (right and bottom exclusive) of the pixels in rows FROM_ROW
// to TO_ROW (exclusive) whose largest channel difference from (R, G, B) is above 48 (strong) or
// above 24 (faint); null when there are none. A file that does not decode prints {"file", "error"}.
import fs from 'node:fs';
import jpeg from 'jpeg-js';

const [r, g, b, fromRow, toRow] = process.argv.slice(2, 7).map(Number);
for (const file of process.argv.slice(7)) {
  try {
    const image = jpeg.decode(fs.readFileSync(file), { useTArray: true });
    const boxes = { strong: null, faint: null };
    const limits = { strong: 48, faint: 24 };
    for (let y = Math.max(0, fromRow); y < Math.min(image.height, toRow); ++y) {
      for (let x = 0; x < image.width; ++x) {
        const i = (y * image.width + x) * 4;
        const d = Math.max(Math.abs(image.data[i] - r), Math.abs(image.data[i + 1] - g), Math.abs(image.data[i + 2] - b));
        for (const key of ['strong', 'faint']) {
          if (d <= limits[key]) continue;
          const box = boxes[key];
          if (!box) boxes[key] = [x, y, x + 1, y + 1];
          else {
            box[0] = Math.min(box[0], x);
            box[1] = Math.min(box[1], y);
            box[2] = Math.max(box[2], x + 1);
            box[3] = Math.max(box[3], y + 1);
          }
        }
      }
    }
    console.log(JSON.stringify({ file, width: image.width, height: image.height, ...boxes }));
  } catch (e) {
    console.log(JSON.stringify({ file, error: String(e) }));
  }
}
