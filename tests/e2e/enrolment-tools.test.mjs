// The enrolment tools and certificate sign-in through the official client over
// stdio: the fake certificate service (fakes/cert-service.mjs) on loopback over
// https with a test CA, and a private sshd that trusts the fake's SSH CA.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { SdkSession, SshPeer, eventually, isAlive, scoped, withTimeout } from './harness.mjs';

const USER = 'sshtest';
const textOf = (result) => result.content[0].text;
const count = (text, pattern) => (text.match(new RegExp(pattern, 'g')) ?? []).length;

// The test PKI: a CA with a certificate for 127.0.0.1, and the SSH CA that signs user keys.
const work = mkdtempSync(join(tmpdir(), 'zentrope-e2e-enrol-'));
chmodSync(work, 0o755);
const at = (name) => join(work, name);
const openssl = (args) => execFileSync('openssl', args, { stdio: 'ignore' });
const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
openssl(['req', '-x509', ...ec, '-keyout', at('ca.key'), '-out', at('ca.crt'), '-days', '2', '-subj', '/CN=Enrolment Test CA',
  '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
writeFileSync(at('server.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
openssl(['req', ...ec, '-keyout', at('server.key'), '-out', at('server.csr'), '-subj', '/CN=127.0.0.1']);
openssl(['x509', '-req', '-in', at('server.csr'), '-CA', at('ca.crt'), '-CAkey', at('ca.key'), '-CAcreateserial',
  '-days', '2', '-out', at('server.crt'), '-extfile', at('server.ext')]);
execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'enrolment-test-ca', '-f', at('ssh-ca')]);
chmodSync(at('ssh-ca.pub'), 0o644);

after(() => rmSync(work, { recursive: true, force: true }));

// One fake certificate service, stopped by its PID.
class CertService {
  static async start(config = {}) {
    const dir = mkdtempSync(join(work, 'fake-'));
    const full = {
      scheme: 'https', cert: at('server.crt'), key: at('server.key'), sshCaKey: at('ssh-ca'),
      readyFile: join(dir, 'ready.json'), logFile: join(dir, 'requests.jsonl'), ...config,
    };
    writeFileSync(join(dir, 'config.json'), JSON.stringify(full));
    const script = new URL('./fakes/cert-service.mjs', import.meta.url).pathname;
    const child = spawn(process.execPath, [script, join(dir, 'config.json')], { stdio: ['ignore', 'ignore', 'pipe'] });
    const service = new CertService(child, dir, full);
    await eventually(() => existsSync(full.readyFile) || child.exitCode !== null, 20000, 'the fake service to listen');
    if (!existsSync(full.readyFile)) throw new Error(`the fake service did not start: ${service.stderr}`);
    service.port = JSON.parse(readFileSync(full.readyFile, 'utf8')).port;
    service.url = `https://127.0.0.1:${service.port}`;
    return service;
  }

  constructor(child, dir, config) {
    this.child = child;
    this.dir = dir;
    this.config = config;
    this.stderr = '';
    this.exited = new Promise((resolve) => child.once('exit', resolve));
    child.stderr.setEncoding('utf8').on('data', (s) => { this.stderr += s; });
  }

  requests(endpoint) {
    const text = existsSync(this.config.logFile) ? readFileSync(this.config.logFile, 'utf8') : '';
    const all = text.split('\n').filter((l) => l).map((l) => JSON.parse(l));
    return endpoint ? all.filter((r) => r.endpoint === endpoint) : all;
  }

  // Every token the service issued or was shown: access tokens in headers, refresh tokens in bodies.
  secrets() {
    const out = new Set();
    for (const r of this.requests()) {
      for (const [name, value] of r.headers) if (name.toLowerCase() === 'authorization') out.add(value.split(' ')[1]);
      const refresh = new URLSearchParams(typeof r.body === 'string' ? r.body : '').get('refresh_token');
      if (refresh) out.add(refresh);
    }
    return [...out].filter((s) => s && s.length >= 16);
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      process.kill(this.child.pid, 'SIGTERM');
      await withTimeout(this.exited, 10000, 'the fake service to exit');
    }
  }
}

function signBodies(service) {
  return service.requests('sign').map((r) => JSON.parse(r.body));
}

// Every file under dir whose name ends in .log, read as text.
function logFiles(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    const path = join(entry.parentPath ?? entry.path, entry.name);
    if (entry.isFile() && entry.name.endsWith('.log')) out.push(readFileSync(path, 'utf8'));
  }
  return out;
}

