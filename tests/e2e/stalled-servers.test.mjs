// Servers that stop answering, through the official client over stdio: with
// zentrope.ReplyTimeout=5 each stalled call fails 5 s after it began (with
// slack for a loaded machine), naming what it awaited, and the process answers
// ping within a second all the while, never behind the stalled call. The server is tests/peers/hostile_server.py, each connection
// taking its stall from the user name it signs in with; every stall lasts
// 30 s, so only our bound can end the call in time.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { HostileServer, SdkSession, eventually, scoped, sleep } from './harness.mjs';

const REPLY_TIMEOUT_S = 5;
const BOUND = `The server did not answer within ${REPLY_TIMEOUT_S * 1000} ms: `;
const PING_EVERY_MS = 200;
const PING_WITHIN_MS = 1000;
const SLACK_S = 5;
const STALL_S = 30; // how long each stall lasts: only our bound can end the call in time
const textOf = (result) => result.content[0].text;

// Runs the stalled call while pinging every PING_EVERY_MS; answers the result,
// how long the call took, and each ping's round trip.
async function stalledCall(s, name, args) {
  const pings = [];
  let done = false;
  const pinger = (async () => {
    while (!done) {
      const sent = Date.now();
      await s.client.ping();
      pings.push(Date.now() - sent);
      await sleep(PING_EVERY_MS);
    }
  })();
  const started = Date.now();
  let result;
  try {
    result = await s.callTool(name, args);
  } finally {
    done = true;
  }
  const took = Date.now() - started;
  await pinger;
  return { result, took, pings };
}

const work = mkdtempSync(join(tmpdir(), 'zentrope-e2e-stalled-'));
after(() => rmSync(work, { recursive: true, force: true }));

