// The socket tools end to end: the official client drives them over stdio
// against loopback peers that this test starts on free ports.
import assert from 'node:assert/strict';
import { connect, createServer } from 'node:net';
import { after, before, describe, it } from 'node:test';

import { McpError } from '@modelcontextprotocol/sdk/types.js';

import { HANDLES_URI, assertErrorResult, assertOkResult, startingWith } from './expected.mjs';
import { SdkSession, scoped, sleep, withTimeout } from './harness.mjs';

const REPLACEMENT = '\uFFFD';
const MiB = 1024 * 1024;

// One end of a loopback connection held by the test: what it received, and whether the other side ended.
class PeerEnd {
  constructor(socket) {
    this.socket = socket;
    this.received = Buffer.alloc(0);
    this.ended = false;
    this.waiters = [];
    socket.on('data', (chunk) => {
      this.received = Buffer.concat([this.received, chunk]);
      this.#wake();
    });
    socket.on('end', () => {
      this.ended = true;
      this.#wake();
    });
    socket.on('close', () => {
      this.ended = true;
      this.#wake();
    });
    socket.on('error', () => {}); // a reset shows as the end
  }

  #wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  async #until(test, what, ms = 5000) {
    await withTimeout(
      (async () => {
        while (!test()) await new Promise((resolve) => this.waiters.push(resolve));
      })(),
      ms,
      what,
    );
  }

  // Resolves with (and forgets) the first n bytes received.
  async take(n, ms) {
    await this.#until(() => this.received.length >= n, `${n} bytes from the server`, ms);
    const bytes = this.received.subarray(0, n);
    this.received = this.received.subarray(n);
    return bytes;
  }

  untilEnded() {
    return this.#until(() => this.ended, 'the server to end the connection');
  }

  write(bytes) {
    return new Promise((resolve, reject) => this.socket.write(bytes, (err) => (err ? reject(err) : resolve())));
  }

  destroy() {
    this.socket.destroy();
  }
}

// A loopback listener that socket_open connects to.
class PeerListener {
  static async start() {
    const peer = new PeerListener();
    await new Promise((resolve) => peer.server.listen(0, '127.0.0.1', resolve));
    peer.port = peer.server.address().port;
    return peer;
  }

  constructor() {
    this.ends = [];
    this.queue = [];
    this.waiters = [];
    this.server = createServer((socket) => {
      const end = new PeerEnd(socket);
      this.ends.push(end);
      const w = this.waiters.shift();
      if (w) w(end);
      else this.queue.push(end);
    });
  }

  // A waiter that times out is withdrawn, so it cannot swallow a later connection.
  nextConnection(ms = 5000) {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    let waiter;
    const arrived = new Promise((resolve) => {
      waiter = resolve;
      this.waiters.push(waiter);
    });
    return withTimeout(arrived, ms, 'a connection from the server').catch((err) => {
      this.waiters = this.waiters.filter((w) => w !== waiter);
      throw err;
    });
  }

