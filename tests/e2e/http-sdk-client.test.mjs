// The official TypeScript client against HTTP mode with a bearer token.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';

import { HttpServer } from './conformance-harness.mjs';
import {
  INSTRUCTIONS,
  SERVER_INFO,
  assertCapabilities,
  assertResourceList,
  assertToolList,
} from './expected.mjs';
import { withServerLog } from './harness.mjs';

const TOKEN = 'e2e-token-7f3a';

function newClient(url, headers) {
  const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers } });
  const client = new Client({ name: 'zentrope-e2e-http', version: '0.0.0' });
  return { client, transport };
}

describe('official MCP client over streamable HTTP', () => {
  let server;
  let client;
  let transport;
  const clientErrors = [];
  const check = (fn) => withServerLog(() => server.stderr, fn);

  before(async () => {
    server = await HttpServer.start({ env: { MCP_TOKEN: `  ${TOKEN}\t` } });
    ({ client, transport } = newClient(server.url, { Authorization: `Bearer ${TOKEN}` }));
    client.onerror = (err) => clientErrors.push(err);
    await check(() => client.connect(transport));
  });

  after(async () => {
    try {
      await client?.close();
    } finally {
      const status = await server?.stop();
      assert.equal(status?.code, 128 + 15, `server stderr:\n${server?.stderr}`);
    }
  });

  it('initialises a session with the server information', () =>
    check(async () => {
      assert.match(transport.sessionId, /^[0-9a-f]{64}$/);
      assert.equal(transport.protocolVersion, LATEST_PROTOCOL_VERSION);
      assert.deepEqual(client.getServerVersion(), SERVER_INFO);
      assert.equal(client.getInstructions(), INSTRUCTIONS);
      assertCapabilities(client.getServerCapabilities());
    }));

  it('lists the tools and the resources', () =>
    check(async () => {
      assertToolList(await client.listTools());
      assertResourceList(await client.listResources());
      assert.deepEqual(await client.ping(), {});
    }));

  it('calls a tool', () =>
    check(async () => {
      const result = await client.callTool({ name: 'sftp_remove_guard', arguments: { sftpHandle: 'x', path: '/p' } });
      assert.equal(result.isError, false);
      assert.deepEqual(result.structuredContent, {
        approved: false,
        policy: 'prompt',
        message: 'Confirmation required for destructive operation.',
        path: '/p',
        recursive: false,
        next: 'Call again with confirm=true to continue.',
      });
    }));

  it('refuses a client without the token, or with another one', () =>
    check(async () => {
      for (const headers of [{}, { Authorization: 'Bearer wrong' }, { Authorization: `bearer ${TOKEN}` }]) {
        const other = newClient(server.url, headers);
        await assert.rejects(other.client.connect(other.transport), (err) => {
          assert.equal(err.code, 401, String(err));
          return true;
        });
        await other.client.close();
      }
    }));

  it('ends the session with DELETE', () =>
    check(async () => {
      assert.deepEqual(clientErrors, []); // the GET stream opened and stayed quiet
      const session = transport.sessionId;
      await transport.terminateSession();
      assert.equal(transport.sessionId, undefined);
      const after = await fetch(server.url, {
        method: 'POST',
        headers: {
          Authorization: `Bearer ${TOKEN}`,
          'Content-Type': 'application/json',
          Accept: 'application/json, text/event-stream',
          'Mcp-Session-Id': session,
        },
        body: JSON.stringify({ jsonrpc: '2.0', id: 99, method: 'ping' }),
      });
      assert.equal(after.status, 404);
      assert.equal((await after.json()).error.code, -32001);
    }));
});
