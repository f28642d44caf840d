// shell_open, shell_write, shell_read and shell_close through the official
// client over stdio, against private sshd, dropbear and ProFTPD instances
// started by tests/peers/e2e_peer.py, signed in with a key made per run.
// What a server decides (terminals, streams, windows, its end of a session)
// runs against sshd and dropbear alike; ProFTPD serves no shell or command.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { McpError } from '@modelcontextprotocol/sdk/types.js';

import { HANDLES_URI } from './expected.mjs';
import { SdkSession, SshPeer, eventually, scoped } from './harness.mjs';

const USER = 'sshtest';
const textOf = (result) => result.content[0].text;

const work = mkdtempSync(join(tmpdir(), 'zentrope-e2e-shell-'));
chmodSync(work, 0o755);
const key = join(work, 'id_plain');
execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', '', '-f', key]);
const knownHosts = join(work, 'known_hosts');

after(() => rmSync(work, { recursive: true, force: true }));

async function handles(s) {
  return JSON.parse((await s.client.readResource({ uri: HANDLES_URI })).contents[0].text);
}

async function connect(s, peer, more = { privateKeyPath: key }) {
  const result = await s.callTool('ssh_connect', {
    host: '127.0.0.1', port: peer.port, username: USER, connectTimeoutMs: 20000, ...more,
  });
  assert.ok(!result.isError, textOf(result));
  return result.structuredContent.sshHandle;
}

async function open(s, sshHandle, args = {}) {
  const result = await s.callTool('shell_open', { sshHandle, timeoutMs: 20000, ...args });
  assert.ok(!result.isError, textOf(result));
  return result.structuredContent;
}

const read = (s, shellHandle, args = {}) => s.callTool('shell_read', { shellHandle, ...args });

// Reads until the first call that returns something: the bytes of one small
// write arrive in one message, so that call sees them all.
async function firstOutput(s, shellHandle, args = {}) {
  let out;
  await eventually(async () => {
    out = (await read(s, shellHandle, args)).structuredContent;
    return out.stdoutBytes > 0;
  }, 20000, 'output');
  return out;
}

// Everything both streams give until `done` holds for the collected standard
// output (and standard error, its second argument).
async function collect(s, shellHandle, done, args = {}) {
  let stdout = '';
  let stderr = '';
  await eventually(async () => {
    const result = await read(s, shellHandle, args);
    assert.ok(!result.isError, textOf(result));
    const out = result.structuredContent;
    stdout += out.stdout;
    stderr += out.stderr;
    return done(stdout, stderr);
  }, 20000, 'the output');
  return { stdout, stderr };
}

// Writes are refused once the server has closed the channel.
const ended = (s, shellHandle) =>
  eventually(async () => (await s.callTool('shell_write', { shellHandle, data: 'x' })).isError, 20000, 'the close');
// A terminal echoes those probing writes, whenever they come.
const unechoed = (out) => out.replaceAll('x\r\n', '');

// seq 1 n as the server prints it.
const seq = (n) => Array.from({ length: n }, (_, i) => `${i + 1}\n`).join('');
const sha256 = (text) => createHash('sha256').update(text).digest('hex');

// dropbear's window for what we send is 24576 bytes, sshd's 2 MB; the bulk
// cases go past both, and past the 1024000 bytes of ours.
const SESSION_PEERS = [
  { name: 'sshd', kind: 'sshd' },
  { name: 'dropbear', kind: 'dropbear' },
];

