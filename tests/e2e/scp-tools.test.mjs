// scp_copy_to and scp_copy_from through the official client over stdio,
// against a private sshd started by tests/peers/e2e_peer.py; the server's
// HOME is a scratch directory, so relative local paths land there.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { chmodSync, chownSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { McpError } from '@modelcontextprotocol/sdk/types.js';

import { SdkSession, SshPeer, scoped } from './harness.mjs';

const USER = 'sshtest';
const textOf = (result) => result.content[0].text;
const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

const work = mkdtempSync(join(tmpdir(), 'zentrope-e2e-scp-'));
chmodSync(work, 0o755);
const key = join(work, 'id_plain');
execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', '', '-f', key]);
const knownHosts = join(work, 'known_hosts');
// The remote side: a directory the test user owns.
const remote = join(work, 'remote');
mkdirSync(remote);
const uid = Number(execFileSync('id', ['-u', USER]).toString().trim());
const gid = Number(execFileSync('id', ['-g', USER]).toString().trim());
chownSync(remote, uid, gid);

after(() => rmSync(work, { recursive: true, force: true }));

// A server session signed in to the peer, and its SSH handle; a session
// whose sign-in fails is stopped here.
async function signIn(peer) {
  const s = await SdkSession.start([`-Dzentrope.knownHostsFile=${knownHosts}`]);
  const result = await s.callTool('ssh_connect', {
    host: '127.0.0.1', port: peer.port, username: USER, connectTimeoutMs: 20000, privateKeyPath: key,
  });
  if (result.isError) {
    await s.stop();
    assert.fail(textOf(result));
  }
  return { s, ssh: result.structuredContent.sshHandle };
}

describe('scp tools against sshd', () => {
  let sshd;
  let s;
  let ssh;

  before(async () => {
    sshd = await SshPeer.start('sshd', { authorizedKeys: [`${key}.pub`] });
    ({ s, ssh } = await signIn(sshd));
  });
  after(async () => {
    await s?.stop();
    await sshd?.stop();
  });

  it('uploads and downloads, relative local paths under HOME', async () => {
    writeFileSync(join(s.home, 'a.bin'), randomBytes(100000));
    const up = await s.callTool('scp_copy_to', { sshHandle: ssh, localPath: 'a.bin', remotePath: join(remote, 'a.bin') });
    assert.ok(!up.isError, textOf(up));
    assert.deepEqual(up.structuredContent, { direction: 'upload', localPath: 'a.bin', remotePath: join(remote, 'a.bin') });
    assert.equal(sha256(join(remote, 'a.bin')), sha256(join(s.home, 'a.bin')));

    const down = await s.callTool('scp_copy_from', { sshHandle: ssh, remotePath: join(remote, 'a.bin'), localPath: '.' });
    assert.ok(!down.isError, textOf(down));
    assert.deepEqual(down.structuredContent, { direction: 'download', localPath: '.', remotePath: join(remote, 'a.bin') });
    const copy = await s.callTool('scp_copy_from', { sshHandle: ssh, remotePath: join(remote, 'a.bin'), localPath: 'b.bin' });
    assert.ok(!copy.isError, textOf(copy));
    assert.equal(sha256(join(s.home, 'b.bin')), sha256(join(s.home, 'a.bin')));
    const absolute = join(work, 'absolute.bin');
    const abs = await s.callTool('scp_copy_from', { sshHandle: ssh, remotePath: join(remote, 'a.bin'), localPath: absolute });
    assert.ok(!abs.isError, textOf(abs));
    assert.equal(sha256(absolute), sha256(join(s.home, 'a.bin')));
  });

  it('copies a tree only with recursive', async () => {
    mkdirSync(join(s.home, 'tree/sub'), { recursive: true });
    writeFileSync(join(s.home, 'tree/sub/f.txt'), 'tree file');
    const flat = await s.callTool('scp_copy_to', { sshHandle: ssh, localPath: 'tree', remotePath: remote });
    assert.equal(flat.isError, true);
    assert.equal(textOf(flat), `scp_copy_to failed: ${join(s.home, 'tree')} is a directory, use recursive mode`);
    const deep = await s.callTool('scp_copy_to', { sshHandle: ssh, localPath: 'tree', remotePath: remote, recursive: true });
    assert.ok(!deep.isError, textOf(deep));
    assert.equal(readFileSync(join(remote, 'tree/sub/f.txt'), 'utf8'), 'tree file');
    const back = await s.callTool('scp_copy_from', {
      sshHandle: ssh, remotePath: join(remote, 'tree'), localPath: 'back', recursive: true,
    });
    assert.ok(!back.isError, textOf(back));
    assert.equal(readFileSync(join(s.home, 'back/sub/f.txt'), 'utf8'), 'tree file');
  });

  it('reports what failed in the tool text', async () => {
    const rows = [
      { name: 'no local match', tool: 'scp_copy_to', args: { localPath: 'absent.txt', remotePath: remote },
        text: 'scp_copy_to failed: absent.txt: No file matches/File does not exist' },
      { name: 'missing remote file', tool: 'scp_copy_from', args: { remotePath: join(remote, 'absent.txt'), localPath: '.' },
        starts: 'scp_copy_from failed: SCP returned an unexpected error: ', includes: 'absent.txt: No such file or directory' },
      { name: 'unknown handle before blank paths', tool: 'scp_copy_from',
        args: { sshHandle: 'ssh-never', remotePath: ' ', localPath: '' }, text: 'Unknown sshHandle: ssh-never' },
    ];
    for (const row of rows) {
      await scoped(row.name, async () => {
        const result = await s.callTool(row.tool, { sshHandle: ssh, ...row.args });
        assert.equal(result.isError, true);
        if (row.text) assert.equal(textOf(result), row.text);
        if (row.starts) assert.ok(textOf(result).startsWith(row.starts), textOf(result));
        if (row.includes) assert.ok(textOf(result).includes(row.includes), textOf(result));
      });
    }
    await assert.rejects(
      s.callTool('scp_copy_from', { sshHandle: ssh, remotePath: join(remote, 'a.bin'), localPath: '' }),
      (err) => err instanceof McpError && err.message.includes('Blank argument: localPath'),
    );
    assert.ok(!existsSync(join(s.home, 'absent.txt')));
  });
});

