// The Windows program's MCP server under wine, driven by the official client library: the
// package_web tool, whose child is the program itself started by CreateProcessW (also beside a
// game whose folder has a name beyond ASCII, and with the game folder, outDir and remoteOut
// typed with a trailing backslash, against the Linux program's tree), run_checks
// with a batch file for its runtime, which runs through the command interpreter, and a build
// cancelled while its child and grandchild run (wine has no Node.js: a Windows stand-in for
// node.exe, found through WINEPATH, plays the build).
//
// Environment: WINE_RUN (the wine launcher script), MOLTRAVINE_WINDOWS_TOOL (the .exe),
// MOLTRAVINE_TOOL (this build's program, the Linux side of a comparison), MOLTRAVINE_GAME (a
// valid game directory), MOLTRAVINE_ENGINE_RELEASE (an engine release folder to serve),
// MOLTRAVINE_NODE_STAND_IN_DIR (the folder of the stand-in node.exe) and NODE_PATH.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { serveEngineRelease } = require('../support/engine_release_server.cjs');

const wineRun = process.env.WINE_RUN;
const tool = process.env.MOLTRAVINE_WINDOWS_TOOL;
const sampleGame = process.env.MOLTRAVINE_GAME;
const engineRelease = process.env.MOLTRAVINE_ENGINE_RELEASE;
const standInDir = process.env.MOLTRAVINE_NODE_STAND_IN_DIR;
const linuxTool = process.env.MOLTRAVINE_TOOL;
assert.ok(wineRun && tool && sampleGame && engineRelease && standInDir && linuxTool,
  'WINE_RUN, MOLTRAVINE_WINDOWS_TOOL, MOLTRAVINE_GAME, MOLTRAVINE_ENGINE_RELEASE, MOLTRAVINE_NODE_STAND_IN_DIR and MOLTRAVINE_TOOL must be set');
assert.ok(fs.existsSync(path.join(standInDir, 'node.exe')), 'the node.exe stand-in must be built');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'moltravine-wine-mcp-'));
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// Paths as the program sees them: wine shows the host's root as drive Z:.
const windowsPath = (p) => 'Z:' + path.resolve(p).replaceAll('/', '\\');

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

