// tunnel_open_local and tunnel_open_remote given up by the official client
// (its AbortSignal sends notifications/cancelled) at every point of the open:
// the handles resource names no tunnel but those whose ids reached the client
// (an answer written before the cancel came, which the client then drops),
// and once those are closed nothing listens on the port and the same bind
// succeeds again, so neither this process nor the server holds a forward
// nobody can name. Against sshd (started by tests/peers/e2e_peer.py), whose
// answers come at once, the cancels are spread across the open, the first
// sent in the same write as the request; against the hostile server of
// tests/peers (late-forward), which accepts the first remote forward only
// after a second, the cancel surely comes before the answer.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { eventually, freePort, HostileServer, listening, scoped, SdkSession, sleep, SshPeer, withTimeout } from './harness.mjs';

const USER = 'sshtest';
const HANDLES = 'mcp://zentrope/handles';
const textOf = (result) => result.content[0].text;

// Every tunnel handle id that reached the client in an answer, also one the
// client dropped because it had given up on the call.
function watchTunnelIds(s) {
  const seen = new Set();
  const deliver = s.transport.onmessage;
  s.transport.onmessage = (message, ...rest) => {
    const id = message?.result?.structuredContent?.tunnelHandle;
    if (id) seen.add(id);
    return deliver(message, ...rest);
  };
  return seen;
}

// The next tools/call is held until its notifications/cancelled, and both go
// to the server's stdin in one write. The SDK's transport writes each message
// as it comes; its child's stdin is the only way to join two.
function holdTheCallForItsCancel(transport) {
  const send = transport.send;
  let held = null;
  transport.send = async (message, options) => {
    if (!held && message.method === 'tools/call') {
      held = message;
      return;
    }
    if (held && message.method === 'notifications/cancelled') {
      transport.send = send;
      const line = (m) => `${JSON.stringify(m)}\n`;
      transport._process.stdin.write(line(held) + line(message));
      return;
    }
    return send.call(transport, message, options);
  };
}

async function tunnelHandles(s, except = []) {
  const read = await s.client.readResource({ uri: HANDLES });
  return JSON.parse(read.contents[0].text).tunnel.map((entry) => entry.id).filter((id) => !except.includes(id));
}

// The first bytes that come through a TCP port: sshd's banner, through a tunnel to it.
function banner(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('data', (data) => {
      socket.destroy();
      resolve(data.toString());
    });
    socket.once('error', reject);
  });
}

// The call with its client giving up after `delayMs` (0: as soon as it is
// sent; ON_ARRIVAL: in the same write as the request, so the server reads
// the cancel before it can have answered, however quick the open is): the
// result when it answered first, else null.
const ON_ARRIVAL = -1;
async function cancelledAfter(s, name, args, delayMs) {
  if (delayMs === ON_ARRIVAL) holdTheCallForItsCancel(s.transport);
  const controller = new AbortController();
  const call = s.client.callTool({ name, arguments: args }, undefined, { signal: controller.signal });
  call.catch(() => {}); // awaited below
  if (delayMs > 0) await sleep(delayMs);
  controller.abort('given up');
  try {
    return await call;
  } catch (err) {
    assert.match(String(err), /given up|abort/i, String(err));
    return null;
  }
}

