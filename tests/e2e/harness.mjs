import { execFileSync, spawn } from 'node:child_process';
import { accessSync, constants, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { isAbsolute, join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export function serverBin() {
  const bin = process.env.ZENTROPE_MCP_BIN;
  const fail = (why) => {
    throw new Error(`ZENTROPE_MCP_BIN ${why}; set it to the absolute path of the zentrope-mcp binary`);
  };
  if (!bin) fail('is not set');
  if (!isAbsolute(bin)) fail(`is not an absolute path (${bin})`);
  try {
    if (!statSync(bin).isFile()) fail(`is not a file (${bin})`);
    accessSync(bin, constants.X_OK);
  } catch (err) {
    if (err.message.startsWith('ZENTROPE_MCP_BIN')) throw err;
    fail(`is not an executable file (${bin}: ${err.code ?? err.message})`);
  }
  return bin;
}

// The listening TCP sockets `ss -ltn` shows, as "address:port".
export function listening() {
  return execFileSync('ss', ['-Hltn'], { encoding: 'utf8' })
    .split('\n')
    .map((line) => line.trim().split(/\s+/)[3])
    .filter(Boolean);
}

// A loopback port free at the moment of asking.
export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

// Runs one row of a table of cases and names the row in its failure.
export async function scoped(name, fn) {
  try {
    return await fn();
  } catch (err) {
    if (err instanceof Error) err.message = `${name}: ${err.message}`;
    throw err;
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The margins of a test (set-up waits, upper bounds) for this machine: a busy
// one holds a process up far longer than a quiet one. ZENTROPE_TEST_TIME_SCALE,
// 4 when unset, as tests/common/util/TestTime.hpp reads it; the bound a test
// proves a wait keeps is never scaled.
export const TIME_SCALE = (() => {
  const text = process.env.ZENTROPE_TEST_TIME_SCALE;
  if (text === undefined || text === '') return 4;
  const value = Number(text);
  if (!(value >= 1 && value <= 1000)) throw new Error(`ZENTROPE_TEST_TIME_SCALE must be a number from 1 to 1000, not ${text}`);
  return value;
})();
export const scaled = (ms) => Math.round(ms * TIME_SCALE);

export function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Appends the server's stderr to a failure, so a crash explains itself
// without cluttering passing runs. The test reporter prints the message,
// not the stack, so the log goes there.
// SIGTERM by PID, SIGKILL if it lingers; always removes the server's temp dir.
// server: { pid, status, exited (promise), home }.
export async function stopServer(server, ms) {
  try {
    if (!server.status && server.pid !== undefined) {
      process.kill(server.pid, 'SIGTERM');
      try {
        await withTimeout(server.exited, ms, 'the server to exit on SIGTERM');
      } catch (err) {
        process.kill(server.pid, 'SIGKILL');
        await server.exited;
        throw err;
      }
    }
    return server.status;
  } finally {
    rmSync(server.home, { recursive: true, force: true });
  }
}

export async function withServerLog(stderrText, fn) {
  try {
    return await fn();
  } catch (err) {
    const log = stderrText();
    if (log && err instanceof Error) {
      err.message = `${err.message}\n--- server stderr ---\n${log.trimEnd()}`;
    }
    throw err;
  }
}

// Runs fn against a fresh server, then stops it and insists that it printed
// nothing the test did not read. The first failure wins, so a hung server
// does not hide what went wrong before.
export async function withRawServer(args, fn) {
  const server = RawServer.start(args);
  await withServerLog(() => server.stderr, async () => {
    let failure;
    try {
      await server.spawned;
      await fn(server);
      if (server.queue.length) throw new Error(`unread stdout lines: ${JSON.stringify(server.queue)}`);
    } catch (err) {
      failure = err;
    }
    try {
      await server.stop();
    } catch (err) {
      failure ??= err;
    }
    if (failure) throw failure;
  });
}

// The server as a bare child process speaking newline-delimited JSON-RPC.
export class RawServer {
  static start(args = []) {
    return new RawServer(serverBin(), args);
  }

  constructor(bin, args) {
    this.home = mkdtempSync(join(tmpdir(), 'zentrope-e2e-'));
    this.child = spawn(bin, args, {
      cwd: this.home,
      env: { PATH: '/usr/bin:/bin', HOME: this.home },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.pid = this.child.pid;
    this.stderr = '';
    this.lines = []; // every stdout line, in order
    this.queue = []; // lines not yet read by the test
    this.waiters = [];
    this.partial = '';
    this.status = null;
    this.exited = new Promise((resolve) => {
      // 'close' rather than 'exit': stdout is drained by then.
      this.child.once('close', (code, signal) => {
        this.status = { code, signal };
        resolve(this.status);
        for (const w of this.waiters.splice(0)) w.reject(new Error(`server exited (${code ?? signal})`));
      });
    });
    this.spawned = new Promise((resolve, reject) => {
      this.child.once('spawn', resolve);
      this.child.once('error', reject);
    });
    // The server may be gone when a test writes; the exit status tells the story.
    this.child.stdin.on('error', () => {});
    this.child.stderr.setEncoding('utf8').on('data', (s) => { this.stderr += s; });
    this.child.stdout.setEncoding('utf8').on('data', (chunk) => this.#onData(chunk));
  }

  #onData(chunk) {
    const parts = (this.partial + chunk).split('\n');
    this.partial = parts.pop();
    for (const line of parts) {
      this.lines.push(line);
      const w = this.waiters.shift();
      if (w) w.resolve(line);
      else this.queue.push(line);
    }
  }

  send(message) {
    const text = typeof message === 'string' ? message : JSON.stringify(message);
    this.child.stdin.write(`${text}\n`);
  }

  nextLine(ms = 5000) {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    if (this.status) return Promise.reject(new Error(`server exited (${this.status.code ?? this.status.signal})`));
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`timed out after ${ms} ms waiting for a line on stdout`));
      }, ms);
      const w = {
        resolve: (line) => { clearTimeout(timer); resolve(line); },
        reject: (err) => { clearTimeout(timer); reject(err); },
      };
      this.waiters.push(w);
    });
  }

  async next(ms) {
    const line = await this.nextLine(ms);
    try {
      return JSON.parse(line);
    } catch {
      throw new Error(`stdout line is not JSON: ${JSON.stringify(line)}`);
    }
  }

  #nextId = 1;

  async request(method, params, id = this.#nextId++) {
    const message = { jsonrpc: '2.0', id, method };
    if (params !== undefined) message.params = params;
    this.send(message);
    const reply = await this.next();
    if (reply.id !== id) {
      throw new Error(`expected the answer to id ${JSON.stringify(id)}, got ${JSON.stringify(reply)}`);
    }
    return reply;
  }

  notify(method, params) {
    const message = { jsonrpc: '2.0', method };
    if (params !== undefined) message.params = params;
    this.send(message);
  }

  async initialize(protocolVersion = '2025-11-25') {
    const reply = await this.request('initialize', {
      protocolVersion,
      capabilities: {},
      clientInfo: { name: 'zentrope-e2e', version: '0' },
    });
    this.notify('notifications/initialized');
    return reply;
  }

  async stop(ms = 5000) {
    await this.spawned.catch(() => {});
    return stopServer(this, ms);
  }
}