async function connect(game, args = [], env = {}) {
  const transport = new StdioClientTransport({
    command: wineRun,
    args: [tool, 'mcp', '--package', windowsPath(game), ...args],
    env: { ...process.env, MOLTRAVINE_WEB_RUNTIME_BASE: engineBase, ...env },
    stderr: 'ignore',
  });
  const client = new Client({ name: 'wine-sdk', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

test('package_web runs the program itself as its child and writes the upload', async () => {
  const game = freshGame('web');
  const client = await connect(game);
  try {
    const web = await client.callTool({ name: 'package_web', arguments: {} });
    assert.equal(web.isError, false, JSON.stringify(web.content));
    assert.equal(web.structuredContent.passed, true);
    assert.match(web.structuredContent.output, /^Web package: .*\nEngine 1\.58\.0 from http:\/\/127\.0\.0\.1:\d+ /m);
    assert.ok(fs.existsSync(path.join(scratch, 'web', 'moltravine-build', 'upload', 'index.html')));
  } finally {
    await client.close();
  }
});

// Every entry below `root` by its relative path, directories too.
const entriesBelow = (root) => fs.readdirSync(root, { recursive: true }).map(String).sort();

test('package_web refuses an outDir or remoteOut Windows cannot hold, and makes nothing', async () => {
  const game = freshGame('names');
  const holder = path.dirname(game);
  const before = entriesBelow(holder);
  const names = [
    ['nul', 'a name is a Windows device name'],
    ['CON', 'a name is a Windows device name'],
    ['aux.txt', 'a name is a Windows device name'],
    ['out.', 'a name ends with a dot or a space'],
    ['out ', 'a name ends with a dot or a space'],
    ['o<x', 'the path has one of < > : " | ? *'],
    ['o|x', 'the path has one of < > : " | ? *'],
    ['o?x', 'the path has one of < > : " | ? *'],
    ['o*x', 'the path has one of < > : " | ? *'],
    [path.join('dir', 'o"x'), 'the path has one of < > : " | ? *'],
  ];
  const client = await connect(game);
  try {
    for (const [name, problem] of names) {
      for (const [argument, option] of [['outDir', '--out'], ['remoteOut', '--remote-out']]) {
        const given = windowsPath(path.join(holder, name));
        const result = await client.callTool({ name: 'package_web', arguments: { [argument]: given } });
        const what = `${argument} ${JSON.stringify(name)}`;
        assert.equal(result.isError, true, what);
        assert.ok(result.content[0].text.includes(`moltravine: ${option} ${JSON.stringify(given)}: ${problem}`),
          `${what}: ${result.content[0].text}`);
        assert.deepEqual(entriesBelow(holder), before, what);
      }
    }
  } finally {
    await client.close();
  }
});

// Every file below `root` by its relative path (with `/`), with its bytes; folders as '<dir>'.
function tree(root, out = new Map(), prefix = '') {
  for (const entry of fs.readdirSync(root, { withFileTypes: true })) {
    const full = path.join(root, entry.name);
    if (entry.isDirectory()) {
      out.set(prefix + entry.name, '<dir>');
      tree(full, out, prefix + entry.name + '/');
    } else {
      out.set(prefix + entry.name, fs.readFileSync(full).toString('hex'));
    }
  }
  return out;
}

test('package_web with no arguments writes beside a game whose folder has a name beyond ASCII, as the Linux program does', async () => {
  for (const owner of ['Jos\u00e8', 'Jos\u{1F3AE}']) {
    const sides = {};
    for (const side of ['linux', 'windows']) {
      const holder = path.join(scratch, 'accent-' + side, owner);
      const game = path.join(holder, 'game');
      fs.mkdirSync(holder, { recursive: true });
      fs.cpSync(sampleGame, game, { recursive: true });
      const transport = new StdioClientTransport({
        command: side === 'windows' ? wineRun : linuxTool,
        args: side === 'windows' ? [tool, 'mcp', '--package', windowsPath(game)] : ['mcp', '--package', game],
        env: { ...process.env, MOLTRAVINE_WEB_RUNTIME_BASE: engineBase },
        stderr: 'ignore',
      });
      const client = new Client({ name: 'wine-sdk', version: '1.0.0' });
      await client.connect(transport);
      try {
        const web = await client.callTool({ name: 'package_web', arguments: {} });
        assert.equal(web.isError, false, JSON.stringify(web.content));
        sides[side] = web.structuredContent.output;
      } finally {
        await client.close();
      }
    }
    assert.match(sides.windows, new RegExp('^Web package: .*\\\\' + owner + '\\\\moltravine-build\\\\upload \\(', 'mu'));
    assert.deepEqual(tree(path.join(scratch, 'accent-windows')), tree(path.join(scratch, 'accent-linux')), owner);
    assert.ok(fs.existsSync(path.join(scratch, 'accent-windows', owner, 'moltravine-build', 'upload', 'index.html')), owner);
  }
});

test('package_web takes a game folder, outDir and remoteOut typed with a trailing separator as the Linux program does', async () => {
  for (const side of ['linux', 'windows']) {
    const holder = path.join(scratch, 'trailing-' + side);
    const game = path.join(holder, 'game');
    fs.mkdirSync(holder, { recursive: true });
    fs.cpSync(sampleGame, game, { recursive: true });
    // As completing a folder name types it: the system's separator at the end.
    const typed = (p) => (side === 'windows' ? windowsPath(p) + '\\' : p + '/');
    const transport = new StdioClientTransport({
      command: side === 'windows' ? wineRun : linuxTool,
      args: side === 'windows' ? [tool, 'mcp', '--package', typed(game)] : ['mcp', '--package', typed(game)],
      env: { ...process.env, MOLTRAVINE_WEB_RUNTIME_BASE: engineBase },
      stderr: 'ignore',
    });
    const client = new Client({ name: 'wine-sdk', version: '1.0.0' });
    await client.connect(transport);
    try {
      for (const args of [{}, { outDir: typed(path.join(holder, 'up')), remoteOut: typed(path.join(holder, 'rem')) }]) {
        const web = await client.callTool({ name: 'package_web', arguments: args });
        assert.equal(web.isError, false, `${side} ${JSON.stringify(args)}: ${JSON.stringify(web.content)}`);
      }
    } finally {
      await client.close();
    }
  }
  assert.ok(fs.existsSync(path.join(scratch, 'trailing-windows', 'moltravine-build', 'upload', 'index.html')));
  assert.ok(fs.existsSync(path.join(scratch, 'trailing-windows', 'up', 'index.html')));
  assert.deepEqual(tree(path.join(scratch, 'trailing-windows')), tree(path.join(scratch, 'trailing-linux')));
});

test('run_checks runs a batch file through the command interpreter, arguments as typed', async () => {
  const game = freshGame('checks');
  const runtime = path.join(scratch, 'runtime checks.cmd');
  fs.writeFileSync(runtime, '@echo off\r\necho args: %*\r\necho cwd: %CD%\r\nexit /b 2\r\n');
  const client = await connect(game, ['--runtime', windowsPath(runtime)]);
  try {
    const result = await client.callTool({ name: 'run_checks' });
    assert.equal(result.isError, true);
    const text = result.content[0].text;
    assert.match(text, /^args: check "\\\\\?\\Z:.*\\checks\\game"$/m);
    assert.match(text, /^cwd: Z:.*\\checks\\game$/m);
  } finally {
    await client.close();
  }
});

const until = async (what, predicate, ms) => {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
};

// The host processes whose command line holds every one of `parts`: wine runs each Windows
// process as a host process that shows its Windows command line.
function processesWith(...parts) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let line;
    try {
      line = fs.readFileSync(`/proc/${entry}/cmdline`, 'latin1').replaceAll('\0', ' ');
    } catch {
      continue;
    }
    if (parts.every((part) => line.includes(part))) found.push(Number(entry));
  }
  return found;
}

test('a cancelled build ends its child and grandchild through the job object', async () => {
  const game = freshGame('cancel');
  const script = path.join(scratch, 'cancel', 'build-forever.mjs');
  fs.writeFileSync(script, '// played by the node.exe stand-in\n');
  const client = await connect(game, ['--build-script', windowsPath(script)], { WINEPATH: windowsPath(standInDir) });
  try {
    await client.ping();
    const abort = new AbortController();
    const call = client.callTool({ name: 'build' }, undefined, { signal: abort.signal });
    await until('the build to start its grandchild', () => fs.existsSync(script + '.started'), 60000);
    // Both stand-ins by their command lines: the child's names the script, the grandchild's says so.
    const scriptName = windowsPath(script);
    const child = processesWith('node.exe', scriptName).filter((pid) => !processesWith('--grandchild', scriptName).includes(pid));
    const grandchild = processesWith('--grandchild', scriptName);
    assert.equal(child.length, 1, 'the child runs');
    assert.equal(grandchild.length, 1, 'the grandchild runs');
    const started = Date.now();
    abort.abort();
    await assert.rejects(call);
    await until('the child and grandchild to end', () => processesWith(scriptName).filter(
      (pid) => child.includes(pid) || grandchild.includes(pid)).length === 0, 10000);
    console.log(`child and grandchild ended ${Date.now() - started} ms after the cancellation`);
    // The server goes on serving.
    await client.ping();
  } finally {
    await client.close();
  }
});
