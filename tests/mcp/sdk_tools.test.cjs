// The official MCP client library calling the server's tools: check_package against the check
// command's verdict, the packaging tools against the package command run by hand (with the
// engine release served over loopback HTTP), argument errors, run_checks, and build scripts that
// print much, leave a process behind or are cancelled with a grandchild running.
//
// Environment: MOLTRAVINE_TOOL (the program), MOLTRAVINE_GAME (a valid game directory),
// MOLTRAVINE_ENGINE_RELEASE (an engine release folder to serve) and NODE_PATH.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { serveEngineRelease } = require('../support/engine_release_server.cjs');

const tool = process.env.MOLTRAVINE_TOOL;
const sampleGame = process.env.MOLTRAVINE_GAME;
const engineRelease = process.env.MOLTRAVINE_ENGINE_RELEASE;
assert.ok(tool && sampleGame && engineRelease, 'MOLTRAVINE_TOOL, MOLTRAVINE_GAME and MOLTRAVINE_ENGINE_RELEASE must be set');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'moltravine-mcp-tools-'));
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// A loopback HTTP server for the engine release, stopped when the tests end.
let engineBase;
let engineServer;
test.before(async () => {
  engineServer = await serveEngineRelease(engineRelease);
  engineBase = engineServer.base;
});
test.after(() => engineServer?.stop());

function freshGame(name) {
  const dir = path.join(scratch, name, 'game');
  fs.mkdirSync(path.dirname(dir), { recursive: true });
  fs.cpSync(sampleGame, dir, { recursive: true });
  return dir;
}

function withEngine(extra = {}) {
  return { ...process.env, MOLTRAVINE_WEB_RUNTIME_BASE: engineBase, ...extra };
}

async function connect({ game = sampleGame, args = [], env = withEngine() } = {}) {
  const stdio = new StdioClientTransport({ command: tool, args: ['mcp', '--package', game, ...args], env, stderr: 'ignore' });
  const sent = [];
  const received = [];
  const transport = {
    async start() {
      stdio.onmessage = (m) => {
        received.push(m);
        transport.onmessage?.(m);
      };
      stdio.onclose = () => transport.onclose?.();
      stdio.onerror = (e) => transport.onerror?.(e);
      await stdio.start();
    },
    async send(m, options) {
      sent.push(m);
      await stdio.send(m, options);
    },
    async close() {
      await stdio.close();
    },
  };
  const client = new Client({ name: 'sdk-tools', version: '1.0.0' });
  await client.connect(transport);
  return { client, sent, received, pid: stdio.pid };
}

// The files under `dir` with their bytes, by relative path.
function tree(dir) {
  const out = {};
  for (const entry of fs.readdirSync(dir, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue;
    const full = path.join(entry.parentPath ?? entry.path, entry.name);
    out[path.relative(dir, full)] = fs.readFileSync(full).toString('base64');
  }
  return out;
}

function runCli(args, cwd) {
  return spawnSync(tool, args, { cwd, env: withEngine(), encoding: 'utf8' });
}

// Alive: listed and not a zombie.
function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\S+ \(.*\) [ZX] /s.test(stat);
  } catch {
    return false;
  }
}

function childrenOf(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid) out.push(`${name} ${fields[0]}`);
    } catch {}
  }
  return out;
}

const descriptors = (pid) => fs.readdirSync(`/proc/${pid}/fd`).sort();

function writeScript(name, text) {
  const file = path.join(scratch, name);
  fs.writeFileSync(file, text);
  return file;
}

const until = async (what, predicate, ms = 10000) => {
  const end = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 5));
  }
};

test('check_package gives the check command verdict, and its error for a broken game', async () => {
  const game = freshGame('check');
  const verdict = JSON.parse(execFileSync(tool, ['check', game], { encoding: 'utf8' }));
  const { client } = await connect({ game });
  try {
    const good = await client.callTool({ name: 'check_package', arguments: {} });
    assert.deepEqual(good, { content: [{ type: 'text', text: JSON.stringify(verdict) }], isError: false, structuredContent: verdict });
    // The server checked the game once at its start; a game broken since is reported per call.
    fs.writeFileSync(path.join(game, 'moltravine.txt'), 'this line is not a key=value pair\n');
    const cli = runCli(['check', game]);
    assert.equal(cli.status, 1);
    assert.match(cli.stderr, /^moltravine: /);
    const broken = await client.callTool({ name: 'check_package' });
    assert.deepEqual(broken, { content: [{ type: 'text', text: cli.stderr.replace(/^moltravine: /, '').replace(/\n$/, '') }], isError: true });
  } finally {
    await client.close();
  }
});

