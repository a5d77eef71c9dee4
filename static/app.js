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
  const EVENTS_SHOWN = 12;      // newest events listed per run
  const FEW_RECOVERY_LEFT = 3;  // warn at or below this many recovery codes
  const BACKOFF_FIRST_MS = 1000;
  const BACKOFF_MAX_MS = 30000;
  const CLOSE_UNAUTHORIZED = 4401;

  const $ = (id) => document.getElementById(id);
  const VIEWS = ['view-loading', 'view-login', 'view-setup', 'view-recovery', 'view-verify', 'view-dashboard'];
  const nf = new Intl.NumberFormat('de-DE');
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

  // Any JSON value as display text.
  function asText(v) {
    if (v === null || v === undefined) return '–';
    if (typeof v === 'string') return v;
    if (typeof v === 'number') return Number.isFinite(v) ? nf.format(v) : String(v);
    if (typeof v === 'boolean') return v ? 'ja' : 'nein';
    try { return JSON.stringify(v); } catch { return String(v); }
  }
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const isEmpty = (v) => v === undefined || v === null || v === false || v === 0 || v === '' ||
    (Array.isArray(v) && v.length === 0) || (isObject(v) && Object.keys(v).length === 0);

  function asTime(v) {
    const n = typeof v === 'number' ? v : (typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN);
    return Number.isFinite(n) && n > 0 ? n : null;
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
    return sameDay ? d.toLocaleTimeString('de-DE') : d.toLocaleString('de-DE', { dateStyle: 'short', timeStyle: 'short' });
  }

  // A <time> that keeps its relative text fresh (see the ticker at the end).
  function timeEl(v, never = '–') {
    const s = asTime(v);
    if (s === null) return h('span', { text: v === 0 || v === undefined || v === null ? never : asText(v) });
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

  function showError(el, err) {
    el.textContent = err instanceof Error ? err.message : String(err);
    el.hidden = false;
  }
  function clearError(el) { el.textContent = ''; el.hidden = true; }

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
    showError(errEl, error);
    if (retry) retry.select();
    return undefined;
  }

  // ---------------------------------------------------------------- views

  function show(view, focus) {
    for (const v of VIEWS) $(v).hidden = v !== view;
    $('top-session').hidden = view !== 'view-dashboard';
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
    if (!username || !password) return showError(err, 'Bitte Benutzername und Passwort eingeben.');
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
    if (!code.trim()) return showError(err, 'Bitte den Code aus der App eingeben.');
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
    if (!code.trim()) return showError(err, 'Bitte einen Code eingeben.');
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

  // App id -> { view: the app's public view, card: its DOM parts }.
  const apps = new Map();
  let appOrder = [];

  function clearDashboard() {
    apps.clear();
    appOrder = [];
    $('apps').replaceChildren();
    $('notices').replaceChildren();
    clearError($('dash-error'));
  }

  function runKeyOf(run, event) {
    let id = isObject(run) ? toInt(run.run_id) : null;
    if ((id === null || isEmpty(run && run.run_id)) && isObject(event) && !isEmpty(event.run_id)) id = toInt(event.run_id);
    return id === null ? null : String(id);
  }

  function applyState(msg) {
    if (typeof msg.server_version === 'string') setServerVersion(msg.server_version);
    const clients = Array.isArray(msg.clients) ? msg.clients : [];
    const seen = new Set();
    appOrder = [];
    for (const c of clients) {
      if (!isObject(c)) continue;
      const id = asText(c.id);
      if (seen.has(id)) continue;
      seen.add(id);
      appOrder.push(id);
      upsertApp(id, c);
    }
    for (const id of [...apps.keys()]) {
      if (!seen.has(id)) { apps.get(id).card.root.remove(); apps.delete(id); }
    }
    placeApps();
  }

  function applyClient(c) {
    if (!isObject(c)) return;
    const id = asText(c.id);
    if (!apps.has(id)) appOrder.push(id);
    upsertApp(id, c);
    placeApps();
  }

  function applyEvent(msg) {
    const id = asText(msg.client_id);
    let entry = apps.get(id);
    if (!entry) {
      appOrder.push(id);
      entry = upsertApp(id, { id: msg.client_id, name: msg.client_id, online: true, last_seen: 0, usage: {}, runs: [] });
      placeApps();
    }
    const view = entry.view;
    const snap = isObject(msg.run) ? msg.run : {};
    const key = runKeyOf(snap, msg.event);
    if (key === null) return;
    if (!Array.isArray(view.runs)) view.runs = [];
    let run = view.runs.find((r) => runKeyOf(r) === key || (isObject(r) && r.__key === key));
    if (!run) {
      run = { events: [] };
      Object.defineProperty(run, '__key', { value: key, enumerable: false });
      view.runs.unshift(run);  // the newest run: the server lists it first too
    }
    for (const [k, v] of Object.entries(snap)) if (k !== 'events') run[k] = v;
    if (!Array.isArray(run.events)) run.events = [];
    run.events.push(msg.event);
    if (run.events.length > MAX_EVENTS) run.events.splice(0, run.events.length - MAX_EVENTS);
    view.online = true;
    view.last_seen = Date.now() / 1000;  // the server stamps every frame it handles
    renderApp(entry, key);
  }

  function applyUsage(msg) {
    const entry = apps.get(asText(msg.client_id));
    if (!entry) return;
    entry.view.usage = msg.usage;
    entry.view.online = true;
    entry.view.last_seen = Date.now() / 1000;
    renderApp(entry);
  }

  function setServerVersion(v) {
    session.serverVersion = v;
    $('server-version').textContent = v ? `Version ${v}` : '';
  }

  // ---------------------------------------------------------------- dashboard rendering

  function upsertApp(id, view) {
    let entry = apps.get(id);
    if (!entry) {
      entry = { view, card: makeAppCard(id), runs: new Map() };
      apps.set(id, entry);
    } else {
      entry.view = view;
    }
    renderApp(entry);
    return entry;
  }

  function placeApps() {
    const box = $('apps');
    appOrder.forEach((id, i) => {
      const root = apps.get(id).card.root;
      if (box.children[i] !== root) box.insertBefore(root, box.children[i] || null);
    });
    $('dash-empty').hidden = apps.size > 0;
  }

  function makeAppCard(id) {
    const titleId = nextId('app');
    const name = h('h2', { id: titleId });
    const badge = h('span', { class: 'badge' });
    const meta = h('div', { class: 'meta' });
    const usage = h('dl', { class: 'usage', 'aria-label': 'Verbrauch' });
    const runs = h('div', { class: 'runs' });
    const root = h('article', { class: 'app', 'aria-labelledby': titleId, 'data-app-id': id },
      h('div', { class: 'app-head' }, name, badge), meta, usage, runs);
    return { root, name, badge, meta, usage, runs };
  }

  const USAGE_LABELS = {
    requests: 'Anfragen', tokens_in: 'Tokens ein', tokens_out: 'Tokens aus', cost_eur: 'Kosten',
    tokens: 'Tokens', cost: 'Kosten',
  };

  function renderUsage(dl, usage) {
    const items = [];
    if (isObject(usage)) {
      for (const [k, v] of Object.entries(usage)) {
        const text = k === 'cost_eur' && typeof v === 'number' ? euro.format(v) : asText(v);
        items.push(h('div', {}, h('dt', { text: USAGE_LABELS[k] || k }), h('dd', { text })));
      }
    } else if (!isEmpty(usage)) {
      items.push(h('div', {}, h('dt', { text: 'Verbrauch' }), h('dd', { text: asText(usage) })));
    }
    fill(dl, ...items);
    dl.hidden = items.length === 0;
  }

  function renderApp(entry, onlyRun) {
    const { view, card } = entry;
    const id = asText(view.id);
    const name = isEmpty(view.name) ? id : asText(view.name);
    card.name.textContent = name;
    const online = view.online === true;
    card.root.classList.toggle('is-offline', !online);
    card.badge.className = online ? 'badge badge-on' : 'badge';
    card.badge.textContent = online ? 'online' : 'offline';
    const lang = view.language === 'de' ? 'Deutsch' : view.language === 'en' ? 'Englisch' : asText(view.language);
    fill(card.meta, 
      name !== id ? h('span', {}, 'ID ', h('code', { text: id })) : null,
      h('span', { text: `Version ${isEmpty(view.version) ? '–' : asText(view.version)}` }),
      h('span', { text: `Sprache ${lang}` }),
      h('span', {}, 'zuletzt gesehen ', timeEl(view.last_seen, 'nie')),
    );
    renderUsage(card.usage, view.usage);

    const runs = Array.isArray(view.runs) ? view.runs : [];
    const keep = new Set();
    const order = [];
    runs.forEach((run, i) => {
      const key = runKeyOf(run) ?? (isObject(run) && run.__key) ?? `#${i}`;
      if (keep.has(key)) return;
      keep.add(key);
      let r = entry.runs.get(key);
      if (!r) { r = makeRun(entry, key); entry.runs.set(key, r); }
      r.data = run;
      if (onlyRun === undefined || onlyRun === key || !r.rendered) renderRun(entry, r);
      order.push(r.root);
    });
    for (const [key, r] of [...entry.runs]) if (!keep.has(key)) { r.root.remove(); entry.runs.delete(key); }
    order.forEach((root, i) => {
      if (card.runs.children[i] !== root) card.runs.insertBefore(root, card.runs.children[i] || null);
    });
    let none = card.runs.querySelector('.runs-empty');
    if (order.length === 0 && !none) card.runs.append(h('p', { class: 'runs-empty', text: 'Keine Läufe.' }));
    if (order.length > 0 && none) none.remove();
  }

  const STATUS = {
    running: ['läuft', 'badge-run'], waiting: ['wartet auf Antwort', 'badge-warn'], done: ['fertig', 'badge-on'],
    stopped: ['gestoppt', ''], failed: ['fehlgeschlagen', 'badge-bad'], error: ['Fehler', 'badge-bad'],
  };
  const KINDS = {
    status: 'Status', step: 'Schritt', question: 'Frage', answer: 'Antwort', message: 'Nachricht',
    note: 'Hinweis', error: 'Fehler', log: 'Protokoll',
  };
  const RUN_KNOWN = new Set(['run_id', 'title', 'status', 'started', 'updated', 'steps', 'pending', 'events', 'request_id']);
  const EVENT_KNOWN = new Set(['t', 'run_id', 'kind', 'text', 'user', 'request_id']);

  function makeRun(entry, key) {
    const titleId = nextId('run');
    const head = h('div', { class: 'run-head' });
    const fields = h('dl', { class: 'fields' });
    const pending = h('div', { class: 'pending', hidden: true });
    const events = h('ol', { class: 'events', 'aria-label': 'Neueste Ereignisse' });
    const more = h('p', { class: 'events-more', hidden: true });
    const status = h('p', { class: 'run-status', role: 'status', 'aria-live': 'polite' });

    const msgId = nextId('msg');
    const msgInput = h('input', { id: msgId, name: 'text', autocomplete: 'off' });
    const msgForm = h('form', { class: 'inline-form', novalidate: '' },
      h('div', { class: 'grow' }, h('label', { for: msgId, text: 'Nachricht an den Lauf' }), msgInput),
      h('button', { type: 'submit', class: 'btn', text: 'Senden' }));
    const stopBtn = h('button', { type: 'button', class: 'btn btn-danger', text: 'Lauf stoppen' });
    const actions = h('div', { class: 'run-actions' }, msgForm, stopBtn);
    const root = h('section', { class: 'run', 'aria-labelledby': titleId },
      head, fields, pending, actions, status, events, more);

    const r = { key, root, titleId, head, fields, pending, events, more, status, stopBtn, msgForm, msgInput,
      pendingSig: null, rendered: false, data: null };

    msgForm.addEventListener('submit', (e) => {
      e.preventDefault();
      const text = msgInput.value;
      send(entry, r, msgForm, { text, request_id: '' }, 'Nachricht gesendet.', () => { msgInput.value = ''; });
    });
    stopBtn.addEventListener('click', () => stopRun(entry, r));
    return r;
  }

  function runIdOf(r) {
    const fromRun = isObject(r.data) ? toInt(r.data.run_id) : null;
    if (fromRun !== null) return fromRun;
    const n = Number(r.key);
    return Number.isSafeInteger(n) ? n : null;
  }

  function pendingOf(run) {
    const p = run.pending;
    if (isEmpty(p)) return null;
    if (isObject(p)) {
      return {
        requestId: typeof p.request_id === 'string' ? p.request_id : (p.request_id !== undefined ? asText(p.request_id) : (typeof run.request_id === 'string' ? run.request_id : '')),
        prompt: p.prompt ?? p.text ?? p.question ?? '',
        options: Array.isArray(p.options) ? p.options : [],
        extra: Object.entries(p).filter(([k]) => !['request_id', 'prompt', 'text', 'question', 'options'].includes(k)),
      };
    }
    return { requestId: typeof run.request_id === 'string' ? run.request_id : '', prompt: p, options: [], extra: [] };
  }

  function renderRun(entry, r) {
    const run = isObject(r.data) ? r.data : { value: r.data };
    r.rendered = true;
    const rid = runIdOf(r);
    const title = isEmpty(run.title) ? `Lauf ${rid ?? r.key}` : asText(run.title);
    const st = typeof run.status === 'string' ? STATUS[run.status] : null;
    const statusText = st ? st[0] : (isEmpty(run.status) ? null : asText(run.status));
    r.root.classList.toggle('is-waiting', run.status === 'waiting' || Boolean(pendingOf(run)));
    r.root.dataset.runId = r.key;
    fill(r.head, 
      h('h3', { id: r.titleId, text: title }),
      statusText ? h('span', { class: `badge ${st ? st[1] : ''}`, text: statusText }) : null,
      h('span', { class: 'meta' },
        rid !== null ? h('span', { text: `Nr. ${rid}` }) : null,
        run.started !== undefined ? h('span', {}, 'begonnen ', timeEl(run.started)) : null,
        run.updated !== undefined ? h('span', {}, 'aktualisiert ', timeEl(run.updated)) : null,
        run.steps !== undefined ? h('span', { text: `${asText(run.steps)} Schritte` }) : null),
    );

    const extra = Object.entries(run).filter(([k]) => !RUN_KNOWN.has(k));
    fill(r.fields, ...extra.flatMap(([k, v]) => [h('dt', { text: k }), h('dd', { text: asText(v) })]));
    r.fields.hidden = extra.length === 0;

    renderPending(entry, r, pendingOf(run));

    const finished = ['stopped', 'done', 'failed'].includes(run.status);
    r.stopBtn.disabled = finished || rid === null;
    r.msgForm.querySelector('button').disabled = rid === null;

    const events = Array.isArray(run.events) ? run.events : [];
    const newest = events.slice(-EVENTS_SHOWN).reverse();
    fill(r.events, ...newest.map(eventItem));
    r.events.hidden = newest.length === 0;
    const older = events.length - newest.length;
    r.more.hidden = older <= 0;
    r.more.textContent = older > 0 ? `${older} ältere ${older === 1 ? 'Ereignis' : 'Ereignisse'} nicht angezeigt.` : '';
  }

  function renderPending(entry, r, p) {
    const sig = p ? JSON.stringify([p.requestId, p.prompt, p.options, p.extra]) : null;
    if (sig === r.pendingSig) return;
    const hadFocus = r.pending.contains(document.activeElement);
    r.pendingSig = sig;
    r.pending.hidden = !p;
    if (!p) { r.pending.replaceChildren(); if (hadFocus) r.msgInput.focus(); return; }
    const children = [h('p', { class: 'prompt' }, h('span', { class: 'visually-hidden', text: 'Offene Anfrage: ' }), asText(p.prompt))];
    if (p.extra.length) {
      children.push(h('dl', { class: 'fields' }, ...p.extra.flatMap(([k, v]) => [h('dt', { text: k }), h('dd', { text: asText(v) })])));
    }
    if (p.requestId) {
      const inputId = nextId('reply');
      const input = h('input', { id: inputId, name: 'text', autocomplete: 'off' });
      const form = h('form', { class: 'inline-form', novalidate: '' },
        h('div', { class: 'grow' }, h('label', { for: inputId, text: 'Antwort' }), input),
        h('button', { type: 'submit', class: 'btn btn-primary', text: 'Antworten' }));
      const answer = (text) => send(entry, r, form, { text, request_id: p.requestId }, 'Antwort gesendet.', () => { input.value = ''; });
      form.addEventListener('submit', (e) => { e.preventDefault(); answer(input.value); });
      if (p.options.length) {
        children.push(h('div', { class: 'row', role: 'group', 'aria-label': 'Antwort wählen' },
          ...p.options.map((o) => h('button', { type: 'button', class: 'btn', text: asText(o), onclick: () => answer(asText(o)) }))));
      }
      children.push(form);
    } else {
      children.push(h('p', { class: 'muted small', text: 'Die App nennt keine Anfrage-ID; eine Nachricht an den Lauf ist möglich.' }));
    }
    fill(r.pending, children);
  }

  function eventItem(ev) {
    if (!isObject(ev)) {
      return h('li', {}, h('span', { text: '' }), h('span', { class: 'badge', text: 'Ereignis' }), h('span', { class: 'ev-text', text: asText(ev) }));
    }
    const kind = typeof ev.kind === 'string' ? (KINDS[ev.kind] || ev.kind) : (isEmpty(ev.kind) ? 'Ereignis' : asText(ev.kind));
    const t = asTime(ev.t);
    const extra = Object.entries(ev).filter(([k]) => !EVENT_KNOWN.has(k));
    const byUser = isEmpty(ev.user) ? null : h('span', { class: 'ev-extra', text: `von ${asText(ev.user)}` });
    const rest = extra.length ? h('span', { class: 'ev-extra', text: extra.map(([k, v]) => `${k}: ${asText(v)}`).join(' · ') }) : null;
    const kindClass = ev.kind === 'question' ? 'badge-warn' : ev.kind === 'error' ? 'badge-bad' : ev.kind === 'answer' ? 'badge-on' : '';
    return h('li', {},
      t !== null ? h('time', { datetime: new Date(t * 1000).toISOString(), title: absolute(t), text: clock(t) }) : h('span', { text: '' }),
      h('span', {}, h('span', { class: `badge ${kindClass}`, text: kind })),
      h('span', { class: 'ev-text' }, isEmpty(ev.text) ? '' : asText(ev.text), byUser, rest));
  }

  // ---------------------------------------------------------------- actions

  function runStatus(r, text, isError) {
    r.status.textContent = text;
    r.status.classList.toggle('is-error', Boolean(isError));
    r.status.setAttribute('role', isError ? 'alert' : 'status');
  }

  function handleActionError(r, ex) {
    if (ex.status === 401) return toLogin(ex.message);
    if (r) runStatus(r, ex.message, true); else showError($('dash-error'), ex);
    return undefined;
  }

  function send(entry, r, form, fields, okText, done) {
    const runId = runIdOf(r);
    if (runId === null) return;
    if (!fields.text.trim()) return runStatus(r, 'Bitte einen Text eingeben.', true);
    busy(form, () => api('POST', 'api/reply', { client_id: asText(entry.view.id), run_id: runId, ...fields }))
      .then(({ error }) => {
        if (error) return handleActionError(r, error);
        runStatus(r, okText, false);
        return done();
      });
  }

  async function stopRun(entry, r) {
    const runId = runIdOf(r);
    if (runId === null) return;
    r.stopBtn.disabled = true;
    try {
      await api('POST', 'api/stop', { client_id: asText(entry.view.id), run_id: runId });
      runStatus(r, 'Stopp-Anforderung gesendet.', false);
      r.msgInput.focus();
    } catch (ex) {
      r.stopBtn.disabled = false;
      r.stopBtn.focus();
      handleActionError(r, ex);
    }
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
    c.textContent = text;
    if (announce) $('conn-live').textContent = text;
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
      switch (msg.type) {
        case 'state': backoffMs = BACKOFF_FIRST_MS; setConn('on', 'Live'); applyState(msg); break;
        case 'client': applyClient(msg.client); break;
        case 'event': applyEvent(msg); break;
        case 'usage': applyUsage(msg); break;
        default: break;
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
