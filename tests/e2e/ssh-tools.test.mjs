// ssh_connect, ssh_status and ssh_close through the official client over
// stdio, against private sshd and dropbear instances started by
// tests/peers/e2e_peer.py, as the test user with a password made per run.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { HANDLES_URI } from './expected.mjs';
import { RawServer, SdkSession, SshPeer, eventually, isAlive, scoped, sleep, withTimeout } from './harness.mjs';

const USER = 'sshtest';
const PASSPHRASE = 'Key-Pass-42';
const WRONG_PASSPHRASE = 'Wrong-Pass-17';

// sshd's lines for a connection the client ended.
const ENDS = 'Received disconnect|Connection closed by';
// sshd's lines for the client's own DISCONNECT, which reached it before the socket closed.
const GOODBYE = 'Received disconnect from 127\\.0\\.0\\.1 port [0-9]+:11: By Application';
const HOST_KEY_GOODBYE = 'Received disconnect from 127\\.0\\.0\\.1 port [0-9]+:9: The host key could not be verified\\.';
const count = (text, pattern) => (text.match(new RegExp(pattern, 'g')) ?? []).length;
const textOf = (result) => result.content[0].text;

// Keys of this file's run and the known_hosts file the server is pointed at.
const work = mkdtempSync(join(tmpdir(), 'zentrope-e2e-ssh-'));
chmodSync(work, 0o755);
const plainKey = join(work, 'id_plain');
const protectedKey = join(work, 'id_protected');
execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', '', '-f', plainKey]);
execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', PASSPHRASE, '-C', '', '-f', protectedKey]);
const knownHosts = join(work, 'known_hosts');
const authorizedKeys = [`${plainKey}.pub`, `${protectedKey}.pub`];

async function session(extra = []) {
  return SdkSession.start([`-Dzentrope.knownHostsFile=${knownHosts}`, ...extra]);
}

function connectArgs(peer, more = {}) {
  return { host: '127.0.0.1', port: peer.port, username: USER, connectTimeoutMs: 20000, ...more };
}

async function handles(s) {
  return JSON.parse((await s.client.readResource({ uri: HANDLES_URI })).contents[0].text);
}

after(() => rmSync(work, { recursive: true, force: true }));

