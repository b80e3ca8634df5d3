// Document fixtures made by real writers, for the document text tests. Usage:
//   node doc_fixtures_peer.mjs OUT_DIR
// Word documents (jszip): stored.docx and deflated.docx hold the same entries, with the document
// XML read from DOCUMENT_XML in the environment, a comment on the first entry and one on the
// archive. PDFs (pdf-lib, Helvetica text, jpeg-js JPEGs):
//   mixed.pdf   three pages: text, nothing, text
//   chars.pdf   two pages of 49 and 50 letters
//   scans.pdf   ten pages, each one JPEG of its own (scan-N.jpg beside it) and no text
//   artwork.pdf twelve pages of text, except pages 3, 9 and 12: JPEGs and no text (page 9 two,
//               art-P-K.jpg beside it)
// Prints one JSON object: {"files": [names]}.
import fs from 'node:fs';
import path from 'node:path';
import JSZip from 'jszip';
import jpeg from 'jpeg-js';
import { PDFDocument, StandardFonts } from 'pdf-lib';

const out = process.argv[2];
fs.mkdirSync(out, { recursive: true });
const files = [];
function write(name, bytes) {
  fs.writeFileSync(path.join(out, name), bytes);
  files.push(name);
}

async function docx(name, compression) {
  const zip = new JSZip();
  zip.file('[Content_Types].xml', '<?xml version="1.0"?><Types/>', { comment: 'types first' });
  zip.file('_rels/.rels', '<?xml version="1.0"?><Relationships/>');
  zip.file('word/styles.xml', '<?xml version="1.0"?><w:styles/>');
  zip.file('word/document.xml', process.env.DOCUMENT_XML);
  const bytes = await zip.generateAsync({ type: 'nodebuffer', compression, comment: 'made by the tests' });
  write(name, bytes);
}

async function textPdf(name, texts) {
  const doc = await PDFDocument.create();
  const font = await doc.embedFont(StandardFonts.Helvetica);
  for (const text of texts) {
    const page = doc.addPage([612, 792]);
    if (text) page.drawText(text, { x: 50, y: 700, size: 11, font });
  }
  write(name, await doc.save());
}

function photo(w, h, seed) {
  const data = Buffer.alloc(w * h * 4);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 4;
      data[i] = (x * 3 + seed * 40) % 256;
      data[i + 1] = (y * 2 + seed * 17) % 256;
      data[i + 2] = ((x ^ y) + seed * 5) % 256;
      data[i + 3] = 255;
    }
  }
  return jpeg.encode({ width: w, height: h, data }, 85).data;
}

async function scans(name, count) {
  const doc = await PDFDocument.create();
  for (let n = 1; n <= count; n++) {
    const bytes = photo(300 + n, 200, n);
    write(`scan-${n}.jpg`, bytes);
    const image = await doc.embedJpg(bytes);
    const page = doc.addPage([612, 792]);
    page.drawImage(image, { x: 50, y: 300, width: 301 + n, height: 200 });
  }
  write(name, await doc.save());
}

async function artwork(name) {
  const doc = await PDFDocument.create();
  const font = await doc.embedFont(StandardFonts.Helvetica);
  const art = { 3: 1, 9: 2, 12: 1 };
  for (let p = 1; p <= 12; p++) {
    const page = doc.addPage([612, 792]);
    if (!art[p]) {
      page.drawText(`Page ${p}: the lookbook keeps its palette warm and its type set in one face.`,
                    { x: 50, y: 700, size: 11, font });
      continue;
    }
    for (let k = 1; k <= art[p]; k++) {
      const bytes = photo(200 + p * 10 + k, 150, p * 3 + k);
      write(`art-${p}-${k}.jpg`, bytes);
      const image = await doc.embedJpg(bytes);
      page.drawImage(image, { x: 50, y: 100 + 300 * (k - 1), width: 250, height: 180 });
    }
  }
  write(name, await doc.save());
}

await docx('stored.docx', 'STORE');
await docx('deflated.docx', 'DEFLATE');
await textPdf('mixed.pdf', [
  'The brand voice is warm, direct and never salesy in any channel we use.',
  '',
  'Campaign launch dates move with the product release calendar every year.',
]);
await textPdf('chars.pdf', [
  'abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvw',
  'abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwx',
]);
await scans('scans.pdf', 10);
await artwork('artwork.pdf');
process.stdout.write(JSON.stringify({ files }) + '\n');
