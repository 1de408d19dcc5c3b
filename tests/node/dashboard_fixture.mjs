// What the dashboard's browser tests share: a small scripted stand-in for the
// central (an HTTP server on a free loopback port that serves the built page,
// pushes scripted snapshots over the event stream and records every API call
// the page makes), realistic snapshots to start from, and a page opened in
// Debian's Chromium with a recording stand-in for the audio engine.
//
// TVM_DASHBOARD_PAGE names the assembled page (set by CMake); TVM_SHOTS the
// folder for screenshots kept as artefacts.

import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { once } from 'node:events';
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { CHROMIUM, loadChromium, skip } from './browser_util.mjs';

const here = dirname(fileURLToPath(import.meta.url));

export function pageBytes() {
  const path = process.env.TVM_DASHBOARD_PAGE;
  if (!path) skip('TVM_DASHBOARD_PAGE is not set: run through CTest');
  return readFileSync(path);
}

export function shotsDir() {
  const dir = process.env.TVM_SHOTS || '/tmp/dashboard-shots';
  mkdirSync(dir, { recursive: true });
  return dir;
}

// A deep copy of the demo snapshot (9 demo rooms, one in failure, three open
// incidents) taken from the real central; tests change what they need.
export function demoSnapshot() {
  return JSON.parse(readFileSync(join(here, 'fixtures', 'demo_snapshot.json'), 'utf8'));
}

// A snapshot in real mode with `n` unconfigured rooms and no incidents.
export function emptySnapshot(n = 3) {
  const s = demoSnapshot();
  const template = s.rooms[0];
  s.mode = 'real';
  s.incidents = [];
  s.agents = [];
  s.unackedCritical = 0;
  s.rooms = [];
  for (let i = 1; i <= n; i++) {
    const room = structuredClone(template);
    room.cfg.id = i;
    room.cfg.name = `Sala ${String(i).padStart(2, '0')}`;
    room.cfg.host = '';
    room.rt.id = i;
    Object.assign(room.rt, {
      conn: 'unconfigured', severity: 'off', demo: false, rec: 'unknown', multi: 'unknown', stream: 'unknown',
      srt: 'unknown', conditions: [], srtDetail: [], history: [], program: null, previewInput: null,
      software: '', version: '', edition: '', lastOk: null, latencyMs: null, fps: null, cpu: null,
      diskFreePct: null, diskLabel: null, audioL: null, audioR: null, audioDb: null, recBytes: null,
      recDuration: null, streamDuration: null, streamChannels: [], kbps: null, previewRev: 0,
    });
    s.rooms.push(room);
  }
  return s;
}

// An incident record as the snapshot lists it.
export function incident(id, fields = {}) {
  return {
    id, roomId: 1, roomName: 'Sala 01', text: 'Gravação parada', level: 'danger',
    detectedAt: new Date(Date.now() - 60000).toISOString(), recoveredAt: null, closeReason: null,
    ackAt: null, ackBy: null, mode: 'real', archived: false, key: 'rec', evidence: '{}',
    startedAt: new Date(Date.now() - 60000).toISOString(), ...fields,
  };
}

// The stand-in central. `calls` lists {method, path, body} of every request
// under /api/ other than the stream; `reply(method, path, fn)` scripts an
// answer: fn(body, req) returns {status, body} or a plain object sent as 200
// JSON. Unscripted calls answer {"ok": true}.
export async function startFakeCentral(options = {}) {
  const page = options.page ?? pageBytes();
  const streams = new Set();
  const calls = [];
  const replies = new Map();
  let last = null;

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (req.method === 'GET' && url.pathname === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(page);
      return;
    }
    if (url.pathname === '/icon.png') {
      res.writeHead(204);
      res.end();
      return;
    }
    if (req.method === 'GET' && url.pathname === '/api/stream') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.write(': hello\n\n');
      streams.add(res);
      if (last) res.write(`event: state\ndata: ${last}\n\n`);
      req.on('close', () => streams.delete(res));
      return;
    }
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const text = Buffer.concat(chunks).toString('utf8');
    let body = null;
    if (text !== '') {
      try { body = JSON.parse(text); } catch { body = text; }
    }
    calls.push({ method: req.method, path: url.pathname + url.search, body, contentType: req.headers['content-type'] });
    const scripted = replies.get(`${req.method} ${url.pathname}`);
    let status = 200;
    let answer = { ok: true };
    if (scripted) {
      const out = await scripted(body, req);
      if (out && typeof out === 'object' && 'status' in out && 'body' in out) {
        status = out.status;
        answer = out.body;
      } else {
        answer = out;
      }
    } else if (req.method === 'GET' && url.pathname === '/api/state' && last) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(last);
      return;
    }
    const payload = typeof answer === 'string' ? answer : JSON.stringify(answer);
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(payload);
  });
  // Another loopback address (127.0.0.2) makes the page count as remote.
  const host = options.host ?? '127.0.0.1';
  server.listen(0, host);
  await once(server, 'listening');
  // A test that fails before closing its stand-in must not keep node
  // running after the browser is gone (CTest would see a time-out).
  server.unref();
  const { port } = server.address();

  return {
    url: `http://${host}:${port}/`,
    port,
    calls,
    // Sends a snapshot (an object, or a raw text to test bad data) to every
    // open stream and keeps it for streams that open later.
    push(snapshot) {
      last = typeof snapshot === 'string' ? snapshot : JSON.stringify(snapshot);
      for (const res of streams) res.write(`event: state\ndata: ${last}\n\n`);
    },
    // Ends every open stream (the page's event source reconnects by itself).
    dropStreams() {
      for (const res of streams) res.destroy();
      streams.clear();
    },
    streamCount: () => streams.size,
    reply(method, path, fn) {
      replies.set(`${method} ${path}`, typeof fn === 'function' ? fn : () => fn);
    },
    callsTo(method, path) {
      return calls.filter((c) => c.method === method && c.path.split('?')[0] === path);
    },
    async close() {
      for (const res of streams) res.destroy();
      server.closeAllConnections?.();
      server.close();
    },
  };
}