describe('tunnel opens cancelled at every point against sshd', () => {
  let sshd;
  let s;
  let seen;
  let sshHandle;

  before(async () => {
    sshd = await SshPeer.start('sshd', { password: true, options: ['AllowTcpForwarding=yes'] });
    s = await SdkSession.start();
    seen = watchTunnelIds(s);
    const connected = await s.callTool('ssh_connect', {
      host: '127.0.0.1', port: sshd.port, username: USER, password: sshd.password, connectTimeoutMs: 20000,
    });
    assert.ok(!connected.isError, textOf(connected));
    sshHandle = connected.structuredContent.sshHandle;
  });
  after(async () => {
    await s?.stop();
    await sshd?.stop();
  });

  for (const tool of ['tunnel_open_local', 'tunnel_open_remote']) {
    it(`${tool}: a cancel anywhere in the open leaves no tunnel and no listener`, () => s.check(async () => {
      const port = await freePort();
      const args = { sshHandle, bindAddress: '127.0.0.1', bindPort: port, destinationAddress: '127.0.0.1',
        destinationPort: sshd.port };
      // How long an open takes when left alone: the cancels are spread across it.
      const began = Date.now();
      const plain = await s.callTool(tool, args);
      assert.ok(!plain.isError, textOf(plain));
      const took = Date.now() - began;
      await s.callTool('tunnel_close', { tunnelHandle: plain.structuredContent.tunnelHandle });
      // Another tunnel of the connection, open throughout: it goes on.
      const kept = await s.callTool(tool, { ...args, bindPort: 0 });
      assert.ok(!kept.isError, textOf(kept));
      const keptHandle = kept.structuredContent.tunnelHandle;
      const delays = [ON_ARRIVAL, 0, 0, 1, 1, 2, 2, 3, 4, 5, 6, 8, 10, 12, 15, 20, took, took + 1, 2 * took];
      const outcomes = { answered: 0, cancelled: 0 };
      for (const [i, delay] of delays.entries()) {
        await scoped(`try ${i}, cancel ${delay === ON_ARRIVAL ? 'with the request' : `after ${delay} ms`}`, async () => {
          const result = await cancelledAfter(s, tool, args, delay);
          if (result) assert.ok(!result.isError, textOf(result));
          // Answered after the cancelled call's answer, if it had one.
          const left = await tunnelHandles(s, [keptHandle]);
          for (const id of left) {
            assert.ok(seen.has(id), `a tunnel the client never learnt of: ${id}`);
            await s.callTool('tunnel_close', { tunnelHandle: id });
          }
          outcomes[left.length ? 'answered' : 'cancelled']++;
          assert.deepEqual(await tunnelHandles(s, [keptHandle]), []);
          await eventually(() => !listening().includes(`127.0.0.1:${port}`), 10000, 'the port to be free');
          // The server too holds nothing: the same bind succeeds.
          const again = await s.callTool(tool, args);
          assert.ok(!again.isError, textOf(again));
          assert.equal(again.structuredContent.boundPort, port);
          await s.callTool('tunnel_close', { tunnelHandle: again.structuredContent.tunnelHandle });
          await eventually(() => !listening().includes(`127.0.0.1:${port}`), 10000, 'the port to be free');
        });
      }
      assert.ok(outcomes.cancelled > 0, `no try was cancelled: ${JSON.stringify(outcomes)}`);
      assert.match(await withTimeout(banner(kept.structuredContent.boundPort), 10000, 'the kept tunnel'), /^SSH-2\.0-/);
      await s.callTool('tunnel_close', { tunnelHandle: keptHandle });
      console.log(`${tool}: open ${took} ms alone; ${JSON.stringify(outcomes)}`);
    }));
  }
});

describe('a remote tunnel the server accepts after its cancel', () => {
  let hostile;
  let s;

  before(async () => {
    hostile = await HostileServer.start();
    s = await SdkSession.start();
  });
  after(async () => {
    try {
      await s?.stop();
    } finally {
      await hostile?.stop();
    }
  });

  it('is cancelled on the server, with the port it allocated, and the next bind gets its own answer', () =>
    s.check(async () => {
      const user = hostile.user('late-forward', { seconds: 1 });
      const connected = await s.callTool('ssh_connect', {
        host: '127.0.0.1', port: hostile.port, username: user, password: 'any', connectTimeoutMs: 20000,
      });
      assert.ok(!connected.isError, textOf(connected));
      const { sshHandle } = connected.structuredContent;
      const remote = (bindPort) => ({ sshHandle, bindAddress: '127.0.0.1', bindPort, destinationAddress: '127.0.0.1',
        destinationPort: 9 });

      assert.equal(await cancelledAfter(s, 'tunnel_open_remote', remote(0), 200), null, 'the held open answered');
      assert.deepEqual(await tunnelHandles(s), []);
      // Sent while the first is held: its answer is the one after the late acceptance.
      const second = await s.callTool('tunnel_open_remote', remote(3033));
      assert.ok(!second.isError, textOf(second));
      assert.equal(second.structuredContent.boundPort, 3033);
      const retry = await s.callTool('tunnel_open_remote', remote(0));
      assert.ok(!retry.isError, textOf(retry));
      assert.deepEqual((await tunnelHandles(s)).sort(),
        [second.structuredContent.tunnelHandle, retry.structuredContent.tunnelHandle].sort());
      await s.callTool('ssh_close', { sshHandle });

      const file = join(hostile.reports, `${user}.0.json`);
      await eventually(() => { try { readFileSync(file); return true; } catch { return false; } }, 20000,
        'the hostile server\'s report');
      const requests = JSON.parse(readFileSync(file, 'utf8')).forward_requests;
      const late = requests[0];
      assert.equal(late.name, 'tcpip-forward');
      assert.equal(typeof late.bound, 'number');
      assert.deepEqual(requests[2], { name: 'cancel-tcpip-forward', want_reply: false, address: '127.0.0.1',
        port: late.bound, answer: null, bound: null }, JSON.stringify(requests));
      assert.equal(requests[3].answer, 'success');
      assert.equal(retry.structuredContent.boundPort, requests[3].bound);
    }));
});
