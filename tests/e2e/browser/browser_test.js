// Real-browser test of the UI: headless Chromium (Debian's) driven through
// playwright-core against the real vasmid-server binary and the app stand-in,
// plus socket apps that send hostile values; axe-core checks every view.
//
//   node browser_test.js --server BIN --sim BIN --out DIR
//
// Everything runs on 127.0.0.1 with a temporary home; screenshots of every
// screen go to DIR/screenshots. Exits 0 when every step passed.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  STEP_TIMEOUT_MS, freePort, until, totp, systemJson, Child, startServer: runServer, launchBrowser, AppSocket,
} = require('./harness');
const { hostileApps } = require('./hostile_apps');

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
    server = await runServer(opt.server, { home, port, admin, password, token });
    children.push(server);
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
  const sockets = [];
  const pageErrors = [];
  const consoleErrors = [];

  // axe-core on the page as it stands: WCAG 2.2 A/AA and best practice, no violation allowed.
  const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  const axeCheck = async (view) => {
    if (!await page.evaluate(() => typeof window.axe === 'object')) await page.evaluate(axeSource);
    const found = await page.evaluate(async () => {
      const r = await window.axe.run(document, {
        runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'] },
      });
      return r.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
    });
    check(found.length === 0, `axe-core on ${view}: ${found.join('; ')}`);
  };
  const noOverflow = async (where) => {
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 1, `${where}: the page is wider than the screen by ${overflow}px`);
  };
  // Every control of a run's actions is locked (a disabled fieldset or its own flag).
  const actionsLocked = (run) => run.locator('.acts input, .acts button').evaluateAll(
    (els) => els.length > 0 && els.every((e) => e.matches(':disabled')));
  // The app card unfolded (a dashboard of few apps shows it so already).
  const unfold = async (card) => {
    const toggle = card.locator('.app-toggle');
    if (await toggle.getAttribute('aria-expanded') !== 'true') await toggle.click();
  };
  const unfoldRun = async (run) => {
    const toggle = run.locator('.run-toggle');
    if (await toggle.getAttribute('aria-expanded') !== 'true') await toggle.click();
  };

  try {
    step = 'server start';
    await startServer();

    step = 'browser start';
    // A persistent context on a fresh folder: the browser's own --user-data-dir.
    context = await launchBrowser(opt.chromium, profile);
    // The browser's live socket passes through here, so that a step can hold
    // back the server's messages: the page then still shows an app online
    // that the server has already lost.
    const relay = { hold: false, held: [] };
    await context.routeWebSocket(/\/api\/web$/, (ws) => {
      const upstream = ws.connectToServer();
      upstream.onMessage((m) => { if (relay.hold) relay.held.push([ws, m]); else ws.send(m); });
    });
    const release = () => {
      relay.hold = false;
      for (const [ws, m] of relay.held.splice(0)) ws.send(m);
    };
    page = context.pages()[0] || await context.newPage();
    page.setDefaultTimeout(STEP_TIMEOUT_MS);
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
    // Content-Security-Policy reports: the page itself must never trip it.
    await page.addInitScript(() => {
      window.__csp = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    const cspClean = async () => {
      const v = await page.evaluate(() => window.__csp);
      check(v.length === 0, `the page broke its Content-Security-Policy: ${v.join('; ')}`);
    };

    step = 'login page';
    await page.goto(base);
    await page.locator('#view-login').waitFor();
    check(await page.evaluate(() => document.activeElement && document.activeElement.id) === 'login-user',
      'the user name field has no focus on the login page');
    const csp = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content');
    check(/script-src 'self'/.test(csp) && /style-src 'self'/.test(csp) && /img-src 'self' data:/.test(csp),
      `Content-Security-Policy: ${csp}`);
    await shot('01-login');
    await axeCheck('the login page');

    step = 'wrong password shows the server text';
    await page.keyboard.type(admin);
    await page.keyboard.press('Tab');
    await page.keyboard.type('falsch');
    await page.keyboard.press('Enter');
    await page.locator('#login-error', { hasText: 'Benutzername oder Passwort falsch' }).waitFor();
    check(await page.locator('#login-pass').getAttribute('aria-invalid') === 'true' &&
      await page.locator('#login-pass').getAttribute('aria-describedby') === 'login-error', 'the error is not tied to its field');
    await shot('02-login-error');
    await axeCheck('the login error');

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
    await axeCheck('the two-factor setup');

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
    await axeCheck('the recovery codes');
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
    await axeCheck('the empty dashboard');
    const version = (await page.locator('#server-version').innerText()).replace(/^Version /, '');
    const assets = await page.evaluate(() => [...document.querySelectorAll('link[rel=stylesheet], script[src]')]
      .map((e) => e.getAttribute('href') || e.getAttribute('src')));
    check(assets.length === 2 && assets.every((u) => u.endsWith(`?v=${version}`)), `asset URLs without the version ${version}: ${assets}`);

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
    await axeCheck('the live dashboard');

    step = 'answer the pending request';
    const run1 = card.locator('.run[data-run-id="1"]');
    await run1.locator('.pending .prompt').waitFor();
    await page.locator('#open-count', { hasText: '1 offene Anfrage' }).waitFor();
    check(await page.title() === '(1) Vasmid Server', `tab title: ${await page.title()}`);
    // The header stays in view: the count and the jump are there after scrolling.
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    check(await page.locator('#conn').evaluate((e) => e.getBoundingClientRect().top >= 0), 'the header scrolled away');
    await page.locator('#next-open').click();
    check(await run1.locator('.pending input').evaluate((e) => e === document.activeElement),
      'the jump to the open request does not land on its reply field');
    const answer = 'Ja, bitte – an das Team <b>Süd</b>';
    await run1.locator('.pending input').fill(answer);
    await run1.locator('.pending input').press('Enter');
    const expectedReply = systemJson({ type: 'reply', run_id: 1, request_id: 'req-1-1', text: answer, user: admin });
    await sim.waitLine('the reply frame', (l) => l.startsWith(`recv ${appId} {"type": "reply"`));
    const replyLine = sim.lines.find((l) => l.startsWith(`recv ${appId} {"type": "reply"`));
    check(replyLine === `recv ${appId} ${expectedReply}`, `reply frame differs:\n  got  ${replyLine}\n  want recv ${appId} ${expectedReply}`);
    await run1.locator('.pending').waitFor({ state: 'hidden' });
    await run1.locator('.events li', { hasText: answer }).first().waitFor();
    await page.locator('#open-count', { hasText: 'Keine offene Anfrage' }).waitFor();
    check(await page.title() === 'Vasmid Server', `tab title without open requests: ${await page.title()}`);

    step = 'send a message';
    await unfoldRun(run1);
    await run1.locator('.run-actions input').fill('Bitte kurz halten.');
    await run1.locator('.run-actions input').press('Enter');
    await sim.waitLine('the message frame', (l) => l === `recv ${appId} ${systemJson({
      type: 'message', run_id: 1, request_id: '', text: 'Bitte kurz halten.', user: admin })}`);

    step = 'stop a run';
    const run2 = card.locator('.run[data-run-id="2"]');
    await unfoldRun(run2);
    // The first click only asks; cancelling sends nothing.
    await run2.locator('button', { hasText: 'Lauf stoppen' }).click();
    await run2.locator('.stop-confirm').waitFor();
    await shot('07-stop-confirm');
    await axeCheck('the stop confirmation');
    await run2.locator('.js-stop-cancel').click();
    await run2.locator('button', { hasText: 'Lauf stoppen' }).click();
    await run2.locator('.js-stop-confirm').click();
    await sim.waitLine('the stop frame', (l) => l === `recv ${appId} ${systemJson({ type: 'stop', run_id: 2, user: admin })}`);
    check(sim.lines.filter((l) => l.startsWith(`recv ${appId} {"type": "stop"`)).length === 1, 'cancelling the stop sent one');
    await run2.locator('.run-head .badge', { hasText: 'gestoppt' }).waitFor();
    check(await run2.locator('button', { hasText: 'Lauf stoppen' }).isDisabled(), 'a stopped run can still be stopped');
    check(await run2.locator('.run-actions input').isDisabled(), 'a stopped run still takes a message');
    await shot('08-answered-and-stopped');

    step = 'narrow screen';
    await page.setViewportSize({ width: 390, height: 844 });
    await noOverflow('a narrow screen');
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
    await axeCheck('the reset dialog');
    await page.locator('#reset-confirm').click();
    await until('the app list to empty', () => page.evaluate(() => window.__sawEmpty));
    await sim.waitLine('close code 4000', (l) => l === `closed ${appId} 4000` &&
      sim.lines.filter((x) => x === `closed ${appId} 4000`).length > closedBefore);
    await page.locator('.notice', { hasText: 'zurückgesetzt' }).waitFor();
    await card.waitFor();
    await card.locator('.badge', { hasText: 'online' }).waitFor();
    await shot('10-after-reset');

    step = 'the server text on a refused action (409)';
    // The page still shows the app online while the server has lost it: the
    // server's refusal is what the operator reads.
    // Run 1 still runs (run 3 is done and takes no message at all).
    const live1 = card.locator('.run[data-run-id="1"]');
    await unfoldRun(live1);
    relay.hold = true;
    await sim.stop();
    await until('the server to see the app go', async () => (await (await fetch(`${base}healthz`)).json()).clients === 0);
    await live1.locator('.run-actions input').fill('Noch da?');
    await live1.locator('.run-actions input').press('Enter');
    await live1.locator('.run-status', { hasText: 'Der Vasmid-Client ist gerade nicht verbunden.' }).waitFor();
    check(await live1.locator('.run-actions input').getAttribute('aria-invalid') === 'true', 'the refusal is not tied to the field');
    await shot('11-offline-error');

    step = 'an offline app takes no action';
    release();
    await card.locator('.app-head .badge', { hasText: 'offline' }).waitFor();
    await until('the offline app\'s actions to lock', () => actionsLocked(live1));
    check(await card.locator('.app-note').isVisible(), 'the offline app is not marked');
    await shot('11-offline-app');
    await axeCheck('an offline app');

    step = 'reconnect after the server restarts';
    await server.stop();
    await page.locator('#conn', { hasText: 'neuer Versuch' }).waitFor();
    await page.locator('#stale').waitFor();
    check(await page.locator('#reset-open').isDisabled(), 'reset is possible while disconnected');
    check(await page.locator('#view-dashboard').evaluate((e) => e.classList.contains('is-stale')), 'the data is not dimmed');
    check((await page.title()).startsWith('Getrennt'), `tab title while disconnected: ${await page.title()}`);
    await shot('12-reconnecting');
    await axeCheck('the disconnected dashboard');
    await startServer();
    // "Live" appears only once the new server's snapshot has arrived.
    await page.locator('#conn', { hasText: 'Live' }).waitFor({ timeout: 40000 });
    await page.locator('#stale').waitFor({ state: 'hidden' });

    step = 'hostile values from apps';
    const now = Date.now() / 1000;
    const table = hostileApps(now);
    for (const row of table) {
      const app = new AppSocket(port, token, row.id);
      sockets.push(app);
      await app.hello(row.hello);
      for (const f of row.frames || []) app.send(f);
    }
    // Apps whose first frame is usage or an event: the browsers hear of them by that message alone.
    const firstUsage = new AppSocket(port, token, 'first-usage');
    const firstEvent = new AppSocket(port, token, 'first-event');
    sockets.push(firstUsage, firstEvent);
    await Promise.all([firstUsage.opened, firstEvent.opened]);
    firstUsage.send({ type: 'usage', client: 'first-usage', usage: { requests: 7 } });
    firstEvent.send({ type: 'event', client: 'first-event', run: { run_id: 4, title: 'Erster Lauf' },
      event: { t: now, kind: 'step', text: 'als erstes' } });
    for (const row of table) await page.locator(`article.app[data-app-id="${row.id}"]`).waitFor();
    await page.locator('article.app[data-app-id="h-long"] .app-sum', { hasText: '1 Lauf' }).waitFor();
    for (const row of table) {
      const c = page.locator(`article.app[data-app-id="${row.id}"]`);
      await unfold(c);
      for (const r of await c.locator('.run').all()) await unfoldRun(r);
    }
    for (const [id, what] of [['first-usage', '.usage dd'], ['first-event', '.run[data-run-id="4"] .events li']]) {
      const c = page.locator(`article.app[data-app-id="${id}"]`);
      await c.waitFor();
      await unfold(c);
      check(await c.locator(what).count() > 0, `an app known by its first ${id.slice(6)} message alone shows nothing of it`);
    }
    // The frames after hello have arrived.
    await page.locator('article.app[data-app-id="h-proto"] .usage dt', { hasText: 'valueOf' }).waitFor();
    await page.locator('article.app[data-app-id="h-times"] .events li', { hasText: 'live in µs' }).waitFor();
    await page.locator('article.app[data-app-id="h-nested"] .usage dd', { hasText: 'kein Objekt' }).waitFor();
    const many = page.locator('article.app[data-app-id="h-many"]');
    await many.locator('.app-sum', { hasText: '10.000 Läufe' }).waitFor();
    check(await many.locator('.run').count() === 20, 'an app with 10,000 runs draws them all');
    await many.locator('.more-runs').click();
    check(await many.locator('.run').count() === 40, 'more runs do not come on request');
    const control = page.locator('article.app[data-app-id="h-control"]');
    await control.locator('.run h3', { hasText: 'Normaler Lauf' }).waitFor();
    await control.locator('.run[data-run-id="1"] .run-head', { hasText: '1 Schritt' }).waitFor();
    check(!(await control.locator('.run[data-run-id="1"] .run-head').innerText()).includes('1 Schritte'), 'the plural of one step');
    await control.locator('.run[data-run-id="2"] .run-head', { hasText: 'Nr. 2' }).waitFor();
    await control.locator('.run[data-run-id="2"] .events li', { hasText: 'nach der ganzen Ansicht' }).waitFor();
    check(await control.locator('.run').count() === 2, `the control app shows ${await control.locator('.run').count()} runs, not 2`);
    const text = await page.locator('#apps').innerText();
    for (const bad of ['[native code]', 'Invalid Date', 'NaN.', 'undefined', '[object Object]']) {
      check(!text.includes(bad), `the dashboard shows "${bad}"`);
    }
    check(await page.locator('#apps .is-broken').count() === 0, 'a card or run could not be drawn');
    check(await page.locator('#apps img, #apps script, #apps b').count() === 0, 'app-provided markup became HTML');
    check(await page.evaluate(() => window.__xss) === undefined, 'app-provided markup ran script');
    check(await page.evaluate(() => ({}).polluted === undefined && ({}).status === undefined), 'an app polluted Object.prototype');
    await page.locator('article.app[data-app-id="h-proto"] .events .badge', { hasText: 'constructor' }).first().waitFor();
    await page.locator('article.app[data-app-id="h-times"] .events .ev-raw').first().waitFor();
    await noOverflow('hostile values at 1280 px');
    await shot('13-hostile');
    await axeCheck('the dashboard with hostile values');
    await page.setViewportSize({ width: 390, height: 844 });
    await noOverflow('hostile values at 390 px');
    await page.setViewportSize({ width: 1280, height: 900 });
    await cspClean();

    step = 'answers: numeric ids and options go back as sent, one answer at a time';
    const ids = page.locator('article.app[data-app-id="h-ids"] .run[data-run-id="1"]');
    const idsApp = sockets.find((s) => s.id === 'h-ids');
    for (const [option, text] of [['1234567', '1234567'], ['1e+21', '1e+21']]) {
      // While the answer is on its way, the request takes no second one.
      let letGo;
      const held = new Promise((r) => { letGo = r; });
      let passed;
      const through = new Promise((r) => { passed = r; });
      await page.route('**/api/reply', async (route) => { await held; await route.continue(); passed(); });
      await ids.locator('.pending button', { hasText: option }).click();
      const busyLocked = await ids.locator('.pending button, .pending input').evaluateAll((els) => els.every((e) => e.disabled));
      letGo();
      await through;
      await page.unroute('**/api/reply');
      check(busyLocked, 'a request takes a second answer while the first is on its way');
      const reply = await until(`the reply ${text}`, () => idsApp.received.find((m) => m.type === 'reply' && m.text === text));
      check(reply.request_id === '1234567' && reply.run_id === 1, `reply to a numeric request id: ${JSON.stringify(reply)}`);
    }
    for (const app of sockets.splice(0)) await app.close();

    step = 'logout';
    await page.locator('#logout').click();
    await page.locator('#view-login').waitFor();
    await page.reload();
    await page.locator('#view-login').waitFor();
    await shot('14-logged-out');

    step = 'sign in with a recovery code';
    await page.locator('#login-user').fill(admin);
    await page.locator('#login-pass').fill(password);
    await page.locator('#login-pass').press('Enter');
    await page.locator('#view-verify').waitFor();
    await page.locator('#verify-code').fill('00000');
    await page.locator('#verify-code').press('Enter');
    await page.locator('#verify-error', { hasText: 'Code ungültig' }).waitFor();
    await shot('15-verify');
    await axeCheck('the code entry');
    await page.locator('#verify-code').fill(codes[0].toUpperCase());
    await page.locator('#verify-code').press('Enter');
    await page.locator('#top-session').waitFor();
    await page.locator('.notice', { hasText: 'Noch 9 Codes übrig' }).waitFor();
    await shot('16-recovery-left');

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
    if (pageErrors.length) console.error(`--- script errors ---\n${pageErrors.join('\n')}`);
    if (consoleErrors.length) console.error(`--- console errors ---\n${consoleErrors.slice(-20).join('\n')}`);
    if (server) {
      const end = server.exited ? ` (exited: ${JSON.stringify(server.exited)})` : '';
      console.error(`--- server output${end} ---\n${server.tail()}`);
    }
    if (sim) console.error(`--- stand-in output ---\n${sim.tail()}`);
    console.log('0 passed, 1 failed');
    return 1;
  } finally {
    for (const app of sockets) app.ws.terminate();
    if (context) await context.close().catch(() => {});
    for (const c of children) await c.stop().catch(() => {});
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().then((code) => process.exit(code), (e) => { console.error(e); process.exit(1); });
