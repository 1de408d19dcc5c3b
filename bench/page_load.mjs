// What the dashboard costs the browser that shows it all day: the real
// central, headless, in demo mode with N rooms (their snapshots arrive over
// /api/stream as in production), and its page in Debian's Chromium. For each
// room count the page is loaded, left to settle, then measured for a span:
// Chromium's own Performance metrics (CDP TaskDuration, ScriptDuration,
// LayoutDuration, RecalcStyleDuration, in the main thread's own processor
// time) and the DOM nodes added or removed (a MutationObserver on the whole
// document), each divided by the snapshots the page received in the span.
//
// Chromium is driven over its DevTools pipe with only the domains the
// measure needs (Page, Runtime, Performance, and Fetch for --page). A
// driver such as playwright turns on the Network domain for every page, and
// the renderer then copies every byte of the event stream for the inspector:
// at 64 rooms that alone cost more main-thread time per snapshot than the
// goal, and an operator's browser has no inspector attached.
//
// Run through bench/page_load.sh, which finds or builds the Release
// executable:
//   bash bench/page_load.sh                           # 16, 64 and 256 rooms, 60 s each
//   bash bench/page_load.sh --rooms 64 --seconds 10   # a quick run
//   bash bench/page_load.sh --page /tmp/old.html      # another build of the page, served in place of
//                                                     # the central's own (same central, same stream)
//   bash bench/page_load.sh --bare                    # a page that only receives and parses the stream:
//                                                     # the floor under any dashboard's figures
// Goal: under 8 ms of main-thread time per snapshot at 64 rooms, and nodes
// replaced only where a value changed.

import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, cpus, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { parseArgs } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const CHROMIUM = '/usr/bin/chromium';

const { values: args } = parseArgs({
  options: {
    monitor: { type: 'string' },
    rooms: { type: 'string', default: '16,64,256' },
    seconds: { type: 'string', default: '60' },
    warmup: { type: 'string', default: '10' },
    notes: { type: 'string', default: '0' },
    page: { type: 'string' },
    width: { type: 'string', default: '1920' },
    height: { type: 'string', default: '1080' },
    goal: { type: 'string', default: '8' },
    bare: { type: 'boolean', default: false },
  },
});
if (!args.monitor) {
  console.error('page_load: --monitor is required (run through bench/page_load.sh)');
  process.exit(2);
}
const seconds = Number(args.seconds);
const warmup = Number(args.warmup);
const roomCounts = args.rooms.split(',').map(Number);
if (!(seconds >= 1) || !(warmup >= 0) || roomCounts.some((n) => !(n >= 1))) {
  console.error('page_load: --seconds must be at least 1, --warmup at least 0, every room count at least 1');
  process.exit(2);
}
const BARE_PAGE = '<!doctype html><title>bare</title><script>new EventSource("/api/stream")' +
    '.addEventListener("state", (e) => { window.__last = JSON.parse(e.data); });</script>';
const pageOverride = args.bare ? Buffer.from(BARE_PAGE) : args.page ? readFileSync(args.page) : null;

const load = () => loadavg().map((x) => x.toFixed(2)).join(' ');

// The demo configuration the other web benchmarks use (bench/web_bench.py),
// so every benchmark measures the same rooms.
function demoConfig(rooms) {
  const script = 'import json, sys\nsys.path.insert(0, sys.argv[1])\nfrom web_bench import demo_config\n' +
      'c = demo_config(int(sys.argv[2]), "x" * int(sys.argv[3]))\nc["settings"]["acceptAgents"] = False\n' +
      'json.dump(c, sys.stdout, indent=2)\n';
  return execFileSync('python3', ['-B', '-c', script, here, String(rooms), args.notes]);
}

const running = new Set();

class Central {
  constructor(dataDir) {
    this.dataDir = dataDir;
    this.err = '';
    this.proc = spawn(args.monitor, ['--headless', '--data-dir', dataDir, '--port', '0'],
        { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
    this.proc.stderr.on('data', (d) => { this.err = (this.err + d).slice(-2000); });
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    running.add(this.proc);
    this.exited.then(() => running.delete(this.proc));
  }

  // The port the central took (central.lock), once /api/state lists every room.
  async ready(rooms, timeoutMs = 60000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (this.proc.exitCode !== null) throw new Error(`the central ended at its start:\n${this.err}`);
      if (!this.port) {
        try {
          const text = readFileSync(join(this.dataDir, 'central.lock'), 'utf8').trim();
          if (/^\d+$/.test(text) && Number(text) !== 0) this.port = Number(text);
        } catch { /* not written yet */ }
      }
      if (this.port) {
        try {
          const res = await fetch(`http://127.0.0.1:${this.port}/api/state`);
          const body = await res.text();
          if (JSON.parse(body).rooms?.length === rooms) return body.length;
        } catch { /* not answering yet */ }
      }
      await sleep(200);
    }
    throw new Error(`no /api/state with ${rooms} rooms within ${timeoutMs / 1000} s:\n${this.err}`);
  }

  async stop() {
    if (this.proc.exitCode === null) {
      this.proc.kill('SIGTERM');
      const ended = await Promise.race([this.exited.then(() => true), sleep(20000).then(() => false)]);
      if (!ended) this.proc.kill('SIGKILL');
    }
  }
}

// Chromium, headless, spoken to over --remote-debugging-pipe: commands go
// to its descriptor 3 and its answers and events come from 4, each a JSON
// text ended by a NUL byte. Pages are attached as flat sessions.
class Browser {
  constructor(work) {
    this.next = 0;
    this.waiting = new Map();
    this.handlers = new Map();
    this.proc = spawn(CHROMIUM, ['--headless', '--no-sandbox', '--remote-debugging-pipe', '--no-first-run',
      `--user-data-dir=${join(work, 'chromium')}`, 'about:blank'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], detached: true });
    running.add(this.proc);
    this.proc.on('exit', () => {
      running.delete(this.proc);
      for (const { reject } of this.waiting.values()) reject(new Error('Chromium ended'));
      this.waiting.clear();
    });
    this.err = '';
    this.proc.stdio[2].on('data', (d) => { this.err = (this.err + d).slice(-2000); });
    let pending = '';
    this.proc.stdio[4].on('data', (d) => {
      pending += d.toString('utf8');
      let end;
      while ((end = pending.indexOf('\0')) >= 0) {
        this.receive(JSON.parse(pending.slice(0, end)));
        pending = pending.slice(end + 1);
      }
    });
  }

