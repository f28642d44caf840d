// tunnel_open_remote carrying traffic through the official client over stdio:
// sshd (started by tests/peers/e2e_peer.py) listens and opens a channel back
// for each connection, which the server connects to a loopback target started
// here and stopped by its PID. Also the closing of remote tunnels with their
// connection and with the process.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { eventually, freePort, isAlive, listening, scoped, SdkSession, SshPeer, withTimeout } from './harness.mjs';

const USER = 'sshtest';
const textOf = (result) => result.content[0].text;
const work = mkdtempSync(join(tmpdir(), 'zentrope-e2e-rtunnel-'));
chmodSync(work, 0o755);
// sshd's session runs as the test user: the server-side sockets go in a directory of its own.
const remoteDir = join(work, 'remote');
mkdirSync(remoteDir);
execFileSync('chown', [USER, remoteDir]);
writeFileSync(join(work, 'index.html'), '<html>through the remote tunnel</html>\n');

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

async function unixEcho(path) {
  const server = net.createServer((socket) => socket.pipe(socket));
  await new Promise((resolve) => server.listen(path, resolve));
  return { close: () => new Promise((resolve) => server.close(resolve)) };
}

// nc -U -N: sends data, half-closes, and gives what came back until the end.
function ncUnix(path, data) {
  return new Promise((resolve, reject) => {
    const child = spawn('nc', ['-U', '-N', path], { stdio: ['pipe', 'pipe', 'ignore'] });
    const chunks = [];
    child.stdout.on('data', (c) => chunks.push(c));
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(Buffer.concat(chunks).toString()) : reject(new Error(`nc ${code}`))));
    child.stdin.end(data);
  });
}

function curl(port, host = '127.0.0.1') {
  return execFileSync('curl', ['-sS', '--max-time', '20', `http://${host}:${port}/index.html`], { encoding: 'utf8' });
}

after(() => rmSync(work, { recursive: true, force: true }));

describe('remote tunnels carrying traffic through sshd', () => {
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

  const remote = (more) => s.callTool('tunnel_open_remote', {
    sshHandle, bindAddress: '127.0.0.1', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: http.port,
    ...more,
  });

  it('carries curl requests on port 0 and on a fixed port, and tunnel_close removes the listener', async () => {
    for (const fixed of [false, true]) {
      await scoped(fixed ? 'fixed port' : 'port 0', async () => {
        const asked = fixed ? await freePort() : 0;
        const result = await remote({ bindPort: asked });
        assert.ok(!result.isError, textOf(result));
        const { tunnelHandle, boundPort } = result.structuredContent;
        if (fixed) assert.equal(boundPort, asked);
        await eventually(() => listening().includes(`127.0.0.1:${boundPort}`), 10000, 'sshd to listen');
        for (let i = 0; i < 5; i++) assert.match(curl(boundPort), /through the remote tunnel/);
        // A client that half-closes after its request still gets the whole reply.
        const reply = execFileSync('sh', ['-c',
          `printf 'GET /index.html HTTP/1.0\\r\\n\\r\\n' | nc -N 127.0.0.1 ${boundPort}`], { encoding: 'utf8' });
        assert.match(reply, /^HTTP\/1\.0 200/);
        assert.match(reply, /through the remote tunnel/);
        const closed = await s.callTool('tunnel_close', { tunnelHandle });
        assert.deepEqual(closed.structuredContent, { closed: true, type: 'tunnel' });
        await eventually(() => !listening().includes(`127.0.0.1:${boundPort}`), 10000, 'the listener to go');
      });
    }
  });

  it('sends "*" as every address and carries traffic from it', async () => {
    const result = await remote({ bindAddress: '*' });
    assert.ok(!result.isError, textOf(result));
    const { tunnelHandle, boundPort } = result.structuredContent;
    await eventually(() => listening().some((a) => [`0.0.0.0:${boundPort}`, `[::]:${boundPort}`, `*:${boundPort}`]
      .includes(a)), 10000, 'sshd to listen on every address');
    assert.match(curl(boundPort), /through the remote tunnel/);
    await s.callTool('tunnel_close', { tunnelHandle });
  });

  it('carries nc -U traffic from a remote Unix socket to a local Unix echo server', async () => {
    const target = join(work, 'echo.sock');
    const bindPath = join(remoteDir, 'remote.sock');
    const echo = await unixEcho(target);
    try {
      const result = await s.callTool('tunnel_open_remote', {
        sshHandle, protocol: 'unix', bindPath, destinationPath: target,
        bindAddress: '', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: 1,
      });
      assert.ok(!result.isError, textOf(result));
      assert.equal(result.structuredContent.boundPath, bindPath);
      const data = 'line through the streamlocal tunnel\n'.repeat(2000);
      // Spawned, not run synchronously: the echo server lives on this process's event loop.
      const reply = await withTimeout(ncUnix(bindPath, data), 20000, 'nc -U through the tunnel');
      assert.equal(reply, data);
      await s.callTool('tunnel_close', { tunnelHandle: result.structuredContent.tunnelHandle });
    } finally {
      await echo.close();
    }
  });
});

