// A stand-in for the platform API, for the client's tests and benchmark: Node's https server with
// TLS 1.3 only on 127.0.0.1 and the npm `ws` server for the upload socket.
//
// argv: certificate directory (leaf.key, leaf.pem), scenario file (JSON), request log file,
// lifetime in seconds, and optionally the only TLS 1.3 suite to accept (Node's own preference
// order otherwise). Prints its port on the first line. Ends when its standard input closes
// (the test that started it went away) or when the lifetime is over.
//
// Every request is logged as one JSON line: method, path, headers, bodyBytes, bodySha256; the
// upload socket adds lines of kind "socket" (the upgrade, acknowledgements sent, the bundle's
// digest on completion, an abort). The scenario chooses the platform's state and its refusals:
//   tokens: access tokens the platform accepts (sign-in adds its own)
//   keys: public keys (base64) registered with an account
//   challengeTtlSeconds: how long a challenge stays valid (negative: born expired)
//   games: ids of existing games; limits: {maxBytes, maxPaths}
//   clientPublished: false makes every upload's answer say that no client was published
//   deployment: list of statuses the logs query walks through; logs: its text
//   overrides: [{method, path (prefix), status, headers, body (object or text), times}] answered
//     before anything else, `times` times (forever when absent)
//   remote: {maxPartBytes, conflictOnPut: {put: N, keep: K}}: the N-th part upload of an object
//     is answered 409 with receivedBytes K, and the object keeps only its first K bytes;
//     prune: {released, releasedBytes}: the missing list does not fit until a prune request
//     (which answers those counts), and never when `fits` is false too
//   socket: {mode: "normal" | "close1011" | "silent" | "error507" | "stall" | "flood", limitBytes,
//     ackBytes, floodBytes, floodMessageBytes}: "stall" stops reading after ready and sends
//     nothing more; "flood" sends floodBytes of binary messages of floodMessageBytes after ready,
//     as fast as TCP takes them, then goes on as "normal" (its log line says how long it took)
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const path = require('path');
const { WebSocketServer } = require('ws');

const [certDir, scenarioPath, logPath, lifetime, suite] = process.argv.slice(2);
let scenarioText = null;
let scenario, tokens, keys, games, challenges, objects, overrideUses, deploymentPoll, newGames, pruned;

// A test may rewrite the scenario between operations; the platform then starts afresh from it.
function refresh() {
  const text = fs.readFileSync(scenarioPath, 'utf8');
  if (text === scenarioText) return;
  scenarioText = text;
  scenario = JSON.parse(text);
  tokens = new Set(scenario.tokens || []);
  keys = new Set(scenario.keys || []);
  games = new Map((scenario.games || []).map((id) => [id, { id, displayName: id }]));
  challenges = new Map();
  objects = new Map();  // name -> { data, puts, stored }
  overrideUses = new Map();
  deploymentPoll = 0;
  newGames = 0;
  pruned = false;
}
refresh();

function log(entry) { fs.appendFileSync(logPath, JSON.stringify(entry) + '\n'); }

function send(res, status, body, headers = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': typeof body === 'string' ? 'text/plain' : 'application/json', ...headers });
  res.end(text);
}

function bearer(req) {
  const m = /^Bearer (.*)$/.exec(req.headers.authorization || '');
  return m && tokens.has(m[1]) ? m[1] : null;
}

// The text the key signs: the seven payload members in a fixed order, written as JSON strings,
// with "+" in the nonce escaped.
function signedText(payload) {
  const names = [['challengeId', 'ChallengeId'], ['fingerprint', 'Fingerprint'], ['issuer', 'Issuer'],
    ['audience', 'Audience'], ['expiry', 'Expiry'], ['nonce', 'Nonce'], ['clientTimestamp', 'ClientTimestamp']];
  return '{' + names.map(([member, name]) => {
    let value = JSON.stringify(payload[member]);
    if (member === 'nonce') value = value.replace(/\+/g, '\\u002B');
    return JSON.stringify(name) + ':' + value;
  }).join(',') + '}';
}

function ed25519Key(base64) {
  const raw = Buffer.from(base64, 'base64');
  if (raw.length !== 32) return null;
  const der = Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), raw]);
  return crypto.createPublicKey({ key: der, format: 'der', type: 'spki' });
}