describe('ssh tools against sshd', () => {
  let sshd;
  let s;

  before(async () => {
    sshd = await SshPeer.start('sshd', { authorizedKeys, password: true });
    s = await session();
  });
  after(async () => {
    await s?.stop();
    await sshd?.stop();
  });

  it('signs in with a key, a password or a protected key, and refuses what does not fit', async () => {
    const rows = [
      { name: 'key only', args: { privateKeyPath: plainKey }, ok: true },
      { name: 'password only', args: { password: sshd.password }, ok: true },
      { name: 'protected key, right passphrase', args: { privateKeyPath: protectedKey, privateKeyPassphrase: PASSPHRASE }, ok: true },
      { name: 'protected key, wrong passphrase', args: { privateKeyPath: protectedKey, privateKeyPassphrase: WRONG_PASSPHRASE }, ok: false },
      { name: 'wrong password', args: { password: `Not-${sshd.password}` }, ok: false,
        text: 'ssh_connect failed: Authentication failed', disconnects: true },
      { name: 'missing key file', args: { privateKeyPath: join(work, 'no-such-key') }, ok: false, reachesSshd: false },
      { name: 'a NUL after the host', args: { host: '127.0.0.1\u0000x', privateKeyPath: plainKey }, ok: false,
        text: 'ssh_connect failed: host must not hold a NUL character', reachesSshd: false },
      { name: 'a space in the host', args: { host: '127.0.0.1 x', privateKeyPath: plainKey }, ok: false,
        text: 'ssh_connect failed: host is not a host name or address: 127.0.0.1 x', reachesSshd: false },
    ];
    for (const row of rows) {
      await scoped(row.name, async () => {
        const connections = count(sshd.log(), 'Connection from');
        const ends = count(sshd.log(), ENDS);
        const goodbyes = count(sshd.log(), GOODBYE);
        const result = await s.callTool('ssh_connect', connectArgs(sshd, row.args));
        for (const secret of [sshd.password, PASSPHRASE, WRONG_PASSPHRASE]) {
          assert.ok(!JSON.stringify(result).includes(secret));
        }
        if (row.ok) {
          assert.ok(!result.isError, textOf(result));
          assert.equal(result.structuredContent.authenticated, true);
          const closed = await s.callTool('ssh_close', { sshHandle: result.structuredContent.sshHandle });
          assert.equal(closed.structuredContent.closed, true);
          await eventually(() => count(sshd.log(), GOODBYE) === goodbyes + 1, 5000, 'sshd to log the client\'s DISCONNECT');
        } else {
          assert.equal(result.isError, true);
          assert.ok(textOf(result).startsWith('ssh_connect failed: '), textOf(result));
          if (row.text) assert.equal(textOf(result), row.text);
          assert.deepEqual((await handles(s)).ssh, []);
          if (row.reachesSshd === false) assert.equal(count(sshd.log(), 'Connection from'), connections);
          if (row.disconnects) await eventually(() => count(sshd.log(), ENDS) > ends, 10000, 'sshd to log the disconnect');
        }
      });
    }
  });

  it('host and username only: unauthenticated, reported by ssh_status and the handles resource', async () => {
    const result = await s.callTool('ssh_connect', connectArgs(sshd));
    assert.ok(!result.isError, textOf(result));
    const out = result.structuredContent;
    assert.deepEqual(Object.keys(out), ['sshHandle', 'host', 'port', 'authenticated', 'remotePublicKeys',
      'torvaneAttempted', 'torvaneCertAttempted']);
    assert.equal(out.authenticated, false);
    assert.equal(out.torvaneAttempted, true);
    assert.equal(out.torvaneCertAttempted, false);
    assert.ok(out.remotePublicKeys.includes('ssh-ed25519'), out.remotePublicKeys.join());

    const status = (await s.callTool('ssh_status', { sshHandle: out.sshHandle })).structuredContent;
    assert.deepEqual(Object.keys(status), ['sshHandle', 'connected', 'authenticated', 'host', 'port',
      'remoteIdentification']);
    assert.equal(status.connected, true);
    assert.equal(status.authenticated, false);
    assert.equal(status.host, '127.0.0.1');
    assert.equal(status.port, sshd.port);
    assert.match(status.remoteIdentification, /^SSH-2\.0-OpenSSH_\S+/);

    const [entry] = (await handles(s)).ssh;
    assert.equal(entry.id, out.sshHandle);
    assert.equal(entry.connected, true);
    assert.equal(entry.authenticated, false);
    assert.equal(entry.host, '127.0.0.1');
    assert.equal(entry.port, sshd.port);

    assert.equal((await s.callTool('ssh_close', { sshHandle: out.sshHandle })).structuredContent.closed, true);
    const again = await s.callTool('ssh_status', { sshHandle: out.sshHandle });
    assert.equal(textOf(again), `Unknown sshHandle: ${out.sshHandle}`);

    const off = await s.callTool('ssh_connect', connectArgs(sshd, { torvaneEnabled: false }));
    assert.equal(off.structuredContent.torvaneAttempted, false);
    await s.callTool('ssh_close', { sshHandle: off.structuredContent.sshHandle });

    const port = await s.callTool('ssh_connect', connectArgs(sshd, { port: 70000 }));
    assert.equal(textOf(port), 'ssh_connect failed: Invalid port 70000 for 127.0.0.1');

    // The first connection recorded the server under its port.
    assert.match(readFileSync(knownHosts, 'utf8'), new RegExp(`^\\[127\\.0\\.0\\.1\\]:${sshd.port} ssh-ed25519 `, 'm'));
  });
});

