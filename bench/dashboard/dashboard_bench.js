// Dashboard benchmark in headless Chromium against the real server: 200 apps
// with 10 runs of 50 events each. Measures, in the page, the time from the
// arrival of the state snapshot to the first frame after the dashboard is
// drawn and the DOM size then, and the main thread's lag while 400 events per
// second arrive across those apps. Not a test: it prints figures.
//
//   node dashboard_bench.js --server BIN [--apps 200 --runs 10 --events 50 --rate 400 --seconds 10]
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { freePort, until, startServer, launchBrowser, firstSignIn, AppSocket } = require('../../tests/e2e/browser/harness');

function args() {
  const out = { apps: 200, runs: 10, events: 50, rate: 400, seconds: 10, loads: 3 };
  const a = process.argv.slice(2);
  for (let i = 0; i < a.length; i += 2) {
    const k = a[i].replace(/^--/, '');
    out[k] = k === 'server' || k === 'chromium' ? a[i + 1] : Number(a[i + 1]);
  }
  if (!out.server) throw new Error('missing --server');
  out.chromium = out.chromium || process.env.CHROMIUM || '/usr/bin/chromium';
  return out;
}

const STATUSES = ['running', 'waiting', 'done', 'stopped'];
const KINDS = ['status', 'step', 'step', 'step', 'note'];

function helloOf(app, opt, now) {
  const runs = [];
  for (let r = 1; r <= opt.runs; r++) {
    const status = STATUSES[(app + r) % STATUSES.length];
    const events = [];
    for (let e = 0; e < opt.events; e++) {
      events.push({ t: now - (opt.events - e) * 7, run_id: r, kind: KINDS[e % KINDS.length],
        text: `Arbeitsschritt ${e + 1} von Lauf ${r}: Dokument gelesen und Zahlen geprüft` });
    }
    runs.push({ run_id: r, title: `Lauf ${r} der App ${app}`, status, started: now - 3600, updated: now - r, steps: opt.events,
      pending: status === 'waiting' ? { request_id: `req-${app}-${r}`, prompt: 'Soll der Bericht verschickt werden?', options: ['Ja', 'Nein'] } : null,
      events });
  }
  return { client: `Arbeitsplatz ${app}`, version: '2.4.1', language: 'de',
    usage: { requests: app * 10, tokens_in: app * 1000, tokens_out: app * 300, cost_eur: app / 10 }, runs };
}

// Marks, in the page, when the snapshot arrives and the first frame after it
// has been drawn (two animation frames: the one that draws, then the next).
function instrument() {
  const Native = window.WebSocket;
  window.__bench = { stateAt: 0, drawnAt: 0, lags: null };
  window.WebSocket = class extends Native {
    constructor(...a) {
      super(...a);
      this.addEventListener('message', (ev) => {
        if (typeof ev.data !== 'string' || !ev.data.startsWith('{"type": "state"')) return;
        window.__bench.stateAt = performance.now();
        window.__bench.drawnAt = 0;
        requestAnimationFrame(() => requestAnimationFrame(() => { window.__bench.drawnAt = performance.now(); }));
      });
    }
  };
}

// The lateness of a 20 ms timer, sampled until stopped: how long the main
// thread keeps the page from answering.
function startLagProbe() {
  const lags = [];
  let last = performance.now();
  window.__bench.lags = lags;
  window.__bench.probe = setInterval(() => {
    const now = performance.now();
    lags.push(Math.max(0, now - last - 20));
    last = now;
  }, 20);
}

function stopLagProbe() {
  clearInterval(window.__bench.probe);
  return window.__bench.lags;
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : NaN;
};
const ms = (x) => `${x.toFixed(0)} ms`;

