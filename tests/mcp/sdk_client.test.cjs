// The official MCP client library against `moltravine-tools mcp`: handshake revisions, ping, the
// tool list and its paging, and tool schemas the client's own validator compiles.
//
// Environment: MOLTRAVINE_TOOL (the program), MOLTRAVINE_GAME (a valid game directory) and
// NODE_PATH (tests/node/node_modules).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { McpError } = require('@modelcontextprotocol/sdk/types.js');
const Ajv2020 = require('ajv/dist/2020').default;

const tool = process.env.MOLTRAVINE_TOOL;
const game = process.env.MOLTRAVINE_GAME;
assert.ok(tool && game, 'MOLTRAVINE_TOOL and MOLTRAVINE_GAME must be set');

// Passes messages through to the stdio transport, keeping every message received and letting a
// test rewrite what it sends (to pin the requested revision).
function recording(inner, rewrite) {
  const wrapper = {
    received: [],
    async start() {
      inner.onmessage = (message) => {
        wrapper.received.push(message);
        wrapper.onmessage?.(message);
      };
      inner.onclose = () => wrapper.onclose?.();
      inner.onerror = (error) => wrapper.onerror?.(error);
      await inner.start();
    },
    async send(message, options) {
      await inner.send(rewrite ? rewrite(message) : message, options);
    },
    async close() {
      await inner.close();
    },
  };
  return wrapper;
}

async function connect({ revision, args = [] } = {}) {
  const stdio = new StdioClientTransport({ command: tool, args: ['mcp', '--package', game, ...args] });
  const pin = revision
    ? (m) => (m.method === 'initialize' ? { ...m, params: { ...m.params, protocolVersion: revision } } : m)
    : undefined;
  const transport = recording(stdio, pin);
  const client = new Client({ name: 'sdk-interop', version: '1.0.0' });
  await client.connect(transport);
  const initialized = transport.received.find((m) => m.id !== undefined && m.result?.protocolVersion);
  return { client, transport, agreed: initialized.result.protocolVersion };
}

const offset = (n) => Buffer.from(`offset:${n}`).toString('base64');

test('connects in the latest revision and answers ping', async () => {
  const { client, agreed } = await connect();
  try {
    assert.equal(agreed, '2025-11-25');
    assert.deepEqual(client.getServerVersion(), { name: 'moltravine-tools', version: '1.58.0' });
    assert.match(client.getInstructions(), /^Tools for this script game:/);
    assert.deepEqual(client.getServerCapabilities(), {
      prompts: { listChanged: true },
      resources: { listChanged: true, subscribe: false },
      tools: { listChanged: true },
    });
    assert.deepEqual(await client.ping(), {});
  } finally {
    await client.close();
  }
});

for (const revision of ['2025-03-26', '2025-06-18']) {
  test(`agrees ${revision} when the client asks for it`, async () => {
    const { client, agreed } = await connect({ revision });
    try {
      assert.equal(agreed, revision);
      assert.deepEqual(await client.ping(), {});
      const { tools } = await client.listTools();
      assert.equal(tools.length, 3);
      assert.deepEqual(await client.listPrompts(), { prompts: [] });
      assert.deepEqual(await client.listResources(), { resources: [] });
      assert.deepEqual(await client.listResourceTemplates(), { resourceTemplates: [] });
    } finally {
      await client.close();
    }
  });
}

test('lists the tools page by page', async () => {
  const { client } = await connect();
  try {
    const all = [];
    let cursor;
    do {
      const page = await client.listTools(cursor === undefined ? {} : { cursor });
      all.push(...page.tools.map((t) => t.name));
      cursor = page.nextCursor;
    } while (cursor !== undefined);
    assert.deepEqual(all, ['check_package', 'package_web', 'package_native']);

    const rest = await client.listTools({ cursor: offset(1) });
    assert.deepEqual(rest.tools.map((t) => t.name), ['package_web', 'package_native']);
    assert.equal(rest.nextCursor, undefined);
    assert.deepEqual((await client.listTools({ cursor: offset(3) })).tools, []);
    for (const bad of [offset(4), 'not base64', Buffer.from('offset:-1').toString('base64')]) {
      await assert.rejects(client.listTools({ cursor: bad }), (e) => e instanceof McpError && e.code === -32602 &&
        /Invalid cursor/.test(e.message));
    }
  } finally {
    await client.close();
  }
});

test('offers tool schemas that a 2020-12 validator compiles', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mcp-sdk-'));
  const script = path.join(dir, 'build.mjs');
  fs.writeFileSync(script, '');
  const { client } = await connect({ args: ['--runtime', process.execPath, '--build-script', script] });
  try {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['check_package', 'package_web', 'package_native', 'run_checks', 'build']);
    const ajv = new Ajv2020({ strict: true });
    for (const t of tools) {
      assert.equal(t.inputSchema.type, 'object');
      assert.deepEqual(t.annotations, { destructiveHint: false, idempotentHint: false, openWorldHint: false, readOnlyHint: false });
      const validate = ajv.compile(t.inputSchema);
      assert.ok(validate({}), t.name);
      assert.ok(!validate({ unexpected: 1 }), t.name);
    }
    const web = ajv.compile(tools[1].inputSchema);
    assert.ok(web({ outDir: 'a', remoteOut: 'b', engineVersion: '1.2.3' }));
    assert.ok(!web({ outDir: 7 }));
    // A name outside the list is a protocol error, not a tool result.
    await assert.rejects(client.callTool({ name: 'publish', arguments: {} }),
      (e) => e instanceof McpError && e.code === -32602 && /Unknown tool: publish/.test(e.message));
  } finally {
    await client.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
