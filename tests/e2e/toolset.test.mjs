// The tool catalogue, the resources, the destructive-operation guard, the
// close tools and the argument check, as the official client sees them.
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { after, before, describe, it } from 'node:test';

import { McpError } from '@modelcontextprotocol/sdk/types.js';

import {
  CLOSE_TOOLS,
  EMPTY_HANDLES_TEXT,
  GOLDEN_TOOLS,
  HANDLES_URI,
  POLICY_URI,
  RESOURCES,
  assertDeepOrdered,
  assertErrorResult,
  assertOkResult,
  prettyJson,
  startingWith,
} from './expected.mjs';
import { SdkSession, scoped } from './harness.mjs';

const NEVER_ISSUED = '00000000-0000-4000-8000-000000000000';

const PROMPT_POLICY_TEXT = '{\n  "policy" : "prompt",\n  "requiresConfirmation" : true\n}';
const ALLOW_POLICY_TEXT = '{\n  "policy" : "allow",\n  "requiresConfirmation" : false\n}';

function rejectsWith(promise, code, message) {
  return assert.rejects(promise, (err) => {
    assert.ok(err instanceof McpError, `expected McpError, got ${err}`);
    assert.equal(err.code, code, err.message);
    if (message !== undefined) assert.equal(err.message, `MCP error ${code}: ${message}`);
    return true;
  });
}

// A loopback port that nothing listens on, so a connect fails at once.
async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function promptRefusal(path, recursive) {
  return {
    approved: false,
    policy: 'prompt',
    message: 'Confirmation required for destructive operation.',
    path,
    recursive,
    next: 'Call again with confirm=true to continue.',
  };
}

const approval = (policy, path, recursive) => ({ approved: true, policy, path, recursive });

function logEntry(tool, args) {
  return `[zentrope-mcp][STDIO] tool request=${tool} arguments=${prettyJson(args)}\n`;
}

