// The SFTP tools through the official client over stdio, against private
// servers started by tests/peers/e2e_peer.py: OpenSSH's sshd (SFTP version 3)
// and ProFTPD's mod_sftp pinned to versions 6 and 4, signed in with a key made
// per run. What the tools do is checked on disk, in a directory per server
// that the test user owns.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import {
  chmodSync, chownSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, rmSync,
  statSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { McpError } from '@modelcontextprotocol/sdk/types.js';

import { HANDLES_URI } from './expected.mjs';
import { SdkSession, SshPeer, scoped } from './harness.mjs';

const USER = 'sshtest';
const GROUP = 'sshtestgrp'; // the user's second group, made by the peer script
const textOf = (result) => result.content[0].text;
const MiB = 1 << 20;

const work = mkdtempSync(join(tmpdir(), 'zentrope-e2e-sftp-'));
chmodSync(work, 0o755);
const key = join(work, 'id_plain');
execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', '', '-f', key]);
const knownHosts = join(work, 'known_hosts');

after(() => rmSync(work, { recursive: true, force: true }));

const uidOf = () => Number(execFileSync('id', ['-u', USER], { encoding: 'utf8' }).trim());
const gidOf = (group) => Number(execFileSync('getent', ['group', group], { encoding: 'utf8' }).split(':')[2]);

// A fresh directory of the test user's under the server's root (its parent
// made already), and what the test itself puts there is the user's too, so
// the server may change it.
function userDir(path) {
  mkdirSync(path);
  chownSync(path, uidOf(), gidOf(USER));
  chmodSync(path, 0o755);
  return path;
}
function userFile(path, content) {
  writeFileSync(path, content);
  chownSync(path, uidOf(), gidOf(USER));
  chmodSync(path, 0o644);
  return path;
}

async function handles(s) {
  return JSON.parse((await s.client.readResource({ uri: HANDLES_URI })).contents[0].text);
}

async function ok(s, tool, args) {
  const result = await s.callTool(tool, args);
  assert.ok(!result.isError, `${tool}: ${textOf(result)}`);
  assert.deepEqual(JSON.parse(textOf(result)), result.structuredContent, `${tool}: text and structured content`);
  return result.structuredContent;
}

async function failure(s, tool, args) {
  const result = await s.callTool(tool, args);
  assert.equal(result.isError, true, `${tool} answered ${textOf(result)}`);
  assert.equal(result.structuredContent, undefined);
  return textOf(result);
}

async function connect(s, peer) {
  const result = await s.callTool('ssh_connect', {
    host: '127.0.0.1', port: peer.port, username: USER, privateKeyPath: key, connectTimeoutMs: 20000,
  });
  assert.ok(!result.isError, textOf(result));
  return result.structuredContent.sshHandle;
}

// ProFTPD 1.3.8 answers LSTAT of a symbolic link with its target's attributes
// (its listings show the link as a link), so sftp_stat of a link itself is
// checked against sshd only.
const SERVERS = [
  { name: 'sshd', kind: 'sshd', version: 3, lstat: true,
    peer: { options: ['Subsystem=sftp internal-sftp'], secondGroup: true } },
  { name: 'ProFTPD at 6', kind: 'proftpd', version: 6, peer: { sftpVersion: '6', secondGroup: true } },
  { name: 'ProFTPD at 4', kind: 'proftpd', version: 4, peer: { sftpVersion: '4', secondGroup: true } },
];