describe('ssh tools: sign-in against other servers', () => {
  it('keyboard-interactive through PAM with the password alone, dropbear with password and key, key and password together', async () => {
    const passwordRows = (peer) => [{ password: peer.password }, { password: peer.password, keyboardInteractivePassword: true }];
    const servers = [
      { kind: 'sshd', name: 'sshd, PAM, keyboard-interactive only',
        options: ['UsePAM=yes', 'PasswordAuthentication=no', 'KbdInteractiveAuthentication=yes'], rows: passwordRows },
      { kind: 'sshd', name: 'sshd, UsePAM no', options: ['UsePAM=no'], rows: passwordRows },
      { kind: 'dropbear', name: 'dropbear', options: [],
        rows: (peer) => [...passwordRows(peer), { privateKeyPath: plainKey }] },
      // The tool hands the password over before the key; the key's partial success comes first.
      { kind: 'sshd', name: 'sshd, AuthenticationMethods publickey,password',
        options: ['UsePAM=no', 'AuthenticationMethods=publickey,password'],
        rows: (peer) => [{ password: peer.password, privateKeyPath: plainKey }] },
    ];
    for (const server of servers) {
      await scoped(server.name, async () => {
        const peer = await SshPeer.start(server.kind, { authorizedKeys, password: true, options: server.options });
        const s = await session();
        try {
          for (const args of server.rows(peer)) {
            const result = await s.callTool('ssh_connect', connectArgs(peer, args));
            assert.ok(!result.isError, `${JSON.stringify(Object.keys(args))}: ${textOf(result)}`);
            assert.equal(result.structuredContent.authenticated, true);
            await s.callTool('ssh_close', { sshHandle: result.structuredContent.sshHandle });
          }
        } finally {
          await s.stop();
          await peer.stop();
        }
      });
    }
  });
});

describe('ssh tools against dropbear', () => {
  it('host and username only: unauthenticated; ssh_status names dropbear, then a key signs in', async () => {
    const dropbear = await SshPeer.start('dropbear', { authorizedKeys });
    const s = await session();
    try {
      const bare = await s.callTool('ssh_connect', connectArgs(dropbear));
      assert.ok(!bare.isError, textOf(bare));
      assert.equal(bare.structuredContent.authenticated, false);
      assert.ok(bare.structuredContent.remotePublicKeys.includes('ssh-ed25519'),
        bare.structuredContent.remotePublicKeys.join());
      const signedIn = await s.callTool('ssh_connect', connectArgs(dropbear, { privateKeyPath: plainKey }));
      assert.ok(!signedIn.isError, textOf(signedIn));
      const rows = [
        { name: 'unauthenticated', handle: bare.structuredContent.sshHandle, authenticated: false },
        { name: 'signed in with a key', handle: signedIn.structuredContent.sshHandle, authenticated: true },
      ];
      for (const row of rows) {
        await scoped(row.name, async () => {
          const status = (await s.callTool('ssh_status', { sshHandle: row.handle })).structuredContent;
          assert.equal(status.connected, true);
          assert.equal(status.authenticated, row.authenticated);
          assert.equal(status.port, dropbear.port);
          assert.match(status.remoteIdentification, /^SSH-2\.0-dropbear_\S+$/);
          assert.equal((await s.callTool('ssh_close', { sshHandle: row.handle })).structuredContent.closed, true);
        });
      }
      assert.deepEqual((await handles(s)).ssh, []);
    } finally {
      await s.stop();
      await dropbear.stop();
    }
  });
});

