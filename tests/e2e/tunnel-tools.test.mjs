// tunnel_open_local, tunnel_open_remote and tunnel_close through the official
// client over stdio, against a private sshd started by tests/peers/e2e_peer.py,
// with loopback targets started here and stopped by their PIDs.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, lstatSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { McpError } from '@modelcontextprotocol/sdk/types.js';

import { eventually, freePort, isAlive, listening, scoped, SdkSession, SshPeer, withTimeout } from './harness.mjs';

const USER = 'sshtest';
const textOf = (result) => result.content[0].text;
const work = mkdtempSync(join(tmpdir(), 'zentrope-e2e-tunnel-'));
chmodSync(work, 0o755); // sshd's session runs as the test user and connects to sockets here

// python3 -m http.server on 127.0.0.1, serving dir; stopped by its PID.
async function httpServer(dir) {
  const port = await freePort();
  const child = spawn('python3', ['-m', 'http.server', String(port), '--bind', '127.0.0.1', '--directory', dir],
    { stdio: 'ignore' });
  await eventually(() => listening().includes(`127.0.0.1:${port}`), 10000, 'the HTTP server');
  return {
    port,
    async stop() {
      if (isAlive(child.pid)) process.kill(child.pid, 'SIGTERM');
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    },
  };
}

// What a client sends, half-closed after it, and what comes back until the end.
function exchange(options, data) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(options, () => socket.end(data));
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('end', () => resolve(Buffer.concat(chunks)));
    socket.on('error', reject);
  });
}

// A Unix-socket echo server at path, open to the test user.
async function unixEcho(path) {
  const server = net.createServer((socket) => socket.pipe(socket));
  await new Promise((resolve) => server.listen(path, resolve));
  chmodSync(path, 0o777);
  return { close: () => new Promise((resolve) => server.close(resolve)) };
}

function curl(port, host = '127.0.0.1') {
  return execFileSync('curl', ['-sS', '--max-time', '20', `http://${host.includes(':') ? `[${host}]` : host}:${port}/`],
    { encoding: 'utf8' });
}

async function rejectsWith(promise, pattern) {
  await assert.rejects(promise, (err) => {
    assert.ok(err instanceof McpError, `expected McpError, got ${err}`);
    assert.match(err.message, pattern);
    return true;
  });
}

after(() => rmSync(work, { recursive: true, force: true }));

