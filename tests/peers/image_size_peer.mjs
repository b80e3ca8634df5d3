// Image fixtures made by real encoders and their sizes as real size readers see them, for the
// board's guess_dimensions. Usage: node image_size_peer.mjs OUT_DIR
// Writes PNG files (pngjs) and JPEG files (jpeg-js: baseline, baseline with a large EXIF
// segment, the same with the frame marker made progressive, and one with a comment before a
// large EXIF segment) into OUT_DIR and prints one JSON object per file:
//   {"file": name, "imageSize": [w, h], "probe": [w, h]}
// (null where a reader finds no size).
import fs from 'node:fs';
import path from 'node:path';
import { PNG } from 'pngjs';
import jpeg from 'jpeg-js';
import { imageSize } from 'image-size';
import probe from 'probe-image-size';

const out = process.argv[2];
fs.mkdirSync(out, { recursive: true });

function pixels(w, h) {
  const data = Buffer.alloc(w * h * 4);
  for (let i = 0; i < data.length; i += 4) {
    data[i] = (i / 4) % 256;
    data[i + 1] = 128;
    data[i + 2] = 255 - ((i / 4) % 256);
    data[i + 3] = 255;
  }
  return data;
}

function png(w, h) {
  const image = new PNG({ width: w, height: h });
  image.data = pixels(w, h);
  return PNG.sync.write(image);
}

function jpg(w, h, options = {}) {
  return jpeg.encode({ width: w, height: h, data: pixels(w, h), ...options }, 80).data;
}

// The first baseline frame marker (FF C0) made progressive (FF C2): the header reads the same.
function progressive(bytes) {
  const copy = Buffer.from(bytes);
  for (let i = 2; i + 1 < copy.length; i++) {
    if (copy[i] === 0xff && copy[i + 1] === 0xc0) {
      copy[i + 1] = 0xc2;
      return copy;
    }
  }
  throw new Error('no baseline frame');
}

const exif = Buffer.concat([Buffer.from('Exif\0\0'), Buffer.alloc(60000, 0x41)]);
const files = {
  'small.png': png(1, 1),
  'wide.png': png(640, 3),
  'tall.PNG': png(7, 513),
  'baseline.jpg': jpg(320, 200),
  'odd.jpeg': jpg(33, 17),
  'exif.jpg': jpg(64, 48, { exifBuffer: exif }),
  'exif-progressive.jpg': progressive(jpg(120, 90, { exifBuffer: exif })),
  'comment-exif.jpg': jpg(50, 70, { comments: ['made for the board'], exifBuffer: exif }),
};

for (const [name, bytes] of Object.entries(files)) {
  fs.writeFileSync(path.join(out, name), bytes);
  let a = null;
  try {
    const s = imageSize(new Uint8Array(bytes));
    a = [s.width, s.height];
  } catch {
    a = null;
  }
  const p = probe.sync(Buffer.from(bytes));
  console.log(JSON.stringify({ file: name, imageSize: a, probe: p ? [p.width, p.height] : null }));
}