async function main() {
  const opt = args();
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vasmid-bench-home-'));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vasmid-bench-chromium-'));
  const port = await freePort();
  const cfg = { home, port, admin: 'admin', password: crypto.randomBytes(12).toString('base64url'),
    token: crypto.randomBytes(18).toString('base64url') };
  const server = await startServer(opt.server, cfg);
  const sockets = [];
  let context = null;
  try {
    const now = Date.now() / 1000;
    for (let i = 1; i <= opt.apps; i++) {
      const app = new AppSocket(port, cfg.token, `bench-${i}`);
      sockets.push(app);
      await app.hello(helloOf(i, opt, now));
    }
    await until('every app online', async () => (await (await fetch(`http://127.0.0.1:${port}/healthz`)).json()).clients === opt.apps, 60000);

    context = await launchBrowser(opt.chromium, profile);
    const page = context.pages()[0];
    page.setDefaultTimeout(60000);
    await page.addInitScript(instrument);
    await firstSignIn(page, `http://127.0.0.1:${port}/`, cfg.admin, cfg.password);

    console.log(`dashboard benchmark: ${opt.apps} apps x ${opt.runs} runs x ${opt.events} events`);
    const draws = [];
    for (let i = 0; i < opt.loads; i++) {
      if (i > 0) await page.reload();
      await page.waitForFunction((n) => window.__bench.drawnAt > 0 && document.querySelectorAll('article.app').length === n,
        opt.apps, { timeout: 60000 });
      const r = await page.evaluate(() => {
        let nodes = 0;
        const walk = document.createTreeWalker(document, NodeFilter.SHOW_ALL);
        while (walk.nextNode()) nodes += 1;
        return { drawn: window.__bench.drawnAt - window.__bench.stateAt, nodes,
          elements: document.getElementsByTagName('*').length, height: document.documentElement.scrollHeight };
      });
      draws.push(r);
      console.log(`  load ${i + 1}: snapshot to drawn ${ms(r.drawn)}, ${r.nodes} DOM nodes (${r.elements} elements), page ${r.height} px tall`);
    }
    const drawn = pct(draws.map((d) => d.drawn), 0.5);
    const nodes = draws[draws.length - 1].nodes;
    console.log(`snapshot to drawn, median of ${opt.loads}: ${ms(drawn)} (goal <= 1000 ms: ${(drawn / 1000).toFixed(2)} of it)`);
    console.log(`DOM nodes: ${nodes} (goal <= 20000: ${(nodes / 20000).toFixed(2)} of it)`);

    // Events across every app and run, evenly spread over the seconds.
    const lagPhase = async (label) => {
      await page.evaluate(startLagProbe);
      const tickMs = 10;
      const perTick = opt.rate * tickMs / 1000;
      let sent = 0;
      let carry = 0;
      const total = opt.rate * opt.seconds;
      await new Promise((resolve) => {
        const timer = setInterval(() => {
          carry += perTick;
          for (; carry >= 1 && sent < total; carry -= 1, sent += 1) {
            const app = sockets[sent % sockets.length];
            const run = 1 + (Math.floor(sent / sockets.length) % opt.runs);
            const t = Date.now() / 1000;
            app.send({ type: 'event', run: { run_id: run, updated: t, steps: opt.events + sent },
              event: { t, run_id: run, kind: 'step', text: `Live-Schritt ${sent}` } });
          }
          if (sent >= total) { clearInterval(timer); resolve(); }
        }, tickMs);
      });
      await page.waitForTimeout(500);
      const lags = await page.evaluate(stopLagProbe);
      const p95 = pct(lags, 0.95);
      console.log(`main-thread lag at ${opt.rate} events/s for ${opt.seconds} s, ${label}: p50 ${ms(pct(lags, 0.5))}, ` +
        `p95 ${ms(p95)}, max ${ms(Math.max(...lags))} (goal p95 <= 100 ms: ${(p95 / 100).toFixed(2)} of it)`);
    };
    await lagPhase('every app folded');
    const toggles = await page.locator('.app-toggle').all();
    for (const t of toggles.slice(0, 10)) await t.click();
    await lagPhase('10 apps unfolded');
    return 0;
  } finally {
    for (const s of sockets) s.ws.terminate();
    if (context) await context.close().catch(() => {});
    await server.stop();
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().then((code) => process.exit(code), (e) => { console.error(e); process.exit(1); });