describe('tunnel tools against sshd', () => {
  let sshd;
  let http;
  let s;
  let sshHandle;

  before(async () => {
    sshd = await SshPeer.start('sshd', {
      password: true,
      options: ['AllowTcpForwarding=yes', 'AllowStreamLocalForwarding=yes', 'StreamLocalBindUnlink=yes',
        'GatewayPorts=clientspecified'],
    });
    http = await httpServer(work);
    s = await SdkSession.start();
    const connected = await s.callTool('ssh_connect', {
      host: '127.0.0.1', port: sshd.port, username: USER, password: sshd.password, connectTimeoutMs: 20000,
    });
    assert.ok(!connected.isError, textOf(connected));
    sshHandle = connected.structuredContent.sshHandle;
  });
  after(async () => {
    await s?.stop();
    await http?.stop();
    await sshd?.stop();
  });

  const local = (more) => s.callTool('tunnel_open_local', {
    sshHandle, bindAddress: '', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: http.port, ...more,
  });

  it('opens a local tunnel on loopback by default and carries HTTP through it', async () => {
    const result = await local();
    assert.ok(!result.isError, textOf(result));
    const { tunnelHandle, type, boundPort, boundPath } = result.structuredContent;
    assert.deepEqual(Object.keys(result.structuredContent), ['tunnelHandle', 'type', 'boundPort', 'boundPath']);
    assert.equal(type, 'local');
    assert.equal(boundPath, null);
    assert.ok(Number.isInteger(boundPort) && boundPort > 0);
    assert.ok(listening().includes(`127.0.0.1:${boundPort}`), listening().join(' '));
    assert.match(curl(boundPort), /Directory listing/);
    // A client that half-closes after its request still gets the whole reply.
    const reply = execFileSync('sh', ['-c', `printf 'GET / HTTP/1.0\\r\\n\\r\\n' | nc -N 127.0.0.1 ${boundPort}`],
      { encoding: 'utf8' });
    assert.match(reply, /^HTTP\/1\.0 200/);
    assert.match(reply, /<\/html>/);
    const closed = await s.callTool('tunnel_close', { tunnelHandle });
    assert.deepEqual(closed.structuredContent, { closed: true, type: 'tunnel' });
    assert.ok(!listening().includes(`127.0.0.1:${boundPort}`));
  });

  it('binds every interface only when asked for by name', async () => {
    for (const bindAddress of ['::', '*']) {
      await scoped(bindAddress, async () => {
        const result = await local({ bindAddress });
        assert.ok(!result.isError, textOf(result));
        const { tunnelHandle, boundPort } = result.structuredContent;
        const shown = listening();
        // "*" is how ss shows "::" taking IPv4 too.
        assert.ok([`*:${boundPort}`, `[::]:${boundPort}`, `0.0.0.0:${boundPort}`].some((a) => shown.includes(a)),
          shown.join(' '));
        assert.match(curl(boundPort), /Directory listing/); // IPv4 clients too
        await s.callTool('tunnel_close', { tunnelHandle });
      });
    }
  });

  it('opens a Unix-socket tunnel and ignores the TCP members', async () => {
    const target = join(work, 'echo.sock');
    const bindPath = join(work, 'local.sock');
    const echo = await unixEcho(target);
    try {
      const result = await s.callTool('tunnel_open_local', {
        sshHandle, protocol: 'unix', bindPath, destinationPath: target,
        bindAddress: '', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: 1,
      });
      assert.ok(!result.isError, textOf(result));
      assert.deepEqual(result.structuredContent, {
        tunnelHandle: result.structuredContent.tunnelHandle, type: 'local', boundPort: null, boundPath: bindPath,
      });
      const reply = await withTimeout(exchange({ path: bindPath }, 'through the socket'), 20000, 'the echo');
      assert.equal(reply.toString(), 'through the socket');
      await s.callTool('tunnel_close', { tunnelHandle: result.structuredContent.tunnelHandle });
    } finally {
      await echo.close();
    }
  });

  it('opens a Unix-socket tunnel on the same path again once closed, the socket gone each time', async () => {
    const target = join(work, 'again-echo.sock');
    const bindPath = join(work, 'again.sock');
    const echo = await unixEcho(target);
    try {
      for (const round of [1, 2]) {
        await scoped(`round ${round}`, async () => {
          const opened = await s.callTool('tunnel_open_local', {
            sshHandle, protocol: 'unix', bindPath, destinationPath: target,
            bindAddress: '', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: 1,
          });
          assert.ok(!opened.isError, textOf(opened));
          assert.ok(lstatSync(bindPath).isSocket());
          const reply = await withTimeout(exchange({ path: bindPath }, `round ${round}`), 20000, 'the echo');
          assert.equal(reply.toString(), `round ${round}`);
          const closed = await s.callTool('tunnel_close', { tunnelHandle: opened.structuredContent.tunnelHandle });
          assert.deepEqual(closed.structuredContent, { closed: true, type: 'tunnel' });
          assert.ok(!existsSync(bindPath), 'the socket file outlived its tunnel');
        });
      }
    } finally {
      await echo.close();
    }
  });

  it('refuses a Unix-socket path that is taken, says why and leaves the file', async () => {
    const bindPath = join(work, 'taken.sock');
    writeFileSync(bindPath, 'not ours');
    try {
      const result = await s.callTool('tunnel_open_local', {
        sshHandle, protocol: 'unix', bindPath, destinationPath: '/nonexistent.sock',
        bindAddress: '', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: 1,
      });
      assert.equal(result.isError, true);
      assert.equal(textOf(result),
        `tunnel_open_local failed: Failed to start listening socket on ${bindPath}: Address already in use`);
      assert.equal(readFileSync(bindPath, 'utf8'), 'not ours');
    } finally {
      rmSync(bindPath, { force: true });
    }
  });

  it('removes a Unix-socket tunnel\'s socket when its SSH connection is closed', async () => {
    const connected = await s.callTool('ssh_connect', {
      host: '127.0.0.1', port: sshd.port, username: USER, password: sshd.password, connectTimeoutMs: 20000,
    });
    assert.ok(!connected.isError, textOf(connected));
    const other = connected.structuredContent.sshHandle;
    const bindPath = join(work, 'with-connection.sock');
    const opened = await s.callTool('tunnel_open_local', {
      sshHandle: other, protocol: 'unix', bindPath, destinationPath: '/nonexistent.sock',
      bindAddress: '', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: 1,
    });
    assert.ok(!opened.isError, textOf(opened));
    assert.ok(lstatSync(bindPath).isSocket());
    await s.callTool('ssh_close', { sshHandle: other });
    await eventually(() => !existsSync(bindPath), 10000, 'the socket file to go');
  });

  it('asks sshd for a remote tunnel on loopback and cancels it on close', async () => {
    const result = await s.callTool('tunnel_open_remote', {
      sshHandle, bindAddress: '', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: http.port,
    });
    assert.ok(!result.isError, textOf(result));
    const { tunnelHandle, type, boundPort, boundPath } = result.structuredContent;
    assert.equal(type, 'remote');
    assert.equal(boundPath, null);
    assert.ok(boundPort > 0);
    await eventually(() => listening().includes(`127.0.0.1:${boundPort}`), 10000, 'sshd to listen');
    const closed = await s.callTool('tunnel_close', { tunnelHandle });
    assert.deepEqual(closed.structuredContent, { closed: true, type: 'tunnel' });
    await eventually(() => !listening().includes(`127.0.0.1:${boundPort}`), 10000, 'the listener to go');
  });

  it('sends a remote "*" as every address', async () => {
    const result = await s.callTool('tunnel_open_remote', {
      sshHandle, bindAddress: '*', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: http.port,
    });
    assert.ok(!result.isError, textOf(result));
    const { tunnelHandle, boundPort } = result.structuredContent;
    await eventually(() => listening().some((a) => [`0.0.0.0:${boundPort}`, `[::]:${boundPort}`, `*:${boundPort}`]
      .includes(a)), 10000, 'sshd to listen on every address');
    assert.ok(!listening().includes(`127.0.0.1:${boundPort}`));
    await s.callTool('tunnel_close', { tunnelHandle });
  });

  it('answers a bind in use as its failure text and bad arguments as JSON-RPC errors', async () => {
    const first = await local();
    const port = first.structuredContent.boundPort;
    const offset = s.stderr.length;
    const second = await local({ bindPort: port });
    assert.equal(second.isError, true);
    assert.equal(textOf(second), `tunnel_open_local failed: 127.0.0.1:${port} already in use`);
    await s.stderrFrom(offset, 'already in use');
    await s.callTool('tunnel_close', { tunnelHandle: first.structuredContent.tunnelHandle });

    await rejectsWith(s.callTool('tunnel_open_local', {
      sshHandle, protocol: 'unix', destinationPath: '/tmp/x.sock',
      bindAddress: '', bindPort: 0, destinationAddress: 'localhost', destinationPort: 80,
    }), /Missing required argument: bindPath/);
    await rejectsWith(local({ destinationAddress: ' ' }), /Blank argument: destinationAddress/);
  });
});

