// A live-channel server on 127.0.0.1 built on ws (the package of this folder): it records each
// upgrade's target and offered protocols, selects "zorv", pings every connection once and
// records the pongs. PEER_MODE=refuse403 refuses every upgrade in verifyClient with 403.
// GET /_peer/log answers what it saw. Prints "port N" once listening; ends with its stdin.
import http from 'node:http';
import { WebSocketServer } from 'ws';

const mode = process.env.PEER_MODE || 'accept';
const log = { upgrades: [], selected: [], pongs: [] };

const server = http.createServer((req, res) => {
  if (req.url === '/_peer/log') {
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify(log));
    return;
  }
  res.statusCode = 404;
  res.end();
});

const wss = new WebSocketServer({
  server,
  verifyClient: (info, done) => {
    log.upgrades.push({
      target: info.req.url,
      protocols: info.req.headers['sec-websocket-protocol'] ?? null,
    });
    if (mode === 'refuse403') done(false, 403, 'not a member');
    else done(true);
  },
  handleProtocols: (protocols) => (protocols.has('zorv') ? 'zorv' : false),
});

wss.on('connection', (socket) => {
  log.selected.push(socket.protocol);
  socket.on('pong', (data) => log.pongs.push(data.toString()));
  socket.ping('peer-ping');
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
