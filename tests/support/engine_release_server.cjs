// A loopback HTTP server (python3's http.server) for an engine release folder, for the node tests
// of the packaging tools: `base` is its origin, `stop()` ends it.
'use strict';
const { spawn } = require('node:child_process');

async function serveEngineRelease(folder) {
  const server = spawn('python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', folder], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const base = await new Promise((resolve, reject) => {
    let seen = '';
    server.stdout.on('data', (chunk) => {
      seen += chunk;
      const port = /port (\d+)/.exec(seen);
      if (port) resolve(`http://127.0.0.1:${port[1]}`);
    });
    server.on('exit', () => reject(new Error('the engine server ended: ' + seen)));
  });
  return { base, stop: () => server.kill('SIGKILL') };
}

module.exports = { serveEngineRelease };
