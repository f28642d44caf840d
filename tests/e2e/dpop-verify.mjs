// Checks DPoP proofs (RFC 9449) with the jose package, independently of the
// code that made them. Reads one JSON object per line on standard input:
// {"proof", "method", "url", "token"?}; writes one line per proof: "ok" or
// "fail: <why>". Exits 0 when every proof passed.
import { createHash } from 'node:crypto';
import { createInterface } from 'node:readline';

import { decodeProtectedHeader, importJWK, jwtVerify } from 'jose';

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function expectedHtu(url) {
  const cut = url.search(/[?#]/);
  return cut < 0 ? url : url.slice(0, cut);
}

async function check({ proof, method, url, token }) {
  const parts = proof.split('.');
  if (parts.length !== 3) throw new Error('not a compact JWS');
  if (parts.some((p) => /[=+/]/.test(p))) throw new Error('not base64url without padding');
  const signature = Buffer.from(parts[2], 'base64url');
  if (signature.length !== 64) throw new Error(`signature of ${signature.length} bytes`);

  const header = decodeProtectedHeader(proof);
  if (header.alg !== 'ES256' || header.typ !== 'dpop+jwt') throw new Error('bad alg or typ');
  const jwk = header.jwk;
  if (!jwk || 'd' in jwk) throw new Error('jwk missing or private');
  if (jwk.kty !== 'EC' || jwk.crv !== 'P-256' || !jwk.kid) throw new Error('jwk is not a P-256 key with a kid');

  const key = await importJWK(jwk, 'ES256');
  const { payload } = await jwtVerify(proof, key, { typ: 'dpop+jwt', algorithms: ['ES256'] });

  const names = Object.keys(JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8')));
  const blank = token === undefined || token === null || token.trim() === '';
  const order = blank ? ['jti', 'htm', 'htu', 'iat'] : ['jti', 'htm', 'htu', 'iat', 'ath'];
  if (names.join() !== order.join()) throw new Error(`claims ${names.join()}`);
  if (!UUID_V4.test(payload.jti)) throw new Error(`jti ${payload.jti}`);
  if (payload.htm !== method.toUpperCase()) throw new Error(`htm ${payload.htm}`);
  if (payload.htu !== expectedHtu(url)) throw new Error(`htu ${payload.htu}`);
  if (!Number.isInteger(payload.iat) || Math.abs(payload.iat - Date.now() / 1000) > 300)
    throw new Error(`iat ${payload.iat}`);
  if (!blank) {
    const ath = createHash('sha256').update(token, 'ascii').digest('base64url');
    if (payload.ath !== ath) throw new Error(`ath ${payload.ath}`);
  }
}

let failed = false;
for await (const line of createInterface({ input: process.stdin })) {
  if (line.trim() === '') continue;
  try {
    await check(JSON.parse(line));
    console.log('ok');
  } catch (err) {
    failed = true;
    console.log(`fail: ${err.message}`);
  }
}
process.exit(failed ? 1 : 0);