describe('ssh tools: host keys', () => {
  it('records a new server, refuses a changed key and, under strict, an unknown one, accepts hashed names', async () => {
    const hosts = join(work, 'known_hosts_d1');
    const start = (policy) => SdkSession.start([`-Dzentrope.knownHostsFile=${hosts}`, `-Dzentrope.hostKeyPolicy=${policy}`]);
    let sshd = await SshPeer.start('sshd', { authorizedKeys });
    let s = await start('accept-new');
    try {
      const first = await s.callTool('ssh_connect', connectArgs(sshd, { privateKeyPath: plainKey }));
      assert.ok(!first.isError, textOf(first));
      assert.match(readFileSync(hosts, 'utf8'), new RegExp(`^\\[127\\.0\\.0\\.1\\]:${sshd.port} ssh-ed25519 `, 'm'));
      await s.callTool('ssh_close', { sshHandle: first.structuredContent.sshHandle });

      // New host keys on the same port.
      const port = sshd.port;
      const recorded = readFileSync(hosts, 'utf8');
      await sshd.stop();
      sshd = await SshPeer.start('sshd', { authorizedKeys });
      const line = recorded.replace(`[127.0.0.1]:${port}`, `[127.0.0.1]:${sshd.port}`);
      writeFileSync(hosts, line);
      const fingerprint = execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', join(sshd.dir, 'ssh_host_ed25519_key.pub')],
        { encoding: 'utf8' }).split(' ')[1];
      const refusedBy = async (why) => scoped(why, async () => {
        const requests = count(sshd.log(), 'userauth-request');
        const goodbyes = count(sshd.log(), HOST_KEY_GOODBYE);
        const result = await s.callTool('ssh_connect', connectArgs(sshd, { privateKeyPath: plainKey }));
        assert.equal(result.isError, true);
        // The refusal's DISCONNECT is written before the socket closes.
        await eventually(() => count(sshd.log(), HOST_KEY_GOODBYE) === goodbyes + 1, 5000, 'sshd to log DISCONNECT 9');
        assert.ok(textOf(result).startsWith('ssh_connect failed: '), textOf(result));
        for (const part of ['127.0.0.1', String(sshd.port), fingerprint]) assert.ok(textOf(result).includes(part), textOf(result));
        assert.deepEqual((await handles(s)).ssh, []);
        assert.equal(count(sshd.log(), 'userauth-request'), requests);
      });
      await refusedBy('a changed key');
      // The name with a NUL after it gets no further: nothing is sent, nothing recorded.
      const connections = count(sshd.log(), 'Connection from');
      const nul = await s.callTool('ssh_connect', connectArgs(sshd, { host: '127.0.0.1\u0000x', privateKeyPath: plainKey }));
      assert.equal(textOf(nul), 'ssh_connect failed: host must not hold a NUL character');
      assert.equal(count(sshd.log(), 'Connection from'), connections);
      assert.equal(readFileSync(hosts, 'utf8'), line);
      await s.stop();
      s = await start('strict');
      writeFileSync(hosts, '');
      await refusedBy('an unknown host under strict');

      const scan = execFileSync('ssh-keyscan', ['-p', String(sshd.port), '127.0.0.1'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
      writeFileSync(hosts, scan);
      execFileSync('ssh-keygen', ['-q', '-H', '-f', hosts], { stdio: 'ignore' });
      assert.ok(readFileSync(hosts, 'utf8').startsWith('|1|'));
      const hashed = await s.callTool('ssh_connect', connectArgs(sshd, { privateKeyPath: plainKey }));
      assert.ok(!hashed.isError, textOf(hashed));
    } finally {
      await s.stop();
      await sshd.stop();
    }
  });
});

describe('ssh tools: the connection ends', () => {
  it('a stopped sshd leaves the handle answering connected false', async () => {
    const sshd = await SshPeer.start('sshd', { authorizedKeys });
    const s = await session();
    try {
      const result = await s.callTool('ssh_connect', connectArgs(sshd, { privateKeyPath: plainKey }));
      assert.ok(!result.isError, textOf(result));
      const id = result.structuredContent.sshHandle;
      await sshd.stopDaemon();
      await eventually(async () => (await s.callTool('ssh_status', { sshHandle: id })).structuredContent.connected === false,
        10000, 'connected false');
      assert.equal((await handles(s)).ssh[0].connected, false);
    } finally {
      await s.stop();
      await sshd.stop();
    }
  });

  it('SIGTERM with two ssh handles ends both connections and the process within a few seconds', async () => {
    const sshd = await SshPeer.start('sshd', { authorizedKeys });
    const s = await session();
    try {
      const SETTLED = 'Entering interactive session for SSH2';
      const settled = count(sshd.log(), SETTLED);
      for (let i = 0; i < 2; i++) {
        const result = await s.callTool('ssh_connect', connectArgs(sshd, { privateKeyPath: plainKey }));
        assert.ok(!result.isError, textOf(result));
      }
      // sshd's session process writes its first packets before it reads: a
      // DISCONNECT that meets those writes is lost with the reset they draw.
      await eventually(() => count(sshd.log(), SETTLED) === settled + 2, 5000, 'sshd\'s sessions to start');
      // Both connections end at sshd: its session processes are gone, and each
      // said goodbye before the engine closed its sockets.
      const sessions = () => {
        try {
          return readFileSync(`/proc/${sshd.pid}/task/${sshd.pid}/children`, 'utf8').trim();
        } catch {
          return '';
        }
      };
      assert.equal(sessions().split(/\s+/).length, 2, 'two sessions before SIGTERM');
      const goodbyes = count(sshd.log(), GOODBYE);
      const pid = s.transport.pid;
      process.kill(pid, 'SIGTERM');
      await eventually(() => !isAlive(pid), 5000, 'the server to exit on SIGTERM');
      await eventually(() => sessions() === '', 5000, 'sshd\'s sessions to end');
      await eventually(() => count(sshd.log(), GOODBYE) === goodbyes + 2, 5000,
        'sshd to log both disconnects');
    } finally {
      await s.stop().catch(() => {});
      await sshd.stop();
    }
  });
});

// sshd's session processes, one for each connection it serves.
function sshdSessions(sshd) {
  try {
    return readFileSync(`/proc/${sshd.pid}/task/${sshd.pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
  } catch {
    return [];
  }
}

const SETTLED = 'Entering interactive session for SSH2';

describe('ssh tools: the end of stdin ends the server', () => {
  let sshd;

  before(async () => {
    sshd = await SshPeer.start('sshd', { authorizedKeys });
  });
  after(async () => {
    await sshd?.stop();
  });

  it('answers the calls already read, closes each connection with its DISCONNECT and exits with 0', async (t) => {
    const server = RawServer.start([`-Dzentrope.knownHostsFile=${knownHosts}`]);
    try {
      await server.spawned;
      await server.initialize();
      const settled = count(sshd.log(), SETTLED);
      const handleIds = [];
      for (let i = 0; i < 2; i++) {
        const reply = await server.request('tools/call',
          { name: 'ssh_connect', arguments: connectArgs(sshd, { privateKeyPath: plainKey }) });
        assert.ok(!reply.result.isError, JSON.stringify(reply));
        handleIds.push(reply.result.structuredContent.sshHandle);
      }
      await eventually(() => count(sshd.log(), SETTLED) === settled + 2, 5000, 'sshd\'s sessions to start');
      const goodbyes = count(sshd.log(), GOODBYE);
      // Queued behind each other when stdin ends: both are still answered, in order.
      for (const [i, sshHandle] of handleIds.entries()) {
        server.send({ jsonrpc: '2.0', id: 10 + i, method: 'tools/call', params: { name: 'ssh_status', arguments: { sshHandle } } });
      }
      server.child.stdin.end();
      const answered = [];
      for (const _ of handleIds) {
        const reply = await server.next();
        assert.equal(reply.result.structuredContent.connected, true, JSON.stringify(reply));
        answered.push(reply.id);
      }
      const lastAnswer = Date.now();
      assert.deepEqual(answered, [10, 11]);
      const { code, signal } = await withTimeout(server.exited, 5000, 'the server to exit at the end of stdin');
      const took = Date.now() - lastAnswer;
      t.diagnostic(`exited ${took} ms after the last queued call was answered`);
      assert.deepEqual({ code, signal }, { code: 0, signal: null }, server.stderr);
      await eventually(() => count(sshd.log(), GOODBYE) === goodbyes + 2, 5000, 'sshd to log both disconnects');
      await eventually(() => sshdSessions(sshd).length === 0, 5000, 'sshd\'s sessions to end');
    } finally {
      await server.stop();
    }
  });

  it('lets the official client\'s close() return without its SIGTERM, an SSH connection open', async (t) => {
    const s = await session();
    try {
      const result = await s.callTool('ssh_connect', connectArgs(sshd, { privateKeyPath: plainKey }));
      assert.ok(!result.isError, textOf(result));
      const goodbyes = count(sshd.log(), GOODBYE);
      const pid = s.transport.pid;
      const began = Date.now();
      await s.client.close(); // stdin closed, then 2 s before the client's own SIGTERM
      const took = Date.now() - began;
      t.diagnostic(`client.close() returned after ${took} ms`);
      assert.ok(!isAlive(pid), 'server still running');
      assert.ok(took < 2000, `close() took ${took} ms: the server outlived the client's grace`);
      await eventually(() => count(sshd.log(), GOODBYE) === goodbyes + 1, 5000, 'sshd to log the disconnect');
    } finally {
      await s.stop().catch(() => {});
    }
  });
});

