// An HTTPS peer for the client's tests and benchmark: Node's https server on 127.0.0.1 with the
// key and certificate of argv[2] (leaf.key, leaf.pem), files under /engine/ from argv[3], and
// routes that misbehave on purpose. Prints its port, counts TLS connections, ends after argv[4]
// seconds; argv[5] is its keep-alive timeout in seconds (5 when absent); argv[6], when given,
// the only TLS 1.3 suite it accepts (Node's own preference order otherwise).
'use strict';
const fs = require('fs');
const https = require('https');
const path = require('path');

const [certDir, fileDir, lifetime, keepAlive, suite] = process.argv.slice(2);
let connections = 0;
const big = Buffer.alloc(1 << 20, 0x61);

const server = https.createServer({
  key: fs.readFileSync(path.join(certDir, 'leaf.key')),
  cert: fs.readFileSync(path.join(certDir, 'leaf.pem')),
  ...(suite ? { ciphers: suite } : {}),
}, (req, res) => {
  const socket = req.socket;
  socket.served = (socket.served || 0) + 1;
  const url = new URL(req.url, 'https://x');
  const parts = url.pathname.split('/');
  switch (parts[1]) {
    case 'hello': res.setHeader('content-length', 5); return res.end('hello');
    case 'count': return res.end(String(connections));
    case 'chunked': res.write('ab'); res.write('cde'); return setTimeout(() => res.end('f'), 20);
    case 'bytes': { const n = Number(parts[2]); res.setHeader('content-length', n); return res.end(Buffer.alloc(n, 0x78)); }
    case 'stream': {  // parts[2] MiB with content-length, written as fast as the client reads
      let left = Number(parts[2]);
      res.setHeader('content-length', left * big.length);
      const pump = () => { while (left > 0) { left--; if (!res.write(big)) return res.once('drain', pump); } res.end(); };
      return pump();
    }
    case 'stall': return;  // never answers
    case 'interim-flood': {  // interim answers without end, as fast as the client reads
      const burst = Buffer.from('HTTP/1.1 100 Continue\r\n\r\n'.repeat(256));
      const pump = () => { while (!socket.destroyed) { if (!socket.write(burst)) return socket.once('drain', pump); } };
      return pump();
    }
    case 'drop-reused':  // a reused connection is closed without an answer
      if (socket.served > 1) return socket.destroy();
      return res.end('first');
    case 'close': res.setHeader('connection', 'close'); return res.end('bye');
    case 'engine': {
      const file = path.join(fileDir, ...parts.slice(2));
      if (!file.startsWith(fileDir) || !fs.existsSync(file) || !fs.statSync(file).isFile()) { res.statusCode = 404; return res.end(); }
      return res.end(fs.readFileSync(file));
    }
    case 'redirect': res.statusCode = 302; res.setHeader('Location', 'https://elsewhere.example/'); return res.end();
    default: res.statusCode = 404; return res.end('no such route');
  }
});
server.on('secureConnection', () => { connections++; });
server.keepAliveTimeout = Number(keepAlive || 5) * 1000;
server.listen(0, '127.0.0.1', () => { console.log(server.address().port); });
setTimeout(() => process.exit(0), Number(lifetime || 60) * 1000).unref();