describe('calls against servers that stop answering', () => {
  let hostile;
  let s;

  before(async () => {
    hostile = await HostileServer.start({ connection_timeout: 60 });
    s = await SdkSession.start([
      `-Dzentrope.ReplyTimeout=${REPLY_TIMEOUT_S}`,
      `-Dzentrope.knownHostsFile=${join(work, 'known_hosts')}`,
      '-Dzentrope.hostKeyPolicy=accept-new',
    ]);
  });
  after(async () => {
    try {
      await s?.stop();
    } finally {
      await hostile?.stop();
    }
  });

  async function connect(user) {
    const result = await s.callTool('ssh_connect', {
      host: '127.0.0.1', port: hostile.port, username: user, password: 'any password', connectTimeoutMs: 20000,
    });
    assert.ok(!result.isError, textOf(result));
    return result.structuredContent.sshHandle;
  }

  async function sftp(sshHandle) {
    const result = await s.callTool('sftp_open', { sshHandle });
    assert.ok(!result.isError, textOf(result));
    return result.structuredContent.sftpHandle;
  }

  // Each row: the scenario (its stall, lasting STALL_S), what it prepares on
  // the connection, the call that meets the stall with the end of its failure
  // text, and the event of the server's report that shows the stall happened.
  const rows = [
    {
      name: 'sftp_open whose subsystem never sends VERSION',
      scenario: 'stall-version-close',
      call: async (ssh) => ['sftp_open', { sshHandle: ssh }],
      awaited: /^SFTP VERSION/,
      event: /^SFTP INIT left unanswered$/,
    },
    {
      name: 'sftp_stat never answered',
      scenario: 'stall-stat-close',
      call: async (ssh) => ['sftp_stat', { sftpHandle: await sftp(ssh), path: '/stall/a' }],
      awaited: /^SFTP L?STAT \/stall\/a$/,
      event: /^SFTP STAT \/stall\/a left unanswered$/,
    },
    {
      name: 'sftp_file_read never answered',
      scenario: 'stall-read-close',
      call: async (ssh) => {
        const opened = await s.callTool('sftp_file_open', { sftpHandle: await sftp(ssh), path: '/data.txt' });
        assert.ok(!opened.isError, textOf(opened));
        return ['sftp_file_read', { sftpFileHandle: opened.structuredContent.sftpFileHandle, offset: 0, length: 10 }];
      },
      awaited: /^SFTP READ \/data\.txt/,
      event: /^SFTP READ left unanswered$/,
    },
    {
      name: 'an SFTP reply carrying another request\'s id',
      scenario: 'stall-wrong-id-close',
      call: async (ssh) => ['sftp_stat', { sftpHandle: await sftp(ssh), path: '/stall/b' }],
      awaited: /^SFTP L?STAT \/stall\/b$/,
      event: /^SFTP request \d+ for \/stall\/b answered as \d+$/,
    },
    {
      name: 'scp_copy_from whose source stops before its first record',
      scenario: 'stall-scp-before-close',
      call: async (ssh) => ['scp_copy_from', { sshHandle: ssh, remotePath: '/srv/x', localPath: join(work, 'before') }],
      awaited: /^SCP/,
      leaves: join(work, 'before'),
      event: /^scp source that never writes$/,
    },
    {
      name: 'scp_copy_from whose source stops inside a file',
      scenario: 'stall-scp-inside-close',
      call: async (ssh) => ['scp_copy_from', { sshHandle: ssh, remotePath: '/srv/x', localPath: join(work, 'inside') }],
      awaited: /^SCP/,
      leaves: join(work, 'inside'),
      event: /^10 bytes of the file sent, then nothing$/,
    },
    {
      name: 'shell_write on a window of 0',
      scenario: 'stall-window-close',
      call: async (ssh) => {
        const opened = await s.callTool('shell_open', { sshHandle: ssh, pty: false, command: 'cat' });
        assert.ok(!opened.isError, textOf(opened));
        return ['shell_write', { shellHandle: opened.structuredContent.shellHandle, data: 'x'.repeat(73) }];
      },
      awaited: /^window space on channel \d+; 0 of 74 bytes were sent$/,
      event: /^exec on a window of 0$/,
    },
  ];

  for (const row of rows) {
    it(row.name, (t) => s.check(() => scoped(row.name, async () => {
      const user = hostile.user(row.scenario, { seconds: STALL_S });
      const ssh = await connect(user);
      const [tool, args] = await row.call(ssh);
      const { result, took, pings } = await stalledCall(s, tool, args);
      assert.ok(result.isError, `the call succeeded: ${JSON.stringify(result)}`);
      const text = textOf(result);
      t.diagnostic(`${text} (after ${took} ms; slowest ping ${Math.max(...pings)} ms of ${pings.length})`);
      const prefix = `${tool} failed: ${BOUND}`;
      assert.ok(text.startsWith(prefix), `${JSON.stringify(text)} does not start with ${JSON.stringify(prefix)}`);
      assert.match(text.slice(prefix.length), row.awaited);
      assert.ok(took >= REPLY_TIMEOUT_S * 1000 && took < (REPLY_TIMEOUT_S + SLACK_S) * 1000,
        `failed after ${took} ms, not within ${REPLY_TIMEOUT_S} to ${REPLY_TIMEOUT_S + SLACK_S} s`);
      assert.ok(pings.length >= 20, `only ${pings.length} pings during the wait`);
      const slow = pings.filter((ms) => ms > PING_WITHIN_MS);
      assert.deepEqual(slow, [], `pings answered later than ${PING_WITHIN_MS} ms: ${slow.join(', ')}`);
      if (row.leaves) assert.ok(!existsSync(row.leaves), `the partial file ${row.leaves} was left`);
      const closed = await s.callTool('ssh_close', { sshHandle: ssh });
      assert.ok(!closed.isError, textOf(closed));
      // The server's report, once the connection ended, says the stall was the one meant.
      const report = join(hostile.reports, `${user}.0.json`);
      await eventually(() => existsSync(report), 10000, `the report of ${user}`);
      const events = JSON.parse(readFileSync(report, 'utf8')).events.map((e) => e.event);
      assert.ok(events.some((e) => row.event.test(e)), `no event ${row.event} in ${JSON.stringify(events)}`);
    })));
  }
});
