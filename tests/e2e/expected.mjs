// What the server is expected to announce. Lists live here so that adding
// tools or resources means editing one table.
import assert from 'node:assert/strict';

export const SERVER_INFO = { name: 'zentrope-mcp', version: '0.0.1-SNAPSHOT' };

export const INSTRUCTIONS =
  'Zentrope Orvanta MCP server. Use handle-based tools for SSH, local sockets, shell, SFTP, tunnels, and SCP workflows.';

export const SUPPORTED_VERSIONS = ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25'];
export const LATEST_VERSION = '2025-11-25';

export const TOOL_NAMES = [];
export const RESOURCE_URIS = [];
export const RESOURCE_TEMPLATE_URIS = [];

const sorted = (xs) => [...xs].sort();

export function assertCapabilities(capabilities) {
  assert.equal(typeof capabilities, 'object');
  for (const key of ['tools', 'resources', 'logging']) {
    assert.equal(typeof capabilities[key], 'object', `capability ${key} missing`);
  }
}

export function assertToolList(result) {
  assert.ok(Array.isArray(result.tools), 'tools must be an array');
  const names = result.tools.map((t) => t.name);
  assert.deepEqual(sorted(names), sorted(TOOL_NAMES));
  assert.equal(new Set(names).size, names.length, 'duplicate tool names');
  for (const tool of result.tools) {
    assert.equal(typeof tool.description, 'string', `${tool.name}: description`);
    // Clients reject the whole list when one schema is not an object schema.
    assert.equal(tool.inputSchema?.type, 'object', `${tool.name}: inputSchema.type`);
  }
  assert.equal(result.nextCursor, undefined, 'one page expected');
}

export function assertResourceList(result) {
  assert.ok(Array.isArray(result.resources), 'resources must be an array');
  assert.deepEqual(sorted(result.resources.map((r) => r.uri)), sorted(RESOURCE_URIS));
  for (const r of result.resources) {
    assert.equal(typeof r.name, 'string', `${r.uri}: name`);
  }
  assert.equal(result.nextCursor, undefined, 'one page expected');
}

export function assertResourceTemplateList(result) {
  assert.ok(Array.isArray(result.resourceTemplates), 'resourceTemplates must be an array');
  assert.deepEqual(
    sorted(result.resourceTemplates.map((r) => r.uriTemplate)),
    sorted(RESOURCE_TEMPLATE_URIS),
  );
}