for (const server of SESSION_PEERS) {
  describe(`shell tools against ${server.name}`, () => {
    let peer;
    let s;
    let ssh;

    before(async () => {
      peer = await SshPeer.start(server.kind, { authorizedKeys: [`${key}.pub`] });
      s = await SdkSession.start([`-Dzentrope.knownHostsFile=${knownHosts}.${server.kind}`]);
      ssh = await connect(s, peer);
    });
    after(async () => {
      await s?.stop();
      await peer?.stop();
    });

    it('opens a shell or a command, with a terminal as asked or none', async () => {
      const rows = [
        { name: 'defaults: a pty xterm 120x40 and a shell', args: {}, mode: 'shell',
          input: 'echo "$TERM"; stty size; exit', expect: ['xterm', '40 120'] },
        { name: 'a pty vt100 80x24 for a command', mode: 'exec',
          args: { term: 'vt100', cols: 80, rows: 24, command: 'tty; echo "$TERM"; stty size' },
          expect: ['/dev/pts/', 'vt100', '24 80'] },
        { name: 'pty false with a command', args: { pty: false, command: 'tty; echo done' }, mode: 'exec',
          expect: ['not a tty', 'done'] },
        { name: 'a command of three blanks starts a shell', args: { pty: false, command: '   ' }, mode: 'shell',
          input: 'echo shell-here; exit', expect: ['shell-here'] },
      ];
      for (const row of rows) {
        await scoped(row.name, async () => {
          const opened = await open(s, ssh, row.args);
          assert.deepEqual(Object.keys(opened).sort(), ['mode', 'shellHandle', 'sshHandle']);
          assert.equal(opened.mode, row.mode);
          assert.equal(opened.sshHandle, ssh);
          if (row.input) await s.callTool('shell_write', { shellHandle: opened.shellHandle, data: row.input });
          const { stdout } = await collect(s, opened.shellHandle, (out) => row.expect.every((t) => out.includes(t)));
          for (const text of row.expect) assert.ok(stdout.includes(text), stdout);
          await s.callTool('shell_close', { shellHandle: opened.shellHandle });
        });
      }
    });

    it('leaves the whole output of an ended command or shell readable, then reads nothing and refuses writes', async () => {
      const rows = [
        { name: 'a command without a terminal: two streams', args: { pty: false, command: 'echo one; echo two >&2; echo three' },
          stdout: (out) => assert.equal(out, 'one\nthree\n'), stderr: 'two\n' },
        { name: 'a command on a terminal: standard error joins the terminal',
          args: { command: 'echo one; echo two >&2; echo three' },
          stdout: (out) => assert.equal(unechoed(out), 'one\r\ntwo\r\nthree\r\n'), stderr: '' },
        { name: 'a shell on a terminal that exits', args: {}, input: 'echo bye; exit 3',
          stdout: (out) => assert.match(out, /^bye\r$/m), stderr: '' },
      ];
      for (const row of rows) {
        await scoped(row.name, async () => {
          const { shellHandle } = await open(s, ssh, row.args);
          if (row.input) await s.callTool('shell_write', { shellHandle, data: row.input });
          await ended(s, shellHandle);
          const refused = await s.callTool('shell_write', { shellHandle, data: 'late' });
          assert.equal(refused.isError, true);
          assert.equal(textOf(refused), 'shell_write failed: Channel has been closed');
          const out = (await read(s, shellHandle)).structuredContent;
          row.stdout(out.stdout);
          assert.equal(out.stderr, row.stderr);
          const drained = (await read(s, shellHandle)).structuredContent;
          assert.equal(drained.stdoutBytes + drained.stderrBytes, 0); // after the EOF: nothing, no failure
          const closed = await s.callTool('shell_close', { shellHandle });
          assert.ok(!closed.isError, textOf(closed));
        });
      }
    });

    it('writes past the server\'s window and reads past ours, every byte in order', async () => {
      await scoped('3 MB written to a command', async () => {
        const size = 3_000_000;
        const data = randomBytes(size * 3 / 4).toString('base64');
        const { shellHandle } = await open(s, ssh, { pty: false, command: `head -c ${size} | sha256sum` });
        const written = await s.callTool('shell_write', { shellHandle, data, appendNewline: false });
        assert.ok(!written.isError, textOf(written));
        assert.equal(written.structuredContent.bytesWritten, size);
        const { stdout, stderr } = await collect(s, shellHandle, (out) => out.endsWith('\n'));
        assert.equal(stdout, `${sha256(data)}  -\n`);
        assert.equal(stderr, '');
        await s.callTool('shell_close', { shellHandle });
      });
      await scoped('2 MB on standard error while standard output is idle, then 2 MB on standard output', async () => {
        const expected = seq(300000);
        const { shellHandle } = await open(s, ssh, { pty: false, command: 'seq 1 300000 >&2; seq 1 300000' });
        const { stdout, stderr } = await collect(s, shellHandle,
          (out, err) => out.length >= expected.length && err.length >= expected.length, { maxBytes: 1 << 20 });
        assert.equal(stderr.length, expected.length);
        assert.equal(sha256(stderr), sha256(expected));
        assert.equal(stdout.length, expected.length);
        assert.equal(sha256(stdout), sha256(expected));
        await s.callTool('shell_close', { shellHandle });
      });
    });

    // Last: the server goes away for good.
    it('keeps what arrived before the server ended the connection readable, then fails once drained', async () => {
      // Each stream is read until it has given a byte: the rest of its line
      // came in the same message, and stays for after the end.
      const rows = [
        { name: 'standard output', command: 'echo early; sleep 30', stdout: 'early\n', stderr: '' },
        { name: 'standard error', command: 'echo early >&2; sleep 30', stdout: '', stderr: 'early\n' },
        { name: 'both', command: 'echo out; echo err >&2; sleep 30', stdout: 'out\n', stderr: 'err\n' },
      ];
      const opened = [];
      for (const row of rows) {
        const { shellHandle } = await open(s, ssh, { pty: false, command: row.command });
        const taken = await collect(s, shellHandle,
          (out, err) => (!row.stdout || out !== '') && (!row.stderr || err !== ''),
          { maxBytes: 1 });
        assert.ok(row.stdout.startsWith(taken.stdout) && row.stderr.startsWith(taken.stderr), JSON.stringify(taken));
        opened.push({ row, shellHandle, taken });
      }
      await peer.stopDaemon();
      await eventually(async () => (await s.callTool('ssh_status', { sshHandle: ssh })).structuredContent.connected === false,
        10000, 'connected false');
      for (const { row, shellHandle, taken } of opened) {
        await scoped(row.name, async () => {
          const result = await read(s, shellHandle);
          assert.ok(!result.isError, textOf(result));
          assert.equal(taken.stdout + result.structuredContent.stdout, row.stdout);
          assert.equal(taken.stderr + result.structuredContent.stderr, row.stderr);
          // Drained: the stream made earlier, or, when it held nothing at
          // the close, the channel, names the end of the connection.
          const drained = await read(s, shellHandle);
          assert.equal(drained.isError, true);
          assert.match(textOf(drained), /^shell_read failed: The connection was closed(: .+)?$/);
          assert.ok((await handles(s)).shell.some((entry) => JSON.stringify(entry).includes(shellHandle)));
          const closed = await s.callTool('shell_close', { shellHandle });
          assert.ok(!closed.isError, textOf(closed));
        });
      }
    });
  });
}