describe('under the default prompt policy, with request logging', () => {
  let s;
  const check = (fn) => s.check(fn);

  before(async () => {
    s = await SdkSession.start(['--debug-requests']);
  });

  after(async () => {
    await s?.stop();
  });

  // First, while the registry is certainly empty.
  it('lists both resources and reads the empty handles snapshot and the policy', () =>
    check(async () => {
      const listed = await s.client.listResources();
      assert.deepStrictEqual(listed.resources, RESOURCES);
      assert.equal(listed.nextCursor, undefined);

      for (const [uri, text] of [[HANDLES_URI, EMPTY_HANDLES_TEXT], [POLICY_URI, PROMPT_POLICY_TEXT]]) {
        const read = await s.client.readResource({ uri });
        assert.deepStrictEqual(read.contents, [{ uri, mimeType: 'application/json', text }], uri);
      }
    }));

  it('answers a read of an unknown resource with -32002', () =>
    check(async () => {
      for (const uri of ['mcp://zentrope/nothing', 'mcp://zentrope/handles/']) {
        await scoped(uri, () => rejectsWith(s.client.readResource({ uri }), -32002));
      }
    }));

  it('lists the 43 tools exactly as the catalogue has them, member order included', () =>
    check(async () => {
      const listed = await s.client.listTools();
      assert.equal(listed.nextCursor, undefined);
      assertDeepOrdered(listed.tools, GOLDEN_TOOLS);
    }));

  it('refuses arguments that do not match the schema before the handler', () =>
    check(async () => {
      const cases = [
        { name: 'required member missing', tool: 'ssh_close', args: {} },
        { name: 'integer given as a string', tool: 'socket_open', args: { host: '127.0.0.1', port: '22' } },
        { name: 'boolean given as a string', tool: 'sftp_remove_guard', args: { sftpHandle: 'x', path: '/a', confirm: 'true' } },
        {
          // The TCP endpoints stay required whatever the protocol.
          name: 'unix tunnel without TCP endpoints',
          tool: 'tunnel_open_local',
          args: { sshHandle: `ssh-${NEVER_ISSUED}`, protocol: 'unix', bindPath: '/tmp/a', destinationPath: '/tmp/b' },
        },
      ];
      for (const { name, tool, args } of cases) {
        await scoped(name, async () => {
          assertErrorResult(await s.callTool(tool, args), startingWith(`Tool (${tool}) input validation failed: `));
        });
      }
    }));

  it('answers an unknown tool name with -32602', () =>
    check(async () => {
      await rejectsWith(s.callTool('no_such_tool', {}), -32602);
      await rejectsWith(s.callTool('SSH_CLOSE', { sshHandle: 'x' }), -32602);
    }));

  it('logs a call that reaches its handler, and nothing for one refused before it', () =>
    check(async () => {
      // Drain entries of earlier calls: they were written before this one.
      const syncArgs = { sftpHandle: 'sftp-sync', path: '/sync' };
      await s.callTool('sftp_remove_guard', syncArgs);
      const syncEntry = logEntry('sftp_remove_guard', syncArgs);
      await s.stderrFrom(0, syncEntry);
      const offset = s.stderr.lastIndexOf(syncEntry) + syncEntry.length;

      await s.callTool('ssh_close', {});
      await s.callTool('socket_open', { host: '127.0.0.1', port: '22' });
      await rejectsWith(s.callTool('no_such_tool', { a: 1 }), -32602);

      const args = { sftpHandle: 'sftp-none', path: '/srv/data', recursive: true };
      await s.callTool('sftp_remove_guard', args);
      const entry = logEntry('sftp_remove_guard', args);
      assert.ok(entry.startsWith('[zentrope-mcp][STDIO] tool request=sftp_remove_guard arguments={'));
      assert.equal(await s.stderrFrom(offset, entry), entry);
    }));

  it('redacts secrets in the request log', () =>
    check(async () => {
      const offset = s.stderr.length;
      const port = await closedPort();
      const args = { host: '127.0.0.1', port, username: 'u', password: 'hunter2', connectTimeoutMs: 2000 };
      await s.callTool('ssh_connect', args);
      const entry = logEntry('ssh_connect', { ...args, password: '<redacted>' });
      assert.equal(await s.stderrFrom(offset, entry), entry);
      assert.ok(!s.stderr.includes('hunter2'), 'the password reached stderr');
    }));

  describe('sftp_remove_guard', () => {
    const cases = [
      { name: 'no confirm', args: { path: '/data/a' }, expect: promptRefusal('/data/a', false) },
      { name: 'recursive, no confirm', args: { path: '/data/b', recursive: true }, expect: promptRefusal('/data/b', true) },
      { name: 'confirm false', args: { path: '/data/c', confirm: false }, expect: promptRefusal('/data/c', false) },
      { name: 'confirmed', args: { path: '/data/d', confirm: true }, expect: approval('prompt', '/data/d', false) },
      {
        name: 'confirmed, recursive',
        args: { path: '/data/e', recursive: true, confirm: true },
        expect: approval('prompt', '/data/e', true),
      },
      { name: 'path kept untrimmed', args: { path: ' /a b ', confirm: true }, expect: approval('prompt', ' /a b ', false) },
      { name: 'unnamed member allowed', args: { path: '/f', extra: 1 }, expect: promptRefusal('/f', false) },
    ];

    it('asks for confirmation unless confirm is true, whatever the sftpHandle', () =>
      check(async () => {
        for (const { name, args, expect } of cases) {
          // Neither a well-formed id that was never issued nor junk is looked up.
          for (const sftpHandle of [`sftp-${NEVER_ISSUED}`, 'not-a-handle']) {
            await scoped(`${name} (${sftpHandle})`, async () => {
              assertOkResult(await s.callTool('sftp_remove_guard', { sftpHandle, ...args }), expect);
            });
          }
        }
      }));

    it('fails the call with -32603 for a blank path, then keeps serving', () =>
      check(async () => {
        for (const path of ['  ', '']) {
          await scoped(JSON.stringify(path), () =>
            rejectsWith(s.callTool('sftp_remove_guard', { sftpHandle: 'x', path }), -32603, 'Blank argument: path'));
        }
        assert.deepEqual(await s.client.ping(), {});
      }));
  });

  describe('close tools', () => {
    it('report an id that was never handed out as not found', () =>
      check(async () => {
        for (const [kind, tool, key] of CLOSE_TOOLS) {
          // The id of another kind is just as unknown.
          for (const id of [`${kind}-${NEVER_ISSUED}`, `ssh-${NEVER_ISSUED}x`, 'x']) {
            await scoped(`${tool} ${id}`, async () => {
              assertErrorResult(await s.callTool(tool, { [key]: id }), `${kind} handle not found or close failed`);
            });
          }
        }
      }));

    it('fail the call with -32603 for a blank id', () =>
      check(async () => {
        for (const [, tool, key] of CLOSE_TOOLS) {
          for (const id of ['  ', '']) {
            await scoped(`${tool} ${JSON.stringify(id)}`, () =>
              rejectsWith(s.callTool(tool, { [key]: id }), -32603, `Blank argument: ${key}`));
          }
        }
      }));
  });

  describe('tools of subsystems without handles', () => {
    it('answer an unknown handle id with its key and the id', () =>
      check(async () => {
        const cases = [
          { tool: 'ssh_status', key: 'sshHandle', args: {} },
          { tool: 'sftp_pwd', key: 'sftpHandle', args: {} },
          { tool: 'sftp_open', key: 'sshHandle', args: {} },
          { tool: 'shell_read', key: 'shellHandle', args: {} },
          { tool: 'socket_status', key: 'socketHandle', args: {} },
          { tool: 'sftp_file_read', key: 'sftpFileHandle', args: { offset: 0, length: 1 } },
        ];
        for (const { tool, key, args } of cases) {
          const id = `${key.replace(/Handle$/, '').toLowerCase()}-${NEVER_ISSUED}`;
          await scoped(tool, async () => {
            assertErrorResult(await s.callTool(tool, { [key]: id, ...args }), `Unknown ${key}: ${id}`);
          });
        }
      }));

    it('answer a failed ssh_connect with the tool prefix', () =>
      check(async () => {
        const port = await closedPort();
        const result = await s.callTool('ssh_connect', { host: '127.0.0.1', port, username: 'u', connectTimeoutMs: 2000 });
        assertErrorResult(result, startingWith('ssh_connect failed: '));
      }));
  });

  it('saw no transport or protocol errors', () =>
    check(async () => {
      assert.deepEqual(s.errors.map((e) => e.message), []);
    }));
});

