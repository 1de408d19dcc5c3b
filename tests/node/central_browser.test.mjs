// The central's pages in a real browser (Debian's Chromium driven by
// playwright-core), reached the way a remote operator reaches them: from
// another address than the central's own machine.
//
// A loopback peer is the machine's own whatever Host it names, so a second
// loopback address would never meet the remote rules. The central therefore
// runs in a network namespace made here, joined to this one by a veth pair:
// the browser talks to the namespace's address and the central sees a peer
// that is not loopback. That needs root and `ip netns`; without them the test
// says so and ends with CTest's skip code.
//
// Run directly with node (not `node --test`) so that the skip code reaches
// CTest. TVM_CENTRAL names the central's executable (set by CMake).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { pbkdf2Sync, randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { CHROMIUM, loadChromium, skip } from './browser_util.mjs';

const SHOTS = '/tmp/browser-shots';
const PASSWORD = 'senha do operador';
const WRONG_MESSAGE = 'Senha incorreta ou acesso remoto desativado.';
const COOKIE = 'kpw_session';

const central = process.env.TVM_CENTRAL;
if (!central) throw new Error('TVM_CENTRAL must name the central executable');
const chromium = await loadChromium();

// Names and addresses of this run. 198.18.0.0/15 is set aside for test
// networks, so it does not collide with the machine's own.
const namespace = `tvmb-${process.pid}`;
const hostSide = `tvmb${process.pid % 10000000}h`;
const nsSide = `tvmb${process.pid % 10000000}n`;
const subnet = `198.18.${(process.pid % 250) + 1}`;
const hostAddress = `${subnet}.1`;
const centralAddress = `${subnet}.2`;

function ip(...args) {
  execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

// Synchronous so that it also runs from the exit and signal handlers.
let namespaceMade = false;
function removeNamespace() {
  if (!namespaceMade) return;
  namespaceMade = false;
  // Deleting the namespace destroys its end of the pair, and with it ours.
  try {
    ip('netns', 'del', namespace);
  } catch {}
  try {
    ip('link', 'del', hostSide);
  } catch {}
}

function makeNamespace() {
  if (process.getuid?.() !== 0) skip('needs root and ip netns');
  try {
    ip('netns', 'add', namespace);
  } catch {
    skip('needs root and ip netns');
  }
  namespaceMade = true;
  ip('link', 'add', hostSide, 'type', 'veth', 'peer', 'name', nsSide);
  ip('link', 'set', nsSide, 'netns', namespace);
  ip('addr', 'add', `${hostAddress}/30`, 'dev', hostSide);
  ip('link', 'set', hostSide, 'up');
  ip('netns', 'exec', namespace, 'ip', 'addr', 'add', `${centralAddress}/30`, 'dev', nsSide);
  ip('netns', 'exec', namespace, 'ip', 'link', 'set', nsSide, 'up');
  // The central probes itself on 127.0.0.1 (the single-instance check).
  ip('netns', 'exec', namespace, 'ip', 'link', 'set', 'lo', 'up');
}

let centralProcess;
function stopCentralNow() {
  if (centralProcess && centralProcess.exitCode === null && centralProcess.signalCode === null) {
    centralProcess.kill('SIGKILL');
  }
}
process.on('exit', () => {
  stopCentralNow();
  removeNamespace();
});
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => process.exit(1));
}

makeNamespace();

// The stored form the central writes: pbkdf2-sha256$<iterations>$<salt hex>$<key hex>.
function passwordHash(password) {
  const iterations = 600000;
  const salt = randomBytes(16);
  const key = pbkdf2Sync(password, salt, iterations, 32, 'sha256');
  return `pbkdf2-sha256$${iterations}$${salt.toString('hex')}$${key.toString('hex')}`;
}

const dataDir = mkdtempSync(join(tmpdir(), 'tvm-browser-'));
let browser;
let port;
let base;

