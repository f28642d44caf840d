// A stand-in for the certificate service: the device authorisation grant
// (RFC 8628) with DPoP-bound tokens (RFC 9449), SSH certificate signing with
// ssh-keygen -s, and device revocation. Every DPoP proof is checked with the
// jose package, independently of the client that made it.
//
// Usage: node cert-service.mjs CONFIG.json
// The config (all members optional unless noted):
//   scheme        "https" (default) or "http"
//   host          address to listen on, default "127.0.0.1"
//   cert, key     PEM files of the TLS certificate (required for https)
//   readyFile     (required) written with {"port": N} once listening
//   logFile       (required) one JSON line per request, written before the answer
//   sshCaKey      private key that signs certificates
//   tokenLifetime seconds an access token lives, default 300
//   deviceScript  what successive polls of one device code answer: "authorization_pending",
//                 "slow_down", "access_denied", "expired_token" or "success"; the last repeats
//   devices       device ids known from the start (revocation answers 204 for them)
//   answers       {endpoint: {status, body, bodyBase64, contentType, headers}} answered as given;
//                 or a list of them, one for each request to the endpoint in turn (the last
//                 repeating), null standing for the usual answer
//   stall         endpoints that never answer
//   oversize      {endpoint: N}: a 200 JSON answer of exactly N bytes
//   omitMembers   {endpoint: [names]} left out of the real answers
//   clockOffset   seconds added to the service's clock when it checks "iat"
// Endpoints: "device_authorization", "token", "sign", "revoke".
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { appendFileSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { calculateJwkThumbprint, decodeProtectedHeader, importJWK, jwtVerify } from 'jose';

const config = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const scheme = config.scheme ?? 'https';
const tokenLifetime = config.tokenLifetime ?? 300;
const deviceScript = config.deviceScript ?? ['success'];
const answers = config.answers ?? {};
const stall = new Set(config.stall ?? []);
const oversize = config.oversize ?? {};
const omitMembers = config.omitMembers ?? {};

const deviceCodes = new Map(); // device code -> {polls, done}
const accessTokens = new Map(); // token -> {jkt, deviceId, expiresAt}
const refreshTokens = new Map(); // token -> {jkt, deviceId, spent}
const devices = new Set(config.devices ?? []);
const seenJti = new Set();
let deviceCount = 0;
let seq = 0;
const endpointRequests = new Map(); // endpoint -> requests so far

const PRIVATE_JWK_MEMBERS = ['d', 'p', 'q', 'dp', 'dq', 'qi', 'k', 'oth'];

class Refusal extends Error {
  constructor(status, error, description) {
    super(description);
    this.status = status;
    this.error = error;
  }
}

const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
const sha256 = (text) => createHash('sha256').update(text, 'ascii').digest();

// Checks one DPoP proof for the request; returns the key's RFC 7638 thumbprint.
async function checkProof(req, accessToken) {
  const raw = req.headers['dpop'];
  if (raw === undefined) throw new Refusal(401, 'invalid_dpop_proof', 'no DPoP header');
  if (Array.isArray(raw) || raw.includes(',')) throw new Refusal(401, 'invalid_dpop_proof', 'more than one proof');
  let header;
  try {
    header = decodeProtectedHeader(raw);
  } catch (err) {
    throw new Refusal(401, 'invalid_dpop_proof', `header: ${err.message}`);
  }
  if (header.typ !== 'dpop+jwt') throw new Refusal(401, 'invalid_dpop_proof', `typ ${header.typ}`);
  if (header.alg !== 'ES256') throw new Refusal(401, 'invalid_dpop_proof', `alg ${header.alg}`);
  const jwk = header.jwk;
  if (!jwk || typeof jwk !== 'object') throw new Refusal(401, 'invalid_dpop_proof', 'no jwk');
  if (PRIVATE_JWK_MEMBERS.some((m) => m in jwk)) throw new Refusal(401, 'invalid_dpop_proof', 'jwk is private');
  if (jwk.kty !== 'EC' || jwk.crv !== 'P-256') throw new Refusal(401, 'invalid_dpop_proof', 'jwk is not P-256');
  let payload;
  try {
    const key = await importJWK(jwk, 'ES256');
    ({ payload } = await jwtVerify(raw, key, { typ: 'dpop+jwt', algorithms: ['ES256'] }));
  } catch (err) {
    throw new Refusal(401, 'invalid_dpop_proof', `signature: ${err.message}`);
  }
  const url = `${scheme}://${req.headers.host}${req.url.split(/[?#]/)[0]}`;
  if (payload.htm !== req.method) throw new Refusal(401, 'invalid_dpop_proof', `htm ${payload.htm}`);
  if (payload.htu !== url) throw new Refusal(401, 'invalid_dpop_proof', `htu ${payload.htu} is not ${url}`);
  const now = Math.floor(Date.now() / 1000) + (config.clockOffset ?? 0);
  if (!Number.isInteger(payload.iat) || Math.abs(now - payload.iat) > 60)
    throw new Refusal(401, 'invalid_dpop_proof', `iat ${payload.iat}`);
  if (typeof payload.jti !== 'string' || payload.jti === '') throw new Refusal(401, 'invalid_dpop_proof', 'no jti');
  if (seenJti.has(payload.jti)) throw new Refusal(401, 'invalid_dpop_proof', `jti ${payload.jti} replayed`);
  seenJti.add(payload.jti);
  if (accessToken === null) {
    if ('ath' in payload) throw new Refusal(401, 'invalid_dpop_proof', 'ath on a token request');
  } else if (payload.ath !== b64url(sha256(accessToken))) {
    throw new Refusal(401, 'invalid_dpop_proof', `ath ${payload.ath}`);
  }
  return calculateJwkThumbprint(jwk, 'sha256');
}

// The access token of "Authorization: DPoP <token>", live and bound to the proof's key.
async function checkAccess(req) {
  const auth = req.headers['authorization'] ?? '';
  const match = /^DPoP (\S+)$/.exec(auth);
  if (!match) throw new Refusal(401, 'invalid_token', 'no DPoP access token');
  const jkt = await checkProof(req, match[1]);
  const grant = accessTokens.get(match[1]);
  if (!grant) throw new Refusal(401, 'invalid_token', 'unknown access token');
  if (grant.expiresAt <= Date.now()) throw new Refusal(401, 'invalid_token', 'access token expired');
  if (grant.jkt !== jkt) throw new Refusal(401, 'invalid_token', 'access token bound to another key');
  return grant;
}

function issueTokens(jkt, deviceId) {
  const access = b64url(randomBytes(24));
  const refresh = b64url(randomBytes(24));
  accessTokens.set(access, { jkt, deviceId, expiresAt: Date.now() + tokenLifetime * 1000 });
  refreshTokens.set(refresh, { jkt, deviceId, spent: false });
  return { access_token: access, token_type: 'DPoP', expires_in: tokenLifetime, refresh_token: refresh, device_id: deviceId };
}

function form(req, body) {
  if (req.headers['content-type'] !== 'application/x-www-form-urlencoded')
    throw new Refusal(400, 'invalid_request', `content type ${req.headers['content-type']}`);
  return new URLSearchParams(body);
}

function need(params, name) {
  const value = params.get(name);
  if (value === null || value === '') throw new Refusal(400, 'invalid_request', `no ${name}`);
  return value;
}

async function deviceAuthorization(req, body) {
  const params = form(req, body);
  need(params, 'client_id');
  need(params, 'scope');
  const code = b64url(randomBytes(16));
  deviceCodes.set(code, { polls: 0, done: false });
  const userCode = randomBytes(4).toString('hex').toUpperCase();
  const base = `${scheme}://${req.headers.host}`;
  return [200, {
    device_code: code, user_code: userCode, verification_uri: `${base}/device`,
    verification_uri_complete: `${base}/device?user_code=${userCode}`, expires_in: 600, interval: 5,
  }];
}

async function token(req, body) {
  const params = form(req, body);
  const grant = need(params, 'grant_type');
  if (grant === 'urn:ietf:params:oauth:grant-type:device_code') {
    need(params, 'client_id');
    const jkt = await checkProof(req, null);
    const entry = deviceCodes.get(need(params, 'device_code'));
    if (!entry || entry.done) return [400, { error: 'invalid_grant' }];
    const step = deviceScript[Math.min(entry.polls++, deviceScript.length - 1)];
    if (step !== 'success') return [400, { error: step }];
    entry.done = true;
    const deviceId = `device-${++deviceCount}`;
    devices.add(deviceId);
    return [200, issueTokens(jkt, deviceId)];
  }
  if (grant === 'refresh_token') {
    if (params.has('client_id')) throw new Refusal(400, 'invalid_request', 'client_id on a refresh');
    const jkt = await checkProof(req, null);
    const entry = refreshTokens.get(need(params, 'refresh_token'));
    if (!entry || entry.spent || entry.jkt !== jkt) return [400, { error: 'invalid_grant' }];
    entry.spent = true; // rotated: a spent token never works again
    return [200, issueTokens(jkt, entry.deviceId)];
  }
  return [400, { error: 'unsupported_grant_type' }];
}

async function sign(req, body) {
  await checkAccess(req);
  if (req.headers['content-type'] !== 'application/json')
    throw new Refusal(400, 'invalid_request', `content type ${req.headers['content-type']}`);
  let request;
  try {
    request = JSON.parse(body);
  } catch {
    throw new Refusal(400, 'invalid_request', 'body is not JSON');
  }
  for (const name of ['public_key', 'principal', 'server_fingerprint'])
    if (typeof request[name] !== 'string' || request[name] === '')
      throw new Refusal(400, 'invalid_request', `no ${name}`);
  if (!('certificate_type' in request)) throw new Refusal(400, 'invalid_request', 'no certificate_type');
  if (!config.sshCaKey) return [500, { error: 'no CA key' }];
  const dir = mkdtempSync(join(tmpdir(), 'fake-cert-'));
  try {
    writeFileSync(join(dir, 'user.pub'), `${request.public_key}\n`);
    execFileSync('ssh-keygen', ['-q', '-s', config.sshCaKey, '-I', 'fake-cert-service', '-n', request.principal,
      '-V', `-1m:+${tokenLifetime}s`, join(dir, 'user.pub')], { stdio: ['ignore', 'ignore', 'pipe'] });
    return [200, { certificate: readFileSync(join(dir, 'user-cert.pub'), 'utf8').trim() }];
  } catch (err) {
    return [400, { error: 'invalid_public_key', error_description: String(err.stderr ?? err.message).trim() }];
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

async function revoke(req, deviceId) {
  await checkAccess(req);
  if (!devices.delete(deviceId)) return [404, { error: 'not_found' }];
  return [204, null];
}

function route(req) {
  const path = req.url.split('?')[0];
  if (req.method === 'POST' && path === '/oauth2/device_authorization') return ['device_authorization', deviceAuthorization];
  if (req.method === 'POST' && path === '/oauth2/token') return ['token', token];
  if (req.method === 'POST' && path === '/api/v1/ssh/sign') return ['sign', sign];
  const revokeMatch = /^\/api\/v1\/devices\/([^/]+)$/.exec(path);
  if (req.method === 'DELETE' && revokeMatch)
    return ['revoke', (r) => revoke(r, decodeURIComponent(revokeMatch[1]))];
  return [null, null];
}

function log(entry) {
  appendFileSync(config.logFile, `${JSON.stringify(entry)}\n`);
}

function send(res, status, body, contentType = 'application/json', headers = {}) {
  const bytes = body === null ? Buffer.alloc(0)
    : Buffer.isBuffer(body) ? body
      : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body), 'utf8');
  const head = { ...headers, 'Content-Length': bytes.length };
  if (bytes.length > 0 && contentType) head['Content-Type'] = contentType;
  res.writeHead(status, head);
  res.end(bytes);
}

async function handle(req, res, body) {
  const [endpoint, handler] = route(req);
  const entry = {
    seq: ++seq, endpoint, method: req.method, url: req.url, headers: [], body, dpop: null, status: null,
  };
  for (let i = 0; i < req.rawHeaders.length; i += 2) entry.headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  if (endpoint && stall.has(endpoint)) {
    log({ ...entry, status: 'stalled' });
    return; // the socket stays open, unanswered
  }
  let status;
  let answer;
  let contentType = 'application/json';
  let headers = {};
  const n = endpointRequests.get(endpoint) ?? 0;
  endpointRequests.set(endpoint, n + 1);
  let canned = answers[endpoint];
  if (Array.isArray(canned)) canned = canned.length === 0 ? null : canned[Math.min(n, canned.length - 1)];
  if (!endpoint) {
    [status, answer] = [404, { error: 'no such endpoint' }];
  } else if (canned) {
    status = canned.status ?? 200;
    answer = canned.bodyBase64 !== undefined ? Buffer.from(canned.bodyBase64, 'base64') : canned.body ?? null;
    contentType = canned.contentType ?? (typeof answer === 'string' ? 'text/plain' : 'application/json');
    headers = canned.headers ?? {};
  } else if (oversize[endpoint] !== undefined) {
    const n = oversize[endpoint];
    [status, answer] = [200, `{"pad":"${'x'.repeat(Math.max(0, n - 10))}"}`];
  } else {
    try {
      [status, answer] = await handler(req, body);
      entry.dpop = req.headers['dpop'] === undefined ? 'absent' : 'ok';
      for (const name of omitMembers[endpoint] ?? []) if (answer) delete answer[name];
    } catch (err) {
      if (!(err instanceof Refusal)) throw err;
      entry.dpop = err.error === 'invalid_dpop_proof' ? `fail: ${err.message}` : entry.dpop;
      [status, answer] = [err.status, { error: err.error, error_description: err.message }];
    }
  }
  log({ ...entry, status });
  send(res, status, answer, contentType, headers);
}

function onRequest(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    handle(req, res, Buffer.concat(chunks).toString('utf8')).catch((err) => {
      log({ seq: ++seq, url: req.url, status: 500, failure: String(err.stack ?? err) });
      send(res, 500, { error: 'server_error' });
    });
  });
}

const server = scheme === 'https'
  ? https.createServer({ cert: readFileSync(config.cert), key: readFileSync(config.key) }, onRequest)
  : http.createServer(onRequest);
server.listen(0, config.host ?? '127.0.0.1', () => {
  const tmp = `${config.readyFile}.tmp`;
  writeFileSync(tmp, JSON.stringify({ port: server.address().port }));
  renameSync(tmp, config.readyFile);
});
process.on('SIGTERM', () => process.exit(0));
