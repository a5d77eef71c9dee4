// Browser UI of vasmid-server: login with mandatory second factor, then the live
// dashboard over the WebSocket /api/web. No framework and no build step.
//
// Safety rule: every value that comes from an app (names, run fields, events,
// usage) reaches the page only through textContent, text nodes or setAttribute
// on inert attributes; nothing from an app is ever parsed as HTML or used as a
// link. The server's own QR image is shown as an <img> data URL, so even it
// cannot run script.
'use strict';

(() => {
  const MAX_EVENTS = 600;       // the server keeps as many per run
  const EVENTS_COLLAPSED = 3;   // newest events of a folded run
  const EVENTS_SHOWN = 12;      // newest events of an unfolded run
  const EVENTS_MORE = 50;       // older events added per request
  const RUNS_SHOWN = 20;        // runs drawn per app; more on request
  const AUTO_EXPAND_UP_TO = 3;  // a dashboard of this few apps shows them unfolded
  const NAME_MAX = 200;         // characters of a name, title or label shown
  const TEXT_MAX = 2000;        // characters of a free text shown
  const OPTIONS_MAX = 20;       // answer buttons of one request
  const BIG = 1e15;             // numbers from here on are shown in powers of ten
  const FEW_RECOVERY_LEFT = 3;  // warn at or below this many recovery codes
  const BACKOFF_FIRST_MS = 1000;
  const BACKOFF_MAX_MS = 30000;
  const CLOSE_UNAUTHORIZED = 4401;

  const $ = (id) => document.getElementById(id);
  const VIEWS = ['view-loading', 'view-login', 'view-setup', 'view-recovery', 'view-verify', 'view-dashboard'];
  const nf = new Intl.NumberFormat('de-DE');
  const sci = new Intl.NumberFormat('de-DE', { notation: 'scientific', maximumFractionDigits: 3 });
  const euro = new Intl.NumberFormat('de-DE', { style: 'currency', currency: 'EUR' });

  const session = { user: '', serverVersion: '' };

  // ---------------------------------------------------------------- helpers

  // Builds an element; strings among the children become text nodes.
  function h(tag, props, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else if (k === 'disabled' || k === 'hidden' || k === 'required') e[k] = Boolean(v);
      else e.setAttribute(k, String(v));
    }
    for (const c of children.flat()) if (c !== null && c !== undefined && c !== false) e.append(c);
    return e;
  }

  // replaceChildren without the holes that optional parts leave.
  const fill = (el, ...children) => el.replaceChildren(...children.flat().filter((c) => c !== null && c !== undefined && c !== false));

  let uid = 0;
  const nextId = (p) => `${p}-${++uid}`;

  const num = (v) => (!Number.isFinite(v) ? String(v) : Math.abs(v) >= BIG ? sci.format(v) : nf.format(v));
  const plural = (n, one, many) => `${num(n)} ${n === 1 ? one : many}`;

  // Any JSON value as display text, at most max characters.
  function asText(v, max = TEXT_MAX) {
    if (v === null || v === undefined) return '–';
    if (typeof v === 'string') return cut(v, max);
    if (typeof v === 'number') return num(v);
    if (typeof v === 'boolean') return v ? 'ja' : 'nein';
    let s;
    try { s = JSON.stringify(v); } catch { s = Object.prototype.toString.call(v); }
    return cut(s, max);
  }
  // A long text keeps its start and says how long it was.
  const cut = (s, max) => (s.length <= max ? s : `${s.slice(0, max)}… [${nf.format(s.length)} Zeichen]`);
  // App text in its own bidi island: its direction marks stay inside.
  const bidi = (text) => h('bdi', { text });
  // An own data property, whatever the key ("__proto__" included).
  const setOwn = (o, k, v) => Object.defineProperty(o, k, { value: v, enumerable: true, writable: true, configurable: true });
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const isEmpty = (v) => v === undefined || v === null || v === false || v === 0 || v === '' ||
    (Array.isArray(v) && v.length === 0) || (isObject(v) && Object.keys(v).length === 0);

  // Seconds since the epoch within the range of Date, else null (shown as given).
  const MAX_TIME_S = 8.64e12;
  function asTime(v) {
    const n = typeof v === 'number' ? v : (typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN);
    return Number.isFinite(n) && n > 0 && n <= MAX_TIME_S ? n : null;
  }

  function relative(seconds) {
    const d = Math.round(Date.now() / 1000 - seconds);
    if (d < -5) return 'in der Zukunft';
    if (d < 5) return 'gerade eben';
    if (d < 60) return `vor ${d} s`;
    if (d < 3600) return `vor ${Math.floor(d / 60)} min`;
    if (d < 86400) return `vor ${Math.floor(d / 3600)} h`;
    const days = Math.floor(d / 86400);
    return days === 1 ? 'vor 1 Tag' : `vor ${days} Tagen`;
  }
  const absolute = (s) => new Date(s * 1000).toLocaleString('de-DE');
  function clock(s) {
    const d = new Date(s * 1000);
    const sameDay = d.toDateString() === new Date().toDateString();
    return sameDay ? d.toLocaleTimeString('de-DE')
      : d.toLocaleString('de-DE', { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' });
  }

  // A <time> that keeps its relative text fresh (see the ticker at the end).
  function timeEl(v, never = '–') {
    const s = asTime(v);
    if (s === null) return v === 0 || v === undefined || v === null ? h('span', { text: never }) : bidi(asText(v, NAME_MAX));
    return h('time', { datetime: new Date(s * 1000).toISOString(), title: absolute(s), 'data-rel': s, text: relative(s) });
  }

  function toInt(v) {
    if (typeof v === 'number' && Number.isFinite(v)) return Math.trunc(v);
    if (typeof v === 'boolean') return v ? 1 : 0;
    if (typeof v === 'string' && /^\s*[+-]?\d+(_\d+)*\s*$/.test(v)) return Number(v.replace(/_/g, ''));
    return null;
  }

  // ---------------------------------------------------------------- HTTP

  class ApiError extends Error {
    constructor(status, message) { super(message); this.status = status; }
  }

  function detailOf(body, status) {
    const d = body && body.detail;
    if (typeof d === 'string' && d) return d;
    if (Array.isArray(d) && d.length) {
      const parts = d.map((x) => (x && typeof x.msg === 'string' ? x.msg : asText(x)));
      return `Eingabe ungültig: ${parts.join('; ')}`;
    }
    if (status === 429) return 'Zu viele Versuche – bitte später erneut versuchen.';
    return `Der Server meldet einen Fehler (${status}).`;
  }

  async function api(method, path, body) {
    const init = { method, credentials: 'same-origin', cache: 'no-store', headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch {
      throw new ApiError(0, 'Der Server ist nicht erreichbar.');
    }
    let data = null;
    try { data = await res.json(); } catch { data = null; }
    if (!res.ok) throw new ApiError(res.status, detailOf(data, res.status));
    return data;
  }

  // An error text, tied to the fields it is about.
  function showError(el, err, ...fields) {
    clearError(el);
    el.textContent = err instanceof Error ? err.message : String(err);
    el.hidden = false;
    for (const f of fields) {
      f.setAttribute('aria-invalid', 'true');
      f.setAttribute('aria-describedby', el.id);
    }
  }
  function clearError(el) {
    el.textContent = '';
    el.hidden = true;
    for (const f of document.querySelectorAll(`[aria-describedby="${el.id}"]`)) {
      f.removeAttribute('aria-invalid');
      f.removeAttribute('aria-describedby');
    }
  }

  // Runs request() with the form's controls disabled; afterwards focus returns
  // to where it was, so keyboard users keep their place. Resolves to
  // { result } or { error }.
  async function busy(form, request) {
    const controls = [...form.querySelectorAll('button, input, textarea')];
    const was = controls.map((c) => c.disabled);
    const focused = form.contains(document.activeElement) ? document.activeElement : null;
    controls.forEach((c) => { c.disabled = true; });
    form.setAttribute('aria-busy', 'true');
    try {
      return { result: await request() };
    } catch (error) {
      return { error };
    } finally {
      controls.forEach((c, i) => { c.disabled = was[i]; });
      form.removeAttribute('aria-busy');
      if (focused && focused.isConnected && !focused.disabled && document.activeElement === document.body) focused.focus();
    }
  }

  // A two-step form: shows the server's text on failure and selects the field
  // to retry; a lost session leads back to the login.
  async function submitForm(form, errEl, retry, request, onOk) {
    clearError(errEl);
    const { result, error } = await busy(form, request);
    if (!error) return onOk(result);
    if (error.status === 401 && error.message === 'Nicht angemeldet') return toLogin(error.message);
    showError(errEl, error, ...(retry ? [retry] : []));
    if (retry) retry.select();
    return undefined;
  }

  // ---------------------------------------------------------------- views

  function show(view, focus) {
    for (const v of VIEWS) $(v).hidden = v !== view;
    $('top-session').hidden = view !== 'view-dashboard';
    updateHeader();
    const target = focus ? $(focus) : $(view).querySelector('h1');
    if (target) target.focus();
  }

  function toLogin(message) {
    stopSocket();
    clearDashboard();
    $('login-form').reset();
    const err = $('login-error');
    if (message) showError(err, message); else clearError(err);
    show('view-login', 'login-user');
  }

  async function proceed(stage) {
    if (stage === 'full') return enterDashboard();
    if (stage === 'otp') {
      $('verify-form').reset();
      clearError($('verify-error'));
      return show('view-verify', 'verify-code');
    }
    if (stage === 'setup_2fa') return startSetup();
    return toLogin('Unbekannter Anmeldeschritt – bitte erneut anmelden.');
  }

  // ---------------------------------------------------------------- login

  $('login-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const form = e.currentTarget;
    const err = $('login-error');
    clearError(err);
    const username = $('login-user').value;
    const password = $('login-pass').value;
    if (!username || !password) {
      return showError(err, 'Bitte Benutzername und Passwort eingeben.', ...[$('login-user'), $('login-pass')].filter((f) => !f.value));
    }
    return submitForm(form, err, $('login-pass'), () => api('POST', 'api/login', { username, password }), (r) => {
      session.user = r.user;
      $('login-pass').value = '';
      return proceed(r.next);
    });
  });

  for (const b of document.querySelectorAll('.js-back')) {
    b.addEventListener('click', () => toLogin());
  }

  // ---------------------------------------------------------------- setup

  function groupSecret(s) { return String(s).replace(/\s+/g, '').replace(/(.{4})(?=.)/g, '$1 '); }

  async function startSetup() {
    let r;
    try {
      r = await api('GET', 'api/2fa/setup');
    } catch (ex) {
      if (ex.status === 401) return toLogin(ex.message);
      return toLogin(ex.message);
    }
    const img = $('setup-qr');
    if (typeof r.qr_svg === 'string' && r.qr_svg.trim().startsWith('<')) {
      img.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(r.qr_svg)}`;
      img.hidden = false;
      $('setup-noqr').hidden = true;
    } else {
      img.removeAttribute('src');
      img.hidden = true;
      $('setup-noqr').hidden = false;
    }
    $('setup-secret').textContent = groupSecret(r.secret);
    $('setup-secret').dataset.raw = r.secret;
    const link = $('setup-uri');
    const uri = typeof r.uri === 'string' && r.uri.startsWith('otpauth://') ? r.uri : '';
    link.hidden = !uri;
    if (uri) link.href = uri;
    $('setup-form').reset();
    clearError($('setup-error'));
    show('view-setup', 'setup-title');
  }

  $('setup-copy').addEventListener('click', async (e) => {
    const ok = await copyText($('setup-secret').dataset.raw || '');
    flash(e.currentTarget, ok ? 'Kopiert' : 'Nicht möglich');
  });

  $('setup-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const form = e.currentTarget;
    const err = $('setup-error');
    clearError(err);
    const code = $('setup-code').value;
    if (!code.trim()) return showError(err, 'Bitte den Code aus der App eingeben.', $('setup-code'));
    return submitForm(form, err, $('setup-code'), () => api('POST', 'api/2fa/enable', { code }), (r) => {
      session.user = r.user;
      showRecovery(Array.isArray(r.recovery_codes) ? r.recovery_codes : []);
    });
  });

  // ---------------------------------------------------------------- recovery codes

  let recoveryCodes = [];

  function showRecovery(codes) {
    recoveryCodes = codes.map(String);
    const list = $('recovery-list');
    list.replaceChildren(...recoveryCodes.map((c) => h('li', { text: c })));
    $('recovery-saved').checked = false;
    $('recovery-done').disabled = true;
    $('recovery-status').textContent = '';
    show('view-recovery', 'recovery-title');
  }

  function recoveryFileText() {
    return [
      `Vasmid Server – Wiederherstellungscodes für ${session.user}`,
      `Erstellt am ${new Date().toLocaleString('de-DE')}. Jeder Code gilt genau einmal.`,
      '',
      ...recoveryCodes,
      '',
    ].join('\n');
  }

  $('recovery-copy').addEventListener('click', async () => {
    const ok = await copyText(recoveryCodes.join('\n'));
    $('recovery-status').textContent = ok ? 'In die Zwischenablage kopiert.' : 'Kopieren nicht möglich – bitte abschreiben oder herunterladen.';
  });

  $('recovery-download').addEventListener('click', () => {
    const blob = new Blob([recoveryFileText()], { type: 'text/plain;charset=utf-8' });
    const url = URL.createObjectURL(blob);
    const a = h('a', { href: url, download: 'vasmid-wiederherstellungscodes.txt' });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
    $('recovery-status').textContent = 'Datei heruntergeladen.';
  });

  $('recovery-saved').addEventListener('change', (e) => {
    $('recovery-done').disabled = !e.currentTarget.checked;
  });

  $('recovery-done').addEventListener('click', () => {
    recoveryCodes = [];
    $('recovery-list').replaceChildren();
    enterDashboard();
  });

  async function copyText(text) {
    try {
      if (navigator.clipboard && window.isSecureContext) {
        await navigator.clipboard.writeText(text);
        return true;
      }
    } catch { /* fall back below */ }
    const ta = h('textarea', { class: 'visually-hidden', 'aria-hidden': 'true' });
    ta.value = text;
    document.body.append(ta);
    ta.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } catch { ok = false; }
    ta.remove();
    return ok;
  }

  function flash(button, text) {
    const old = button.textContent;
    button.textContent = text;
    setTimeout(() => { button.textContent = old; }, 1500);
  }

  // ---------------------------------------------------------------- verify

  $('verify-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const form = e.currentTarget;
    const err = $('verify-error');
    clearError(err);
    const code = $('verify-code').value;
    if (!code.trim()) return showError(err, 'Bitte einen Code eingeben.', $('verify-code'));
    return submitForm(form, err, $('verify-code'), () => api('POST', 'api/2fa/verify', { code }), (r) => {
      session.user = r.user;
      enterDashboard();
      recoveryNotice(r.used, r.recovery_left);
    });
  });

  function recoveryNotice(used, left) {
    const n = Number(left);
    if (!Number.isFinite(n)) return;
    const few = n <= FEW_RECOVERY_LEFT;
    let text;
    if (used === 'recovery') {
      text = `Mit einem Wiederherstellungscode angemeldet. Noch ${n} ${n === 1 ? 'Code' : 'Codes'} übrig.`;
    } else {
      text = `Angemeldet. ${n} ${n === 1 ? 'Wiederherstellungscode' : 'Wiederherstellungscodes'} übrig.`;
    }
    if (n === 0) text += ' Bitte die Zwei-Faktor-Anmeldung neu einrichten lassen (vasmid-server user reset-2fa).';
    else if (few) text += ' Bitte bald die Zwei-Faktor-Anmeldung neu einrichten lassen.';
    notice(text, few ? 'warn' : 'info', few ? 'alert' : 'status');
  }

  function notice(text, kind, role = 'status') {
    const close = h('button', { type: 'button', class: 'btn btn-small', text: 'Schließen' });
    const n = h('div', { class: `notice notice-${kind}`, role }, h('span', { text }), close);
    close.addEventListener('click', () => { n.remove(); $('dash-title').focus(); });
    $('notices').append(n);
    return n;
  }

  // ---------------------------------------------------------------- dashboard data

  // Labels of the values the apps agree on. Maps, so that an app's "constructor"
  // or "__proto__" is just an unknown name and never a property of Object.
  const STATUS = new Map([
    ['running', { label: 'läuft', cls: 'badge-run', one: 'läuft', many: 'laufen' }],
    ['waiting', { label: 'wartet auf Antwort', cls: 'badge-warn', one: 'wartet', many: 'warten' }],
    ['done', { label: 'fertig', cls: 'badge-on', one: 'fertig', many: 'fertig' }],
    ['stopped', { label: 'gestoppt', cls: '', one: 'gestoppt', many: 'gestoppt' }],
    ['failed', { label: 'fehlgeschlagen', cls: 'badge-bad', one: 'fehlgeschlagen', many: 'fehlgeschlagen' }],
    ['error', { label: 'Fehler', cls: 'badge-bad', one: 'mit Fehler', many: 'mit Fehler' }],
  ]);
  const FINISHED = new Set(['done', 'stopped', 'failed']);
  const KINDS = new Map([
    ['status', 'Status'], ['step', 'Schritt'], ['question', 'Frage'], ['answer', 'Antwort'], ['message', 'Nachricht'],
    ['note', 'Hinweis'], ['error', 'Fehler'], ['log', 'Protokoll'],
  ]);
  const KIND_CLASS = new Map([['question', 'badge-warn'], ['error', 'badge-bad'], ['answer', 'badge-on']]);
  const USAGE_LABELS = new Map([
    ['requests', 'Anfragen'], ['tokens_in', 'Tokens ein'], ['tokens_out', 'Tokens aus'], ['cost_eur', 'Kosten'],
    ['tokens', 'Tokens'], ['cost', 'Kosten'],
  ]);
  const RUN_KNOWN = new Set(['run_id', 'title', 'status', 'started', 'updated', 'steps', 'pending', 'events', 'request_id']);
  const EVENT_KNOWN = new Set(['t', 'run_id', 'kind', 'text', 'user', 'request_id']);
  const PENDING_KNOWN = new Set(['request_id', 'prompt', 'text', 'question', 'options']);

  // App id -> entry: { id, view (the app's public view as received), runs (run
  // key -> run object of view.runs), expanded, runsShown, card, runViews
  // (run key -> its DOM parts), dirtyAll, dirtyRuns, open (open requests) }.
  const apps = new Map();
  let appOrder = [];
  let orderDirty = false;
  let live = false;           // the current socket has delivered its snapshot
  let liveDirty = false;
  const dirty = new Set();    // entries to redraw in the next frame
  let frame = 0;
  let fallback = 0;

  function clearDashboard() {
    apps.clear();
    appOrder = [];
    dirty.clear();
    $('apps').replaceChildren();
    $('notices').replaceChildren();
    clearError($('dash-error'));
    updateHeader();
  }

  // The app id exactly as the server keeps it (a text as a rule).
  const idOf = (v) => (typeof v === 'string' ? v : asText(v, Infinity));
  // A value that goes back to the app (request id, answer option) as it was
  // sent: a text unchanged, anything else in its JSON form, never localised.
  const asSent = (v) => (typeof v === 'string' ? v : JSON.stringify(v) ?? String(v));

  const runKeyOf = (run) => {
    const id = isObject(run) ? toInt(run.run_id) : null;
    return id === null ? null : String(id);
  };

  // The number the server files a run under; the view does not carry it. A
  // non-empty run_id is it. A run whose run_id is empty or missing got it from
  // its events (an event with an empty run in its snapshot is filed under its
  // own run_id), so its newest event still carries it.
  function filedKeyOf(run) {
    if (!isObject(run)) return null;
    if (!isEmpty(run.run_id)) return runKeyOf(run);
    const events = Array.isArray(run.events) ? run.events : [];
    const newest = events[events.length - 1];
    const fromEvent = isObject(newest) && !isEmpty(newest.run_id) ? runKeyOf(newest) : null;
    return fromEvent !== null && fromEvent !== '0' ? fromEvent : runKeyOf(run);
  }

  // A run's key in the app's index: its filed number, else its place in the list.
  function indexRuns(entry) {
    entry.runs = new Map();
    const list = Array.isArray(entry.view.runs) ? entry.view.runs : [];
    entry.list = [];
    list.forEach((run, i) => {
      let key = filedKeyOf(run) ?? `#${i}`;
      if (entry.runs.has(key)) key = `#${i}`;
      entry.runs.set(key, run);
      entry.list.push(key);
    });
  }

  function touch(entry, runKey) {
    if (runKey === undefined) entry.dirtyAll = true; else entry.dirtyRuns.add(runKey);
    dirty.add(entry);
    schedule();
  }

  function schedule() {
    if (frame) return;
    frame = requestAnimationFrame(flush);
    // A page in the background gets no frames, and its tab title still has to follow.
    fallback = setTimeout(flush, 1000);
  }

  // A new app starts unfolded only on a dashboard of a few apps.
  function entryFor(id, expanded) {
    let entry = apps.get(id);
    if (!entry) {
      entry = { id, view: {}, runs: new Map(), list: [], expanded, runsShown: RUNS_SHOWN,
        card: null, runViews: new Map(), dirtyAll: true, dirtyRuns: new Set(), open: 0 };
      apps.set(id, entry);
    }
    return entry;
  }

  function setView(entry, view) {
    entry.view = view;
    indexRuns(entry);
    touch(entry);
  }

  function applyState(msg) {
    if (typeof msg.server_version === 'string') setServerVersion(msg.server_version);
    const clients = Array.isArray(msg.clients) ? msg.clients : [];
    const seen = new Set();
    const few = clients.length <= AUTO_EXPAND_UP_TO;
    appOrder = [];
    for (const c of clients) {
      if (!isObject(c)) continue;
      const id = idOf(c.id);
      if (seen.has(id)) continue;
      seen.add(id);
      appOrder.push(id);
      setView(entryFor(id, few), c);
    }
    for (const [id, entry] of [...apps]) {
      if (seen.has(id)) continue;
      if (entry.card) entry.card.root.remove();
      apps.delete(id);
      dirty.delete(entry);
    }
    orderDirty = true;
    schedule();
  }

  function applyClient(c) {
    if (!isObject(c)) return;
    const id = idOf(c.id);
    if (!apps.has(id)) { appOrder.push(id); orderDirty = true; }
    setView(entryFor(id, apps.size < AUTO_EXPAND_UP_TO), c);
  }

  // The server stamps every app frame it handles; the browser sees it as now.
  function seenNow(entry) {
    entry.view.online = true;
    entry.view.last_seen = Date.now() / 1000;
  }

  // An app whose first frame was an event or usage is known to the browsers
  // only by that message: it joins as a new, online app named by its id.
  function entryOfMessage(msg) {
    const id = idOf(msg.client_id);
    if (!apps.has(id)) {
      appOrder.push(id);
      orderDirty = true;
      setView(entryFor(id, apps.size < AUTO_EXPAND_UP_TO), { id, name: id, online: true, last_seen: 0, usage: {}, runs: [] });
    }
    return apps.get(id);
  }

  function applyEvent(msg) {
    const entry = entryOfMessage(msg);
    const snap = isObject(msg.run) ? msg.run : {};
    const event = msg.event;
    // The server's rule: the run's run_id when non-empty, else the event's; 0 is no run.
    let key = isEmpty(snap.run_id) ? null : runKeyOf(snap);
    if (key === null && isObject(event) && !isEmpty(event.run_id)) key = runKeyOf(event);
    if (key === null || key === '0') return;
    let run = entry.runs.get(key);
    if (!isObject(run)) {
      run = { events: [] };
      if (!Array.isArray(entry.view.runs)) entry.view.runs = [];
      entry.view.runs.unshift(run);  // the newest run: the server lists it first too
      entry.runs.set(key, run);
      entry.list.unshift(key);
      entry.dirtyAll = true;
    }
    for (const [k, v] of Object.entries(snap)) if (k !== 'events') setOwn(run, k, v);
    if (!Array.isArray(run.events)) setOwn(run, 'events', []);
    run.events.push(event);
    if (run.events.length > MAX_EVENTS) run.events.splice(0, run.events.length - MAX_EVENTS);
    seenNow(entry);
    touch(entry, key);
  }

  function applyUsage(msg) {
    const entry = entryOfMessage(msg);
    entry.view.usage = msg.usage;
    seenNow(entry);
    touch(entry);
  }

  function setServerVersion(v) {
    session.serverVersion = v;
    $('server-version').textContent = v ? `Version ${cut(v, NAME_MAX)}` : '';
  }

  function setLive(on) {
    if (live === on) return;
    live = on;
    liveDirty = true;
    for (const entry of apps.values()) { entry.dirtyAll = true; dirty.add(entry); }
    schedule();
  }

  // ---------------------------------------------------------------- dashboard rendering

  // One frame draws every change since the last: only the cards that changed,
  // each on its own, so one app that cannot be drawn leaves the others standing.
  function flush() {
    cancelAnimationFrame(frame);
    clearTimeout(fallback);
    frame = 0;
    if (liveDirty) {
      liveDirty = false;
      $('view-dashboard').classList.toggle('is-stale', !live);
      $('stale').hidden = live;
      $('reset-open').disabled = !live;
    }
    for (const entry of dirty) drawApp(entry);
    dirty.clear();
    if (orderDirty) { orderDirty = false; placeApps(); }
    updateHeader();
  }

  // Draws one app now (the jump to a request needs its run at once).
  function drawApp(entry) {
    if (!apps.has(entry.id)) return;
    if (!entry.card) entry.card = makeAppCard(entry);
    try {
      renderApp(entry);
      entry.card.root.classList.remove('is-broken');
      entry.card.broken.hidden = true;
    } catch (ex) {
      console.error('app card', entry.id, ex);
      entry.open = 0;
      entry.card.root.classList.add('is-broken');
      entry.card.broken.hidden = false;
    }
    entry.dirtyAll = false;
    entry.dirtyRuns.clear();
  }

  function placeApps() {
    const box = $('apps');
    let i = 0;
    for (const id of appOrder) {
      const entry = apps.get(id);
      if (!entry) continue;
      if (!entry.card) drawApp(entry);
      const root = entry.card.root;
      if (box.children[i] !== root) box.insertBefore(root, box.children[i] || null);
      i += 1;
    }
    $('dash-empty').hidden = apps.size > 0;
  }

  function openTotal() {
    let n = 0;
    for (const entry of apps.values()) n += entry.open;
    return n;
  }

  // The header's count of open requests and the tab title, which carry the
  // state even while the page is scrolled or in the background.
  function updateHeader() {
    const onDash = !$('view-dashboard').hidden;
    const n = onDash ? openTotal() : 0;
    $('open-count').textContent = n === 0 ? 'Keine offene Anfrage' : plural(n, 'offene Anfrage', 'offene Anfragen');
    $('open-count').classList.toggle('has-open', n > 0);
    $('next-open').hidden = n === 0;
    const conn = $('conn').dataset.state;
    const prefix = !onDash ? '' : conn === 'off' ? 'Getrennt – ' : conn === 'wait' ? 'Verbinde – ' : '';
    const title = `${n > 0 ? `(${n}) ` : ''}${prefix}Vasmid Server`;
    if (document.title !== title) document.title = title;
  }

  function makeAppCard(entry) {
    const nameId = nextId('app');
    const bodyId = nextId('appbody');
    const toggle = h('button', { type: 'button', class: 'app-toggle', 'aria-expanded': 'false', 'aria-controls': bodyId });
    const name = h('h2', { id: nameId, class: 'app-name' }, toggle);
    const badge = h('span', { class: 'badge' });
    const summary = h('span', { class: 'app-sum' });
    const open = h('span', { class: 'badge badge-warn app-open', hidden: true });
    const seen = h('span', { class: 'app-seen' });
    const broken = h('p', { class: 'broken', hidden: true, text: 'Diese App sendet Daten, die sich nicht anzeigen lassen.' });
    const meta = h('div', { class: 'meta' });
    const usage = h('dl', { class: 'usage' });
    const offline = h('p', { class: 'app-note', hidden: true });
    const runs = h('div', { class: 'runs' });
    const moreRuns = h('button', { type: 'button', class: 'btn btn-small more-runs', hidden: true });
    const body = h('div', { class: 'app-body', id: bodyId, hidden: true }, meta, usage, offline, runs, moreRuns);
    const root = h('article', { class: 'app', 'aria-labelledby': nameId, 'data-app-id': entry.id },
      h('div', { class: 'app-head' }, badge, name, summary, open, seen), broken, body);
    toggle.addEventListener('click', () => {
      entry.expanded = !entry.expanded;
      entry.dirtyAll = true;  // runs are not kept current while folded
      drawApp(entry);
    });
    moreRuns.addEventListener('click', () => {
      entry.runsShown += RUNS_SHOWN;
      drawApp(entry);
    });
    return { root, toggle, badge, summary, open, seen, broken, body, meta, usage, offline, runs, moreRuns };
  }

  function renderUsage(dl, usage) {
    const items = [];
    if (isObject(usage)) {
      for (const [k, v] of Object.entries(usage)) {
        const text = k === 'cost_eur' && typeof v === 'number' && Math.abs(v) < BIG ? euro.format(v) : asText(v);
        items.push(h('div', {}, h('dt', {}, bidi(USAGE_LABELS.get(k) ?? cut(k, NAME_MAX))), h('dd', {}, bidi(text))));
      }
    } else if (!isEmpty(usage)) {
      items.push(h('div', {}, h('dt', { text: 'Verbrauch' }), h('dd', {}, bidi(asText(usage)))));
    }
    fill(dl, ...items);
    dl.hidden = items.length === 0;
  }

  const appName = (view) => asText(isEmpty(view.name) ? view.id : view.name, NAME_MAX);
  const isOnline = (view) => view.online === true;

  // "3 Läufe: 1 läuft · 2 warten", counted over every run, shown or not.
  function runSummary(entry) {
    const counts = new Map();
    let other = 0;
    let open = 0;
    for (const run of entry.runs.values()) {
      const status = isObject(run) && typeof run.status === 'string' && STATUS.has(run.status) ? run.status : null;
      if (status) counts.set(status, (counts.get(status) || 0) + 1); else other += 1;
      if (isObject(run) && pendingOf(run) && !FINISHED.has(run.status)) open += 1;
    }
    const total = entry.runs.size;
    if (total === 0) return { text: 'Keine Läufe', open };
    const parts = [...STATUS].filter(([k]) => counts.has(k)).map(([k, s]) => {
      const n = counts.get(k);
      return `${nf.format(n)} ${n === 1 ? s.one : s.many}`;
    });
    if (other) parts.push(`${nf.format(other)} mit anderem Status`);
    return { text: `${plural(total, 'Lauf', 'Läufe')}: ${parts.join(' · ')}`, open };
  }

  function renderApp(entry) {
    const { view, card } = entry;
    const id = entry.id;
    const online = isOnline(view);
    const name = appName(view);
    card.toggle.replaceChildren(bidi(name));
    card.toggle.setAttribute('aria-expanded', String(entry.expanded));
    card.root.classList.toggle('is-offline', !online);
    card.root.classList.toggle('is-open', entry.expanded);
    card.badge.className = `badge badge-state ${online ? (live ? 'badge-on' : '') : 'badge-off'}`;
    card.badge.textContent = online ? (live ? 'online' : 'zuletzt online') : 'offline';
    const sum = runSummary(entry);
    entry.open = online ? sum.open : 0;
    card.summary.textContent = sum.text;
    card.open.hidden = sum.open === 0;
    card.open.textContent = sum.open ? plural(sum.open, 'offene Anfrage', 'offene Anfragen') : '';
    fill(card.seen, 'zuletzt gesehen ', timeEl(view.last_seen, 'nie'));

    card.body.hidden = !entry.expanded;
    if (!entry.expanded) return;  // the details are drawn on demand only
    const lang = view.language === 'de' ? 'Deutsch' : view.language === 'en' ? 'Englisch' : asText(view.language, NAME_MAX);
    fill(card.meta,
      isEmpty(view.name) || view.name === id ? null : h('span', {}, 'ID ', h('code', {}, bidi(cut(id, NAME_MAX)))),
      h('span', {}, 'Version ', bidi(isEmpty(view.version) ? '–' : asText(view.version, NAME_MAX))),
      h('span', {}, 'Sprache ', bidi(lang)),
    );
    renderUsage(card.usage, view.usage);
    card.offline.hidden = online;
    card.offline.textContent = online ? '' : 'Die App ist offline: Antworten, Nachrichten und Stoppen sind erst wieder möglich, wenn sie sich meldet.';

    const shown = entry.list.slice(0, entry.runsShown);
    const keep = new Set(shown);
    for (const [key, rv] of [...entry.runViews]) {
      if (!keep.has(key)) { rv.root.remove(); entry.runViews.delete(key); }
    }
    shown.forEach((key, i) => {
      let rv = entry.runViews.get(key);
      const fresh = !rv;
      if (fresh) { rv = makeRun(entry, key); entry.runViews.set(key, rv); }
      if (fresh || entry.dirtyAll || entry.dirtyRuns.has(key)) drawRun(entry, rv);
      if (card.runs.children[i] !== rv.root) card.runs.insertBefore(rv.root, card.runs.children[i] || null);
    });
    let none = card.runs.querySelector('.runs-empty');
    if (shown.length === 0 && !none) card.runs.append(h('p', { class: 'runs-empty', text: 'Keine Läufe.' }));
    if (shown.length > 0 && none) none.remove();
    const hiddenRuns = entry.list.length - shown.length;
    card.moreRuns.hidden = hiddenRuns <= 0;
    card.moreRuns.textContent = hiddenRuns > 0
      ? `Weitere Läufe anzeigen (${nf.format(Math.min(hiddenRuns, RUNS_SHOWN))} von ${nf.format(hiddenRuns)})` : '';
  }

  function makeRun(entry, key) {
    const titleId = nextId('run');
    const statusId = nextId('runstatus');
    const noteId = nextId('runnote');
    const head = h('div', { class: 'run-head' });
    const pending = h('div', { class: 'pending', hidden: true });
    const events = h('ol', { class: 'events', 'aria-label': 'Neueste Ereignisse' });
    const older = h('button', { type: 'button', class: 'btn btn-small', hidden: true });
    const toggle = h('button', { type: 'button', class: 'btn btn-small run-toggle', 'aria-expanded': 'false' });
    const fields = h('dl', { class: 'fields' });
    const status = h('p', { class: 'run-status', id: statusId, role: 'status', 'aria-live': 'polite' });
    const note = h('p', { class: 'run-note', id: noteId, hidden: true });

    const msgId = nextId('msg');
    const msgInput = h('input', { id: msgId, name: 'text', autocomplete: 'off' });
    const msgForm = h('form', { class: 'inline-form', novalidate: '' },
      h('div', { class: 'grow' }, h('label', { for: msgId, text: 'Nachricht an den Lauf' }), msgInput),
      h('button', { type: 'submit', class: 'btn', text: 'Senden' }));
    const stopBtn = h('button', { type: 'button', class: 'btn btn-danger js-stop', text: 'Lauf stoppen' });
    const confirmYes = h('button', { type: 'button', class: 'btn btn-danger js-stop-confirm', text: 'Ja, stoppen' });
    const confirmNo = h('button', { type: 'button', class: 'btn js-stop-cancel', text: 'Abbrechen' });
    const confirm = h('div', { class: 'stop-confirm', role: 'group', 'aria-label': 'Stopp bestätigen', hidden: true },
      h('span', { text: 'Lauf wirklich stoppen?' }), confirmYes, confirmNo);
    const stopBox = h('div', { class: 'stop-box' }, stopBtn, confirm);
    // One fieldset carries every action of the run, so one flag locks them all.
    const acts = h('fieldset', { class: 'acts', 'aria-describedby': noteId },
      h('legend', { class: 'visually-hidden', text: 'Aktionen' }), pending,
      h('div', { class: 'run-actions' }, msgForm, stopBox));
    const more = h('div', { class: 'run-more', hidden: true }, fields);
    const broken = h('p', { class: 'broken', hidden: true, text: 'Dieser Lauf enthält Daten, die sich nicht anzeigen lassen.' });
    const root = h('article', { class: 'run', 'aria-labelledby': titleId },
      head, broken, note, acts, status, events, older, more, toggle);

    const rv = { key, root, titleId, statusId, head, pending, events, older, toggle, fields, status, note, acts, msgForm,
      msgInput, stopBtn, stopBox, confirm, confirmYes, more, broken, pendingSig: null, expanded: false,
      eventsShown: EVENTS_SHOWN, confirming: false };

    msgForm.addEventListener('submit', (e) => {
      e.preventDefault();
      send(entry, rv, msgForm, msgInput, { text: msgInput.value, request_id: '' });
    });
    toggle.addEventListener('click', () => {
      rv.expanded = !rv.expanded;
      drawRun(entry, rv);
    });
    older.addEventListener('click', () => {
      rv.eventsShown += EVENTS_MORE;
      drawRun(entry, rv);
    });
    stopBtn.addEventListener('click', () => {
      rv.confirming = true;
      drawRun(entry, rv);
      confirmNo.focus();
    });
    confirmNo.addEventListener('click', () => {
      rv.confirming = false;
      drawRun(entry, rv);
      stopBtn.focus();
    });
    confirmYes.addEventListener('click', () => stopRun(entry, rv));
    return rv;
  }

  // The run's id as the server files it: its key (a run_id of 0 in the run
  // itself may have been overruled by the event's).
  const runIdOf = (rv) => (/^-?\d+$/.test(rv.key) && Number.isSafeInteger(Number(rv.key)) ? Number(rv.key) : null);

  function pendingOf(run) {
    const p = run.pending;
    if (isEmpty(p)) return null;
    const runRequest = typeof run.request_id === 'string' ? run.request_id : '';
    if (isObject(p)) {
      const rid = p.request_id;
      return {
        requestId: typeof rid === 'string' ? rid : (rid !== undefined && !isEmpty(rid) ? asSent(rid) : runRequest),
        prompt: p.prompt ?? p.text ?? p.question ?? '',
        options: Array.isArray(p.options) ? p.options.slice(0, OPTIONS_MAX) : [],
        extra: Object.entries(p).filter(([k]) => !PENDING_KNOWN.has(k)),
      };
    }
    return { requestId: runRequest, prompt: p, options: [], extra: [] };
  }

  // Why the actions of a run are locked, or null when they are not.
  function lockReason(entry, run, rid) {
    if (!live) return 'Keine Verbindung zum Server – Aktionen sind gesperrt, bis sie wieder steht.';
    if (!isOnline(entry.view)) return 'Die App ist offline – Aktionen sind gesperrt.';
    if (FINISHED.has(run.status)) return 'Der Lauf ist beendet und nimmt keine Nachricht mehr an.';
    if (rid === null) return 'Der Lauf hat keine Nummer – Aktionen sind nicht möglich.';
    return null;
  }

  function drawRun(entry, rv) {
    try {
      renderRun(entry, rv);
      rv.broken.hidden = true;
      rv.root.classList.remove('is-broken');
    } catch (ex) {
      console.error('run', entry.id, rv.key, ex);
      rv.broken.hidden = false;
      rv.root.classList.add('is-broken');
    }
  }

  const fieldList = (pairs) => pairs.flatMap(([k, v]) => [h('dt', {}, bidi(cut(k, NAME_MAX))), h('dd', {}, bidi(asText(v)))]);

  function renderRun(entry, rv) {
    const raw = entry.runs.get(rv.key);
    const run = isObject(raw) ? raw : { value: raw };
    const rid = runIdOf(rv);
    rv.root.dataset.runId = rv.key;
    const title = isEmpty(run.title) ? `Lauf ${rid ?? rv.key}` : asText(run.title, NAME_MAX);
    const st = typeof run.status === 'string' ? STATUS.get(run.status) : undefined;
    const statusText = st ? st.label : (isEmpty(run.status) ? null : asText(run.status, NAME_MAX));
    const p = pendingOf(run);
    rv.root.classList.toggle('is-waiting', Boolean(p) && !FINISHED.has(run.status));
    const events = Array.isArray(run.events) ? run.events : [];
    fill(rv.head,
      h('h3', { id: rv.titleId, dir: 'auto', text: title }),
      statusText ? h('span', { class: `badge ${st ? st.cls : ''}` }, bidi(statusText)) : null,
      h('span', { class: 'meta' },
        rid !== null ? h('span', { text: `Nr. ${rid}` }) : null,
        run.started !== undefined ? h('span', {}, 'begonnen ', timeEl(run.started)) : null,
        run.updated !== undefined ? h('span', {}, 'aktualisiert ', timeEl(run.updated)) : null,
        run.steps !== undefined ? h('span', {}, stepsText(run.steps)) : null,
        h('span', { text: events.length ? plural(events.length, 'Ereignis', 'Ereignisse') : 'keine Ereignisse' })),
    );

    const reason = lockReason(entry, run, rid);
    rv.acts.disabled = reason !== null;
    rv.note.hidden = reason === null;
    rv.note.textContent = reason ?? '';
    if (reason !== null) rv.confirming = false;
    rv.confirm.hidden = !rv.confirming;
    rv.stopBtn.hidden = rv.confirming;
    renderPending(entry, rv, p);

    const extra = Object.entries(run).filter(([k]) => !RUN_KNOWN.has(k));
    fill(rv.fields, ...fieldList(extra));
    rv.fields.hidden = extra.length === 0;
    rv.more.hidden = !rv.expanded;
    rv.msgForm.parentElement.hidden = !rv.expanded;

    const limit = rv.expanded ? rv.eventsShown : EVENTS_COLLAPSED;
    const newest = events.slice(-limit).reverse();
    fill(rv.events, ...newest.map(eventItem));
    rv.events.hidden = newest.length === 0;
    const older = events.length - newest.length;
    rv.older.hidden = !rv.expanded || older <= 0;
    rv.older.textContent = older > 0 ? `Ältere Ereignisse anzeigen (${nf.format(Math.min(older, EVENTS_MORE))} von ${nf.format(older)})` : '';
    rv.toggle.setAttribute('aria-expanded', String(rv.expanded));
    rv.toggle.textContent = rv.expanded ? 'Weniger anzeigen' : 'Details, Nachricht und Stopp';
  }

  function stepsText(v) {
    const n = typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 ? v : null;
    return n === null ? bidi(`Schritte: ${asText(v)}`) : plural(n, 'Schritt', 'Schritte');
  }

  function renderPending(entry, rv, p) {
    const sig = p ? JSON.stringify([p.requestId, p.prompt, p.options, p.extra]) : null;
    if (sig === rv.pendingSig) return;
    const hadFocus = rv.pending.contains(document.activeElement);
    rv.pendingSig = sig;
    rv.pending.hidden = !p;
    if (!p) { rv.pending.replaceChildren(); if (hadFocus && rv.expanded) rv.msgInput.focus(); return; }
    const children = [h('p', { class: 'prompt', dir: 'auto' }, h('span', { class: 'visually-hidden', text: 'Offene Anfrage: ' }),
      asText(p.prompt, TEXT_MAX))];
    if (p.extra.length) children.push(h('dl', { class: 'fields' }, ...fieldList(p.extra)));
    if (p.requestId) {
      const inputId = nextId('reply');
      const input = h('input', { id: inputId, name: 'text', autocomplete: 'off', class: 'js-reply' });
      const form = h('form', { class: 'inline-form', novalidate: '' },
        h('div', { class: 'grow' }, h('label', { for: inputId, text: 'Antwort' }), input),
        h('button', { type: 'submit', class: 'btn btn-primary', text: 'Antworten' }));
      const requestId = p.requestId;
      // The whole request is busy while one answer is on its way: an option
      // clicked twice, or an option and the field, answer it once.
      const answer = (text) => send(entry, rv, rv.pending, input, { text, request_id: requestId });
      form.addEventListener('submit', (e) => { e.preventDefault(); answer(input.value); });
      if (p.options.length) {
        children.push(h('div', { class: 'row', role: 'group', 'aria-label': 'Antwort wählen' },
          ...p.options.map((o) => {
            const text = asSent(o);
            return h('button', { type: 'button', class: 'btn', onclick: () => answer(text) }, bidi(cut(text, NAME_MAX)));
          })));
      }
      children.push(form);
    } else {
      children.push(h('p', { class: 'small', text: 'Die App nennt keine Anfrage-ID; eine Nachricht an den Lauf ist möglich.' }));
    }
    fill(rv.pending, children);
  }

  function eventItem(ev) {
    try {
      if (!isObject(ev)) {
        return h('li', {}, h('span', { text: '' }), h('span', {}, h('span', { class: 'badge', text: 'Ereignis' })),
          h('span', { class: 'ev-text', dir: 'auto' }, asText(ev, TEXT_MAX)));
      }
      const kind = typeof ev.kind === 'string' ? (KINDS.get(ev.kind) ?? cut(ev.kind, NAME_MAX))
        : (isEmpty(ev.kind) ? 'Ereignis' : asText(ev.kind, NAME_MAX));
      const t = asTime(ev.t);
      const extra = Object.entries(ev).filter(([k]) => !EVENT_KNOWN.has(k));
      const byUser = isEmpty(ev.user) ? null : h('span', { class: 'ev-extra' }, 'von ', bidi(asText(ev.user, NAME_MAX)));
      const rest = extra.length
        ? h('span', { class: 'ev-extra' }, ...extra.flatMap(([k, v], i) => [i ? ' · ' : '', bidi(`${cut(k, NAME_MAX)}: ${asText(v)}`)]))
        : null;
      let when;
      if (t !== null) when = h('time', { datetime: new Date(t * 1000).toISOString(), title: absolute(t), text: clock(t) });
      else when = h('span', { class: 'ev-raw' }, ev.t === undefined ? '' : bidi(asText(ev.t, NAME_MAX)));
      return h('li', {}, when,
        h('span', {}, h('span', { class: `badge ${(typeof ev.kind === 'string' && KIND_CLASS.get(ev.kind)) || ''}` }, bidi(kind))),
        h('span', { class: 'ev-text', dir: 'auto' }, isEmpty(ev.text) ? '' : asText(ev.text, TEXT_MAX), byUser, rest));
    } catch (ex) {
      console.error('event', ex);
      return h('li', { class: 'broken', text: 'Ereignis lässt sich nicht anzeigen.' });
    }
  }

  // Every open request in page order, as [entry, run key].
  function openRequests() {
    const out = [];
    for (const id of appOrder) {
      const entry = apps.get(id);
      if (!entry || entry.open === 0) continue;
      for (const key of entry.list) {
        const run = entry.runs.get(key);
        if (isObject(run) && pendingOf(run) && !FINISHED.has(run.status)) out.push([entry, key]);
      }
    }
    return out;
  }

  // The open request after the one holding the focus (or after the focused
  // app): its card and run open, the page scrolls there, the focus lands on
  // the reply field.
  function jumpToOpen() {
    const targets = openRequests();
    if (targets.length === 0) return;
    const here = document.activeElement instanceof Element ? document.activeElement : null;
    const hereRun = here && here.closest('article.run');
    const hereApp = here && here.closest('article.app');
    let k = targets.findIndex(([entry, key]) => hereRun && entry.runViews.get(key)?.root === hereRun);
    if (k >= 0) k = (k + 1) % targets.length;
    else if (hereApp) {
      const at = appOrder.indexOf(hereApp.dataset.appId);
      k = Math.max(0, targets.findIndex(([entry]) => appOrder.indexOf(entry.id) > at));
    } else k = 0;
    const [entry, key] = targets[k];
    const index = entry.list.indexOf(key);
    entry.expanded = true;
    entry.dirtyAll = true;
    if (index >= entry.runsShown) entry.runsShown = index + 1;
    drawApp(entry);
    const rv = entry.runViews.get(key);
    if (!rv) return;
    rv.root.scrollIntoView({ block: 'center' });
    let target = rv.pending.querySelector('input');
    if (!target || target.disabled) { target = rv.root.querySelector('h3'); target.tabIndex = -1; }
    target.focus({ preventScroll: true });
  }
  $('next-open').addEventListener('click', jumpToOpen);

  // ---------------------------------------------------------------- actions

  function runStatus(rv, text, isError, field) {
    rv.status.textContent = text;
    rv.status.classList.toggle('is-error', Boolean(isError));
    rv.status.setAttribute('role', isError ? 'alert' : 'status');
    for (const input of rv.root.querySelectorAll('[aria-invalid]')) {
      input.removeAttribute('aria-invalid');
      input.removeAttribute('aria-describedby');
    }
    if (isError && field) {
      field.setAttribute('aria-invalid', 'true');
      field.setAttribute('aria-describedby', rv.statusId);
    }
  }

  function handleActionError(rv, ex, field) {
    if (ex.status === 401) return toLogin(ex.message);
    if (rv) runStatus(rv, ex.message, true, field); else showError($('dash-error'), ex);
    return undefined;
  }

  function send(entry, rv, form, input, fields) {
    const okText = fields.request_id ? 'Antwort gesendet.' : 'Nachricht gesendet.';
    const runId = runIdOf(rv);
    if (runId === null) return;
    if (!fields.text.trim()) { runStatus(rv, 'Bitte einen Text eingeben.', true, input); input.focus(); return; }
    busy(form, () => api('POST', 'api/reply', { client_id: entry.id, run_id: runId, ...fields }))
      .then(({ error }) => {
        if (error) return handleActionError(rv, error, input);
        runStatus(rv, okText, false);
        input.value = '';
        return undefined;
      });
  }

  async function stopRun(entry, rv) {
    const runId = runIdOf(rv);
    if (runId === null) return;
    rv.confirming = false;
    drawRun(entry, rv);
    const { error } = await busy(rv.stopBox, () => api('POST', 'api/stop', { client_id: entry.id, run_id: runId }));
    if (error) { rv.stopBtn.focus(); handleActionError(rv, error); return; }
    runStatus(rv, 'Stopp-Anforderung gesendet.', false);
    rv.toggle.focus();
  }
  const resetDialog = $('reset-dialog');
  $('reset-open').addEventListener('click', () => {
    if (typeof resetDialog.showModal === 'function') resetDialog.showModal();
    else if (window.confirm('Live-Zustand wirklich zurücksetzen?')) doReset();
  });
  resetDialog.addEventListener('close', () => {
    if (resetDialog.returnValue === 'confirm') doReset();
    resetDialog.returnValue = '';
    $('reset-open').focus();
  });

  async function doReset() {
    clearError($('dash-error'));
    try {
      const r = await api('POST', 'api/reset');
      const n = Number(r.apps);
      notice(`Live-Zustand zurückgesetzt – ${n} ${n === 1 ? 'App meldet' : 'Apps melden'} sich neu an.`, 'ok');
    } catch (ex) {
      handleActionError(null, ex);
    }
  }

  $('logout').addEventListener('click', async () => {
    try { await api('POST', 'api/logout'); } catch { /* the cookie is gone or the server is: either way we leave */ }
    session.user = '';
    toLogin();
  });

  // ---------------------------------------------------------------- live socket

  let socket = null;
  let wantSocket = false;
  let backoffMs = BACKOFF_FIRST_MS;
  let retryTimer = null;
  let retryAt = 0;

  // The badge counts down every second; screen readers hear only the changes of state.
  function setConn(state, text, announce = true) {
    const c = $('conn');
    c.className = `conn conn-${state}`;
    c.dataset.state = state;
    c.textContent = text;
    if (announce) $('conn-live').textContent = text;
    setLive(state === 'on');
    updateHeader();
  }

  function connect() {
    retryTimer = null;
    const url = new URL('api/web', window.location.href);
    url.protocol = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
    setConn('wait', 'Verbinde …');
    const ws = new WebSocket(url.href);
    socket = ws;
    ws.addEventListener('message', (ev) => {
      if (socket !== ws) return;
      let msg;
      try { msg = JSON.parse(ev.data); } catch { return; }
      if (!isObject(msg)) return;
      // One message that cannot be taken in costs only itself.
      try {
        switch (msg.type) {
          case 'state': backoffMs = BACKOFF_FIRST_MS; applyState(msg); setConn('on', 'Live'); break;
          case 'client': applyClient(msg.client); break;
          case 'event': applyEvent(msg); break;
          case 'usage': applyUsage(msg); break;
          default: break;
        }
      } catch (ex) {
        console.error('message', msg.type, ex);
      }
    });
    ws.addEventListener('close', (ev) => {
      if (socket !== ws) return;
      socket = null;
      if (!wantSocket) return;
      if (ev.code === CLOSE_UNAUTHORIZED) {
        toLogin(ev.reason || 'Nicht angemeldet');
        return;
      }
      const delay = Math.round(backoffMs * (0.8 + Math.random() * 0.4));
      backoffMs = Math.min(backoffMs * 2, BACKOFF_MAX_MS);
      retryAt = Date.now() + delay;
      setConn('off', `Getrennt – neuer Versuch in ${Math.ceil(delay / 1000)} s`);
      retryTimer = setTimeout(connect, delay);
    });
  }

  function stopSocket() {
    wantSocket = false;
    if (retryTimer) { clearTimeout(retryTimer); retryTimer = null; }
    if (socket) { const s = socket; socket = null; s.close(1000); }
    setConn('off', 'Nicht verbunden');
  }

  async function enterDashboard() {
    clearDashboard();
    $('who').textContent = session.user;
    show('view-dashboard', 'dash-title');
    $('dash-empty').hidden = true;
    wantSocket = true;
    backoffMs = BACKOFF_FIRST_MS;
    if (!socket) connect();
  }

  // Relative times and the retry countdown stay current without a re-render.
  setInterval(() => {
    for (const t of document.querySelectorAll('time[data-rel]')) {
      const txt = relative(Number(t.dataset.rel));
      if (t.textContent !== txt) t.textContent = txt;
    }
    if (retryTimer) setConn('off', `Getrennt – neuer Versuch in ${Math.max(0, Math.ceil((retryAt - Date.now()) / 1000))} s`, false);
  }, 1000);

  // ---------------------------------------------------------------- start

  (async () => {
    try {
      const me = await api('GET', 'api/me');
      session.user = me.user;
      if (typeof me.server_version === 'string') setServerVersion(me.server_version);
      await proceed(me.stage);
    } catch (ex) {
      toLogin(ex.status === 401 ? '' : ex.message);
    }
  })();
})();