function challenge(req, res, body) {
  if (body.keyType !== 'Ed25519' || typeof body.keyData !== 'string') return send(res, 400, { error: 'unsupported key' });
  const id = crypto.randomUUID();
  const ttl = scenario.challengeTtlSeconds === undefined ? 300 : scenario.challengeTtlSeconds;
  const payload = {
    challengeId: id,
    fingerprint: 'SHA256:' + crypto.createHash('sha256').update(body.keyData).digest('base64'),
    issuer: 'https://platform.test/',
    audience: 'moltravine-publish',
    expiry: new Date(Date.now() + ttl * 1000).toISOString().replace('Z', '+00:00'),
    nonce: crypto.randomBytes(12).toString('base64') + '+/=',
    clientTimestamp: new Date().toISOString(),
    note: 'members past the seven are not signed',
  };
  challenges.set(id, { payload, key: body.keyData, expires: Date.now() + ttl * 1000 });
  send(res, 200, { challengeId: id, payload });
}

function complete(req, res, body) {
  const c = challenges.get(body.challengeId);
  if (!c || c.key !== body.keyData) return send(res, 400, { error: 'unknown challenge' });
  challenges.delete(body.challengeId);
  if (Date.now() > c.expires) return send(res, 401, { error: 'Challenge expired.' });
  if (!keys.has(body.keyData)) return send(res, 401, { error: 'Public key not registered or revoked.' });
  const key = ed25519Key(body.keyData);
  const signature = Buffer.from(String(body.signature || ''), 'base64');
  const good = key && crypto.verify(null, Buffer.from(signedText(c.payload), 'utf8'), key, signature);
  log({ kind: 'signature', good: Boolean(good), signed: signedText(c.payload) });
  if (!good) return send(res, 401, { error: 'Signature does not verify.' });
  const accessToken = 'at-' + crypto.randomBytes(16).toString('hex');
  tokens.add(accessToken);
  send(res, 200, { accessToken, refreshToken: 'rt-' + crypto.randomBytes(8).toString('hex'), userId: 'user-1' });
}

function uploadAnswer(game, mode, digest, created) {
  return { game, created, mode, bundleSha256: digest, clientPublished: scenario.clientPublished !== false,
    serverImageLoaded: Boolean(scenario.serverImage) };
}

function override(req, res, url) {
  const list = scenario.overrides || [];
  for (let i = 0; i < list.length; i++) {
    const o = list[i];
    if ((o.method && o.method !== req.method) || !url.pathname.startsWith(o.path)) continue;
    const used = overrideUses.get(i) || 0;
    if (o.times !== undefined && used >= o.times) continue;
    overrideUses.set(i, used + 1);
    send(res, o.status, o.body === undefined ? '' : o.body, o.headers || {});
    return true;
  }
  return false;
}

function remotePut(req, res, name, body) {
  const obj = objects.get(name) || { data: Buffer.alloc(0), puts: 0 };
  objects.set(name, obj);
  obj.puts++;
  const conflict = (scenario.remote || {}).conflictOnPut;
  if (conflict && conflict.put === obj.puts) {
    obj.data = obj.data.subarray(0, conflict.keep);
    return send(res, 409, { error: 'the part does not follow what the platform holds', receivedBytes: obj.data.length });
  }
  const range = req.headers['content-range'];
  let total = body.length;
  if (range) {
    const m = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(range);
    if (!m || Number(m[2]) - Number(m[1]) + 1 !== body.length) return send(res, 400, { error: 'bad range' });
    if (Number(m[1]) !== obj.data.length)
      return send(res, 409, { error: 'offset mismatch', receivedBytes: obj.data.length });
    total = Number(m[3]);
    obj.data = Buffer.concat([obj.data, body]);
  } else {
    obj.data = body;
  }
  if (obj.data.length < total) return send(res, 202, { receivedBytes: obj.data.length });
  obj.stored = crypto.createHash('sha256').update(obj.data).digest('hex');
  log({ kind: 'object', name, bytes: obj.data.length, sha256: obj.stored });
  send(res, 201, { stored: true });
}