  async stop() {
    for (const end of this.ends) end.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

// A client that connects to a listener of the server.
async function peerClient(port) {
  const socket = connect({ host: '127.0.0.1', port });
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  return new PeerEnd(socket);
}

// A loopback port that nothing listens on.
async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function rejectsWith(promise, code, message) {
  return assert.rejects(promise, (err) => {
    assert.ok(err instanceof McpError, `expected McpError, got ${err}`);
    assert.equal(err.code, code, err.message);
    assert.equal(err.message, `MCP error ${code}: ${message}`);
    return true;
  });
}

const readResult = (socketHandle, bytesRead, timedOut, eof, data, encoding = 'utf-8') => ({
  socketHandle,
  bytesRead,
  timedOut,
  eof,
  data,
  encoding,
});

describe('socket tools over loopback', () => {
  let s;
  let peer;
  const clients = [];
  const check = (fn) => s.check(fn);

  before(async () => {
    s = await SdkSession.start([]);
    peer = await PeerListener.start();
  });

  after(async () => {
    try {
      await s?.stop();
    } finally {
      for (const c of clients) c.destroy();
      await peer?.stop();
    }
  });

  // socket_open to the peer listener: the handle and the peer's end.
  async function open(extra = {}) {
    const args = { host: '127.0.0.1', port: peer.port, ...extra };
    const result = await s.callTool('socket_open', args);
    const end = await peer.nextConnection();
    const socketHandle = result.structuredContent?.socketHandle;
    assertOkResult(result, {
      socketHandle,
      host: '127.0.0.1',
      port: peer.port,
      connected: true,
      localAddress: '127.0.0.1',
      localPort: end.socket.remotePort,
    });
    assert.match(socketHandle, /^socket-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    return { socketHandle, end };
  }

  const read = (socketHandle, extra = {}) => s.callTool('socket_read', { socketHandle, ...extra });

  it('socket_open connects; text goes out as UTF-8, Base64 as its bytes, and reads come back', () =>
    check(async () => {
      const { socketHandle, end } = await open({ connectTimeoutMs: 5000, options: { tcpNoDelay: true, keepAlive: true } });

      const text = 'héllo € 𝄞';
      assertOkResult(await s.callTool('socket_write', { socketHandle, data: text }), {
        socketHandle,
        bytesWritten: Buffer.byteLength(text),
      });
      assert.deepEqual(await end.take(Buffer.byteLength(text)), Buffer.from(text, 'utf8'));

      const bytes = Buffer.from([0x00, 0xff, 0x10, 0x80, 0x0a]);
      for (const data of [bytes.toString('base64'), bytes.toString('base64').replace(/=+$/, '')]) {
        await scoped(data, async () => {
          const result = await s.callTool('socket_write', { socketHandle, data, base64: true, flush: false });
          assertOkResult(result, { socketHandle, bytesWritten: bytes.length });
          assert.deepEqual(await end.take(bytes.length), bytes);
        });
      }

      await end.write('pong');
      assertOkResult(await read(socketHandle, { waitMs: 5000 }), readResult(socketHandle, 4, false, false, 'pong'));
    }));

  it('socket_read times out, waits without limit for waitMs 0, and splits UTF-8 into U+FFFD', () =>
    check(async () => {
      const { socketHandle, end } = await open();

      let started = Date.now();
      assertOkResult(await read(socketHandle, { waitMs: 150 }), readResult(socketHandle, 0, true, false, ''));
      assert.ok(Date.now() - started >= 140, 'returned before its wait passed');
      assertOkResult(await read(socketHandle), readResult(socketHandle, 0, true, false, '')); // the default 250 ms

      // Still readable after the time-outs; a late byte is waited for with waitMs 0.
      setTimeout(() => end.write('z'), 300);
      started = Date.now();
      assertOkResult(await read(socketHandle, { waitMs: 0 }), readResult(socketHandle, 1, false, false, 'z'));
      assert.ok(Date.now() - started >= 250, 'waitMs 0 did not wait for the byte');

      // "€" is E2 82 AC: each read holds part of it.
      await end.write(Buffer.from([0xe2, 0x82]));
      await sleep(50);
      assertOkResult(await read(socketHandle, { waitMs: 5000 }), readResult(socketHandle, 2, false, false, REPLACEMENT));
      await end.write(Buffer.from([0xac]));
      assertOkResult(await read(socketHandle, { waitMs: 5000 }), readResult(socketHandle, 1, false, false, REPLACEMENT));

      await end.write(Buffer.from([0xe2, 0x82]));
      await sleep(50);
      assertOkResult(await read(socketHandle, { waitMs: 5000, base64: true }),
        readResult(socketHandle, 2, false, false, '4oI=', 'base64'));
      await end.write(Buffer.from([0xac]));
      assertOkResult(await read(socketHandle, { waitMs: 5000, base64: true }),
        readResult(socketHandle, 1, false, false, 'rA==', 'base64'));

      // One read returns what one receive delivers, never more than maxBytes.
      await end.write('abcdef');
      await sleep(50);
      assertOkResult(await read(socketHandle, { maxBytes: 4 }), readResult(socketHandle, 4, false, false, 'abcd'));
      assertOkResult(await read(socketHandle, { maxBytes: 4 }), readResult(socketHandle, 2, false, false, 'ef'));
    }));

  it('socket_read takes at most 1 MiB per call, however large maxBytes is', () =>
    check(async () => {
      const { socketHandle, end } = await open({ options: { receiveBufferSize: 4 * MiB } });
      const sent = Buffer.alloc(3 * MiB, 0x61);
      const writing = end.write(sent);
      let total = 0;
      while (total < sent.length) {
        const result = await read(socketHandle, { maxBytes: 2147483647, waitMs: 5000, base64: true });
        const { bytesRead, data } = result.structuredContent;
        assert.ok(bytesRead > 0 && bytesRead <= MiB, `bytesRead ${bytesRead}`);
        assert.equal(Buffer.from(data, 'base64').length, bytesRead);
        total += bytesRead;
      }
      assert.equal(total, sent.length);
      await writing;
    }));

  it('after the peer ends: eof, and the socket still counts as connected and open', () =>
    check(async () => {
      const { socketHandle, end } = await open();
      end.socket.end();
      assertOkResult(await read(socketHandle, { waitMs: 5000 }), readResult(socketHandle, 0, false, true, ''));
      assertOkResult(await s.callTool('socket_status', { socketHandle }), {
        socketHandle,
        connected: true,
        closed: false,
        inputShutdown: false,
        outputShutdown: false,
        localAddress: '127.0.0.1',
        localPort: end.socket.remotePort,
        remoteAddress: '127.0.0.1',
        remotePort: peer.port,
      });
    }));

  it('socket_close ends the connection; the id is then unknown to every socket tool', () =>
    check(async () => {
      const { socketHandle, end } = await open();
      assertOkResult(await s.callTool('socket_close', { socketHandle }), { closed: true, type: 'socket' });
      await end.untilEnded();
      const unknown = `Unknown socketHandle: ${socketHandle}`;
      const calls = [
        ['socket_status', {}],
        ['socket_read', { maxBytes: 0 }], // the look-up comes before the maxBytes check
        ['socket_write', { data: 'x' }],
        ['socket_set_options', { options: { tcpNoDelay: true } }],
      ];
      for (const [tool, args] of calls) {
        await scoped(tool, async () => assertErrorResult(await s.callTool(tool, { socketHandle, ...args }), unknown));
      }
      assertErrorResult(await s.callTool('socket_close', { socketHandle }), 'socket handle not found or close failed');
    }));

  it('socket_listen_open binds a chosen port; socket_listen_accept times out, then accepts on the same listener', () =>
    check(async () => {
      const opened = await s.callTool('socket_listen_open', { bindPort: 0, backlog: 0, options: { reuseAddress: true } });
      const { socketListenerHandle, bindPort } = opened.structuredContent ?? {};
      assertOkResult(opened, { socketListenerHandle, bindAddress: '127.0.0.1', bindPort, backlog: 0 });
      assert.match(socketListenerHandle, /^socketlistener-[0-9a-f-]{36}$/);
      assert.ok(Number.isInteger(bindPort) && bindPort > 0, `bindPort ${bindPort}`);

      const started = Date.now();
      assertOkResult(await s.callTool('socket_listen_accept', { socketListenerHandle, timeoutMs: 150 }), {
        socketListenerHandle,
        accepted: false,
        message: 'Accept timed out.',
      });
      assert.ok(Date.now() - started >= 140, 'returned before its wait passed');

      const client = await peerClient(bindPort);
      clients.push(client);
      const accepted = await s.callTool('socket_listen_accept', {
        socketListenerHandle,
        timeoutMs: 5000,
        options: { tcpNoDelay: true, lingerSeconds: 1 },
      });
      const { socketHandle } = accepted.structuredContent ?? {};
      assertOkResult(accepted, {
        socketListenerHandle,
        accepted: true,
        socketHandle,
        remoteAddress: '127.0.0.1',
        remotePort: client.socket.localPort,
        localAddress: '127.0.0.1',
        localPort: bindPort,
      });

      await client.write('hi server');
      assertOkResult(await read(socketHandle, { waitMs: 5000 }), readResult(socketHandle, 9, false, false, 'hi server'));
      await s.callTool('socket_write', { socketHandle, data: 'hi client' });
      assert.equal((await client.take(9)).toString(), 'hi client');

      // A blank bindAddress means loopback.
      const blank = await s.callTool('socket_listen_open', { bindAddress: '  ', bindPort: 0 });
      assert.equal(blank.structuredContent?.bindAddress, '127.0.0.1');
      assert.equal(blank.structuredContent?.backlog, 50);

      // Closing the listener frees its port; the accepted socket lives on.
      assertOkResult(await s.callTool('socket_listen_close', { socketListenerHandle }), {
        closed: true,
        type: 'socketlistener',
      });
      assertErrorResult(await s.callTool('socket_listen_accept', { socketListenerHandle, timeoutMs: 10 }),
        `Unknown socketListenerHandle: ${socketListenerHandle}`);
      const again = await s.callTool('socket_listen_open', { bindPort });
      assert.equal(again.structuredContent?.bindPort, bindPort, JSON.stringify(again.content));
      assert.equal((await s.callTool('socket_status', { socketHandle })).structuredContent?.closed, false);
    }));

  it('a failed socket_listen_accept closes the connection it accepted and registers nothing', () =>
    check(async () => {
      const opened = await s.callTool('socket_listen_open', { bindPort: 0 });
      const { socketListenerHandle, bindPort } = opened.structuredContent;
      const before = (await s.client.readResource({ uri: HANDLES_URI })).contents[0].text;
      const client = await peerClient(bindPort);
      clients.push(client);
      assertErrorResult(
        await s.callTool('socket_listen_accept', { socketListenerHandle, options: { tcpNoDelay: true, sendBufferSize: 0 } }),
        'socket_listen_accept failed: Send buffer size must be at least 1 (got 0)',
      );
      await client.untilEnded();
      assert.equal((await s.client.readResource({ uri: HANDLES_URI })).contents[0].text, before);
    }));

  it('socket_set_options applies known keys, and a refused value leaves the socket usable', () =>
    check(async () => {
      const { socketHandle, end } = await open();
      for (const options of [{ lingerSeconds: -1 }, { lingerSeconds: 70000 }, { soTimeoutMs: 5, other: 'ignored' }, {}]) {
        await scoped(JSON.stringify(options), async () => {
          assertOkResult(await s.callTool('socket_set_options', { socketHandle, options }), { socketHandle, updated: true });
        });
      }
      const refusals = [
        [{ tcpNoDelay: true, sendBufferSize: 0 }, 'socket_set_options failed: Send buffer size must be at least 1 (got 0)'],
        [{ receiveBufferSize: -1 }, 'socket_set_options failed: Receive buffer size must be at least 1 (got -1)'],
        [{ soTimeoutMs: -1 }, 'socket_set_options failed: Read timeout must not be negative (got -1)'],
        [{ trafficClass: 256 }, 'socket_set_options failed: Traffic class must be in range 0..255 (got 256)'],
        // 2^32 + 16 is refused, not taken as 16.
        [{ trafficClass: 4294967312 }, startingWith('socket_set_options failed: ')],
      ];
      for (const [options, text] of refusals) {
        await scoped(JSON.stringify(options), async () => {
          assertErrorResult(await s.callTool('socket_set_options', { socketHandle, options }), text);
        });
      }
      // The stored soTimeoutMs of 5 ms does not shorten a read's own wait.
      const started = Date.now();
      assertOkResult(await read(socketHandle, { waitMs: 300 }), readResult(socketHandle, 0, true, false, ''));
      assert.ok(Date.now() - started >= 280, 'the read did not wait its own time');
      await s.callTool('socket_write', { socketHandle, data: 'still here' });
      assert.equal((await end.take(10)).toString(), 'still here');
    }));

  it('answers its own checks and failures with their texts', () =>
    check(async () => {
      const { socketHandle, end } = await open();
      const listener = (await s.callTool('socket_listen_open', { bindPort: 0 })).structuredContent.socketListenerHandle;
      const refusedPort = await closedPort();
      const cases = [
        ['socket_open port -1', 'socket_open', { host: '127.0.0.1', port: -1 }, 'socket_open requires port in range 0..65535'],
        ['socket_open port 65536', 'socket_open', { host: '127.0.0.1', port: 65536 },
          'socket_open requires port in range 0..65535'],
        ['socket_open port 0', 'socket_open', { host: '127.0.0.1', port: 0 },
          startingWith('socket_open failed: Connect to 127.0.0.1 port 0 failed: ')],
        ['socket_open refused', 'socket_open', { host: '127.0.0.1', port: refusedPort },
          `socket_open failed: Connect to 127.0.0.1 port ${refusedPort} failed: Connection refused`],
        ['socket_open unknown host', 'socket_open', { host: 'no-such-host.invalid', port: 80 },
          startingWith('socket_open failed: no-such-host.invalid: ')],
        ['socket_open blank host', 'socket_open', { host: ' ', port: 80 }, 'socket_open failed: Blank argument: host'],
        ['socket_open negative timeout', 'socket_open', { host: '127.0.0.1', port: peer.port, connectTimeoutMs: -1 },
          'socket_open failed: Connect timeout must not be negative (got -1)'],
        ['socket_listen_open bindPort -1', 'socket_listen_open', { bindPort: -1 },
          'socket_listen_open requires bindPort in range 0..65535'],
        ['socket_listen_open bindPort 65536', 'socket_listen_open', { bindPort: 65536 },
          'socket_listen_open requires bindPort in range 0..65535'],
        ['socket_listen_open port taken', 'socket_listen_open', { bindPort: peer.port },
          `socket_listen_open failed: Bind to 127.0.0.1 port ${peer.port} failed: Address already in use`],
        ['socket_read maxBytes 0', 'socket_read', { socketHandle, maxBytes: 0 }, 'socket_read requires maxBytes > 0'],
        ['socket_read unknown and maxBytes 0', 'socket_read', { socketHandle: 'socket-x', maxBytes: 0 },
          'Unknown socketHandle: socket-x'],
        ['socket_read given a listener', 'socket_read', { socketHandle: listener }, `Unknown socketHandle: ${listener}`],
        ['socket_listen_accept given a socket', 'socket_listen_accept', { socketListenerHandle: socketHandle },
          `Unknown socketListenerHandle: ${socketHandle}`],
        ['socket_write line break in Base64', 'socket_write', { socketHandle, data: 'aGk=\n', base64: true },
          'socket_write failed: Illegal character in Base64 input at position 4'],
        ['socket_write unpadded Base64', 'socket_write', { socketHandle, data: 'aGk', base64: true }, null],
        ['socket_write incomplete padding', 'socket_write', { socketHandle, data: 'aA=', base64: true },
          'socket_write failed: Incomplete Base64 padding at position 2'],
        ['socket_write space in Base64', 'socket_write', { socketHandle, data: 'aG k=', base64: true },
          'socket_write failed: Illegal character in Base64 input at position 2'],
      ];
      for (const [name, tool, args, text] of cases) {
        await scoped(name, async () => {
          const result = await s.callTool(tool, args);
          if (text === null) assertOkResult(result, { socketHandle, bytesWritten: 2 }); // "hi", padding left out
          else assertErrorResult(result, text);
        });
      }
      assert.equal((await end.take(2)).toString(), 'hi', 'only the valid Base64 reached the peer');

      // A refused option fails socket_open before any connection is made.
      assertErrorResult(
        await s.callTool('socket_open', { host: '127.0.0.1', port: peer.port, options: { sendBufferSize: 0 } }),
        'socket_open failed: Send buffer size must be at least 1 (got 0)',
      );
      await assert.rejects(peer.nextConnection(300), /timed out/);

      // Blank data is refused before the tool's caught region; the same bytes pass as Base64.
      for (const data of ['', '   ']) {
        await scoped(JSON.stringify(data), () =>
          rejectsWith(s.callTool('socket_write', { socketHandle, data }), -32603, 'Blank argument: data'));
      }
      assertOkResult(await s.callTool('socket_write', { socketHandle, data: 'ICAg', base64: true }), {
        socketHandle,
        bytesWritten: 3,
      });
      assert.equal((await end.take(3)).toString(), '   ');
      await rejectsWith(s.callTool('socket_status', { socketHandle: '' }), -32603, 'Blank argument: socketHandle');
      assertErrorResult(await s.callTool('socket_open', { host: '127.0.0.1' }),
        startingWith('Tool (socket_open) input validation failed: '));
    }));

  it('connects by host name, trying each loopback address of "localhost"', () =>
    check(async () => {
      const result = await s.callTool('socket_open', { host: 'localhost', port: peer.port, connectTimeoutMs: 5000 });
      assert.equal(result.isError ?? false, false, JSON.stringify(result.content));
      assert.equal(result.structuredContent.host, 'localhost');
      assert.equal(result.structuredContent.localAddress, '127.0.0.1');
      await peer.nextConnection();
    }));

  it('lists open sockets and listeners in the handles resource', () =>
    check(async () => {
      const { socketHandle } = await open();
      const listener = (await s.callTool('socket_listen_open', { bindPort: 0 })).structuredContent.socketListenerHandle;
      const handles = JSON.parse((await s.client.readResource({ uri: HANDLES_URI })).contents[0].text);
      assert.ok(handles.socket.some((e) => e.id === socketHandle), 'socket listed');
      assert.ok(handles.socketlistener.some((e) => e.id === listener), 'listener listed');
    }));

  it('saw no transport or protocol errors', () =>
    check(async () => {
      assert.deepEqual(s.errors.map((e) => e.message), []);
    }));
});