// A cancel that lands as ssh_connect completes: whatever the server
// registered for a call whose answer it then dropped is closed, so the handles
// resource lists only handles whose id reached the client. An answer already
// written when the cancel arrives reaches the client's transport, which the
// SDK then drops; the test sees it on the wire and closes it itself.
describe('ssh tools: a cancelled ssh_connect leaves no handle behind', () => {
  it('over 20 cancels spread across the server\'s last answer', async (t) => {
    const sshd = await SshPeer.start('sshd', { authorizedKeys });
    const s = await session();
    try {
      // Every ssh handle id that reaches the client's transport, taken by the SDK or not.
      const onWire = new Set();
      const deliver = s.transport.onmessage;
      s.transport.onmessage = (message, extra) => {
        const id = message?.result?.structuredContent?.sshHandle;
        if (id) onWire.add(id);
        return deliver(message, extra);
      };
      const args = connectArgs(sshd, { privateKeyPath: plainKey });
      const connect = (signal) => s.client.callTool({ name: 'ssh_connect', arguments: args }, undefined,
        signal ? { signal } : undefined);
      // How long a connect takes here, from the client's side.
      const times = [];
      for (let i = 0; i < 5; i++) {
        const began = Date.now();
        const result = await connect();
        times.push(Date.now() - began);
        assert.ok(!result.isError, textOf(result));
        await s.callTool('ssh_close', { sshHandle: result.structuredContent.sshHandle });
      }
      times.sort((a, b) => a - b);
      const typical = times[2];
      const TRIES = 20;
      const outcomes = { answered: 0, dropped: 0, crossed: 0 };
      for (let i = 0; i < TRIES; i++) {
        // From 45 ms before the answer is typically there to 5 ms after it.
        const at = Math.max(0, typical - 45 + Math.round((i * 50) / (TRIES - 1)));
        onWire.clear();
        const controller = new AbortController();
        const call = connect(controller.signal);
        await sleep(at);
        controller.abort('given up');
        let handle;
        try {
          const result = await call;
          assert.ok(!result.isError, textOf(result));
          handle = result.structuredContent.sshHandle;
        } catch (err) {
          assert.ok(controller.signal.aborted, String(err));
        }
        // Read after the cancelled call has ended: the read queues behind it.
        const listed = (await handles(s)).ssh.map((entry) => entry.id);
        const sent = [...onWire];
        assert.deepEqual(listed, handle ? [handle] : sent, `try ${i}, cancelled ${at} ms in`);
        outcomes[handle ? 'answered' : sent.length ? 'crossed' : 'dropped'] += 1;
        for (const sshHandle of listed) await s.callTool('ssh_close', { sshHandle });
      }
      t.diagnostic(`connect typically ${typical} ms; of ${TRIES}: ${outcomes.answered} answered before the cancel, `
        + `${outcomes.dropped} cancelled with nothing left, ${outcomes.crossed} answered as the cancel crossed it`);
      assert.equal(outcomes.answered + outcomes.dropped + outcomes.crossed, TRIES);
      await eventually(() => sshdSessions(sshd).length === 0, 5000, 'sshd\'s sessions to end');
    } finally {
      await s.stop();
      await sshd.stop();
    }
  });
});