describe('tunnel tools at shutdown', () => {
  it('ends promptly on SIGTERM with tunnels open', async () => {
    const sshd = await SshPeer.start('sshd', { password: true, options: ['AllowTcpForwarding=yes'] });
    const s = await SdkSession.start();
    let stopped = false;
    try {
      const connected = await s.callTool('ssh_connect', {
        host: '127.0.0.1', port: sshd.port, username: USER, password: sshd.password, connectTimeoutMs: 20000,
      });
      const sshHandle = connected.structuredContent.sshHandle;
      const ports = [];
      for (let i = 0; i < 3; i++) {
        const opened = await s.callTool('tunnel_open_local', {
          sshHandle, bindAddress: '', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: sshd.port,
        });
        assert.ok(!opened.isError, textOf(opened));
        ports.push(opened.structuredContent.boundPort);
      }
      const bindPath = join(work, 'at-exit.sock');
      const unix = await s.callTool('tunnel_open_local', {
        sshHandle, protocol: 'unix', bindPath, destinationPath: '/nonexistent.sock',
        bindAddress: '', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: 1,
      });
      assert.ok(!unix.isError, textOf(unix));
      assert.ok(lstatSync(bindPath).isSocket());
      // One tunnel carries a connection that is still open.
      const socket = net.connect({ host: '127.0.0.1', port: ports[0] });
      await new Promise((resolve) => socket.once('data', resolve)); // sshd's banner through the tunnel
      const started = Date.now();
      stopped = true;
      await s.stop();
      assert.ok(Date.now() - started < 10000, `took ${Date.now() - started} ms`);
      socket.destroy();
      for (const port of ports) assert.ok(!listening().includes(`127.0.0.1:${port}`));
      assert.ok(!existsSync(bindPath), 'the socket file outlived the server');
    } finally {
      if (!stopped) await s.stop();
      await sshd.stop();
    }
  });
});
