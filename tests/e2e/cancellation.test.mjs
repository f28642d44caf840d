// A call stalled on an SSH server that stops answering, given up by the
// official client's own request time-out: the client's notifications/cancelled
// ends it, ping is answered meanwhile, and the next call succeeds, over stdio
// and over streamable HTTP. The stalling server is tests/peers/hostile_server.py
// with the user "stall-sftp-close-120": its "sftp" subsystem answers INIT and
// then nothing, for two minutes.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { ErrorCode } from '@modelcontextprotocol/sdk/types.js';

import { HttpServer } from './conformance-harness.mjs';
import { HostileServer, SdkSession, sleep, withServerLog, withTimeout } from './harness.mjs';

const STALL_SCENARIO = 'stall-sftp-close';
const STALL_S = 120;
const GIVE_UP_MS = 1500; // the client's own time-out for the stalled call
// Far below the server's ReplyTimeout (30 s): a call that answers within it
// was not queued behind a stalled one.
const PROMPT_MS = 5000;

function connectArgs(peer) {
  const username = peer.user(STALL_SCENARIO, { seconds: STALL_S });
  return { host: '127.0.0.1', port: peer.port, username, password: 'any', connectTimeoutMs: 10000 };
}

const guardCall = { name: 'sftp_remove_guard', arguments: { sftpHandle: 'x', path: '/p' } };

// An SFTP session on the stalling server: the open goes through, every
// request after it is never answered.
async function openStalled(client, peer) {
  const connected = await client.callTool({ name: 'ssh_connect', arguments: connectArgs(peer) });
  assert.ok(!connected.isError, JSON.stringify(connected.content));
  const sshHandle = connected.structuredContent.sshHandle;
  const opened = await client.callTool({ name: 'sftp_open', arguments: { sshHandle } }, undefined,
    { timeout: PROMPT_MS });
  assert.ok(!opened.isError, JSON.stringify(opened.content));
  return { sshHandle, sftpHandle: opened.structuredContent.sftpHandle };
}

function stalledCall(client, { sftpHandle }) {
  const call = client.callTool({ name: 'sftp_stat', arguments: { sftpHandle, path: '/' } }, undefined,
    { timeout: GIVE_UP_MS });
  call.catch(() => {}); // awaited by the test
  return call;
}

// Asserts that the promise is the client giving up on its call, with its own time-out.
async function assertGivenUp(promise) {
  await assert.rejects(promise, (err) => {
    assert.equal(err.code, ErrorCode.RequestTimeout, String(err));
    return true;
  });
}

describe('cancellation of a stalled call', () => {
  let peer;

  before(async () => {
    peer = await HostileServer.start();
  });

  after(async () => {
    await peer?.stop();
  });

  it('stdio: the client gives up, ping is answered meanwhile, the next call runs at once', async () => {
    const s = await SdkSession.start();
    try {
      await s.check(async () => {
        const handles = await openStalled(s.client, peer);
        const stalled = stalledCall(s.client, handles);
        await sleep(300);
        const began = Date.now();
        assert.deepEqual(await s.client.ping({ timeout: 1000 }), {});
        assert.ok(Date.now() - began < 1000, 'ping waited behind the stalled call');
        await assertGivenUp(stalled);

        // Served one after another: this one answers only if the stalled one ended.
        const next = await s.client.callTool(guardCall, undefined, { timeout: PROMPT_MS });
        assert.equal(next.isError, false);
        const status = await s.client.callTool({ name: 'ssh_status', arguments: { sshHandle: handles.sshHandle } }, undefined,
          { timeout: PROMPT_MS });
        assert.equal(status.structuredContent.connected, true);
        await sleep(200); // a late answer to the cancelled call would be reported by now
        assert.deepEqual(s.errors.map(String), [], 'no line came for the cancelled call');
      });
    } finally {
      await s.stop();
    }
  });

  describe('HTTP', () => {
    let server;
    const sessions = [];
    const check = (fn) => withServerLog(() => server.stderr, fn);

    // A session of the official client whose POSTs of tools/call are
    // watched: posts[id] settles with the status of its answer.
    async function newSession() {
      const posts = {};
      const watching = async (url, init) => {
        const message = init?.method === 'POST' ? JSON.parse(init.body) : null;
        const answer = fetch(url, init);
        if (message?.method === 'tools/call') posts[message.id] = answer.then((r) => r.status);
        return answer;
      };
      const transport = new StreamableHTTPClientTransport(server.url, { fetch: watching });
      const client = new Client({ name: 'zentrope-e2e-cancel', version: '0.0.0' });
      const errors = [];
      client.onerror = (err) => errors.push(err);
      await client.connect(transport);
      const session = { client, transport, errors, posts };
      sessions.push(session);
      return session;
    }

    // A tools/call of the session's posted by hand, so that its POST can be watched.
    function rawCall(session, id, name, args) {
      return fetch(server.url, {
        method: 'POST',
        headers: {
          Accept: 'application/json, text/event-stream',
          'Content-Type': 'application/json',
          'Mcp-Session-Id': session.transport.sessionId,
          'MCP-Protocol-Version': session.transport.protocolVersion,
        },
        body: JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } }),
      });
    }

    before(async () => {
      server = await HttpServer.start();
    });

    after(async () => {
      try {
        for (const { client } of sessions) await client.close().catch(() => {});
      } finally {
        const status = await server?.stop();
        assert.equal(status?.code, 128 + 15, `server stderr:\n${server?.stderr}`);
      }
    });

    it('the client gives up, ping is answered meanwhile, the stalled POST ends with 202', () =>
      check(async () => {
        const { client, errors, posts } = await newSession();
        const handles = await openStalled(client, peer);
        const before = new Set(Object.keys(posts));
        const stalled = stalledCall(client, handles);
        await sleep(300);
        assert.deepEqual(await client.ping({ timeout: 1000 }), {});
        const [id] = Object.keys(posts).filter((k) => !before.has(k));
        assert.ok(id !== undefined, 'the stalled call was posted');
        await assertGivenUp(stalled);
        // Its cancellation ended the wait on the server: the POST ends unanswered.
        assert.equal(await withTimeout(posts[id], PROMPT_MS, 'the stalled POST to end'), 202);

        const next = await client.callTool(guardCall, undefined, { timeout: PROMPT_MS });
        assert.equal(next.isError, false);
        await sleep(200);
        assert.deepEqual(errors.map(String), []);
      }));

    it('a second session is answered while the first one stalls; DELETE ends the stalled POST', () =>
      check(async () => {
        const first = await newSession();
        const second = await newSession();
        const { sftpHandle } = await openStalled(first.client, peer);
        const post = rawCall(first, 901, 'sftp_stat', { sftpHandle, path: '/' });
        let settled = false;
        post.finally(() => { settled = true; }).catch(() => {});
        await sleep(300);
        assert.equal(settled, false, 'the call stalls');

        const answer = await second.client.callTool(guardCall, undefined, { timeout: PROMPT_MS });
        assert.equal(answer.isError, false);
        assert.equal(settled, false, 'the first session still stalls');

        await first.transport.terminateSession(); // DELETE
        const ended = await withTimeout(post, PROMPT_MS, 'the stalled POST to end');
        assert.equal(ended.status, 202);
        assert.equal(await ended.text(), '');

        const after = await rawCall(first, 902, 'sftp_remove_guard', guardCall.arguments);
        assert.equal(after.status, 404);
        assert.equal((await second.client.callTool(guardCall)).isError, false);
      }));
  });
});