describe('enrolment tools and certificate sign-in', () => {
  let sshd;
  let service;
  let s;
  const knownHosts = at('known_hosts');

  before(async () => {
    sshd = await SshPeer.start('sshd', { password: true, options: [`TrustedUserCAKeys=${at('ssh-ca.pub')}`] });
    // The second poll of each device code is approved. Tokens live 63 s: a few
    // seconds after each issue the next sign-in finds less than a minute left.
    service = await CertService.start({ deviceScript: ['authorization_pending', 'success'], tokenLifetime: 63 });
    s = await SdkSession.start([`-Dzentrope.knownHostsFile=${knownHosts}`, `-Dzentrope.torvane.caFile=${at('ca.crt')}`]);
  });
  after(async () => {
    await s?.stop();
    await service?.stop();
    await sshd?.stop();
  });

  const connect = (more = {}) => s.callTool('ssh_connect',
    { host: '127.0.0.1', port: sshd.port, username: USER, connectTimeoutMs: 20000, ...more });

  it('registers, polls until approved and shows the registration', async () => {
    const registered = await s.callTool('torvane_register', { serverUrl: `${service.url}/` });
    assert.ok(!registered.isError, textOf(registered));
    const r = registered.structuredContent;
    assert.deepEqual(Object.keys(r), ['status', 'server', 'verificationUri', 'userCode', 'deviceCode', 'message']);
    assert.equal(r.status, 'authorization_pending');
    assert.equal(r.server, service.url);
    assert.equal(r.message, 'Open verificationUri, complete approval, then call torvane_register_poll with deviceCode.');
    assert.equal(r.verificationUri, `${service.url}/device?user_code=${r.userCode}`);
    const serverDir = join(s.home, '.torvane-mcp', `127.0.0.1_${service.port}`);
    assert.ok(statSync(serverDir).isDirectory());
    assert.ok(!existsSync(join(serverDir, 'config.json')));
    assert.ok(!existsSync(join(serverDir, 'dpop-key.enc')));

    const started = Date.now();
    const polled = await s.callTool('torvane_register_poll', {
      serverUrl: service.url, deviceCode: r.deviceCode, userCode: r.userCode, verificationUri: r.verificationUri,
      pollIntervalSeconds: 1,
    });
    assert.ok(!polled.isError, textOf(polled));
    const p = polled.structuredContent;
    assert.deepEqual(Object.keys(p), ['status', 'server', 'verificationUri', 'userCode', 'deviceCode', 'message',
      'accessTokenExpiresAt', 'keyId', 'defaultServerUpdated']);
    assert.equal(p.status, 'authorized');
    assert.equal(p.message, 'Device authorized and credentials saved.');
    assert.equal(p.defaultServerUpdated, true);
    assert.match(p.keyId, /^[0-9a-f-]{36}$/);
    assert.ok(Date.now() - started >= 2000, 'two polls, one interval before each');
    assert.equal(service.requests('token').length, 2);
    assert.equal((statSync(join(serverDir, 'config.json')).mode & 0o777), 0o600);
    assert.ok(readFileSync(join(serverDir, 'config.json'), 'utf8').includes('"accessToken" : "enc::'));

    const status = await s.callTool('torvane_status', {});
    assert.ok(!status.isError, textOf(status));
    assert.deepEqual(status.structuredContent.registrations, [{
      server: service.url, default: true, registered: true, keyId: p.keyId, accessTokenStatus: 'valid',
      accessTokenExpiresAt: p.accessTokenExpiresAt,
    }]);
  });

  it('signs in with a fresh certificate each time, Ed25519 or RSA', async () => {
    const rows = [
      { name: 'host and username only', args: {}, type: 'ED25519', logged: 'ED25519-CERT' },
      { name: 'rsa with spaces', args: { torvaneCertificateType: ' rsa ' }, type: 'RSA', logged: 'RSA-CERT' },
      { name: 'again, another key', args: {}, type: 'ED25519', logged: 'ED25519-CERT' },
    ];
    const fingerprint = execFileSync('ssh-keygen', ['-lf', join(sshd.dir, 'ssh_host_ed25519_key.pub')], { encoding: 'utf8' })
      .split(' ')[1];
    for (const row of rows) {
      await scoped(row.name, async () => {
        const accepted = count(sshd.log(), `Accepted publickey for ${USER} .*${row.logged}.*ID fake-cert-service`);
        const result = await connect(row.args);
        assert.ok(!result.isError, textOf(result));
        assert.equal(result.structuredContent.authenticated, true);
        assert.equal(result.structuredContent.torvaneCertAttempted, true);
        assert.equal(count(sshd.log(), `Accepted publickey for ${USER} .*${row.logged}.*ID fake-cert-service`), accepted + 1);
        const sent = signBodies(service).at(-1);
        assert.equal(sent.certificate_type, row.type);
        assert.equal(sent.principal, USER);
        assert.equal(sent.server_fingerprint, fingerprint);
        await s.callTool('ssh_close', { sshHandle: result.structuredContent.sshHandle });
      });
    }
    const keys = signBodies(service).map((b) => b.public_key);
    assert.equal(new Set(keys).size, keys.length, 'a new key pair for every sign-in');
  });

  it('refreshes an access token that expires within the minute at the next ssh_connect', async () => {
    // Once fewer than 60 s are left, the next sign-in refreshes first.
    const refreshes = () => service.requests('token').filter((r) => String(r.body).includes('grant_type=refresh_token')).length;
    const before = refreshes();
    const expiresAt = (await s.callTool('torvane_status', {})).structuredContent.registrations[0].accessTokenExpiresAt;
    await eventually(() => Date.now() / 1000 > expiresAt - 59, 10000, 'the token to come within a minute of its end');
    const result = await connect();
    assert.ok(!result.isError, textOf(result));
    assert.equal(result.structuredContent.authenticated, true);
    assert.equal(refreshes(), before + 1);
    const after = (await s.callTool('torvane_status', {})).structuredContent.registrations[0];
    assert.ok(after.accessTokenExpiresAt > expiresAt);
    assert.equal(after.accessTokenStatus, 'valid');
  });

  it('goes on to the password when the certificate cannot be had', async () => {
    const requests = service.requests().length;
    const from = s.stderr.length;
    const ecdsa = await connect({ torvaneCertificateType: 'ecdsa', password: sshd.password });
    assert.ok(!ecdsa.isError, textOf(ecdsa));
    assert.equal(ecdsa.structuredContent.authenticated, true);
    assert.equal(ecdsa.structuredContent.torvaneCertAttempted, true);
    await s.stderrFrom(from, 'torvaneCertificateType must be ED25519 or RSA');
    assert.equal(service.requests().length, requests, 'nothing reached the service');
  });

  it('revokes a device: 204, then 404', async () => {
    const revoked = await s.callTool('torvane_revoke_device', { deviceId: 'device-1' });
    assert.ok(!revoked.isError, textOf(revoked));
    assert.deepEqual(revoked.structuredContent, { deviceId: 'device-1', httpStatus: 204, revoked: true });
    const again = await s.callTool('torvane_revoke_device', { serverUrl: service.url, deviceId: 'device-1' });
    assert.deepEqual(again.structuredContent,
      { deviceId: 'device-1', httpStatus: 404, revoked: false, message: 'Device not found.' });
  });

  it('answers the failure texts', async () => {
    const rows = [
      { tool: 'torvane_register', args: { serverUrl: `${service.url}/path` },
        text: 'torvane_register failed: Server URL must not include a path' },
      { tool: 'torvane_register', args: { serverUrl: 'ftp://127.0.0.1' },
        text: 'torvane_register failed: Server URL scheme must be http or https' },
      { tool: 'torvane_register_poll', args: { serverUrl: 'https://user@127.0.0.1', deviceCode: 'd' },
        text: 'torvane_register_poll failed: Server URL must not include user-info, query, or fragment' },
    ];
    for (const row of rows) {
      await scoped(row.tool, async () => {
        const result = await s.callTool(row.tool, row.args);
        assert.equal(result.isError, true);
        assert.equal(textOf(result), row.text);
      });
    }
    const fresh = await SdkSession.start([`-Dzentrope.knownHostsFile=${knownHosts}`]);
    try {
      const result = await fresh.callTool('torvane_revoke_device', { deviceId: 'device-1' });
      assert.equal(textOf(result), 'torvane_revoke_device failed: No server specified and no default server '
        + "configured. Run 'torvane init <server>' first.");
      const status = await fresh.callTool('torvane_status', {});
      assert.deepEqual(status.structuredContent, { registrations: [] });
      assert.ok(!existsSync(join(fresh.home, '.torvane-mcp')));
    } finally {
      await fresh.stop();
    }
  });

  it('signs in with the password when the service is down, and no secret reaches a log', async () => {
    const secrets = service.secrets();
    assert.ok(secrets.length >= 2, 'tokens were seen');
    await service.stop();
    const from = s.stderr.length;
    const result = await connect({ password: sshd.password });
    assert.ok(!result.isError, textOf(result));
    assert.equal(result.structuredContent.authenticated, true);
    assert.equal(result.structuredContent.torvaneCertAttempted, true);
    await s.stderrFrom(from, 'Certificate sign-in: no certificate to offer');
    const keyStorePassword = readFileSync(join(s.home, '.torvane-mcp', 'keystore-password'), 'utf8');
    for (const text of [s.stderr, ...logFiles(s.home)]) {
      for (const secret of [...secrets, sshd.password, keyStorePassword]) assert.ok(!text.includes(secret));
      assert.ok(!text.includes('"d":'), 'no private JWK');
    }
  });
});

