// The reference encoder of Upload-Metadata: tus-js-client uploads one byte per case (standard
// input: a JSON array of metadata objects, keys in order) to a capturing tus endpoint on
// 127.0.0.1, and the script prints the JSON array of the Upload-Metadata headers it sent.
import http from 'node:http';
import * as tus from 'tus-js-client';

const input = await new Promise((resolve) => {
  let text = '';
  process.stdin.on('data', (d) => (text += d));
  process.stdin.on('end', () => resolve(text));
});
const cases = JSON.parse(input);
const seen = [];
const server = http.createServer((req, res) => {
  if (req.method === 'POST') {
    seen.push(req.headers['upload-metadata'] ?? '');
    res.writeHead(201, { Location: '/files/' + seen.length, 'Tus-Resumable': '1.0.0' });
    return res.end();
  }
  req.resume();
  req.on('end', () => {
    res.writeHead(204, { 'Upload-Offset': '1', 'Tus-Resumable': '1.0.0' });
    res.end();
  });
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const endpoint = 'http://127.0.0.1:' + server.address().port + '/files';
for (const metadata of cases) {
  await new Promise((resolve, reject) => {
    const upload = new tus.Upload(Buffer.from('x'), {
      endpoint,
      metadata,
      uploadSize: 1,
      retryDelays: null,
      storeFingerprintForResuming: false,
      onSuccess: resolve,
      onError: reject,
    });
    upload.start();
  });
}
server.close();
process.stdout.write(JSON.stringify(seen));
