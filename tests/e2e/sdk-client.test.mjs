// The official TypeScript client against the server over stdio.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { EmptyResultSchema, LATEST_PROTOCOL_VERSION, McpError } from '@modelcontextprotocol/sdk/types.js';

import {
  INSTRUCTIONS,
  SERVER_INFO,
  assertCapabilities,
  assertResourceList,
  assertResourceTemplateList,
  assertToolList,
} from './expected.mjs';
import { isAlive, serverBin, withServerLog } from './harness.mjs';

// The client hands the negotiated version to transports that ask for it;
// stdio does not, so record it here.
class RecordingStdioTransport extends StdioClientTransport {
  setProtocolVersion(version) {
    this.protocolVersion = version;
  }
}

describe('official MCP client over stdio', () => {
  let client;
  let transport;
  let home;
  let stderr = '';
  const clientErrors = [];
  const log = () => stderr;

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'zentrope-e2e-'));
    transport = new RecordingStdioTransport({
      command: serverBin(),
      args: [],
      cwd: home,
      env: { HOME: home },
      stderr: 'pipe',
    });
    transport.stderr.setEncoding('utf8').on('data', (s) => { stderr += s; });
    client = new Client({ name: 'zentrope-e2e', version: '0.0.0' });
    // Non-JSON stdout lines and transport faults land here, not in a rejection.
    client.onerror = (err) => clientErrors.push(err);
    await withServerLog(log, () => client.connect(transport));
  });

  after(async () => {
    const pid = transport?.pid;
    try {
      await client?.close();
    } finally {
      if (pid && isAlive(pid)) process.kill(pid, 'SIGKILL');
      if (home) rmSync(home, { recursive: true, force: true });
    }
    assert.ok(!pid || !isAlive(pid), 'server still running after close()');
  });

  it('announces identity, instructions, capabilities and the latest protocol', () =>
    withServerLog(log, () => {
      assert.deepEqual(client.getServerVersion(), SERVER_INFO);
      assert.equal(client.getInstructions(), INSTRUCTIONS);
      assertCapabilities(client.getServerCapabilities());
      assert.equal(transport.protocolVersion, LATEST_PROTOCOL_VERSION);
    }));

  it('answers ping and logging/setLevel with empty results', () =>
    withServerLog(log, async () => {
      assert.deepEqual(await client.ping(), {});
      assert.deepEqual(await client.setLoggingLevel('debug'), {});
    }));

  it('lists tools, resources and resource templates', () =>
    withServerLog(log, async () => {
      assertToolList(await client.listTools());
      assertResourceList(await client.listResources());
      assertResourceTemplateList(await client.listResourceTemplates());
    }));

  it('reports an unknown method as McpError -32601 and stays usable', () =>
    withServerLog(log, async () => {
      await assert.rejects(
        client.request({ method: 'zentrope/no-such-method', params: {} }, EmptyResultSchema),
        (err) => err instanceof McpError && err.code === -32601,
      );
      assert.deepEqual(await client.ping(), {});
    }));

  it('saw no transport or protocol errors', () =>
    withServerLog(log, () => {
      assert.deepEqual(clientErrors.map((e) => e.message), []);
    }));
});