function route(req, res, url, body, digest) {
  const p = url.pathname;
  if (req.method === 'POST' && p === '/api/v1/auth/public-key/challenge') return challenge(req, res, JSON.parse(body));
  if (req.method === 'POST' && p === '/api/v1/auth/public-key/complete') return complete(req, res, JSON.parse(body));
  if (!p.startsWith('/api/v1/me/')) return send(res, 404, { error: 'no such route' });
  if (!bearer(req)) return send(res, 401, { error: 'Unauthorized' });
  const mode = url.searchParams.get('mode') || 'replace';
  if (req.method === 'POST' && p === '/api/v1/me/github-games/upload') {
    const id = 'new-' + (++newGames);
    const game = { id, displayName: url.searchParams.get('displayName') || '' };
    games.set(id, game);
    return send(res, 201, uploadAnswer(game, mode, digest, true));
  }
  const m = /^\/api\/v1\/me\/github-games\/([^/]+)\/(.*)$/.exec(p);
  if (!m) return send(res, 404, { error: 'no such route' });
  const game = games.get(decodeURIComponent(m[1]));
  if (!game) return send(res, 404, { error: 'no such game' });
  const tail = m[2];
  if (req.method === 'POST' && tail === 'bundle') return send(res, 200, uploadAnswer(game, mode, digest, false));
  if (req.method === 'GET' && tail === 'limits') return send(res, 200, scenario.limits || {});
  if (req.method === 'GET' && tail === 'container/logs') {
    const statuses = scenario.deployment || ['running'];
    const status = statuses[Math.min(deploymentPoll++, statuses.length - 1)];
    return send(res, 200, { deploymentStatus: status, logs: scenario.logs || '' });
  }
  if (req.method === 'GET' && tail === 'container/crashes')
    return send(res, 200, { items: [{ id: 'crash-1' }], page: 1 });
  if (req.method === 'GET' && tail.startsWith('container/crashes/'))
    return send(res, 200, { id: tail.split('/')[2], exitCode: 137, log: 'out of memory' });
  if (req.method === 'GET' && tail === 'deployment')
    return send(res, 200, { hostedUrl: 'https://' + game.id + '.games.test/' });
  if (req.method === 'POST' && (tail === 'remote-objects/missing' || tail === 'remote-objects/prune')) {
    const prune = (scenario.remote || {}).prune;
    if (tail.endsWith('prune')) {
      pruned = true;
      return send(res, 200, prune ? { released: prune.released, releasedBytes: prune.releasedBytes } : { released: 0, releasedBytes: 0 });
    }
    const index = JSON.parse(body);
    const missing = [];
    const seen = new Set();
    for (const entry of Object.values(index.files || {})) {
      const compressed = entry.stored !== undefined;
      const name = entry.sha256 + (compressed ? '.z' : '');
      if (seen.has(name) || (objects.get(name) || {}).stored) continue;
      seen.add(name);
      missing.push({ sha256: entry.sha256, size: entry.size, compressed, ...(compressed ? { stored: entry.stored } : {}) });
    }
    const remote = { maxBytes: 1 << 30, usedBytes: 0, maxObjects: 1000, usedObjects: 0,
      maxPartBytes: (scenario.remote || {}).maxPartBytes || 0, baseUrl: 'https://objects.test/' };
    const fits = !prune || (pruned && (scenario.remote || {}).fits !== false);
    return send(res, 200, { missing, blocked: [], fits, remote });
  }
  if (req.method === 'PUT' && tail.startsWith('remote-objects/'))
    return remotePut(req, res, tail.slice('remote-objects/'.length), Buffer.concat(body.chunks || []));
  send(res, 404, { error: 'no such route' });
}

const server = https.createServer({
  key: fs.readFileSync(path.join(certDir, 'leaf.key')),
  cert: fs.readFileSync(path.join(certDir, 'leaf.pem')),
  minVersion: 'TLSv1.3',
  ...(suite ? { ciphers: suite } : {}),
}, (req, res) => {
  const url = new URL(req.url, 'https://platform.test');
  const hash = crypto.createHash('sha256');
  const keep = req.method === 'PUT' || /json/.test(req.headers['content-type'] || '');
  const chunks = [];
  let bytes = 0;
  req.on('data', (chunk) => {
    hash.update(chunk);
    bytes += chunk.length;
    if (keep) chunks.push(chunk);
  });
  req.on('end', () => {
    const digest = hash.digest('hex');
    refresh();
    log({ kind: 'http', method: req.method, path: req.url, headers: req.headers, bodyBytes: bytes, bodySha256: digest });
    if (override(req, res, url)) return;
    const text = Buffer.concat(chunks).toString('utf8');
    try {
      if (req.method === 'PUT') return route(req, res, url, { chunks }, digest);
      route(req, res, url, text, digest);
    } catch (e) {
      send(res, 400, { error: 'bad request: ' + e.message });
    }
  });
});
server.requestTimeout = 0;

