// The MCP conformance suite's server scenarios that apply to a server with
// tools and resources, one by one, against HTTP mode on loopback (the suite
// sends no Authorization header, so the server runs without a token).
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { HttpServer, runConformance } from './conformance-harness.mjs';

const SCENARIOS = [
  'server-initialize',
  'ping',
  'logging-set-level',
  'tools-list',
  'resources-list',
  'server-sse-multiple-streams',
  'dns-rebinding-protection',
];

describe('MCP conformance suite over streamable HTTP', () => {
  let server;

  before(async () => {
    server = await HttpServer.start();
  });

  after(async () => {
    const status = await server?.stop();
    assert.equal(status?.code, 128 + 15, `server stderr:\n${server?.stderr}`);
    assert.equal(server.stdout, '');
  });

  for (const scenario of SCENARIOS) {
    it(scenario, async () => {
      const { code, output } = await runConformance(server.url.href, scenario);
      assert.equal(code, 0, `${output}\n--- server stderr ---\n${server.stderr}`);
      const summary = /Passed: (\d+)\/(\d+), (\d+) failed/.exec(output);
      assert.ok(summary, output);
      assert.equal(summary[1], summary[2], output);
      assert.equal(summary[3], '0', output);
    });
  }
});