// The official client connected over stdio to a fresh server started with
// args. `stderr` collects what the server wrote there, `errors` what the
// client reported through onerror.
export class SdkSession {
  static async start(args = [], env = {}) {
    const session = new SdkSession(args, env);
    await session.check(() => session.client.connect(session.transport));
    return session;
  }

  constructor(args, env) {
    this.home = mkdtempSync(join(tmpdir(), 'zentrope-e2e-'));
    this.transport = new StdioClientTransport({
      command: serverBin(),
      args,
      cwd: this.home,
      env: { HOME: this.home, ...env },
      stderr: 'pipe',
    });
    this.stderr = '';
    this.transport.stderr.setEncoding('utf8').on('data', (s) => { this.stderr += s; });
    this.client = new Client({ name: 'zentrope-e2e', version: '0.0.0' });
    this.errors = [];
    this.client.onerror = (err) => this.errors.push(err);
  }

  check(fn) {
    return withServerLog(() => this.stderr, fn);
  }

  callTool(name, args = {}) {
    return this.client.callTool({ name, arguments: args });
  }

  // Resolves once stderr, from offset on, holds text; the server writes it
  // before it answers, but the two pipes are read independently.
  async stderrFrom(offset, text, ms = 3000) {
    const deadline = Date.now() + ms;
    while (!this.stderr.slice(offset).includes(text)) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${JSON.stringify(text)} on stderr`);
      await sleep(20);
    }
    return this.stderr.slice(offset);
  }

  // The client closes the server's stdin and waits for it to exit, as the
  // MCP stdio shutdown has it; its own SIGTERM follows 2 s later.
  async stop() {
    const pid = this.transport.pid;
    try {
      await this.client.close();
      if (pid && isAlive(pid)) {
        process.kill(pid, 'SIGKILL');
        throw new Error('server still running after the client closed');
      }
    } finally {
      rmSync(this.home, { recursive: true, force: true });
    }
  }
}

// A private sshd, dropbear or ProFTPD started by tests/peers/e2e_peer.py (as root) on a
// free loopback port, with its keys, config and log in a temp dir of its own.
// `password` is the test user's password for the peer's life when asked for.
// stopDaemon() ends the daemon and its sessions; stop() ends the script (which
// puts the user's password back) by its PID and removes the dir.
export class SshPeer {
  static async start(kind, { authorizedKeys = [], password = false, options = [], sftpVersion, secondGroup } = {}) {
    const dir = mkdtempSync(join(tmpdir(), `zentrope-e2e-${kind}-`));
    const script = new URL('../peers/e2e_peer.py', import.meta.url).pathname;
    const args = [script, kind, dir];
    for (const key of authorizedKeys) args.push('--authorized-key', key);
    for (const option of options) args.push('--option', option);
    if (password) args.push('--password');
    if (sftpVersion) args.push('--sftp-version', sftpVersion);
    if (secondGroup) args.push('--second-group');
    const child = spawn('python3', args, { stdio: ['pipe', 'pipe', 'pipe'] });
    const peer = new SshPeer(child, dir);
    try {
      const { log, ...info } = JSON.parse(await withTimeout(peer.nextLine(), scaled(20000), `${kind} to listen`));
      Object.assign(peer, info);
      peer.logPath = log;
    } catch (err) {
      await peer.stop();
      err.message += ` (${peer.stderr})`;
      throw err;
    }
    return peer;
  }

  constructor(child, dir) {
    this.child = child;
    this.dir = dir;
    this.stderr = '';
    this.lines = [];
    this.waiters = [];
    this.exited = new Promise((resolve) => child.once('exit', resolve));
    let buffer = '';
    child.stdout.setEncoding('utf8').on('data', (s) => {
      buffer += s;
      for (let at; (at = buffer.indexOf('\n')) >= 0; buffer = buffer.slice(at + 1)) {
        const line = buffer.slice(0, at);
        const waiter = this.waiters.shift();
        if (waiter) waiter(line);
        else this.lines.push(line);
      }
    });
    child.stderr.setEncoding('utf8').on('data', (s) => { this.stderr += s; });
  }

  nextLine() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  log() {
    try {
      return readFileSync(this.logPath, 'utf8');
    } catch {
      return '';
    }
  }

  async stopDaemon() {
    this.child.stdin.write('stop\n');
    const answer = await withTimeout(this.nextLine(), 10000, 'the daemon to stop');
    if (answer !== 'stopped') throw new Error(`peer answered ${answer}`);
  }

  async stop() {
    try {
      if (this.child.exitCode === null && this.child.signalCode === null) {
        this.child.stdin.end();
        process.kill(this.child.pid, 'SIGTERM');
        await withTimeout(this.exited, 15000, 'the peer script to exit');
      }
    } finally {
      rmSync(this.dir, { recursive: true, force: true });
    }
  }
}

// Resolves once condition() holds, polling; fails after ms, scaled for the machine.
export async function eventually(condition, ms, what) {
  ms = scaled(ms);
  const deadline = Date.now() + ms;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(50);
  }
}

// tests/peers/hostile_server.py on a free loopback port, in a scratch
// directory of its own that stop() removes, stopped by its PID. Each
// connection takes its scenario from its user name, named through user() from
// the server's table of scenarios, and leaves its report in `reports`;
// `settings` join the server's input (connection_timeout, say).
export class HostileServer {
  static async start(settings = {}) {
    const dir = mkdtempSync(join(tmpdir(), 'zentrope-e2e-hostile-'));
    const reports = join(dir, 'reports');
    mkdirSync(reports);
    const input = join(dir, 'input.json');
    const portFile = join(dir, 'port');
    writeFileSync(input, JSON.stringify({ report_dir: reports, ...settings }));
    const script = new URL('../peers/hostile_server.py', import.meta.url).pathname;
    const child = spawn('/usr/bin/python3', [script, input, join(dir, 'report.json'), portFile],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    const server = new HostileServer(child, dir, reports);
    try {
      await eventually(() => existsSync(portFile) || server.status !== null, 20000, 'the hostile server to listen');
      if (server.status !== null) throw new Error(`the hostile server exited: ${server.stderr}`);
      server.port = Number(readFileSync(portFile, 'utf8'));
      server.scenarios = JSON.parse(readFileSync(join(reports, 'scenarios.json'), 'utf8'));
    } catch (err) {
      await server.stop();
      throw err;
    }
    return server;
  }

  constructor(child, dir, reports) {
    this.child = child;
    this.dir = dir;
    this.reports = reports;
    this.scenarios = {}; // the server's table, from its scenarios.json
    this.stderr = '';
    this.status = null;
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => {
      this.status = { code, signal };
      resolve();
    }));
    child.stderr.setEncoding('utf8').on('data', (text) => { this.stderr += text; });
  }

  // The user name that picks a scenario of the server's table, with the
  // seconds of one that takes them and a tag after ":":
  // user('stall-sftp-close', { seconds: 120 }) is 'stall-sftp-close-120'.
  // Throws for a scenario the table does not have, or seconds it does not take.
  user(scenario, { seconds, tag } = {}) {
    const entry = Object.hasOwn(this.scenarios, scenario) ? this.scenarios[scenario] : undefined;
    if (entry === undefined) throw new Error(`no scenario "${scenario}" in the hostile server's table`);
    let name = scenario;
    if (seconds !== undefined) {
      if (entry.seconds === null) throw new Error(`the scenario "${scenario}" takes no seconds`);
      if (!(seconds >= 0)) throw new Error(`seconds for "${scenario}" below 0`);
      name += `-${seconds}`;
    }
    return tag === undefined ? name : `${name}:${tag}`;
  }

  async stop() {
    try {
      if (this.status === null && isAlive(this.child.pid)) {
        process.kill(this.child.pid, 'SIGTERM');
        await withTimeout(this.exited, 5000, 'the hostile server to exit').catch(() => {
          if (isAlive(this.child.pid)) process.kill(this.child.pid, 'SIGKILL');
        });
      }
    } finally {
      rmSync(this.dir, { recursive: true, force: true });
    }
  }
}