const sockets = new WebSocketServer({ noServer: true, maxPayload: 1 << 20 });
server.on('upgrade', (req, socket, head) => {
  refresh();
  const url = new URL(req.url, 'https://platform.test');
  log({ kind: 'socket', event: 'upgrade', path: req.url, headers: req.headers });
  const token = url.searchParams.get('access_token');
  if (url.pathname !== '/ws/v1/game-upload' || !tokens.has(token)) {
    socket.end('HTTP/1.1 401 Unauthorized\r\ncontent-length: 0\r\nconnection: close\r\n\r\n');
    return;
  }
  sockets.handleUpgrade(req, socket, head, (ws) => uploadSocket(ws, url));
});

function uploadSocket(ws, url) {
  const s = scenario.socket || {};
  const mode = s.mode || 'normal';
  const ackBytes = s.ackBytes || (4 << 20);
  const hash = crypto.createHash('sha256');
  let received = 0;
  let acked = 0;
  ws.send(JSON.stringify(s.limitBytes === undefined ? { type: 'ready' } : { type: 'ready', limitBytes: s.limitBytes }));
  if (mode === 'silent') return;
  if (mode === 'stall') return ws._socket.pause();
  // The answer to "complete" waits for the end of a flood, so the client must read all of it.
  const flooded = mode === 'flood' ? flood(ws, s.floodBytes || (1 << 30), s.floodMessageBytes || 65536) : Promise.resolve();
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      hash.update(data);
      received += data.length;
      if (mode === 'close1011') return ws.close(1011, 'upstream storage failed');
      if (received - acked >= ackBytes) {
        acked = received;
        ws.send(JSON.stringify({ type: 'ack', bytesReceived: received }));
        log({ kind: 'socket', event: 'ack', bytesReceived: received });
      }
      return;
    }
    const message = JSON.parse(data.toString('utf8'));
    if (message.type === 'abort') return log({ kind: 'socket', event: 'abort', received });
    if (message.type !== 'complete') return;
    flooded.then(() => answerComplete());
  });
  function answerComplete() {
    if (mode === 'error507') return ws.send(JSON.stringify({ type: 'error', status: 507, error: 'storage full' }));
    const digest = hash.digest('hex');
    log({ kind: 'socket', event: 'complete', bytes: received, sha256: digest });
    const gameId = url.searchParams.get('gameId');
    let game = gameId ? games.get(gameId) : null;
    if (!game) {
      game = { id: 'new-' + (++newGames), displayName: url.searchParams.get('displayName') || '' };
      games.set(game.id, game);
    }
    ws.send(JSON.stringify({ type: 'result', ...uploadAnswer(game, url.searchParams.get('mode') || 'replace', digest, !gameId) }));
  }
  ws.on('close', (code, reason) => log({ kind: 'socket', event: 'close', code, reason: reason.toString() }));
}

// Sends `total` bytes of binary messages, keeping at most a few MiB queued in this process, so
// the rate is what the client's reading lets through.
function flood(ws, total, size) {
  const message = Buffer.alloc(size, 0x66);
  const started = Date.now();
  let sent = 0;
  return new Promise((resolve) => {
    const more = () => {
      if (ws.readyState !== ws.OPEN) return;
      while (sent < total && ws.bufferedAmount < (4 << 20)) {
        ws.send(message, { binary: true });
        sent += size;
      }
      if (sent < total) return setTimeout(more, 1);
      log({ kind: 'socket', event: 'flood', bytes: sent, milliseconds: Date.now() - started });
      resolve();
    };
    more();
  });
}

server.listen(0, '127.0.0.1', () => { console.log(server.address().port); });
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
setTimeout(() => process.exit(0), Number(lifetime || 120) * 1000).unref();
