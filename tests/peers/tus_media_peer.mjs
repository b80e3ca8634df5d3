// A media service for the upload tests: a real tus 1.0.0 server (@tus/server with its file
// store) behind a wrapper that speaks the service's own parts.
//   POST /upload/v2?workspace_id=W  a tus create named by "x-zorv-upload-intent"; the
//                                   acknowledgement headers come from onUploadCreate, and a
//                                   create of an intent whose upload is whole is answered here
//                                   as complete (the store would start it again with 201)
//   PATCH, HEAD /upload/<id>        the tus server itself (its offsets are the oracle)
//   GET, DELETE /media/<id>         the bytes of a whole upload / its retirement
//   GET /workspaces                 PEER_WORKSPACES (JSON), else []
// Every request needs "Authorization: Bearer PEER_TOKEN". An unsupported Tus-Resumable is 400.
// PEER_CUT_PATCH=N: the store keeps half of the Nth PATCH's body and the client's connection is
//                  cut without an answer.
// PEER_RESUME_CREATE=1: a create of an intent the store holds in part answers that upload as it
//                  stands (the store itself would start it again, empty).
// GET /_peer/log answers the requests seen so far (method, path, status).
// PEER_PORT picks the port (default: any free one). Prints "port N" once listening; exits when standard input ends.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { Server } from '@tus/server';
import { FileStore } from '@tus/file-store';

const token = process.env.PEER_TOKEN || 'peer-token';
const cutPatch = Number(process.env.PEER_CUT_PATCH || 0);
const resumeCreate = process.env.PEER_RESUME_CREATE === '1';
const workspaces = process.env.PEER_WORKSPACES || '[]';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tus-media-peer-'));
const store = new FileStore({ directory: dir });
const mediaOf = (id) => 'm-' + id.slice(0, 8);
const idOfMedia = new Map();
const retired = new Set();
const log = [];
let patches = 0;

const tus = new Server({
  path: '/upload',
  datastore: store,
  namingFunction: (req) => String(req.headers['x-zorv-upload-intent'] || ''),
  onUploadCreate: async (req, res, upload) => {
    const meta = upload.metadata || {};
    res.setHeader('X-Zorv-Media-Id', mediaOf(upload.id));
    res.setHeader('X-Zorv-Upload-Complete', 'false');
    if (meta.scope_owner_created_at != null) {
      res.setHeader('X-Zorv-Scope-Owner-Created-At', meta.scope_owner_created_at);
    }
    const expected = req.headers['x-zorv-expected-workspace-incarnation'];
    if (expected) res.setHeader('X-Zorv-Scope-Workspace-Incarnation', expected);
    idOfMedia.set(mediaOf(upload.id), upload.id);
    return res;
  },
});

async function wholeUpload(id) {
  try {
    const u = await store.getUpload(id);
    return u.size !== undefined && u.offset === u.size ? u : null;
  } catch {
    return null;
  }
}

function send(res, status, headers = {}, body = '') {
  res.writeHead(status, headers);
  res.end(body);
}

async function heldUpload(id) {
  try {
    return await store.getUpload(id);
  } catch {
    return null;
  }
}

// The first half of the PATCH body reaches the tus server over a connection of its own that is
// then dropped (as a client lost mid-body looks to it: it keeps what arrived); then the client's
// own connection is cut, so that it never sees an answer.
async function cut(req, res) {
  const body = [];
  for await (const chunk of req) body.push(chunk);
  const bytes = Buffer.concat(body);
  const inner = http.request({
    host: '127.0.0.1',
    port: server.address().port,
    method: 'PATCH',
    path: req.url,
    headers: { ...req.headers, 'x-peer-inner': '1' },
  });
  inner.on('error', () => {});
  inner.write(bytes.subarray(0, Math.floor(bytes.length / 2)));
  setTimeout(() => {
    inner.destroy();
    setTimeout(() => {
      log.push({ method: req.method, path: req.url, status: 0 });
      req.socket.destroy();
    }, 200);
  }, 200);
}

function acknowledgements(req, meta, id) {
  const headers = { 'X-Zorv-Media-Id': mediaOf(id), 'Tus-Resumable': '1.0.0' };
  if (meta.scope_owner_created_at != null) {
    headers['X-Zorv-Scope-Owner-Created-At'] = meta.scope_owner_created_at;
  }
  const expected = req.headers['x-zorv-expected-workspace-incarnation'];
  if (expected) headers['X-Zorv-Scope-Workspace-Incarnation'] = expected;
  return headers;
}

async function handle(req, res) {
  const url = new URL(req.url, 'http://peer');
  if (url.pathname === '/_peer/log') return send(res, 200, {}, JSON.stringify(log));
  if (req.headers.authorization !== 'Bearer ' + token) return send(res, 401);
  const isTus = url.pathname.startsWith('/upload');
  if (isTus && req.headers['tus-resumable'] !== '1.0.0') return send(res, 400);

  if (req.method === 'POST' && url.pathname === '/upload/v2') {
    const id = String(req.headers['x-zorv-upload-intent'] || '');
    const whole = id && (await wholeUpload(id));
    if (whole) {
      const headers = acknowledgements(req, whole.metadata || {}, id);
      headers['X-Zorv-Upload-Complete'] = 'true';
      return send(res, 201, headers);
    }
    const held = resumeCreate && id && (await heldUpload(id));
    if (held) {
      const headers = acknowledgements(req, held.metadata || {}, id);
      headers['X-Zorv-Upload-Complete'] = 'false';
      headers['Location'] = 'http://127.0.0.1:' + server.address().port + '/upload/' + id;
      return send(res, 201, headers);
    }
    req.url = '/upload';
    return tus.handle(req, res);
  }
  if (isTus && (req.method === 'PATCH' || req.method === 'HEAD')) {
    if (req.method === 'PATCH' && !req.headers['x-peer-inner'] && ++patches === cutPatch) return cut(req, res);
    return tus.handle(req, res);
  }
  if (url.pathname.startsWith('/media/')) {
    const media = decodeURIComponent(url.pathname.slice(7));
    const id = idOfMedia.get(media);
    if (!id || retired.has(media)) return send(res, 404);
    if (req.method === 'DELETE') {
      retired.add(media);
      return send(res, 204);
    }
    if (req.method === 'GET' && (await wholeUpload(id))) {
      return send(res, 200, { 'Content-Type': 'application/octet-stream' },
                  fs.readFileSync(path.join(dir, id)));
    }
    return send(res, 404);
  }
  if (req.method === 'GET' && url.pathname === '/workspaces') {
    return send(res, 200, { 'Content-Type': 'application/json' }, workspaces);
  }
  return send(res, 404);
}

const server = http.createServer((req, res) => {
  res.on('finish', () => log.push({ method: req.method, path: req.url, status: res.statusCode }));
  handle(req, res).catch((e) => {
    if (!res.headersSent) send(res, 500, {}, String(e));
  });
});
server.listen(Number(process.env.PEER_PORT || 0), '127.0.0.1', () => process.stdout.write('port ' + server.address().port + '\n'));
process.stdin.on('end', () => {
  server.close();
  fs.rmSync(dir, { recursive: true, force: true });
  process.exit(0);
});
process.stdin.resume();