// tests/peers/connect_flood_proxy.py: answers CONNECT with 407 and a body that
// never ends. Stopped by its PID.
class FloodProxy {
  static async start(clients) {
    const dir = mkdtempSync(join(work, 'proxy-'));
    writeFileSync(join(dir, 'input.json'), JSON.stringify({ clients, seconds: 60 }));
    const script = new URL('../peers/connect_flood_proxy.py', import.meta.url).pathname;
    const child = spawn('/usr/bin/python3', [script, join(dir, 'input.json'), join(dir, 'report.json'), join(dir, 'port')],
      { stdio: 'ignore' });
    const exited = new Promise((resolve) => child.once('exit', resolve));
    await eventually(() => existsSync(join(dir, 'port')) || child.exitCode !== null, 20000, 'the proxy to listen');
    const port = Number(readFileSync(join(dir, 'port'), 'utf8'));
    return { child, exited, port, dir };
  }
}

describe('certificate service answers taken whole, and a proxy that floods', () => {
  let proxy;
  let service;
  let s;

  before(async () => {
    proxy = await FloodProxy.start(2);
    service = await CertService.start({
      answers: { device_authorization: { status: 200, body: '{"device_code": null, "user_code": null}',
        contentType: 'application/json' } },
    });
    // The fake on 127.0.0.1 is reached directly, every other host through the proxy.
    s = await SdkSession.start([`-Dzentrope.torvane.caFile=${at('ca.crt')}`, '-Dzentrope.torvane.requestTimeoutMs=5000'],
      { https_proxy: `http://127.0.0.1:${proxy.port}`, no_proxy: '127.0.0.1' });
  });
  after(async () => {
    await s?.stop();
    await service?.stop();
    if (proxy && isAlive(proxy.child.pid)) {
      process.kill(proxy.child.pid, 'SIGTERM');
      await withTimeout(proxy.exited, 10000, 'the proxy to exit');
    }
  });

  it('refuses a device answer with null codes', async () => {
    const result = await s.callTool('torvane_register', { serverUrl: service.url });
    assert.equal(result.isError, true);
    assert.equal(textOf(result), 'torvane_register failed: Invalid device authorization answer from the certificate '
      + 'service: device_code');
  });

  it('ends an exchange the proxy floods at the request time-out, or at once on cancellation', async () => {
    const started = Date.now();
    const result = await s.callTool('torvane_register', { serverUrl: 'https://certs.example' });
    const took = Date.now() - started;
    console.log(`measured: the flooded call ended after ${took} ms (request time-out 5000 ms)`);
    assert.equal(result.isError, true);
    assert.equal(textOf(result),
      'torvane_register failed: The device_authorization request timed out: it did not end within 5000 ms');
    assert.ok(took >= 4900 && took < 6500, `${took} ms`);

    // Given up after 1 s: the client cancels; the next call, queued behind
    // it in stdio mode, is answered as soon as the cancel ended the first.
    const givenUp = s.client.callTool({ name: 'torvane_register', arguments: { serverUrl: 'https://certs.example' } },
      undefined, { timeout: 1000 });
    await assert.rejects(givenUp);
    const cancelledAt = Date.now();
    const status = await s.callTool('torvane_status', {});
    const late = Date.now() - cancelledAt;
    console.log(`measured: the next call answered ${late} ms after the cancel`);
    assert.ok(!status.isError, textOf(status));
    assert.ok(late < 1000, `${late} ms`);

    await withTimeout(proxy.exited, 20000, 'the proxy to see both clients go');
    const report = JSON.parse(readFileSync(join(proxy.dir, 'report.json'), 'utf8'));
    assert.deepEqual(report.closedBy, ['client', 'client']);
    assert.ok(report.bodyBytes.every((n) => n > 0));
  });
});