  receive(message) {
    if (message.id !== undefined) {
      const call = this.waiting.get(message.id);
      this.waiting.delete(message.id);
      if (!call) return;
      if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
      else call.resolve(message.result);
      return;
    }
    const handler = this.handlers.get(`${message.sessionId || ''} ${message.method}`);
    if (handler) handler(message.params);
  }

  send(method, params = {}, sessionId = undefined) {
    const id = ++this.next;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, method });
      this.proc.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + '\0');
    });
  }

  on(sessionId, method, handler) {
    this.handlers.set(`${sessionId} ${method}`, handler);
  }

  async newPage(width, height) {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const page = {
      targetId,
      send: (method, params) => this.send(method, params, sessionId),
      on: (method, handler) => this.on(sessionId, method, handler),
    };
    await page.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
    return page;
  }

  async closePage(page) {
    await this.send('Target.closeTarget', { targetId: page.targetId });
  }

  async close() {
    if (this.proc.exitCode !== null) return;
    const ended = new Promise((resolve) => this.proc.on('exit', resolve));
    this.send('Browser.close').catch(() => {});
    if (!(await Promise.race([ended.then(() => true), sleep(10000).then(() => false)]))) this.proc.kill('SIGKILL');
  }
}

// The value of an expression in the page (a promise is awaited).
async function evaluate(page, expression) {
  const { result, exceptionDetails } = await page.send('Runtime.evaluate',
      { expression, returnByValue: true, awaitPromise: true });
  if (exceptionDetails) throw new Error(`in the page: ${exceptionDetails.exception?.description || exceptionDetails.text}`);
  return result.value;
}

async function waitFor(page, expression, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (!(await evaluate(page, expression))) {
    if (Date.now() > deadline) throw new Error(`the page did not reach ${expression} within ${timeoutMs / 1000} s`);
    await sleep(200);
  }
}

// Before the page's own script: every "state" event of every event source is
// counted, and every node added to or removed from the document too, once the
// driver sets window.__benchCounting.
function benchInit() {
  window.__benchSnaps = 0;
  window.__benchNodes = { added: 0, removed: 0, text: 0, attrs: 0 };
  window.__benchCounting = false;
  const Original = window.EventSource;
  window.EventSource = class extends Original {
    constructor(...a) {
      super(...a);
      this.addEventListener('state', () => { if (window.__benchCounting) window.__benchSnaps += 1; });
    }
  };
  const observer = new MutationObserver((records) => {
    if (!window.__benchCounting) return;
    const n = window.__benchNodes;
    for (const r of records) {
      if (r.type === 'childList') {
        n.added += r.addedNodes.length;
        n.removed += r.removedNodes.length;
      } else if (r.type === 'characterData') {
        n.text += 1;
      } else {
        n.attrs += 1;
      }
    }
  });
  const start = () => observer.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
  if (document.documentElement) start();
  else document.addEventListener('readystatechange', start, { once: true });
}

const METRICS = ['TaskDuration', 'ScriptDuration', 'LayoutDuration', 'RecalcStyleDuration', 'LayoutCount', 'RecalcStyleCount'];

async function metrics(page) {
  const { metrics: list } = await page.send('Performance.getMetrics');
  const out = {};
  for (const m of list) if (METRICS.includes(m.name)) out[m.name] = m.value;
  return out;
}