before(async () => {
  writeFileSync(
    join(dataDir, 'config.json'),
    JSON.stringify({
      settings: { remoteAccess: true, remotePasswordHash: passwordHash(PASSWORD), acceptAgents: false },
    }),
  );
  // `ip netns exec` execs the central, so the child's pid is the central's.
  centralProcess = spawn(
    'ip',
    ['netns', 'exec', namespace, central, '--headless', '--data-dir', dataDir, '--port', '0'],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  const lines = createInterface({ input: centralProcess.stdout });
  const ended = once(centralProcess, 'exit').then(([code]) => {
    throw new Error(`the central ended before it was ready (code ${code})`);
  });
  const ready = (async () => {
    for await (const line of lines) {
      const match = /^Central: http:\/\/127\.0\.0\.1:(\d+)\//.exec(line);
      if (match) return Number(match[1]);
    }
    throw new Error('the central closed its output before the "Central:" line');
  })();
  port = await Promise.race([ready, ended]);
  // Keep reading so that the central never blocks on a full pipe.
  lines.on('line', () => {});
  base = `http://${centralAddress}:${port}`;
  browser = await chromium.launch({ executablePath: CHROMIUM });
  mkdirSync(SHOTS, { recursive: true });
});

after(async () => {
  if (browser) await browser.close();
  let end = null;
  if (centralProcess && centralProcess.exitCode === null && centralProcess.signalCode === null) {
    const exited = once(centralProcess, 'exit');
    centralProcess.kill('SIGTERM');
    end = await exited;
  }
  removeNamespace();
  rmSync(dataDir, { recursive: true, force: true });
  if (end) {
    // An orderly end: the sanitizers' exit checks found nothing.
    assert.deepEqual(end, [0, null]);
  }
});

async function submitPassword(page, password) {
  await page.fill('#password', password);
  await page.click('button[type=submit]');
}

// A page of `context` logged in with the right password, on "/".
async function loggedInPage(context) {
  const page = await context.newPage();
  await page.goto(`${base}/login`);
  await submitPassword(page, PASSWORD);
  await page.waitForURL(`${base}/`);
  return page;
}

test('a remote browser is sent to the login page, which refuses a wrong password', async () => {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(`${base}/`);
    assert.equal(page.url(), `${base}/login`);

    await submitPassword(page, 'senha errada');
    await page.waitForFunction(() => document.getElementById('msg').textContent !== '');
    assert.equal(await page.textContent('#msg'), WRONG_MESSAGE);
    assert.equal(page.url(), `${base}/login`);
    assert.deepEqual(await context.cookies(), []);
    await page.screenshot({ path: join(SHOTS, 'login-senha-errada.png') });
  } finally {
    await context.close();
  }
});

test('the right password lands on "/" with an HttpOnly session, and logout ends it', async () => {
  const context = await browser.newContext();
  try {
    const page = await loggedInPage(context);
    await page.screenshot({ path: join(SHOTS, 'painel-apos-login.png') });

    const cookies = await context.cookies();
    const session = cookies.find((c) => c.name === COOKIE);
    assert.ok(session, `no ${COOKIE} cookie among ${JSON.stringify(cookies)}`);
    assert.equal(session.httpOnly, true);
    assert.equal(session.sameSite, 'Strict');
    // HttpOnly as the page sees it: the script cannot read the session.
    assert.ok(!(await page.evaluate(() => document.cookie)).includes(COOKIE));

    // The session opens the API to this remote peer.
    assert.equal(await page.evaluate(() => fetch('/api/state').then((r) => r.status)), 200);

    assert.equal(await page.evaluate(() => fetch('/api/logout', { method: 'POST' }).then((r) => r.status)), 200);
    assert.equal(await page.evaluate(() => fetch('/api/state').then((r) => r.status)), 401);
    await page.goto(`${base}/`);
    assert.equal(page.url(), `${base}/login`);
  } finally {
    await context.close();
  }
});

test('an EventSource on /api/stream receives a state event', async () => {
  const context = await browser.newContext();
  try {
    const page = await loggedInPage(context);

    // The first event comes at once: the current snapshot.
    const data = await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const source = new EventSource('/api/stream');
          source.addEventListener('state', (event) => {
            source.close();
            resolve(event.data);
          });
          source.onerror = () => {
            source.close();
            reject(new Error('the stream failed'));
          };
        }),
    );
    const snapshot = JSON.parse(data);
    assert.equal(snapshot.port, port);
    assert.ok(Array.isArray(snapshot.rooms));
  } finally {
    await context.close();
  }
});