// The remote side played by tests/peers/scp_peer.py behind sshd's ForceCommand.
describe('scp tools against a remote scp that fails', () => {
  const script = join(work, 'script');
  let sshd;
  let s;
  let ssh;

  before(async () => {
    mkdirSync(script);
    chownSync(script, uid, gid); // the peer records what it was sent there
    // Run from a copy the test user can read: the source tree may be out of its reach (a clone in /root).
    const peer = join(work, 'scp_peer.py');
    copyFileSync(new URL('../peers/scp_peer.py', import.meta.url), peer);
    chmodSync(peer, 0o644);
    sshd = await SshPeer.start('sshd', {
      authorizedKeys: [`${key}.pub`], options: [`ForceCommand=/usr/bin/python3 ${peer} ${script}`],
    });
    ({ s, ssh } = await signIn(sshd));
  });
  after(async () => {
    await s?.stop();
    await sshd?.stop();
  });

  it('answers the remote status, not success, after a complete stream', async () => {
    // The whole file and its status, then a complaint and exit status 1.
    writeFileSync(join(script, 'scenario.json'), JSON.stringify([[
      ['read', 1], ['send', 'C0644 5 a.txt\n'], ['read', 1], ['send', 'hello\u0000'], ['read', 1],
      ['stderr', 'scp: a.txt: read error\n'], ['exit', 1],
    ]]));
    const result = await s.callTool('scp_copy_from', { sshHandle: ssh, remotePath: 'a.txt', localPath: '.' });
    assert.equal(result.isError, true, textOf(result));
    assert.equal(textOf(result), 'scp_copy_from failed: Remote scp exited with status 1: scp: a.txt: read error');
  });
});