for (const server of SERVERS) {
  describe(`sftp tools against ${server.name}`, () => {
    let peer;
    let s;
    let ssh;
    let sftp;
    let root;
    let count = 0;

    // A directory of its own for each test, and the sftp handle working in it.
    async function fresh() {
      const dir = userDir(join(root, `t${count++}`));
      await ok(s, 'sftp_cd', { sftpHandle: sftp, path: dir });
      return dir;
    }

    before(async () => {
      peer = await SshPeer.start(server.kind, { authorizedKeys: [`${key}.pub`], ...server.peer });
      root = userDir(join(work, server.kind + server.version));
      s = await SdkSession.start([`-Dzentrope.knownHostsFile=${knownHosts}`]);
      ssh = await connect(s, peer);
      sftp = (await ok(s, 'sftp_open', { sshHandle: ssh, remotePath: root })).sftpHandle;
    });
    after(async () => {
      await s?.stop();
      await peer?.stop();
    });

    it('opens a session at "/" by default and reports the server\'s working directory', async () => {
      const opened = await ok(s, 'sftp_open', { sshHandle: ssh, remotePath: '  ' });
      assert.deepEqual(Object.keys(opened).sort(), ['remotePath', 'sftpHandle', 'sshHandle']);
      assert.equal(opened.remotePath, '/');
      assert.match(opened.sftpHandle, /^sftp-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.deepEqual(await ok(s, 'sftp_pwd', { sftpHandle: opened.sftpHandle }),
        { sftpHandle: opened.sftpHandle, pwd: '/' });
      // A path that does not exist is only met by the first call that uses it.
      const nowhere = await ok(s, 'sftp_open', { sshHandle: ssh, remotePath: '/nonexistent/x' });
      assert.match(await failure(s, 'sftp_ls', { sftpHandle: nowhere.sftpHandle }), /^sftp_ls failed: /);
      for (const id of [opened.sftpHandle, nowhere.sftpHandle]) await ok(s, 'sftp_close', { sftpHandle: id });
    });

    it('changes the remote file system as each tool says', async () => {
      const dir = await fresh();
      userFile(join(dir, 'a.txt'), 'alpha');
      const h = { sftpHandle: sftp };
      const steps = [
        ['mkdir', 'sftp_mkdir', { path: 'd1' }, { path: 'd1', parents: false },
          () => assert.ok(statSync(join(dir, 'd1')).isDirectory())],
        ['mkdir with parents', 'sftp_mkdir', { path: 'p/q/r', parents: true }, { path: 'p/q/r', parents: true },
          () => assert.ok(statSync(join(dir, 'p/q/r')).isDirectory())],
        ['mkdir with parents, all there', 'sftp_mkdir', { path: 'p/q/r', parents: true },
          { path: 'p/q/r', parents: true }, () => assert.ok(statSync(join(dir, 'p/q/r')).isDirectory())],
        ['rmdir', 'sftp_rmdir', { path: 'p/q/r' }, { path: 'p/q/r' },
          () => assert.ok(!existsSync(join(dir, 'p/q/r')))],
        ['rename', 'sftp_rename', { oldPath: 'a.txt', newPath: 'b.txt' }, { oldPath: 'a.txt', newPath: 'b.txt' },
          () => assert.equal(readFileSync(join(dir, 'b.txt'), 'utf8'), 'alpha')],
        ['rename into a directory', 'sftp_rename', { oldPath: 'b.txt', newPath: 'd1' },
          { oldPath: 'b.txt', newPath: 'd1' },
          () => assert.equal(readFileSync(join(dir, 'd1/b.txt'), 'utf8'), 'alpha')],
        ['symlink with a relative target', 'sftp_symlink', { target: 'd1/b.txt', linkPath: 'ln' },
          { target: 'd1/b.txt', linkPath: 'ln' },
          () => assert.equal(readlinkSync(join(dir, 'ln')), join(dir, 'd1/b.txt'))],
        ['chmod', 'sftp_chmod', { path: 'd1/b.txt', permissions: 'rwxr-x---' },
          { path: 'd1/b.txt', permissions: 'rwxr-x---' },
          () => assert.equal(statSync(join(dir, 'd1/b.txt')).mode & 0o7777, 0o750)],
        ['rm of a link', 'sftp_rm', { path: 'ln' }, { path: 'ln', recursive: false, force: false },
          () => assert.ok(!existsSync(join(dir, 'ln')) && existsSync(join(dir, 'd1/b.txt')))],
        ['rm of a file', 'sftp_rm', { path: 'd1/b.txt', recursive: true, force: true },
          { path: 'd1/b.txt', recursive: true, force: true }, () => assert.ok(!existsSync(join(dir, 'd1/b.txt')))],
        ['rm of an empty directory', 'sftp_rm', { path: 'd1' }, { path: 'd1', recursive: false, force: false },
          () => assert.ok(!existsSync(join(dir, 'd1')))],
      ];
      for (const [name, tool, args, answer, check] of steps) {
        await scoped(name, async () => {
          assert.deepEqual(await ok(s, tool, { ...h, ...args }), { ...h, ...answer });
          check();
        });
      }
      // posix-rename replaces an existing target.
      userFile(join(dir, 'x'), 'new');
      userFile(join(dir, 'y'), 'old');
      await ok(s, 'sftp_rename', { ...h, oldPath: 'x', newPath: 'y', posix: true });
      assert.equal(readFileSync(join(dir, 'y'), 'utf8'), 'new');
      assert.ok(!existsSync(join(dir, 'x')));
    });

    it('answers the failure texts of the tools and keeps the handle usable', async () => {
      const dir = await fresh();
      userFile(join(dir, 'f'), 'x');
      userDir(join(dir, 'full'));
      userFile(join(dir, 'full/inner'), 'x');
      userDir(join(dir, 'tree'));
      userFile(join(dir, 'tree/a'), 'x');
      userDir(join(dir, 'tree/sub'));
      userFile(join(dir, 'g'), 'y');
      const h = { sftpHandle: sftp };
      const UNKNOWN = 'Server responded with an unknown failure';
      const rows = [
        ['cd to a file', 'sftp_cd', { path: 'f' }, `sftp_cd failed: ${UNKNOWN}: f is not a directory`],
        ['mkdir over a directory', 'sftp_mkdir', { path: 'full' },
          `sftp_mkdir failed: ${UNKNOWN}: Directory already exists named full`],
        ['mkdir over a file', 'sftp_mkdir', { path: 'f' }, `sftp_mkdir failed: ${UNKNOWN}: File already exists named f`],
        ['rmdir of a file', 'sftp_rmdir', { path: 'f' }, 'sftp_rmdir failed: Not a directory: File is not a directory'],
        ['rm without force', 'sftp_rm', { path: 'full', recursive: true },
          `sftp_rm failed: ${UNKNOWN}: You cannot delete non-empty directory, use force=true to overide`],
        ['rm with force, without recursive', 'sftp_rm', { path: 'tree', force: true },
          `sftp_rm failed: ${UNKNOWN}: Directory has contents, cannot delete without recurse=true`],
        ['rename onto a file', 'sftp_rename', { oldPath: 'f', newPath: 'g' },
          'sftp_rename failed: File already exists: g already exists on the remote filesystem'],
        ['chmod octal', 'sftp_chmod', { path: 'f', permissions: '755' }, 'sftp_chmod failed: Invalid mode'],
        ['chmod with a type letter', 'sftp_chmod', { path: 'f', permissions: '-rwxr-x---' },
          'sftp_chmod failed: Invalid mode'],
        ['chown with a group alone', 'sftp_chown', { path: 'f', group: GROUP },
          'sftp_chown requires owner or both owner and group'],
        ['file open without a flag', 'sftp_file_open', { path: 'f', read: false },
          'sftp_file_open requires at least one of read/write/create/truncate/append'],
        ['unknown sftp handle', 'sftp_pwd', { sftpHandle: 'sftp-none' }, 'Unknown sftpHandle: sftp-none'],
        ['an ssh handle is not an sftp handle', 'sftp_ls', { sftpHandle: ssh }, `Unknown sftpHandle: ${ssh}`],
        ['an sftp handle is not an ssh handle', 'sftp_open', { sshHandle: sftp }, `Unknown sshHandle: ${sftp}`],
        ['no such file', 'sftp_stat', { path: 'missing' }, /^sftp_stat failed: No such file/],
      ];
      for (const [name, tool, args, expected] of rows) {
        await scoped(name, async () => {
          const text = await failure(s, tool, { ...h, ...args });
          if (expected instanceof RegExp) assert.match(text, expected);
          else assert.equal(text, expected);
        });
      }
      // F1: nothing went before the refusal; the working directory is where it was.
      assert.ok(existsSync(join(dir, 'tree/a')));
      assert.deepEqual(await ok(s, 'sftp_pwd', h), { ...h, pwd: dir });
      // A blank required argument leaves the handler: a JSON-RPC error, not a tool result.
      await assert.rejects(s.callTool('sftp_cd', { ...h, path: '  ' }),
        (err) => err instanceof McpError && err.code === -32603 && /Blank argument: path/.test(err.message));
    });

    it('lists a directory plainly, by glob and by regular expression, filtering on our side', async () => {
      const dir = await fresh();
      for (const name of ['b1.txt', 'b2.txt', 'c.log']) userFile(join(dir, name), name);
      userDir(join(dir, 'sub'));
      const h = { sftpHandle: sftp };
      const names = (answer) => answer.entries.map((e) => e.filename).filter((n) => n !== '.' && n !== '..').sort();
      const plain = await ok(s, 'sftp_ls', h);
      assert.equal(plain.path, '.');
      assert.deepEqual(names(plain), ['b1.txt', 'b2.txt', 'c.log', 'sub']);
      const entry = plain.entries.find((e) => e.filename === 'c.log');
      assert.deepEqual(Object.keys(entry), ['filename', 'absolutePath', 'longName', 'attributes']);
      assert.equal(entry.absolutePath, `${dir}/c.log`);
      if (server.version === 3) {
        assert.match(entry.longName, /c\.log$/);
        assert.equal(entry.attributes.username, USER);
        assert.equal(entry.attributes.group, USER);
      } else {
        assert.equal(entry.longName, null);
      }
      const rows = [
        ['blank filter lists everything', { path: dir, filter: '   ', regexFilter: true, maximumFiles: 1 },
          ['b1.txt', 'b2.txt', 'c.log', 'sub']],
        ['glob', { filter: '*.txt' }, ['b1.txt', 'b2.txt']],
        ['regular expression', { path: '.', filter: '^c\\..*$', regexFilter: true }, ['c.log']],
        ['maximumFiles 1 answers the whole first page', { filter: 'b?.txt', maximumFiles: 1 }, ['b1.txt', 'b2.txt']],
      ];
      for (const [name, args, expected] of rows) {
        await scoped(name, async () => {
          const answer = await ok(s, 'sftp_ls', { ...h, ...args });
          assert.equal(answer.path, args.path ?? '.');
          assert.deepEqual(names(answer), expected);
        });
      }
      const strict = await SdkSession.start([`-Dzentrope.knownHostsFile=${knownHosts}`,
        '-Dzentrope.disableLocalFiltering=true']);
      try {
        const other = (await ok(strict, 'sftp_open', { sshHandle: await connect(strict, peer), remotePath: dir }))
          .sftpHandle;
        assert.equal(await failure(strict, 'sftp_ls', { sftpHandle: other, filter: '*.txt' }),
          'sftp_ls failed: Remote server does not support server side filtering');
        assert.equal(names(await ok(strict, 'sftp_ls', { sftpHandle: other })).length, 4);
      } finally {
        await strict.stop();
      }
      // More entries than one page of the server's: a negative maximumFiles is no limit, as 0 is.
      userDir(join(dir, 'many'));
      const all = Array.from({ length: 300 }, (_, i) => `m${String(i).padStart(3, '0')}.txt`);
      for (const name of all) userFile(join(dir, 'many', name), '');
      const filtered = (maximumFiles) => ok(s, 'sftp_ls', { ...h, path: 'many', filter: 'm*.txt', maximumFiles });
      assert.ok(names(await filtered(1)).length < all.length, 'the first page held every entry');
      for (const maximumFiles of [-1, 0]) {
        await scoped(`maximumFiles ${maximumFiles}`, async () => assert.deepEqual(names(await filtered(maximumFiles)), all));
      }
    });

    it('stats files and links with the attributes the version carries', async () => {
      const dir = await fresh();
      userFile(join(dir, 'f'), 'hello');
      symlinkSync(join(dir, 'f'), join(dir, 'ln'));
      const h = { sftpHandle: sftp };
      const target = await ok(s, 'sftp_stat', { ...h, path: 'ln' });
      assert.equal(target.path, 'ln');
      const a = target.attributes;
      assert.deepEqual([a.type, a.directory, a.file, a.link, a.size, a.permissions], [1, false, true, false, 5,
        '-rw-r--r--']);
      const mtime = statSync(join(dir, 'f')).mtimeMs;
      assert.ok(Math.abs(a.lastModifiedTime - mtime) < 1000, `${a.lastModifiedTime} vs ${mtime}`);
      if (server.version === 3) {
        assert.equal(a.uid, uidOf());
        assert.equal(a.gid, gidOf(USER));
        assert.equal(a.username, undefined);
      } else {
        assert.equal(a.username, USER);
        assert.equal(a.group, USER);
      }
      const link = (await ok(s, 'sftp_stat', { ...h, path: 'ln', followLink: false })).attributes;
      if (server.lstat) assert.deepEqual([link.type, link.directory, link.file, link.link], [3, false, false, true]);
      const d = (await ok(s, 'sftp_stat', { ...h, path: dir })).attributes;
      assert.deepEqual([d.type, d.directory, d.permissions], [2, true, 'drwxr-xr-x']);
    });

    it('removes trees: force and recursive, through links never', async () => {
      const dir = await fresh();
      const h = { sftpHandle: sftp };
      for (const sub of ['tree', 'tree/a', 'tree/a/b']) userDir(join(dir, sub));
      userFile(join(dir, 'tree/f1'), '1');
      userFile(join(dir, 'tree/a/f2'), '2');
      userFile(join(dir, 'tree/a/b/f3'), '3');
      userDir(join(dir, 'kept'));
      userFile(join(dir, 'kept/precious'), 'p');
      symlinkSync(join(dir, 'kept'), join(dir, 'tree/a/to-kept'));
      symlinkSync(join(dir, 'kept'), join(dir, 'top-link'));
      // F33C: the link itself goes, the directory it names keeps its file
      // (on ProFTPD too, whose LSTAT answers for the target).
      await ok(s, 'sftp_rm', { ...h, path: 'top-link', force: true, recursive: true });
      assert.throws(() => lstatSync(join(dir, 'top-link')), { code: 'ENOENT' });
      assert.equal(readFileSync(join(dir, 'kept/precious'), 'utf8'), 'p');
      // F1: force without recursive meets a directory before removing anything.
      await failure(s, 'sftp_rm', { ...h, path: 'tree', force: true });
      assert.ok(existsSync(join(dir, 'tree/f1')));
      await ok(s, 'sftp_rm', { ...h, path: 'tree', force: true, recursive: true });
      assert.ok(!existsSync(join(dir, 'tree')));
      assert.equal(readFileSync(join(dir, 'kept/precious'), 'utf8'), 'p');
    });

    it('changes owners: numbers at version 3, names from version 4', async () => {
      const dir = await fresh();
      const h = { sftpHandle: sftp };
      userFile(join(dir, 'f'), 'x');
      const [uid, gid] = [uidOf(), gidOf(GROUP)];
      if (server.version === 3) {
        assert.deepEqual(await ok(s, 'sftp_chown', { ...h, path: 'f', owner: String(uid), group: String(gid) }),
          { ...h, path: 'f', owner: String(uid), group: String(gid) });
        assert.match(await failure(s, 'sftp_chown', { ...h, path: 'f', owner: USER }),
          /^sftp_chown failed: .*numeric user and group ids only/);
      } else {
        assert.deepEqual(await ok(s, 'sftp_chown', { ...h, path: 'f', owner: USER, group: GROUP }),
          { ...h, path: 'f', owner: USER, group: GROUP });
      }
      assert.deepEqual([statSync(join(dir, 'f')).uid, statSync(join(dir, 'f')).gid], [uid, gid]);
      // The owner alone keeps the group.
      const owner = server.version === 3 ? String(uid) : USER;
      assert.deepEqual(await ok(s, 'sftp_chown', { ...h, path: 'f', owner }), { ...h, path: 'f', owner, group: null });
      assert.deepEqual([statSync(join(dir, 'f')).uid, statSync(join(dir, 'f')).gid], [uid, gid]);
    });

    it('opens files with the flags asked for', async () => {
      const dir = await fresh();
      userFile(join(dir, 'f'), 'old content');
      const h = { sftpHandle: sftp };
      const rows = [
        ['defaults', { path: 'f' }, 1],
        ['write, create, truncate', { path: 'f', write: true, create: true, truncate: true }, 27],
        ['append alone', { path: 'f', read: false, append: true }, 4],
      ];
      for (const [name, args, flags] of rows) {
        await scoped(name, async () => {
          const opened = await ok(s, 'sftp_file_open', { ...h, ...args });
          assert.deepEqual(Object.keys(opened).sort(), ['flags', 'path', 'sftpFileHandle', 'sftpHandle']);
          assert.equal(opened.flags, flags);
          assert.equal(opened.path, 'f');
          await ok(s, 'sftp_file_close', { sftpFileHandle: opened.sftpFileHandle });
        });
      }
      assert.equal(statSync(join(dir, 'f')).size, 0, 'the truncating open emptied the file');
      assert.match(await failure(s, 'sftp_file_open', { ...h, path: 'missing' }), /^sftp_file_open failed: No such file/);
    });

    it('writes and reads 1 MiB at offsets, in pieces the server takes', async () => {
      const dir = await fresh();
      const h = { sftpHandle: sftp };
      const data = randomBytes(MiB);
      const file = (await ok(s, 'sftp_file_open', { ...h, path: 'big', write: true, create: true })).sftpFileHandle;
      // F2: one call, split by the handle; the answer is the whole count.
      assert.deepEqual(await ok(s, 'sftp_file_write', { sftpFileHandle: file, offset: 0, data: data.toString('base64') }),
        { sftpFileHandle: file, offset: 0, bytesWritten: MiB });
      await ok(s, 'sftp_file_write', { sftpFileHandle: file, offset: MiB, data: 'tail', base64: false });
      assert.deepEqual(readFileSync(join(dir, 'big')), Buffer.concat([data, Buffer.from('tail')]));
      // F4: a length above a piece gets one piece; consecutive offsets give the whole file back.
      const chunks = [];
      let offset = 0;
      for (;;) {
        const read = await ok(s, 'sftp_file_read', { sftpFileHandle: file, offset, length: 2 * MiB, base64: true });
        assert.deepEqual(Object.keys(read), ['sftpFileHandle', 'offset', 'bytesRead', 'data', 'encoding']);
        assert.equal(read.offset, offset);
        if (read.bytesRead === -1) {
          assert.deepEqual([read.data, read.encoding], ['', 'utf-8']);
          break;
        }
        assert.ok(read.bytesRead > 0 && read.bytesRead <= 261120, `a read of ${read.bytesRead} bytes`);
        assert.equal(read.encoding, 'base64');
        const bytes = Buffer.from(read.data, 'base64');
        assert.equal(bytes.length, read.bytesRead);
        chunks.push(bytes);
        offset += bytes.length;
      }
      assert.deepEqual(Buffer.concat(chunks), readFileSync(join(dir, 'big')));
      // The largest length there is allocates one piece, no more.
      const huge = await ok(s, 'sftp_file_read', { sftpFileHandle: file, offset: 0, length: 2 ** 31 - 1, base64: true });
      assert.ok(huge.bytesRead > 0 && huge.bytesRead <= 261120);
      await ok(s, 'sftp_file_close', { sftpFileHandle: file });
    });

    it('carries text and Base64 as the file tools say', async () => {
      const dir = await fresh();
      const h = { sftpHandle: sftp };
      userFile(join(dir, 'bin'), Buffer.from([0x61, 0xff, 0x62, 0xc3]));
      const file = (await ok(s, 'sftp_file_open', { ...h, path: 'bin', write: true })).sftpFileHandle;
      const f = { sftpFileHandle: file };
      const read = await ok(s, 'sftp_file_read', { ...f, offset: 0, length: 16 });
      assert.deepEqual([read.bytesRead, read.data, read.encoding], [4, 'a\uFFFDb\uFFFD', 'utf-8']);
      const eof = await ok(s, 'sftp_file_read', { ...f, offset: 100, length: 16, base64: true });
      assert.deepEqual([eof.bytesRead, eof.data, eof.encoding], [-1, '', 'utf-8']);
      const none = await ok(s, 'sftp_file_read', { ...f, offset: 0, length: 0 });
      assert.ok([0, -1].includes(none.bytesRead) && none.data === '');
      // "aé€": 1 + 2 + 3 bytes; the spec's three characters of which one takes two bytes give 4.
      assert.equal((await ok(s, 'sftp_file_write', { ...f, offset: 0, data: 'aé€', base64: false })).bytesWritten, 6);
      assert.equal((await ok(s, 'sftp_file_write', { ...f, offset: 6, data: 'xéz', base64: false })).bytesWritten, 4);
      assert.equal(readFileSync(join(dir, 'bin'), 'utf8'), 'aé€xéz');
      const rows = [
        ['text under the default base64', { data: 'hello world' }],
        ['a line break inside Base64', { data: 'aGVs\nbG8=' }],
      ];
      for (const [name, args] of rows) {
        await scoped(name, async () => {
          const text = await failure(s, 'sftp_file_write', { ...f, offset: 0, ...args });
          assert.match(text, /^sftp_file_write failed: \S/);
          assert.ok(!text.includes('hello'), text);
        });
      }
      assert.equal(await failure(s, 'sftp_file_read', { ...f, offset: 0, length: -3 }),
        'sftp_file_read failed: Negative length: -3');
      await assert.rejects(s.callTool('sftp_file_write', { ...f, offset: 0, data: '   ', base64: false }),
        (err) => err instanceof McpError && /Blank argument: data/.test(err.message));
      await ok(s, 'sftp_file_close', f);
      assert.equal(await failure(s, 'sftp_file_read', { ...f, offset: 0, length: 1 }),
        `Unknown sftpFileHandle: ${file}`);
    });

    it('keeps handles as their lifecycle says, and the handles resource shows them', async () => {
      const dir = await fresh();
      userFile(join(dir, 'f'), 'content');
      const other = await connect(s, peer);
      const session = (await ok(s, 'sftp_open', { sshHandle: other, remotePath: dir })).sftpHandle;
      const file = (await ok(s, 'sftp_file_open', { sftpHandle: session, path: 'f' })).sftpFileHandle;
      let listed = await handles(s);
      assert.ok(listed.sftp.some((e) => e.id === session));
      assert.ok(listed.sftpfile.some((e) => e.id === file));
      // Closing the sftp handle leaves the file handle registered; its use fails.
      assert.deepEqual(await ok(s, 'sftp_close', { sftpHandle: session }), { closed: true, type: 'sftp' });
      listed = await handles(s);
      assert.ok(!listed.sftp.some((e) => e.id === session));
      assert.ok(listed.sftpfile.some((e) => e.id === file));
      assert.match(await failure(s, 'sftp_file_read', { sftpFileHandle: file, offset: 0, length: 4 }),
        /^sftp_file_read failed: \S/);
      assert.equal(await failure(s, 'sftp_pwd', { sftpHandle: session }), `Unknown sftpHandle: ${session}`);
      await s.callTool('sftp_file_close', { sftpFileHandle: file });
      assert.ok(!(await handles(s)).sftpfile.some((e) => e.id === file));
      // Under an open sftp handle the SSH connection goes: every call fails, the handle stays.
      const again = (await ok(s, 'sftp_open', { sshHandle: other, remotePath: dir })).sftpHandle;
      assert.deepEqual(await ok(s, 'ssh_close', { sshHandle: other }), { closed: true, type: 'ssh' });
      assert.ok((await handles(s)).sftp.some((e) => e.id === again));
      for (const [tool, args] of [['sftp_pwd', {}], ['sftp_ls', {}], ['sftp_stat', { path: 'f' }]]) {
        assert.equal(await failure(s, tool, { sftpHandle: again, ...args }),
          `${tool} failed: The SFTP connection has been closed`);
      }
      await s.callTool('sftp_close', { sftpHandle: again });
      assert.ok(!(await handles(s)).sftp.some((e) => e.id === again));
      assert.equal(await failure(s, 'sftp_close', { sftpHandle: again }), 'sftp handle not found or close failed');
    });
  });
}
