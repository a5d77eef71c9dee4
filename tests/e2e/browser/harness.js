// What the real-browser test and the dashboard benchmark share: the server
// and its apps as child processes or sockets, Chromium, and the operator's
// first sign-in with two-factor setup.
'use strict';

const { chromium } = require('playwright-core');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const net = require('node:net');
const readline = require('node:readline');
const WebSocket = require('ws');

const STEP_TIMEOUT_MS = 15000;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, timeoutMs = STEP_TIMEOUT_MS) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// RFC 6238 code of a Base32 secret, written independently of the server.
function totp(secretB32, when = Date.now()) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of secretB32.replace(/[\s=]/g, '').toUpperCase()) {
    const v = alphabet.indexOf(c);
    if (v < 0) throw new Error(`not Base32: ${c}`);
    bits += v.toString(2).padStart(5, '0');
  }
  const key = Buffer.alloc(Math.floor(bits.length / 8));
  for (let i = 0; i < key.length; i++) key[i] = parseInt(bits.slice(i * 8, i * 8 + 8), 2);
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(when / 1000 / 30)));
  const mac = crypto.createHmac('sha1', key).update(counter).digest();
  const off = mac[mac.length - 1] & 15;
  const n = (mac.readUInt32BE(off) & 0x7fffffff) % 1000000;
  return String(n).padStart(6, '0');
}

// The server's one-line JSON form: ", " and ": ", everything outside
// printable ASCII escaped with lower-case hex.
function systemJson(v) {
  if (v === null) return 'null';
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  if (typeof v === 'string') {
    let s = '"';
    for (let i = 0; i < v.length; i++) {
      const c = v.charCodeAt(i);
      const ch = v[i];
      if (ch === '"') s += '\\"';
      else if (ch === '\\') s += '\\\\';
      else if (ch === '\n') s += '\\n';
      else if (ch === '\r') s += '\\r';
      else if (ch === '\t') s += '\\t';
      else if (ch === '\b') s += '\\b';
      else if (ch === '\f') s += '\\f';
      else if (c < 0x20 || c > 0x7e) s += `\\u${c.toString(16).padStart(4, '0')}`;
      else s += ch;
    }
    return `${s}"`;
  }
  if (Array.isArray(v)) return `[${v.map(systemJson).join(', ')}]`;
  return `{${Object.entries(v).map(([k, x]) => `${systemJson(k)}: ${systemJson(x)}`).join(', ')}}`;
}

// A child process whose output lines are kept for the checks.
class Child {
  constructor(name, cmd, argv, env) {
    this.name = name;
    this.lines = [];
    this.exited = null;
    this.proc = spawn(cmd, argv, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    const keep = (stream, tag) => {
      readline.createInterface({ input: stream }).on('line', (line) => {
        this.lines.push(line);
        if (process.env.VASMID_E2E_VERBOSE) console.log(`[${name} ${tag}] ${line}`);
      });
    };
    keep(this.proc.stdout, 'out');
    keep(this.proc.stderr, 'err');
    this.done = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => { this.exited = { code, signal }; resolve(this.exited); });
    });
  }

  async waitLine(what, pred, timeoutMs) {
    return until(`${this.name}: ${what}`, () => this.lines.find(pred), timeoutMs);
  }

  async stop() {
    if (this.exited) return this.exited;
    this.proc.kill('SIGTERM');
    const t = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
    const r = await this.done;
    clearTimeout(t);
    return r;
  }

  tail(n = 30) { return this.lines.slice(-n).join('\n'); }
}


// The server binary on a free port with a fresh home; resolves once /healthz answers.
async function startServer(bin, { home, port, admin, password, token }) {
  const server = new Child('server', bin, ['--home', home, 'serve', '--host', '127.0.0.1', '--port', String(port)], {
    VASMID_ADMIN_USER: admin, VASMID_ADMIN_PASSWORD: password, VASMID_CLIENT_TOKEN: token,
  });
  try {
    await until('server /healthz', async () => {
      if (server.exited) throw new Error(`server exited early ${JSON.stringify(server.exited)}:\n${server.tail()}`);
      try {
        const r = await fetch(`http://127.0.0.1:${port}/healthz`);
        return r.ok;
      } catch { return false; }
    }, 20000);
  } catch (e) {
    await server.stop();
    throw e;
  }
  return server;
}

// Debian's Chromium in a persistent context on a fresh profile folder.
async function launchBrowser(executablePath, profile, viewport = { width: 1280, height: 900 }) {
  const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (typeof process.getuid === 'function' && process.getuid() === 0) flags.push('--no-sandbox');
  return chromium.launchPersistentContext(profile, {
    executablePath, headless: true, args: flags, viewport, locale: 'de-DE', acceptDownloads: true,
  });
}

// A first sign-in straight to the dashboard: password, two-factor setup, codes confirmed.
async function firstSignIn(page, base, admin, password) {
  await page.goto(base);
  await page.locator('#login-user').fill(admin);
  await page.locator('#login-pass').fill(password);
  await page.locator('#login-pass').press('Enter');
  await page.locator('#view-setup').waitFor();
  await page.locator('#setup-code').fill(totp(await page.locator('#setup-secret').innerText()));
  await page.locator('#setup-code').press('Enter');
  await page.locator('#recovery-saved').check();
  await page.locator('#recovery-done').click();
  await page.locator('#top-session').waitFor();
}

// A stand-in app on its own WebSocket, driven frame by frame. The first frame
// names the app id; hello then brings the display name.
class AppSocket {
  constructor(port, token, id) {
    this.id = id;
    this.ws = new WebSocket(`ws://127.0.0.1:${port}/api/client?token=${encodeURIComponent(token)}`);
    this.received = [];
    this.ws.on('message', (data) => this.received.push(JSON.parse(String(data))));
    this.closed = new Promise((resolve) => this.ws.on('close', (code) => resolve(code)));
    this.opened = new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
    });
  }

  // JSON text as is (for keys such as "__proto__") or a value to write.
  send(msg) {
    this.ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg));
  }

  async hello(hello) {
    await this.opened;
    this.send({ type: 'ping', client: this.id, t: 0 });
    this.send(typeof hello === 'string' ? hello : { type: 'hello', heartbeat: 0, ...hello });
  }

  close() {
    this.ws.close(1000);
    return this.closed;
  }
}

module.exports = {
  STEP_TIMEOUT_MS, freePort, sleep, until, totp, systemJson, Child, startServer, launchBrowser, firstSignIn, AppSocket,
};