// Headless Chromium; one per test file.
export async function launchBrowser() {
  const chromium = await loadChromium();
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
}

// Before any page script: a recording stand-in for the audio engine (each
// oscillator start is pushed to window.__tones as {f, at}), a flag any
// injected payload would set (window.__xss), and confirm() answered from
// window.__confirm (true unless a test sets it false; each question is kept
// in window.__asked).
const PAGE_INIT = () => {
  window.__tones = [];
  window.__xss = 0;
  window.__asked = [];
  window.__confirm = true;
  window.confirm = (q) => { window.__asked.push(q); return window.__confirm; };
  class FakeParam {
    setValueAtTime() {} exponentialRampToValueAtTime() {} linearRampToValueAtTime() {}
  }
  class FakeNode { connect() { return this; } disconnect() {} }
  class FakeOscillator extends FakeNode {
    constructor(ctx) { super(); this.ctx = ctx; this.frequency = new FakeParam(); this.type = 'sine'; this._f = 0;
      const f = this.frequency; f.setValueAtTime = (v) => { this._f = v; }; Object.defineProperty(f, 'value', { set: (v) => { this._f = v; }, get: () => this._f }); }
    start(at) { window.__tones.push({ f: this._f, at }); }
    stop() {}
  }
  class FakeGain extends FakeNode { constructor() { super(); this.gain = new FakeParam(); } }
  class FakeAudioContext {
    constructor() { this.state = 'running'; this.currentTime = 0; this.destination = new FakeNode(); }
    createOscillator() { return new FakeOscillator(this); }
    createGain() { return new FakeGain(); }
    resume() { return Promise.resolve(); }
  }
  window.AudioContext = FakeAudioContext;
  window.webkitAudioContext = FakeAudioContext;
};

// Opens the page of `central` at the given size; `options.init` (a function
// or a list of them) runs before the page's script too (e.g. to preset
// localStorage).
export async function openPage(browser, central, options = {}) {
  const context = await browser.newContext({ viewport: options.viewport ?? { width: 1920, height: 1080 }, acceptDownloads: true });
  const page = await context.newPage();
  page.on('pageerror', (e) => { page.__errors = (page.__errors || []).concat(String(e)); });
  await page.addInitScript(PAGE_INIT);
  for (const init of [].concat(options.init ?? [])) await page.addInitScript(init);
  if (options.clock) await page.clock.install(options.clock === true ? {} : options.clock);
  await page.goto(options.url ?? central.url);
  return page;
}

// Marks this browser's first-run scan as done: unconfigured rooms would
// otherwise start it over the views under test.
export function firstScanDone() {
  localStorage.setItem('kpw.autoScanDone', 'true');
}

// A fresh stand-in central (`options.central` its options) and its page
// (openPage's options, after firstScanDone) for one case; the page must raise
// no error.
export async function withPage(browser, options, fn) {
  const central = await startFakeCentral(options.central ?? {});
  const page = await openPage(browser, central, { ...options, init: [firstScanDone].concat(options.init ?? []) });
  try {
    await fn(page, central);
    assert.deepEqual(pageErrors(page), []);
  } finally {
    await page.context().close();
    await central.close();
  }
}

// Stops the page's fake clock (openPage with `clock`) `ahead` ms from now;
// timers then run only through page.clock.runFor. The clock keeps running
// until the pause lands, and on a loaded machine the target may already be
// past: then it aims again from the new time.
export async function pauseClock(page, ahead) {
  for (let attempt = 0; ; attempt++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + ahead);
      return;
    } catch (e) {
      if (attempt >= 5 || !/to the past/.test(String(e))) throw e;
    }
  }
}

// Script errors the page raised so far (a test asserts none).
export function pageErrors(page) {
  return page.__errors || [];
}
