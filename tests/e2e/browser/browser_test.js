// Real-browser test of the UI: headless Chromium (Debian's) driven through
// playwright-core against the real vasmid-server binary and the app stand-in.
//
//   node browser_test.js --server BIN --sim BIN --out DIR
//
// Everything runs on 127.0.0.1 with a temporary home; screenshots of every
// screen go to DIR/screenshots. Exits 0 when every step passed.
'use strict';

const { chromium } = require('playwright-core');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const STEP_TIMEOUT_MS = 15000;

function args() {
  const out = {};
  const a = process.argv.slice(2);
  for (let i = 0; i < a.length; i += 2) out[a[i].replace(/^--/, '')] = a[i + 1];
  for (const k of ['server', 'sim', 'out']) {
    if (!out[k]) throw new Error(`missing --${k}`);
  }
  out.chromium = out.chromium || process.env.CHROMIUM || '/usr/bin/chromium';
  return out;
}

// ------------------------------------------------------------------ helpers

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

// ------------------------------------------------------------------ the test

async function main() {
  const opt = args();
  const shots = path.join(opt.out, 'screenshots');
  fs.rmSync(shots, { recursive: true, force: true });
  fs.mkdirSync(shots, { recursive: true });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vasmid-e2e-home-'));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vasmid-e2e-chromium-'));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}/`;
  const admin = 'admin';
  const password = crypto.randomBytes(12).toString('base64url');
  const token = crypto.randomBytes(18).toString('base64url');
  const appId = 'e2e-demo';
  // An app-chosen name with markup: it must show as these very characters.
  const appName = '<img src=x onerror="window.__xss=1">Prüfstand <b>Süd</b>';

  const children = [];
  let server = null;
  let sim = null;
  let context = null;

  const startServer = async () => {
    server = new Child('server', opt.server, ['--home', home, 'serve', '--host', '127.0.0.1', '--port', String(port)], {
      VASMID_ADMIN_USER: admin, VASMID_ADMIN_PASSWORD: password, VASMID_CLIENT_TOKEN: token,
    });
    children.push(server);
    await until('server /healthz', async () => {
      if (server.exited) throw new Error(`server exited early ${JSON.stringify(server.exited)}:\n${server.tail()}`);
      try {
        const r = await fetch(`${base}healthz`);
        return r.ok;
      } catch { return false; }
    }, 20000);
  };
  const startSim = () => {
    sim = new Child('sim', opt.sim, ['--url', `ws://127.0.0.1:${port}`, '--token', token, '--id', appId, '--name', appName,
      '--runs', '3', '--rate', '2', '--usage-every', '2', '--heartbeat', '5'], {});
    children.push(sim);
  };

  let step = 'start';
  let page = null;
  const shot = async (name) => { await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true }); };
  const check = (cond, msg) => { if (!cond) throw new Error(msg); };
  const visible = (sel) => page.locator(sel).isVisible();

  try {
    step = 'server start';
    await startServer();

    step = 'browser start';
    const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'];
    if (typeof process.getuid === 'function' && process.getuid() === 0) flags.push('--no-sandbox');
    // A persistent context on a fresh folder: the browser's own --user-data-dir.
    context = await chromium.launchPersistentContext(profile, {
      executablePath: opt.chromium, headless: true, args: flags, viewport: { width: 1280, height: 900 },
      locale: 'de-DE', acceptDownloads: true,
    });
    page = context.pages()[0] || await context.newPage();
    page.setDefaultTimeout(STEP_TIMEOUT_MS);
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));

    step = 'login page';
    await page.goto(base);
    await page.locator('#view-login').waitFor();
    check(await page.evaluate(() => document.activeElement && document.activeElement.id) === 'login-user',
      'the user name field has no focus on the login page');
    await shot('01-login');

    step = 'wrong password shows the server text';
    await page.keyboard.type(admin);
    await page.keyboard.press('Tab');
    await page.keyboard.type('falsch');
    await page.keyboard.press('Enter');
    await page.locator('#login-error', { hasText: 'Benutzername oder Passwort falsch' }).waitFor();
    await shot('02-login-error');

    step = 'login';
    await page.locator('#login-pass').fill(password);
    await page.locator('#login-pass').press('Enter');
    await page.locator('#view-setup').waitFor();
    const qrSrc = await page.locator('#setup-qr').getAttribute('src');
    check(qrSrc && qrSrc.startsWith('data:image/svg+xml'), 'no QR image on the setup page');
    check(await page.locator('#setup-qr').evaluate((img) => img.complete && img.naturalWidth > 0), 'the QR image does not render');
    const shown = await page.locator('#setup-secret').innerText();
    check(/^([A-Z2-7]{4} )+[A-Z2-7]{1,4}$/.test(shown.trim()), `secret not grouped: ${shown}`);
    await shot('03-setup');

    step = 'two-factor setup';
    await page.locator('#setup-code').fill(totp(shown));
    await page.locator('#setup-code').press('Enter');
    await page.locator('#view-recovery').waitFor();
    const codes = await page.locator('#recovery-list li').allInnerTexts();
    check(codes.length === 10 && codes.every((c) => /^[a-z2-9]{5}-[a-z2-9]{5}$/.test(c)), `recovery codes: ${codes}`);
    check(await page.locator('#recovery-done').isDisabled(), 'continue is possible before confirming the codes');
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#recovery-download').click()]);
    const file = path.join(opt.out, 'recovery-codes.txt');
    await download.saveAs(file);
    check(codes.every((c) => fs.readFileSync(file, 'utf8').includes(c)), 'the downloaded file lacks codes');
    await shot('04-recovery-codes');
    await page.locator('#recovery-saved').focus();
    await page.keyboard.press('Space');
    await page.locator('#recovery-done').focus();
    await page.keyboard.press('Enter');

    step = 'empty dashboard';
    await page.locator('#top-session').waitFor();
    await page.locator('#conn', { hasText: 'Live' }).waitFor();
    await page.locator('#dash-empty').waitFor();
    await page.evaluate(() => { window.__noReload = true; });
    await shot('05-dashboard-empty');

    step = 'the app appears live';
    startSim();
    const card = page.locator(`article.app[data-app-id="${appId}"]`);
    await card.waitFor();
    await card.locator('.badge', { hasText: 'online' }).waitFor();
    await until('the display name', async () => (await card.locator('h2').textContent()) === appName);
    check(await card.locator('h2 img, h2 b').count() === 0, 'app-provided markup became HTML');
    check(await page.evaluate(() => window.__xss) === undefined, 'app-provided markup ran script');
    check(await card.locator('.run').count() === 3, 'the app does not show its 3 runs');

    step = 'a new event appears without reload';
    await card.locator('.events li', { hasText: '(Schritt 2)' }).first().waitFor();
    check(await page.evaluate(() => window.__noReload === true), 'the page was reloaded');
    await card.locator('.usage dd').first().waitFor();
    await shot('06-dashboard-live');

    step = 'answer the pending request';
    const run1 = card.locator('.run[data-run-id="1"]');
    await run1.locator('.pending .prompt').waitFor();
    const answer = 'Ja, bitte – an das Team <b>Süd</b>';
    await run1.locator('.pending input').fill(answer);
    await run1.locator('.pending input').press('Enter');
    const expectedReply = systemJson({ type: 'reply', run_id: 1, request_id: 'req-1-1', text: answer, user: admin });
    await sim.waitLine('the reply frame', (l) => l.startsWith(`recv ${appId} {"type": "reply"`));
    const replyLine = sim.lines.find((l) => l.startsWith(`recv ${appId} {"type": "reply"`));
    check(replyLine === `recv ${appId} ${expectedReply}`, `reply frame differs:\n  got  ${replyLine}\n  want recv ${appId} ${expectedReply}`);
    await run1.locator('.pending').waitFor({ state: 'hidden' });
    await run1.locator('.events li', { hasText: answer }).first().waitFor();

    step = 'send a message';
    await run1.locator('.run-actions input').fill('Bitte kurz halten.');
    await run1.locator('.run-actions input').press('Enter');
    await sim.waitLine('the message frame', (l) => l === `recv ${appId} ${systemJson({
      type: 'message', run_id: 1, request_id: '', text: 'Bitte kurz halten.', user: admin })}`);

    step = 'stop a run';
    const run2 = card.locator('.run[data-run-id="2"]');
    await run2.locator('button', { hasText: 'Lauf stoppen' }).click();
    await sim.waitLine('the stop frame', (l) => l === `recv ${appId} ${systemJson({ type: 'stop', run_id: 2, user: admin })}`);
    await run2.locator('.run-head .badge', { hasText: 'gestoppt' }).waitFor();
    check(await run2.locator('button', { hasText: 'Lauf stoppen' }).isDisabled(), 'a stopped run can still be stopped');
    await shot('07-answered-and-stopped');

    step = 'narrow screen';
    await page.setViewportSize({ width: 390, height: 844 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 1, `the page is wider than a narrow screen by ${overflow}px`);
    await shot('08-narrow');
    await page.setViewportSize({ width: 1280, height: 900 });

    step = 'reset empties the list, the app comes back';
    await page.evaluate(() => {
      window.__sawEmpty = false;
      const box = document.getElementById('apps');
      new MutationObserver(() => { if (box.children.length === 0) window.__sawEmpty = true; })
        .observe(box, { childList: true });
    });
    const closedBefore = sim.lines.filter((l) => l === `closed ${appId} 4000`).length;
    await page.locator('#reset-open').click();
    await page.locator('#reset-dialog').waitFor();
    await shot('09-reset-confirm');
    await page.locator('#reset-confirm').click();
    await until('the app list to empty', () => page.evaluate(() => window.__sawEmpty));
    await sim.waitLine('close code 4000', (l) => l === `closed ${appId} 4000` &&
      sim.lines.filter((x) => x === `closed ${appId} 4000`).length > closedBefore);
    await page.locator('.notice', { hasText: 'zurückgesetzt' }).waitFor();
    await card.waitFor();
    await card.locator('.badge', { hasText: 'online' }).waitFor();
    await shot('10-after-reset');

    step = 'the server text on a refused action (409)';
    await sim.stop();
    await card.locator('.app-head .badge', { hasText: 'offline' }).waitFor();
    await card.locator('.run[data-run-id="3"] .run-actions input').fill('Noch da?');
    await card.locator('.run[data-run-id="3"] .run-actions input').press('Enter');
    await card.locator('.run[data-run-id="3"] .run-status', { hasText: 'Der Vasmid-Client ist gerade nicht verbunden.' }).waitFor();
    await shot('11-offline-error');

    step = 'reconnect after the server restarts';
    await server.stop();
    await page.locator('#conn', { hasText: 'neuer Versuch' }).waitFor();
    await shot('12-reconnecting');
    await startServer();
    // "Live" appears only once the new server's snapshot has arrived.
    await page.locator('#conn', { hasText: 'Live' }).waitFor({ timeout: 40000 });

    step = 'logout';
    await page.locator('#logout').click();
    await page.locator('#view-login').waitFor();
    await page.reload();
    await page.locator('#view-login').waitFor();
    await shot('13-logged-out');

    step = 'sign in with a recovery code';
    await page.locator('#login-user').fill(admin);
    await page.locator('#login-pass').fill(password);
    await page.locator('#login-pass').press('Enter');
    await page.locator('#view-verify').waitFor();
    await page.locator('#verify-code').fill('00000');
    await page.locator('#verify-code').press('Enter');
    await page.locator('#verify-error', { hasText: 'Code ungültig' }).waitFor();
    await shot('14-verify');
    await page.locator('#verify-code').fill(codes[0].toUpperCase());
    await page.locator('#verify-code').press('Enter');
    await page.locator('#top-session').waitFor();
    await page.locator('.notice', { hasText: 'Noch 9 Codes übrig' }).waitFor();
    await shot('15-recovery-left');

    step = 'a dropped session sends the browser back to login (4401)';
    await context.clearCookies();
    await server.stop();
    await startServer();
    await page.locator('#view-login').waitFor({ timeout: 40000 });
    await page.locator('#login-error', { hasText: 'Nicht angemeldet' }).waitFor();

    check(pageErrors.length === 0, `script errors on the page: ${pageErrors.join('; ')}`);
    console.log('browser test: all steps passed');
    console.log('1 passed, 0 failed');
    return 0;
  } catch (e) {
    console.error(`browser test failed at step "${step}": ${e && e.stack ? e.stack : e}`);
    if (page) { try { await shot('failure'); } catch { /* the page may be gone */ } }
    if (server) {
      const end = server.exited ? ` (exited: ${JSON.stringify(server.exited)})` : '';
      console.error(`--- server output${end} ---\n${server.tail()}`);
    }
    if (sim) console.error(`--- stand-in output ---\n${sim.tail()}`);
    console.log('0 passed, 1 failed');
    return 1;
  } finally {
    if (context) await context.close().catch(() => {});
    for (const c of children) await c.stop().catch(() => {});
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().then((code) => process.exit(code), (e) => { console.error(e); process.exit(1); });