async function measure(browser, rooms, work) {
  const dataDir = join(work, `d${rooms}`);
  mkdirSync(dataDir);
  writeFileSync(join(dataDir, 'config.json'), demoConfig(rooms));
  const central = new Central(dataDir);
  let page;
  try {
    const bytes = await central.ready(rooms);
    page = await browser.newPage(Number(args.width), Number(args.height));
    const errors = [];
    page.on('Runtime.exceptionThrown', (e) => errors.push(e.exceptionDetails?.exception?.description || e.exceptionDetails?.text));
    await page.send('Runtime.enable');
    await page.send('Page.enable');
    await page.send('Page.addScriptToEvaluateOnNewDocument', { source: `(${benchInit})();` });
    const url = `http://127.0.0.1:${central.port}/`;
    if (pageOverride) {
      page.on('Fetch.requestPaused', (e) => {
        page.send('Fetch.fulfillRequest', {
          requestId: e.requestId, responseCode: 200, body: pageOverride.toString('base64'),
          responseHeaders: [{ name: 'Content-Type', value: 'text/html; charset=utf-8' }],
        }).catch((err) => errors.push(String(err)));
      });
      await page.send('Fetch.enable', { patterns: [{ urlPattern: url, requestStage: 'Request' }] });
    }
    await page.send('Page.navigate', { url });
    await waitFor(page, args.bare ? `window.__last?.rooms?.length === ${rooms}` :
        `document.querySelectorAll('#grid .room').length === ${rooms}`, 60000);
    console.log(`${rooms} rooms: central on port ${central.port}, snapshot ${(bytes / 1024).toFixed(0)} KB; ` +
        `warm-up ${warmup} s (load average ${load()})`);
    await sleep(warmup * 1000);

    await page.send('Performance.enable', { timeDomain: 'threadTicks' });
    const before = await metrics(page);
    await evaluate(page, 'window.__benchCounting = true');
    const t0 = performance.now();
    await sleep(seconds * 1000);
    await evaluate(page, 'window.__benchCounting = false');
    const elapsed = (performance.now() - t0) / 1000;
    const after = await metrics(page);
    const counted = await evaluate(page, '({ snaps: window.__benchSnaps, nodes: window.__benchNodes })');
    if (errors.length) console.log(`  page errors: ${errors.join(' | ')}`);
    const d = Object.fromEntries(METRICS.map((k) => [k, (after[k] ?? 0) - (before[k] ?? 0)]));
    return { rooms, bytes, elapsed, snaps: counted.snaps, nodes: counted.nodes, d };
  } finally {
    if (page) await browser.closePage(page).catch(() => {});
    await central.stop();
  }
}

function report(r) {
  const per = (v) => (r.snaps > 0 ? v / r.snaps : NaN);
  const ms = (v) => (per(v) * 1000).toFixed(2).padStart(8);
  const n = (v) => per(v).toFixed(1).padStart(8);
  console.log(`${String(r.rooms).padStart(5)} ${String(r.snaps).padStart(6)} ${(r.elapsed / r.snaps * 1000).toFixed(0).padStart(6)} ` +
      `${ms(r.d.TaskDuration)} ${ms(r.d.ScriptDuration)} ${ms(r.d.LayoutDuration)} ${ms(r.d.RecalcStyleDuration)} ` +
      `${(r.d.TaskDuration / r.elapsed * 100).toFixed(1).padStart(6)} ${n(r.nodes.added)} ${n(r.nodes.removed)} ` +
      `${n(r.nodes.text)} ${n(r.nodes.attrs)} ${n(r.d.LayoutCount)} ${n(r.d.RecalcStyleCount)}`);
}

async function main() {
  if (!existsSync(CHROMIUM)) {
    console.error(`page_load: ${CHROMIUM} is missing (bash scripts/install-deps.sh)`);
    return 1;
  }
  console.log(`load average at start: ${load()} (${cpus().length} CPUs); rooms ${roomCounts.join(', ')}, ` +
      `warm-up ${warmup} s, ${seconds} s each, viewport ${args.width}×${args.height}` +
      (args.bare ? ', a bare page that only parses the stream' : args.page ? `, page ${args.page}` : ', the central\'s own page'));
  const work = mkdtempSync(join(tmpdir(), 'tvm-page-bench-'));
  const browser = new Browser(work);
  const results = [];
  try {
    for (const rooms of roomCounts) results.push(await measure(browser, rooms, work));
  } finally {
    await browser.close();
    rmSync(work, { recursive: true, force: true });
  }
  console.log(`\nper snapshot (main thread, CDP Performance metrics; nodes from a MutationObserver); load average ${load()}`);
  console.log('rooms  snaps  ms/sn  task ms  script   layout    style  main %   added  removed  texts  attrs layouts styles');
  for (const r of results) report(r);
  const at64 = results.find((r) => r.rooms === 64);
  if (at64 && at64.snaps > 0) {
    const task = at64.d.TaskDuration / at64.snaps * 1000;
    console.log(`\n64 rooms: ${task.toFixed(2)} ms of main-thread time per snapshot; goal under ${args.goal} ms: ` +
        (task < Number(args.goal) ? 'met' : 'NOT met'));
  }
  return 0;
}

// A central left by an interrupted run would keep its port and its processor.
process.on('exit', () => { for (const proc of running) proc.kill('SIGKILL'); });
process.on('SIGTERM', () => process.exit(143));
process.on('SIGINT', () => process.exit(130));
main().then((code) => process.exit(code), (e) => {
  console.error(e);
  process.exit(1);
});
