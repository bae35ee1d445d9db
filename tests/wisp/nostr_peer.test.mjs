// Cross-checks the host's chat signing and self-encryption against nostr-tools, an
// independent NIP-01 / NIP-44 implementation. The host side runs through qinvoke with
// the build's own wiring: wisp_open talks to the workflow API at the deployment's base
// URL, which this test serves on loopback.
//
// Usage: node --test nostr_peer.test.mjs  (QINVOKE = path of qinvoke, WORKFLOW_API = base URL)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { createInterface } from 'node:readline';
import { test } from 'node:test';

const nostrTools = new URL('../peers/node_modules/nostr-tools/lib/esm/', import.meta.url);
const { generateSecretKey, getPublicKey, getEventHash, verifyEvent } = await import(new URL('pure.js', nostrTools));
const nip44 = await import(new URL('nip44.js', nostrTools));

const qinvoke = process.env.QINVOKE;
const workflowApi = new URL(process.env.WORKFLOW_API);

function startWorkflowApi(secretHex, publicKey) {
  const server = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      response.setHeader('Content-Type', 'application/json');
      if (request.url.startsWith('/api/auth/end-user/chat?')) {
        response.end(JSON.stringify({ enabled: true, entrypoints: { open: 'chat.open' } }));
      } else if (request.method === 'POST' && request.url === '/api/workflows/start') {
        response.end(JSON.stringify({
          workflow_id: 'wf-node',
          is_terminal: true,
          terminal_status: 'success',
          state_data: { public_key: publicKey, temporary_view_token: secretHex },
        }));
      } else {
        response.statusCode = 404;
        response.end('{}');
      }
    });
  });
  return new Promise((resolve) => server.listen(Number(workflowApi.port), workflowApi.hostname, () => resolve(server)));
}

// Runs the lines through qinvoke and collects the answers by id.
function runHost(lines) {
  return new Promise((resolve, reject) => {
    const child = spawn(qinvoke, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    const answers = new Map();
    createInterface({ input: child.stdout }).on('line', (line) => {
      const message = JSON.parse(line);
      if (message.id !== undefined) answers.set(message.id, message);
    });
    child.on('error', reject);
    child.on('close', () => resolve(answers));
    for (const line of lines) child.stdin.write(JSON.stringify(line) + '\n');
    child.stdin.end();
  });
}

test('events signed and payloads encrypted by the host check out with nostr-tools', async () => {
  const secret = generateSecretKey();
  const secretHex = Buffer.from(secret).toString('hex');
  const publicKey = getPublicKey(secret);
  const conversationKey = nip44.getConversationKey(secret, publicKey);
  const server = await startWorkflowApi(secretHex, publicKey);

  const content = 'line\nquote" backslash\\ \u0001 \u007f grüße 🥎 \t end';
  const tags = [['e', 'abc'], ['p', 'x\ty', '\u001f'], []];
  const fromNode = 'sent by nostr-tools ✓';
  const longText = 'z'.repeat(65535);
  try {
    const answers = await runHost([
      { id: 1, cmd: 'wisp_open', args: { connection: 'c', clientKey: 'tessavel_nodepeer', token: 't', displayName: null } },
      { id: 2, cmd: 'wisp_sign', args: { connection: 'c', event: { kind: 1, content, tags, created_at: 1700000000 } } },
      { id: 3, cmd: 'wisp_sign', args: { connection: 'c', event: { kind: 7 } } },
      { id: 4, cmd: 'wisp_encrypt_self', args: { connection: 'c', plaintext: content } },
      { id: 5, cmd: 'wisp_encrypt_self', args: { connection: 'c', plaintext: longText } },
      { id: 6, cmd: 'wisp_decrypt_self', args: { connection: 'c', payload: nip44.encrypt(fromNode, conversationKey) } },
      { id: 7, cmd: 'wisp_decrypt_self', args: { connection: 'c', payload: nip44.encrypt(longText, conversationKey) } },
      { id: 8, cmd: 'wisp_close', args: { connection: 'c' } },
      { id: 9, cmd: 'wisp_sign', args: { connection: 'c', event: { kind: 1 } } },
    ]);
    for (const id of [1, 2, 3, 4, 5, 6, 7, 8]) assert.ok('ok' in answers.get(id), JSON.stringify(answers.get(id)));

    assert.equal(answers.get(1).ok.public_key, publicKey);
    assert.ok(!JSON.stringify(answers.get(1)).includes(secretHex));

    for (const id of [2, 3]) {
      const event = answers.get(id).ok;
      assert.equal(event.pubkey, publicKey);
      assert.equal(event.id, getEventHash(event));
      assert.ok(verifyEvent(event));
      // verifyEvent remembers its verdict on the object: tamper with a fresh copy.
      const tampered = JSON.parse(JSON.stringify(event));
      tampered.content += '!';
      assert.equal(verifyEvent(tampered), false);
    }
    assert.deepEqual(answers.get(2).ok.tags, tags);
    assert.equal(answers.get(2).ok.content, content);

    assert.equal(nip44.decrypt(answers.get(4).ok, conversationKey), content);
    assert.equal(nip44.decrypt(answers.get(5).ok, conversationKey), longText);
    assert.equal(answers.get(6).ok, fromNode);
    assert.equal(answers.get(7).ok, longText);
    assert.equal(answers.get(9).err, 'chat_not_connected');
  } finally {
    server.close();
  }
});