describe('under the allow policy', () => {
  for (const value of ['allow', 'ALLOW']) {
    describe(`--destructive-policy ${value}`, () => {
      let s;

      before(async () => {
        s = await SdkSession.start(['--destructive-policy', value]);
      });

      after(async () => {
        await s?.stop();
      });

      it('shows the policy without confirmation', () =>
        s.check(async () => {
          const read = await s.client.readResource({ uri: POLICY_URI });
          assert.deepStrictEqual(read.contents, [{ uri: POLICY_URI, mimeType: 'application/json', text: ALLOW_POLICY_TEXT }]);
        }));

      it('approves sftp_remove_guard with or without confirm', () =>
        s.check(async () => {
          for (const extra of [{}, { confirm: false }, { confirm: true }, { recursive: true }]) {
            const args = { sftpHandle: `sftp-${NEVER_ISSUED}`, path: '/data/x', ...extra };
            await scoped(JSON.stringify(extra), async () => {
              assertOkResult(await s.callTool('sftp_remove_guard', args), approval('allow', '/data/x', extra.recursive ?? false));
            });
          }
        }));

      it('writes no request log without --debug-requests', () =>
        s.check(async () => {
          assert.ok(!s.stderr.includes('tool request='), s.stderr);
        }));
    });
  }
});
