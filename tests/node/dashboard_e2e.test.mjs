// The dashboard against the real central in demo mode on a temporary data
// folder: the page loads, the cards show the demo rooms, a demo scenario
// changes a card, an acknowledgement made on the page reaches the database.
// Screenshots of the running page are kept under TVM_SHOTS.
//
// TVM_CENTRAL names the central's executable (set by CMake).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { launchBrowser, openPage, pageErrors, shotsDir } from './dashboard_fixture.mjs';
import { skip } from './browser_util.mjs';

const executable = process.env.TVM_CENTRAL;
if (!executable) skip('TVM_CENTRAL is not set: run through CTest');

let browser;
let central;
let dataDir;
let base;

// Starts the central headless on a free port and waits for its address line.
async function startCentral() {
  dataDir = mkdtempSync(join(tmpdir(), 'tvm-dash-e2e-'));
  const child = spawn(executable, ['--headless', '--data-dir', dataDir, '--port', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout });
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the central did not start')), 30000);
    lines.on('line', (line) => {
      const m = line.match(/Central: (http:\/\/127\.0\.0\.1:\d+\/)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`the central ended with ${code}`)));
  });
  return { child, address };
}

async function post(path, body) {
  const res = await fetch(new URL(path, base), {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  const text = await res.text();
  assert.equal(res.status, 200, `${path}: ${text}`);
  return JSON.parse(text);
}

// The state of the first snapshot that holds the demo rooms. Until the engine's
// first tick after the switch to demo mode, /api/state answers an empty
// object, and on a loaded machine that tick can come a while later.
async function demoState() {
  const deadline = Date.now() + 60000;
  for (;;) {
    const state = await (await fetch(new URL('/api/state', base))).json();
    if (Array.isArray(state.rooms) && state.rooms.length > 0) return state;
    if (Date.now() > deadline) throw new Error('no snapshot with rooms within 60 s');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

before(async () => {
  browser = await launchBrowser();
  central = await startCentral();
  base = central.address;
  await post('/api/mode', { mode: 'demo' });
});

after(async () => {
  await browser?.close();
  if (central) {
    central.child.kill('SIGINT');
    await new Promise((resolve) => central.child.once('exit', resolve));
  }
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

test('the demo rooms appear, a scenario changes a card and an acknowledgement reaches the database', async () => {
  const page = await openPage(browser, { url: base });
  const state = await demoState();
  const names = state.rooms.map((r) => r.cfg.name);
  assert.ok(names.length > 0);
  for (const name of names) await page.locator('#grid .room', { hasText: name }).first().waitFor();

  // Stopping the recording of one room shows on its card's REC box.
  const target = state.rooms[2].cfg;
  const card = page.locator('#grid .room', { hasText: target.name }).first();
  await post('/api/demo/scenario', { roomId: target.id, scenario: 'recordOff' });
  await card.getByText('PARADO').first().waitFor({ timeout: 10000 });
  for (const size of [{ width: 1920, height: 1080 }, { width: 1366, height: 768 }]) {
    await page.setViewportSize(size);
    await page.screenshot({ path: join(shotsDir(), `e2e-demo-${size.width}.png`) });
  }

  await page.keyboard.press('F11');
  await page.waitForFunction(() => document.body.classList.contains('wall'));
  await page.screenshot({ path: join(shotsDir(), 'e2e-wall-1366.png') });
  await page.keyboard.press('F11');
  await page.setViewportSize({ width: 1366, height: 768 });

  // The incident opens after the confirmation time; acknowledging it on the
  // page writes the operator's name into the history.
  const row = page.locator('#logList .log-row', { hasText: target.name }).filter({ hasText: 'Gravação parada' }).first();
  await row.waitFor({ timeout: 20000 });
  await card.click();
  await page.screenshot({ path: join(shotsDir(), 'e2e-failure-1366.png') });
  await row.getByRole('button', { name: 'Reconhecer' }).click();
  await row.getByText('ciente: Operador').waitFor({ timeout: 10000 });
  const report = await (await fetch(new URL('/api/report?fmt=json', base))).json();
  const rows = JSON.stringify(report);
  assert.match(rows, /"ackBy":"Operador"/);

  await page.getByRole('button', { name: 'Configurar evento' }).first().click();
  await page.locator('#drawerBody input').first().waitFor();
  for (const size of [{ width: 1920, height: 1080 }, { width: 1366, height: 768 }]) {
    await page.setViewportSize(size);
    await page.screenshot({ path: join(shotsDir(), `e2e-drawer-${size.width}.png`) });
  }
  assert.deepEqual(pageErrors(page), []);
  await page.context().close();
});
