// The stdio protocol byte by byte, without a client library in the way.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import {
  GOLDEN_TOOLS,
  INSTRUCTIONS,
  LATEST_VERSION,
  RESOURCES,
  SERVER_INFO,
  SUPPORTED_VERSIONS,
  assertCapabilities,
  assertResourceList,
  assertDeepOrdered,
  assertResourceTemplateList,
  assertToolList,
} from './expected.mjs';
import { RawServer, withRawServer, withServerLog, withTimeout } from './harness.mjs';

const LAUNCHES = [
  { name: 'no arguments', args: [] },
  { name: '--mode stdio', args: ['--mode', 'stdio'] },
];

function assertError(reply, code, id) {
  assert.equal(reply.jsonrpc, '2.0');
  assert.deepEqual(Object.keys(reply).sort(), ['error', 'id', 'jsonrpc']);
  assert.equal(reply.id, id);
  assert.equal(reply.error.code, code, `expected error ${code}, got ${JSON.stringify(reply)}`);
  assert.equal(typeof reply.error.message, 'string');
}

function assertResult(reply, id) {
  assert.equal(reply.jsonrpc, '2.0');
  assert.equal(reply.id, id);
  assert.equal(reply.error, undefined, `unexpected error ${JSON.stringify(reply.error)}`);
  assert.equal(typeof reply.result, 'object');
  return reply.result;
}

describe('initialize', () => {
  for (const { name, args } of LAUNCHES) {
    it(`answers with identity and capabilities (${name})`, () =>
      withRawServer(args, async (server) => {
        const result = assertResult(await server.initialize(LATEST_VERSION), 1);
        assert.deepEqual(result.serverInfo, SERVER_INFO);
        assert.equal(result.instructions, INSTRUCTIONS);
        assert.equal(result.protocolVersion, LATEST_VERSION);
        assertCapabilities(result.capabilities);
      }));
  }

  const negotiation = [
    ...SUPPORTED_VERSIONS.map((v) => ({ asked: v, answered: v })),
    { asked: '2024-10-07', answered: LATEST_VERSION },
    { asked: '2099-01-01', answered: LATEST_VERSION },
  ];
  it('echoes a supported protocol version, otherwise offers the latest', async () => {
    for (const { asked, answered } of negotiation) {
      await withRawServer([], async (server) => {
        const result = assertResult(await server.initialize(asked), 1);
        assert.equal(result.protocolVersion, answered, `asked for ${asked}`);
      });
    }
  });

  it('refuses a request before initialize, then initializes normally', () =>
    withRawServer([], async (server) => {
      assertError(await server.request('tools/list', {}, 'early'), -32600, 'early');
      assertResult(await server.initialize(), 1);
      assertToolList(assertResult(await server.request('tools/list', {}), 2));
    }));
});

describe('an initialized session', () => {
  let server;

  before(async () => {
    server = RawServer.start();
    await withServerLog(() => server.stderr, async () => {
      await server.spawned;
      assertResult(await server.initialize(), 1);
    });
  });

  after(async () => {
    if (server) await server.stop();
  });

  const check = (fn) => withServerLog(() => server.stderr, fn);

  it('answers ping, listings and logging/setLevel, echoing ids of either type', () =>
    check(async () => {
      assert.deepEqual(assertResult(await server.request('ping', undefined, 'p-1'), 'p-1'), {});
      assert.deepEqual(assertResult(await server.request('ping', {}, 0), 0), {});
      assertToolList(assertResult(await server.request('tools/list', {}, 10), 10));
      assertResourceList(assertResult(await server.request('resources/list', {}, 11), 11));
      assertResourceTemplateList(
        assertResult(await server.request('resources/templates/list', {}, 12), 12),
      );
      assert.deepEqual(
        assertResult(await server.request('logging/setLevel', { level: 'debug' }, 13), 13),
        {},
      );
    }));

  // What goes over the wire, before any client library parses or strips it.
  it('lists exactly the catalogue and the two resources, member order included', () =>
    check(async () => {
      assertDeepOrdered(assertResult(await server.request('tools/list', {}, 'golden'), 'golden'), { tools: GOLDEN_TOOLS });
      assert.deepStrictEqual(assertResult(await server.request('resources/list', {}, 'res'), 'res'), { resources: RESOURCES });
    }));

  it('rejects bad input with the matching JSON-RPC error and keeps serving', () =>
    check(async () => {
      const cases = [
        { line: '{"jsonrpc":"2.0","id":7,"method":', code: -32700, what: 'truncated JSON' },
        { line: 'not json at all', code: -32700, what: 'plain text' },
        { line: '[{"jsonrpc":"2.0","id":8,"method":"ping"}]', code: -32600, what: 'array' },
        { line: '[]', code: -32600, what: 'empty array' },
        { line: '42', code: -32600, what: 'number' },
        { line: '"ping"', code: -32600, what: 'string' },
        { line: 'null', code: -32600, what: 'null' },
      ];
      for (const { line, code, what } of cases) {
        server.send(line);
        const reply = await server.next();
        assert.deepEqual({ what, id: reply.id, code: reply.error?.code }, { what, id: null, code });
        assertError(reply, code, null);
        assert.deepEqual(assertResult(await server.request('ping', {}, `after ${what}`), `after ${what}`), {});
      }
    }));

  it('answers an unknown method with -32601 and its id', () =>
    check(async () => {
      assertError(await server.request('zentrope/no-such-method', {}, 'u-1'), -32601, 'u-1');
      assertError(await server.request('tools/nonexistent', undefined, 99), -32601, 99);
    }));

  it('never answers a notification', () =>
    check(async () => {
      server.notify('notifications/initialized');
      server.notify('notifications/cancelled', { requestId: 12345, reason: 'test' });
      server.notify('notifications/zentrope-unknown', {});
      server.notify('ping');
      // The first line after the notifications must be this ping's answer.
      assertResult(await server.request('ping', {}, 'after-notifications'), 'after-notifications');
    }));

  it('wrote nothing on stdout but one JSON-RPC response per line', () =>
    check(async () => {
      assert.ok(server.lines.length > 0);
      for (const line of server.lines) {
        let msg;
        assert.doesNotThrow(() => { msg = JSON.parse(line); }, `not JSON: ${JSON.stringify(line)}`);
        assert.ok(msg && typeof msg === 'object' && !Array.isArray(msg), `not an object: ${line}`);
        assert.equal(msg.jsonrpc, '2.0', line);
        assert.ok(('result' in msg) !== ('error' in msg), `needs exactly one of result/error: ${line}`);
      }
      assert.equal(server.partial, '', 'unterminated output on stdout');
      assert.deepEqual(server.queue, []);
    }));
});

describe('process lifetime', () => {
  it('ends with status 0 when stdin ends, after answering the calls it read, in order', () =>
    withRawServer([], async (server) => {
      assertResult(await server.initialize(), 1);
      const ids = [2, 3, 4];
      for (const id of ids) {
        server.send({ jsonrpc: '2.0', id, method: 'tools/call',
          params: { name: 'sftp_remove_guard', arguments: { path: `/p${id}` } } });
      }
      server.child.stdin.end();
      const answered = [];
      for (const _ of ids) answered.push((await server.next()).id);
      assert.deepEqual(answered, ids);
      const { code, signal } = await withTimeout(server.exited, 5000, 'exit after the end of stdin');
      assert.deepEqual({ code, signal }, { code: 0, signal: null });
    }));
});