test('arguments outside the input schema are a tool error with located problems', async () => {
  const { client } = await connect();
  try {
    const result = await client.callTool({ name: 'package_web', arguments: { outDir: 7, remoteOut: 'r', extra: true } });
    assert.equal(result.isError, true);
    assert.equal(result.structuredContent, undefined);
    const lines = result.content[0].text.split('\n');
    assert.equal(lines[0], 'Invalid arguments for package_web:');
    assert.equal(lines.length, 3);
    assert.match(lines[1], /^\/outDir: .* \(\/properties\/outDir\/type\)$/);
    assert.match(lines[2], /^\/extra: .* \(\/additionalProperties\)$/);
  } finally {
    await client.close();
  }
});

test('package_web and package_native write what the package command writes', async () => {
  const viaTool = freshGame('tool');
  const byHand = freshGame('hand');
  const { client } = await connect({ game: viaTool });
  try {
    const web = await client.callTool({ name: 'package_web', arguments: {} });
    assert.equal(web.isError, false, web.content[0].text);
    assert.equal(web.structuredContent.passed, true);
    assert.match(web.structuredContent.output, /^Web package: .*\nEngine 1\.58\.0 from http:\/\/127\.0\.0\.1:\d+ /m);
    assert.equal(web.content[0].text, JSON.stringify({ output: web.structuredContent.output, passed: true }));
    const cliWeb = runCli(['package', '--web', byHand, '--out', path.join(scratch, 'hand', 'moltravine-build', 'upload'),
      '--remote-out', path.join(scratch, 'hand', 'moltravine-build', 'remote')], byHand);
    assert.equal(cliWeb.status, 0, cliWeb.stderr);
    const uploaded = tree(path.join(scratch, 'tool', 'moltravine-build', 'upload'));
    assert.ok(Object.keys(uploaded).includes('index.html'));
    assert.deepEqual(uploaded, tree(path.join(scratch, 'hand', 'moltravine-build', 'upload')));

    const native = await client.callTool({ name: 'package_native', arguments: {} });
    assert.equal(native.isError, false, native.content[0].text);
    const cliNative = runCli(['package', '--native', byHand], byHand);
    assert.equal(cliNative.status, 0, cliNative.stderr);
    const index = fs.readFileSync(path.join(viaTool, 'moltravine-files.json'));
    assert.deepEqual(index, fs.readFileSync(path.join(byHand, 'moltravine-files.json')));

    // Relative folders are taken in the game folder, and pass the package command's own checks:
    // an upload inside the game is refused there, as on the command line.
    const relative = await client.callTool({ name: 'package_web', arguments: { outDir: '../rel-out', remoteOut: '../rel-remote' } });
    assert.equal(relative.isError, false, relative.content[0].text);
    assert.ok(fs.existsSync(path.join(scratch, 'tool', 'rel-out', 'index.html')));
    // Folders named with a colon or a backslash (a time stamp, a name from Windows) are names this
    // system holds: the upload lands there, as the command line's, and no stage is left.
    const stamped = await client.callTool({ name: 'package_web',
      arguments: { outDir: '../2026-12-16T01:31:00+00:00', remoteOut: '../rem\\1' } });
    assert.equal(stamped.isError, false, stamped.content[0].text);
    assert.deepEqual(tree(path.join(scratch, 'tool', '2026-12-16T01:31:00+00:00')), uploaded);
    assert.deepEqual(fs.readdirSync(path.join(scratch, 'tool')).filter((name) => name.startsWith('.stage-web-')), []);
    const inside = await client.callTool({ name: 'package_web', arguments: { outDir: 'rel-out' } });
    assert.equal(inside.isError, true);
    assert.match(inside.content[0].text, /^moltravine: --out rel-out is inside the game's directory/m);
    assert.ok(!fs.existsSync(path.join(viaTool, 'rel-out')));
    const pinned = await client.callTool({ name: 'package_web', arguments: { engineVersion: '9.9.9', outDir: path.join(scratch, 'pinned') } });
    assert.equal(pinned.isError, true);
    assert.match(pinned.content[0].text, /^moltravine: .*9\.9\.9/m);
  } finally {
    await client.close();
  }
});

test('run_checks runs the runtime with check and the game, in the game folder', async () => {
  const runtime = writeScript('runtime.sh', '#!/bin/sh\necho "args: $*"\necho "cwd: $(pwd)"\n');
  fs.chmodSync(runtime, 0o755);
  const failing = writeScript('failing-runtime.sh', '#!/bin/sh\necho "script error at main.js:3" >&2\nexit 2\n');
  fs.chmodSync(failing, 0o755);
  const game = fs.realpathSync(sampleGame);
  for (const [program, expected] of [
    [runtime, { isError: false, text: JSON.stringify({ output: `args: check ${game}\ncwd: ${game}\n`, passed: true }) }],
    [failing, { isError: true, text: '\nscript error at main.js:3' }],
  ]) {
    const { client } = await connect({ args: ['--runtime', program] });
    try {
      const result = await client.callTool({ name: 'run_checks' });
      assert.equal(result.isError, expected.isError);
      assert.equal(result.content[0].text, expected.text);
    } finally {
      await client.close();
    }
  }
});

test('a game packed in a zip archive runs its children in the folder that holds the archive', async () => {
  const holder = fs.realpathSync(fs.mkdtempSync(path.join(scratch, 'zipped-')));
  const archive = path.join(holder, 'game.zip');
  execFileSync('zip', ['-q', '-r', '-X', archive, '.'], { cwd: sampleGame });
  const runtime = writeScript('zip-runtime.sh', '#!/bin/sh\necho "args: $*"\necho "cwd: $(pwd)"\n');
  fs.chmodSync(runtime, 0o755);
  const { client } = await connect({ game: archive, args: ['--runtime', runtime] });
  try {
    const checked = await client.callTool({ name: 'run_checks' });
    assert.deepEqual(checked.structuredContent, { output: `args: check ${archive}\ncwd: ${holder}\n`, passed: true });
    const web = await client.callTool({ name: 'package_web', arguments: {} });
    assert.equal(web.isError, false, web.content[0].text);
    assert.ok(Object.keys(tree(path.join(holder, 'moltravine-build', 'upload'))).includes('index.html'));
    // The package command's own answer for an archive, as on the command line: no output, the
    // joining line feed, its error.
    const native = await client.callTool({ name: 'package_native', arguments: {} });
    const cli = runCli(['package', '--native', archive], holder);
    assert.equal(cli.status, 1);
    assert.match(cli.stderr, /^moltravine: /);
    assert.deepEqual(native, { content: [{ type: 'text', text: '\n' + cli.stderr.replace(/\n$/, '') }], isError: true });
  } finally {
    await client.close();
  }
});

test('build reports the last lines of a long output, without the publishing credentials', async () => {
  const script = writeScript('build-long.cjs',
    "for (let i = 1; i <= 200; i++) console.log(i);\n" +
    "for (const k of ['MOLTRAVINE_ACCESS_TOKEN', 'MOLTRAVINE_PUBLIC_KEY', 'MOLTRAVINE_PRIVATE_KEY', 'MOLTRAVINE_WEB_RUNTIME_BASE'])\n" +
    "  console.error(k + (process.env[k] === undefined ? ' unset' : ' set'));\n");
  const env = withEngine({ MOLTRAVINE_ACCESS_TOKEN: 't', MOLTRAVINE_PUBLIC_KEY: 'p', MOLTRAVINE_PRIVATE_KEY: 'k' });
  const { client } = await connect({ args: ['--build-script', script], env });
  try {
    const result = await client.callTool({ name: 'build' });
    assert.equal(result.isError, false);
    const tail = [];
    // 200 output lines, the joining empty line and 4 error lines: the last 80 start at line 126.
    for (let i = 126; i <= 200; i++) tail.push(String(i));
    tail.push('', 'MOLTRAVINE_ACCESS_TOKEN unset', 'MOLTRAVINE_PUBLIC_KEY unset', 'MOLTRAVINE_PRIVATE_KEY unset',
      'MOLTRAVINE_WEB_RUNTIME_BASE set');
    assert.deepEqual(result.structuredContent, { output: tail.join('\n'), passed: true });
  } finally {
    await client.close();
  }
});

test('a cancelled build ends its child and grandchild and gets no response; nothing is left behind', async () => {
  const pids = path.join(scratch, 'pids');
  const script = writeScript('build-forever.cjs',
    "const { spawn } = require('node:child_process');\n" +
    "const fs = require('node:fs');\n" +
    "const g = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'inherit' });\n" +
    "process.on('SIGTERM', () => {});\n" +
    "console.log('started');\n" +
    `fs.writeFileSync(${JSON.stringify(pids + '.tmp')}, process.pid + ' ' + g.pid);\n` +
    `fs.renameSync(${JSON.stringify(pids + '.tmp')}, ${JSON.stringify(pids)});\n` +
    "setInterval(() => {}, 1000);\n");
  // The script exits as soon as its child has written (writes to a pipe are synchronous here), so
  // the child still holds the output pipe however slowly either of them starts.
  const left = writeScript('build-leaves.cjs',
    "const { spawn } = require('node:child_process');\n" +
    "const g = spawn(process.execPath, ['-e', 'console.log(\"left\"); process.send(\"written\"); setInterval(() => {}, 1000)'],\n" +
    "  { stdio: ['inherit', 'inherit', 'inherit', 'ipc'] });\n" +
    "g.on('message', () => process.exit(0));\n");
  const { client, sent, received, pid } = await connect({ args: ['--build-script', script] });
  try {
    await client.ping();
    const baseline = descriptors(pid);

    const abort = new AbortController();
    const call = client.callTool({ name: 'build' }, undefined, { signal: abort.signal });
    await until('the build to start its grandchild', () => fs.existsSync(pids));
    const [child, grandchild] = fs.readFileSync(pids, 'utf8').split(' ').map(Number);
    const started = Date.now();
    abort.abort();
    await assert.rejects(call);
    await until('the child and grandchild to end', () => !alive(child) && !alive(grandchild), 5000);
    const took = Date.now() - started;
    console.log(`child and grandchild ended ${took} ms after the cancellation`);
    assert.ok(took < 1000, `took ${took} ms`);
    await client.ping();
    const callId = sent.find((m) => m.method === 'tools/call').id;
    assert.ok(sent.some((m) => m.method === 'notifications/cancelled' && m.params.requestId === callId));
    assert.equal(received.filter((m) => m.id === callId).length, 0, 'a cancelled call gets no response');
    assert.deepEqual(childrenOf(pid), []);
    assert.deepEqual(descriptors(pid), baseline);
  } finally {
    await client.close();
  }

  // A script that exits while a process it started still holds the output pipe.
  const second = await connect({ args: ['--build-script', left] });
  try {
    await second.client.ping();
    const baseline = descriptors(second.pid);
    const result = await second.client.callTool({ name: 'build' });
    assert.deepEqual(result.structuredContent, { output: 'left\n', passed: true });
    assert.deepEqual(childrenOf(second.pid), []);
    assert.deepEqual(descriptors(second.pid), baseline);
  } finally {
    await second.client.close();
  }
});

test('a client that goes away while a build runs ends the build with the server', async () => {
  const pids = path.join(scratch, 'pids-close');
  const script = writeScript('build-close.cjs',
    "const { spawn } = require('node:child_process');\n" +
    "const fs = require('node:fs');\n" +
    "const g = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'inherit' });\n" +
    `fs.writeFileSync(${JSON.stringify(pids + '.tmp')}, process.pid + ' ' + g.pid);\n` +
    `fs.renameSync(${JSON.stringify(pids + '.tmp')}, ${JSON.stringify(pids)});\n` +
    "setInterval(() => {}, 1000);\n");
  const { client, pid } = await connect({ args: ['--build-script', script] });
  const call = client.callTool({ name: 'build' }).catch(() => 'closed');
  await until('the build to start its grandchild', () => fs.existsSync(pids));
  const [child, grandchild] = fs.readFileSync(pids, 'utf8').split(' ').map(Number);
  // The client ends its input, then, as the server is still busy, terminates it.
  await client.close();
  assert.equal(await call, 'closed');
  await until('the server, the child and the grandchild to end', () => !alive(pid) && !alive(child) && !alive(grandchild), 5000);
});
