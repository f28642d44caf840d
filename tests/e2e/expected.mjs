// What the server is expected to announce. Lists live here so that adding
// tools or resources means editing one table.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

export const SERVER_INFO = { name: 'zentrope-mcp', version: '0.0.1-SNAPSHOT' };

export const INSTRUCTIONS =
  'Zentrope Orvanta MCP server. Use handle-based tools for SSH, local sockets, shell, SFTP, tunnels, and SCP workflows.';

export const SUPPORTED_VERSIONS = ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25'];
export const LATEST_VERSION = '2025-11-25';

// The whole tool listing, written by hand from the catalogue's tables; kept
// apart from the server's own copy so that a slip in one shows in the other.
export const GOLDEN_TOOLS = JSON.parse(readFileSync(new URL('./tools-golden.json', import.meta.url), 'utf8'));

export const TOOL_NAMES = GOLDEN_TOOLS.map((t) => t.name);

export const HANDLES_URI = 'mcp://zentrope/handles';
export const POLICY_URI = 'mcp://zentrope/policy';

export const RESOURCES = [
  {
    uri: HANDLES_URI,
    name: 'Zentrope Handle Registry',
    description: 'Current SSH/SFTP/shell/tunnel handles and status',
    mimeType: 'application/json',
  },
  {
    uri: POLICY_URI,
    name: 'Destructive Policy',
    description: 'Current destructive-operation policy',
    mimeType: 'application/json',
  },
];
export const RESOURCE_URIS = RESOURCES.map((r) => r.uri);

// The handles snapshot of a registry without handles, kinds in their fixed order.
export const EMPTY_HANDLES_TEXT =
  '{\n  "ssh" : [ ],\n  "shell" : [ ],\n  "sftp" : [ ],\n  "sftpfile" : [ ],\n  "tunnel" : [ ],\n  "socket" : [ ],\n  "socketlistener" : [ ]\n}';

// [kind, tool, key of its handle id] of the seven close tools.
export const CLOSE_TOOLS = [
  ['ssh', 'ssh_close', 'sshHandle'],
  ['socket', 'socket_close', 'socketHandle'],
  ['socketlistener', 'socket_listen_close', 'socketListenerHandle'],
  ['shell', 'shell_close', 'shellHandle'],
  ['sftp', 'sftp_close', 'sftpHandle'],
  ['sftpfile', 'sftp_file_close', 'sftpFileHandle'],
  ['tunnel', 'tunnel_close', 'tunnelHandle'],
];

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
  assert.deepEqual(names, TOOL_NAMES, 'tools in catalogue order');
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
  assert.deepEqual(result.resources.map((r) => r.uri), RESOURCE_URIS, 'resources in registration order');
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

// deepStrictEqual ignores the order of object members; listings and results
// fix it, so compare the member names level by level as well.
export function assertDeepOrdered(actual, expected, path = '$') {
  if (path === '$') assert.deepStrictEqual(actual, expected);
  if (Array.isArray(expected)) {
    expected.forEach((x, i) => assertDeepOrdered(actual[i], x, `${path}[${i}]`));
  } else if (expected !== null && typeof expected === 'object') {
    assert.deepEqual(Object.keys(actual), Object.keys(expected), `member order at ${path}`);
    for (const k of Object.keys(expected)) assertDeepOrdered(actual[k], expected[k], `${path}.${k}`);
  }
}

// The server's pretty-printed JSON: members one per line as "name" : value,
// two spaces per object level, arrays on one line, "{ }" and "[ ]" when empty.
export function prettyJson(value, level = 0) {
  if (Array.isArray(value)) {
    return value.length ? `[ ${value.map((x) => prettyJson(x, level)).join(', ')} ]` : '[ ]';
  }
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value);
    if (!keys.length) return '{ }';
    const inner = '  '.repeat(level + 1);
    const members = keys.map((k) => `${inner}${JSON.stringify(k)} : ${prettyJson(value[k], level + 1)}`);
    return `{\n${members.join(',\n')}\n${'  '.repeat(level)}}`;
  }
  return JSON.stringify(value);
}

// A success result: the map as structured content and as its pretty text.
export function assertOkResult(result, map) {
  assert.equal(result.isError ?? false, false, `unexpected error result ${JSON.stringify(result.content)}`);
  assert.deepStrictEqual(result.content, [{ type: 'text', text: prettyJson(map) }]);
  assertDeepOrdered(result.structuredContent, map);
}

// A pattern for a text that begins with prefix, taken literally.
export const startingWith = (prefix) => new RegExp(`^${prefix.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`);

// An error result: one text item, no structured content; text exact or a RegExp.
export function assertErrorResult(result, text) {
  assert.equal(result.isError, true, `expected an error result, got ${JSON.stringify(result)}`);
  assert.equal(result.structuredContent, undefined);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  if (text instanceof RegExp) assert.match(result.content[0].text, text);
  else assert.equal(result.content[0].text, text);
}