// What the client itself decides, and a terminal sshd is told to refuse.
describe('shell tools against sshd: arguments, reads, handles, PermitTTY no', () => {
  let sshd;
  let noTty;
  let s;
  let ssh;

  before(async () => {
    sshd = await SshPeer.start('sshd', { authorizedKeys: [`${key}.pub`] });
    noTty = await SshPeer.start('sshd', { authorizedKeys: [`${key}.pub`], options: ['PermitTTY=no'] });
    s = await SdkSession.start([`-Dzentrope.knownHostsFile=${knownHosts}`]);
    ssh = await connect(s, sshd);
  });
  after(async () => {
    await s?.stop();
    await sshd?.stop();
    await noTty?.stop();
  });

  it('answers "PTY request failed." where the server refuses a terminal, and keeps no handle', async () => {
    const other = await connect(s, noTty);
    const before = (await handles(s)).shell;
    const result = await s.callTool('shell_open', { sshHandle: other, timeoutMs: 20000 });
    assert.equal(result.isError, true);
    assert.equal(textOf(result), 'PTY request failed.');
    assert.deepEqual((await handles(s)).shell, before);
    await s.callTool('ssh_close', { sshHandle: other });
  });

  it('fails on an unauthenticated connection', async () => {
    const bare = await connect(s, sshd, {});
    const result = await s.callTool('shell_open', { sshHandle: bare, command: 'true' });
    assert.equal(result.isError, true);
    assert.equal(textOf(result), 'shell_open failed: Not connected.');
    await s.callTool('ssh_close', { sshHandle: bare });
  });

  it('counts written bytes in UTF-8 and refuses blank data', async () => {
    const { shellHandle } = await open(s, ssh, { pty: false, command: 'cat > /dev/null' });
    const rows = [
      { data: 'ls', bytes: 3 },
      { data: 'ls', appendNewline: false, bytes: 2 },
      { data: '\u00e9', appendNewline: false, bytes: 2 },
    ];
    for (const row of rows) {
      const args = { shellHandle, data: row.data };
      if (row.appendNewline !== undefined) args.appendNewline = row.appendNewline;
      const result = await s.callTool('shell_write', args);
      assert.ok(!result.isError, textOf(result));
      assert.deepEqual(result.structuredContent, { shellHandle, bytesWritten: row.bytes });
    }
    for (const data of ['', ' ']) {
      await assert.rejects(s.callTool('shell_write', { shellHandle, data }), (err) => {
        assert.ok(err instanceof McpError, `expected McpError, got ${err}`);
        assert.match(err.message, /Blank argument: data/);
        return true;
      });
    }
    await s.callTool('shell_close', { shellHandle });
  });

  it('reads without waiting, in parts and as Base64', async () => {
    await scoped('nothing yet: zeros and empty texts, in key order', async () => {
      const { shellHandle } = await open(s, ssh, { pty: false, command: 'sleep 30' });
      const out = (await read(s, shellHandle)).structuredContent;
      assert.deepEqual(Object.entries(out), Object.entries({
        shellHandle, stdoutBytes: 0, stderrBytes: 0, stdout: '', stderr: '', encoding: 'utf-8',
      }));
      await s.callTool('shell_close', { shellHandle });
    });
    await scoped('12 bytes read as 5, then 7', async () => {
      const { shellHandle } = await open(s, ssh, { pty: false, command: 'printf 0123456789ab; sleep 30' });
      const first = await firstOutput(s, shellHandle, { maxBytes: 5 });
      assert.equal(first.stdout, '01234');
      const second = (await read(s, shellHandle, { maxBytes: 100 })).structuredContent;
      assert.equal(second.stdout, '56789ab');
      assert.equal(second.stdoutBytes, 7);
      await s.callTool('shell_close', { shellHandle });
    });
    await scoped('maxBytes 0 reads 1', async () => {
      const { shellHandle } = await open(s, ssh, { pty: false, command: 'printf abc; sleep 30' });
      const out = await firstOutput(s, shellHandle, { maxBytes: 0 });
      assert.equal(out.stdout, 'a');
      assert.equal(out.stdoutBytes, 1);
      await s.callTool('shell_close', { shellHandle });
    });
    await scoped('Base64', async () => {
      const { shellHandle } = await open(s, ssh, { pty: false, command: "printf '\\000\\377'; sleep 30" });
      const out = await firstOutput(s, shellHandle, { base64: true });
      assert.equal(out.stdout, 'AP8=');
      assert.equal(out.stdoutBytes, 2);
      assert.equal(out.encoding, 'base64');
      await s.callTool('shell_close', { shellHandle });
    });
  });

  it('keeps the shell handle after its SSH connection ended, until shell_close', async () => {
    const other = await connect(s, sshd);
    const { shellHandle } = await open(s, other, { pty: false, command: 'sleep 30' });
    await s.callTool('ssh_close', { sshHandle: other });
    const result = await read(s, shellHandle);
    assert.equal(result.isError, true);
    // Our own close ends the connection too, and the read names it with our DISCONNECT's text.
    assert.equal(textOf(result), 'shell_read failed: The connection was closed: By Application');
    assert.ok((await handles(s)).shell.some((entry) => JSON.stringify(entry).includes(shellHandle)));
    const closed = await s.callTool('shell_close', { shellHandle });
    assert.ok(!closed.isError, textOf(closed));
    assert.ok(!(await handles(s)).shell.some((entry) => JSON.stringify(entry).includes(shellHandle)));
  });

  it('closes the channel and forgets the handle', async () => {
    const { shellHandle } = await open(s, ssh, { pty: false, command: 'sleep 30' });
    const closed = await s.callTool('shell_close', { shellHandle });
    assert.ok(!closed.isError, textOf(closed));
    const after = await read(s, shellHandle);
    assert.equal(after.isError, true);
    assert.equal(textOf(after), `Unknown shellHandle: ${shellHandle}`);
  });
});