describe('remote tunnels and the end of their connection', () => {
  it('answers tunnel_close at once after ssh_close', async () => {
    const sshd = await SshPeer.start('sshd', { password: true, options: ['AllowTcpForwarding=yes'] });
    const s = await SdkSession.start();
    try {
      const connected = await s.callTool('ssh_connect', {
        host: '127.0.0.1', port: sshd.port, username: USER, password: sshd.password, connectTimeoutMs: 20000,
      });
      const { sshHandle } = connected.structuredContent;
      const opened = await s.callTool('tunnel_open_remote', {
        sshHandle, bindAddress: '127.0.0.1', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: sshd.port,
      });
      assert.ok(!opened.isError, textOf(opened));
      const { tunnelHandle, boundPort } = opened.structuredContent;
      await s.callTool('ssh_close', { sshHandle });
      await eventually(() => !listening().includes(`127.0.0.1:${boundPort}`), 10000, 'the listener to go');
      const started = Date.now();
      const closed = await withTimeout(s.callTool('tunnel_close', { tunnelHandle }), 10000, 'tunnel_close');
      assert.ok(Date.now() - started < 5000, `took ${Date.now() - started} ms`);
      assert.equal(closed.structuredContent?.type ?? 'tunnel', 'tunnel');
    } finally {
      await s.stop();
      await sshd.stop();
    }
  });

  it('ends promptly on SIGTERM with local and remote tunnels open', async () => {
    const sshd = await SshPeer.start('sshd', { password: true, options: ['AllowTcpForwarding=yes'] });
    const s = await SdkSession.start();
    let stopped = false;
    try {
      const connected = await s.callTool('ssh_connect', {
        host: '127.0.0.1', port: sshd.port, username: USER, password: sshd.password, connectTimeoutMs: 20000,
      });
      const { sshHandle } = connected.structuredContent;
      const args = { sshHandle, bindAddress: '127.0.0.1', bindPort: 0, destinationAddress: '127.0.0.1',
        destinationPort: sshd.port };
      const ports = [];
      for (const tool of ['tunnel_open_local', 'tunnel_open_remote', 'tunnel_open_remote']) {
        const opened = await s.callTool(tool, args);
        assert.ok(!opened.isError, textOf(opened));
        ports.push(opened.structuredContent.boundPort);
      }
      // The remote tunnel carries a connection that is still open.
      const socket = net.connect({ host: '127.0.0.1', port: ports[1] });
      await new Promise((resolve) => socket.once('data', resolve)); // sshd's banner through the tunnel
      const started = Date.now();
      stopped = true;
      await s.stop();
      assert.ok(Date.now() - started < 10000, `took ${Date.now() - started} ms`);
      socket.destroy();
      for (const port of ports) {
        await eventually(() => !listening().includes(`127.0.0.1:${port}`), 10000, `port ${port} to be free`);
      }
    } finally {
      if (!stopped) await s.stop();
      await sshd.stop();
    }
  });
});
