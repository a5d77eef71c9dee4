'use strict';

// Values an app may send where the UI expects something tamer. Each row is one
// app (first frame: its id; then hello; then its frames); the dashboard must
// draw every app, the control among them, and run nothing of it. Keys such as
// "__proto__" are written as JSON text: an object literal would not carry them.
const LONG = 'x'.repeat(100000);
const RLO = '\u202e';
const MICRO = 1798687303171000;  // a time in microseconds instead of seconds
function hostileApps(now) {
  const proto = (extra) => `{"constructor": 1, "toString": 2, "hasOwnProperty": 3, "__proto__": {"polluted": true}${extra}}`;
  return [
    { id: 'h-times', hello: { client: 'Zeiten', runs: [{ run_id: 1, title: 'Zeiten', status: 'running',
      started: MICRO, updated: -5, events: [
        { t: MICRO, kind: 'step', text: 'Mikrosekunden' }, { t: MICRO / 1000, kind: 'step', text: 'Millisekunden' },
        { t: -1, kind: 'step', text: 'negativ' }, { t: 'NaN', kind: 'step', text: 'NaN' }, { t: 'gestern', kind: 'step' },
        { t: 1e308, kind: 'step' }, { t: null }, { t: {} }, { t: [1, 2] }] }] },
    frames: [{ type: 'event', run: { run_id: 1, updated: 1e308 }, event: { t: MICRO, kind: 'step', text: 'live in µs' } }] },
    { id: 'h-proto', hello: `{"type": "hello", "client": "constructor", "heartbeat": 0, "usage": ${proto('')},
      "runs": [{"run_id": 1, "title": "toString", "status": "constructor", "__proto__": {"status": "done"},
        "constructor": "x", "pending": {"request_id": "r1", "prompt": "hasOwnProperty", "__proto__": 1},
        "events": [{"kind": "constructor"}, {"kind": "toString"}, {"kind": "hasOwnProperty"}, {"kind": "__proto__"}]}]}`,
    frames: [`{"type": "event", "run": {"run_id": 1, "__proto__": {"title": "verschmutzt"}}, "event": {"kind": "valueOf", "__proto__": {}}}`,
      `{"type": "usage", "usage": ${proto(', "valueOf": 5')}}`] },
    { id: 'h-long', hello: { client: LONG, version: LONG, usage: { [LONG]: LONG }, runs: [{ run_id: 1, title: LONG,
      status: LONG, steps: 1, pending: { request_id: 'r1', prompt: LONG, options: [LONG, 'kurz'] },
      events: [{ t: now, kind: LONG, text: LONG, user: LONG, [LONG.slice(0, 5000)]: LONG }] }] },
    frames: [{ type: 'event', run: { run_id: 1 }, event: LONG }] },
    { id: 'h-bidi', hello: { client: `${RLO}Name rechts\u2067`, runs: [{ run_id: 1, title: `${RLO}Titel\u2066`,
      status: 'running', events: [{ t: now, kind: `${RLO}step`, text: `${RLO} txeT`, user: `${RLO}nimda` }] }] } },
    { id: 'h-numbers', hello: { client: 'Zahlen', usage: { requests: 1e308, tokens_in: -1e308, cost_eur: 1e308, tiny: 5e-324 },
      runs: [{ run_id: 1, title: 'Zahlen', status: 'running', steps: 1e308, started: 1e308, updated: 1e300,
        events: [{ t: now, kind: 'step', text: 1e308 }] }] } },
    { id: 'h-nested', hello: { client: { a: { b: [1, { c: 'd' }] } }, version: { x: 1 }, language: ['de'], usage: [1, { a: 1 }],
      runs: [{ run_id: 1, title: { t: 'obj' }, status: ['running'], steps: { n: 1 }, started: { s: 1 },
        pending: { request_id: { id: 1 }, prompt: { q: ['nested'] }, options: [{ a: 1 }, null, 5] },
        events: [null, 5, 'Text', [1, 2], { kind: { k: 1 }, text: { t: [1] }, user: { u: 1 }, t: { s: 1 } }] }] },
    frames: [{ type: 'usage', usage: 'kein Objekt' }] },
    { id: 'h-markup', hello: { client: '<img src=x onerror="window.__xss=2">', runs: [{ run_id: 1,
      title: '<script>window.__xss=3</script>', status: 'running',
      events: [{ t: now, kind: '<b>fett</b>', text: '<img src=x onerror="window.__xss=4">' }] }] } },
    { id: 'h-many', hello: { client: 'Zehntausend Läufe', runs: Array.from({ length: 10000 }, (_, i) => ({
      run_id: i + 1, title: `Lauf ${i + 1}`, status: i % 2 ? 'running' : 'done', updated: i })) } },
    // Ids that go back to the app as sent: a number is no localised text.
    { id: 'h-ids', hello: { client: 'Nummern', runs: [{ run_id: 1, title: 'Nummern', status: 'waiting',
      pending: { request_id: 1234567, prompt: 'Welche Zahl?', options: [1234567, 1e21] } }] } },
    { id: 'h-control', hello: { client: 'Kontrolle', runs: [{ run_id: 1, title: 'Normaler Lauf', status: 'running', steps: 1,
      started: now - 60, updated: now, events: [{ t: now, kind: 'step', text: 'alles gut' }] }] },
    // A run_id of 0 in the run defers to the event's.
    // The full view that follows (run_removed of a run it lacks) still files it under 2, and so does its next event.
    frames: [{ type: 'event', run: { run_id: 0, title: 'Zweiter Lauf', status: 'running' },
      event: { run_id: 2, t: now, kind: 'step', text: 'über die ID des Ereignisses' } },
    { type: 'run_removed', run_id: 99 },
    { type: 'event', run: {}, event: { run_id: 2, t: now, kind: 'step', text: 'nach der ganzen Ansicht' } }] },
  ];
}

module.exports = { hostileApps };