// mod_sftp serves file transfer only: it answers FAILURE to a terminal, a
// shell and any command but scp's, and the connection stays of use.
describe('shell tools against ProFTPD', () => {
  let proftpd;
  let s;
  let ssh;

  before(async () => {
    proftpd = await SshPeer.start('proftpd', { authorizedKeys: [`${key}.pub`] });
    s = await SdkSession.start([`-Dzentrope.knownHostsFile=${knownHosts}.proftpd`]);
    ssh = await connect(s, proftpd);
  });
  after(async () => {
    await s?.stop();
    await proftpd?.stop();
  });

  it('refuses a command, a shell and a terminal with nothing registered, and SFTP still opens', async () => {
    const rows = [
      { name: 'pty false with a command', args: { pty: false, command: 'echo hi' },
        text: 'Shell/exec start request failed.', logged: "unsupported exec command 'echo'" },
      { name: 'pty false and a shell', args: { pty: false },
        text: 'Shell/exec start request failed.', logged: "unsupported 'shell' channel requested" },
      { name: 'defaults: a terminal first', args: {},
        text: 'PTY request failed.', logged: "unsupported 'pty-req' channel requested" },
    ];
    for (const row of rows) {
      await scoped(row.name, async () => {
        const seen = proftpd.log().split(row.logged).length;
        const result = await s.callTool('shell_open', { sshHandle: ssh, timeoutMs: 20000, ...row.args });
        assert.equal(result.isError, true);
        assert.equal(textOf(result), row.text);
        assert.equal(result.structuredContent, undefined);
        assert.deepEqual((await handles(s)).shell, []);
        await eventually(() => proftpd.log().split(row.logged).length > seen, 10000, `ProFTPD to log ${row.logged}`);
      });
    }
    const sftp = await s.callTool('sftp_open', { sshHandle: ssh });
    assert.ok(!sftp.isError, textOf(sftp));
    await s.callTool('sftp_close', { sftpHandle: sftp.structuredContent.sftpHandle });
  });
});
