// A real MCP client (the official SDK's stdio client) talking to the built relay, which
// carries tool calls to a host process listening in a private runtime folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Client } from '../peers/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js';
import { StdioClientTransport } from '../peers/node_modules/@modelcontextprotocol/sdk/dist/esm/client/stdio.js';

const binaryDir = process.env.TQ_BINARY_DIR;
assert.ok(binaryDir, 'TQ_BINARY_DIR must name the build folder');

let runtimeDir;
let host;
let client;
let relayStderr = '';

before(async () => {
  runtimeDir = mkdtempSync(join(tmpdir(), 'tq-run-'));
  chmodSync(runtimeDir, 0o700);
  const env = { PATH: process.env.PATH, HOME: runtimeDir, XDG_RUNTIME_DIR: runtimeDir };
  host = spawn(join(binaryDir, 'mcp_test_host'), [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: host.stdout });
  await new Promise((resolve, reject) => {
    lines.once('line', (line) => (line.startsWith('listening ') ? resolve() : reject(new Error(line))));
    host.once('exit', () => reject(new Error('the host ended')));
  });

  const transport = new StdioClientTransport({
    command: join(binaryDir, 'tessavel-quorvan'),
    args: ['mcp'],
    env,
    stderr: 'pipe',
  });
  transport.stderr.on('data', (chunk) => (relayStderr += chunk));
  client = new Client({ name: 'node-peer', version: '2.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  host?.stdin.end();
  rmSync(runtimeDir, { recursive: true, force: true });
  assert.equal(relayStderr, '', 'the relay never writes to standard error');
});

test('initialize names the server and its tools capability', () => {
  assert.deepEqual(client.getServerVersion(), { name: 'tessavel-quorvan', title: 'Tessavel Quorvan', version: '0.1.61' });
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  assert.match(client.getInstructions(), /^Tessavel, through the Tessavel Quorvan app/);
});

test('tools/list gives the fifteen tools', async () => {
  const { tools } = await client.listTools();
  assert.equal(tools.length, 15);
  assert.deepEqual(tools.map((tool) => tool.name).slice(0, 3), ['whoami', 'list_waiting_decisions', 'get_decision']);
  assert.deepEqual(tools.find((tool) => tool.name === 'computer_scroll').inputSchema.required, ['x', 'y', 'dx', 'dy']);
});

test('tools/call is answered by the host with the calling client named', async () => {
  const result = await client.callTool({ name: 'search', arguments: { query: 'invoices' } });
  assert.deepEqual(result, {
    content: [{ type: 'text', text: 'search {"query":"invoices"} from node-peer' }],
    isError: false,
  });
});

test('a picture comes back as an image item', async () => {
  const result = await client.callTool({
    name: 'computer_screenshot',
    arguments: { answer: { text: 'screen', isError: false, imagePng: 'iVBORw0KGgo=' } },
  });
  assert.deepEqual(result.content, [
    { type: 'text', text: 'screen' },
    { type: 'image', data: 'iVBORw0KGgo=', mimeType: 'image/png' },
  ]);
});

test('ping is answered while a tool call is still pending', async () => {
  let callDone = false;
  const call = client.callTool({ name: 'get_run', arguments: { run_id: 'r', delay_ms: 1500 } }).then((result) => {
    callDone = true;
    return result;
  });
  await client.ping();
  assert.equal(callDone, false, 'ping waited for the tool call');
  const result = await call;
  assert.equal(result.isError, false);
});