describe('ssh tools: secrets stay out of every log', () => {
  it('with --debug-requests and TRACE to a file and to stderr, no password, passphrase or answer shows', async () => {
    const sshd = await SshPeer.start('sshd', {
      authorizedKeys, password: true,
      options: ['UsePAM=yes', 'PasswordAuthentication=yes', 'KbdInteractiveAuthentication=yes'],
    });
    const logFile = join(work, 'trace.log');
    const s = await session(['--debug-requests', '-Dzentrope.log.console=true', '-Dzentrope.log.console.level=TRACE',
      '-Dzentrope.log.file=true', '-Dzentrope.log.file.level=TRACE', `-Dzentrope.log.file.path=${logFile}`]);
    const wrong = `Not-${sshd.password}`;
    try {
      const calls = [
        { password: sshd.password, keyboardInteractivePassword: true },
        { password: wrong },
        { privateKeyPath: protectedKey, privateKeyPassphrase: PASSPHRASE },
        { privateKeyPath: protectedKey, privateKeyPassphrase: WRONG_PASSPHRASE },
      ];
      for (const args of calls) {
        const result = await s.callTool('ssh_connect', connectArgs(sshd, args));
        if (!result.isError) await s.callTool('ssh_close', { sshHandle: result.structuredContent.sshHandle });
      }
    } finally {
      await s.stop();
      await sshd.stop();
    }
    assert.ok(existsSync(logFile), 'the TRACE log file');
    const fileText = readFileSync(logFile, 'utf8');
    assert.ok(s.stderr.includes('ssh_connect'), 'the request log on stderr');
    assert.match(fileText, /TRACE/);
    assert.match(s.stderr, /TRACE/);
    for (const [where, text] of [['stderr', s.stderr], ['log file', fileText]]) {
      for (const secret of [sshd.password, wrong, PASSPHRASE, WRONG_PASSPHRASE]) {
        assert.ok(!text.includes(secret), `${where} holds a secret`);
      }
    }
  });
});
