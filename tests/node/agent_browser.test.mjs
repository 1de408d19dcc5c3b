// The agent's page in a real browser (Debian's Chromium driven by
// playwright-core) against a headless agent on a free loopback port: the
// fields are filled once, typing survives the page's refresh every second,
// the save reports back, and a central found on the network whose name holds
// markup is shown as text.
//
// TVM_AGENT_PAGE_RUNNER names the runner (set by CMake): it serves the agent
// with stand-ins for the machine and the autostart entry, with one central
// found on the network whose name the test chooses, and with a central that
// keeps the agent waiting for approval.
//
// Run directly with node (not `node --test`) so that the skip code reaches
// CTest.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { CHROMIUM, loadChromium } from './browser_util.mjs';

const FOUND_NAME = '<img src=x onerror="window.__injected=1">Central <b>falsa</b>';
const FOUND_LABEL = `198.18.0.7:8765 · ${FOUND_NAME} (v1.1.0)`;

const runner = process.env.TVM_AGENT_PAGE_RUNNER;
if (!runner) throw new Error('TVM_AGENT_PAGE_RUNNER must name the agent page runner');
const chromium = await loadChromium();

const dataDir = mkdtempSync(join(tmpdir(), 'tvm-agent-page-'));
let agent;
let browser;
let base;

process.on('exit', () => {
  if (agent && agent.exitCode === null && agent.signalCode === null) agent.kill('SIGKILL');
});

before(async () => {
  writeFileSync(
    join(dataDir, 'agent.json'),
    JSON.stringify({ agentId: 'agente-do-teste-0001', central: '192.168.10.5:8765', roomName: 'Sala 03 · Auditório' }),
  );
  agent = spawn(runner, [dataDir, FOUND_NAME], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: agent.stdout });
  const ended = once(agent, 'exit').then(([code]) => {
    throw new Error(`the agent ended before it was ready (code ${code})`);
  });
  const ready = (async () => {
    for await (const line of lines) if (/^\d+$/.test(line)) return Number(line);
    throw new Error('the agent closed its output before its port');
  })();
  const port = await Promise.race([ready, ended]);
  lines.on('line', () => {});
  base = `http://127.0.0.1:${port}`;
  browser = await chromium.launch({ executablePath: CHROMIUM });
});

after(async () => {
  if (browser) await browser.close();
  let end = null;
  if (agent && agent.exitCode === null && agent.signalCode === null) {
    const exited = once(agent, 'exit');
    agent.kill('SIGTERM');
    end = await exited;
  }
  rmSync(dataDir, { recursive: true, force: true });
  // An orderly end: the sanitizers' exit checks found nothing.
  if (end) assert.deepEqual(end, [0, null]);
});

// The settings as the page would save them, sent from here (same machine).
async function saveFromOutside(change) {
  const reply = await fetch(`${base}/agent/api/config`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(change),
  });
  assert.equal(reply.status, 200);
}

async function agentConfig() {
  const reply = await fetch(`${base}/agent/api/state`);
  return (await reply.json()).config;
}

// Resolves once the page has received `count` more state replies.
function stateReplies(page, count) {
  let seen = 0;
  return new Promise((resolve) => {
    const onReply = (response) => {
      if (!response.url().endsWith('/agent/api/state')) return;
      if (++seen < count) return;
      page.off('response', onReply);
      resolve();
    };
    page.on('response', onReply);
  });
}

async function openPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${base}/agent/ui`);
  await page.waitForFunction(() => document.getElementById('roomName').value !== '');
  return { context, page };
}

test('the fields are filled from the first state, and only once', async () => {
  const { context, page } = await openPage();
  try {
    assert.equal(await page.inputValue('#central'), '192.168.10.5:8765');
    assert.equal(await page.inputValue('#roomName'), 'Sala 03 · Auditório');
    assert.equal(await page.inputValue('#software'), 'auto');
    assert.equal(await page.inputValue('#obsPort'), '4455');
    assert.equal(await page.getAttribute('#key', 'placeholder'), 'opcional');
    assert.equal(await page.textContent('#pill'), 'AGUARDANDO');

    // A change made elsewhere reaches the page's state but not its fields.
    await saveFromOutside({ roomName: 'Mudada por fora' });
    await page.waitForFunction(() => last && last.config.roomName === 'Mudada por fora');
    assert.equal(await page.inputValue('#roomName'), 'Sala 03 · Auditório');
  } finally {
    await saveFromOutside({ roomName: 'Sala 03 · Auditório' });
    await context.close();
  }
});

test('typing in a field survives the periodic refresh, and the save reports back', async () => {
  const { context, page } = await openPage();
  try {
    await page.fill('#roomName', 'Sala 07 · Plenária');
    await page.fill('#key', 'chave-nova');
    await stateReplies(page, 2);
    assert.equal(await page.inputValue('#roomName'), 'Sala 07 · Plenária');
    assert.equal(await page.inputValue('#key'), 'chave-nova');

    await page.click('#saveButton');
    await page.waitForFunction(() => document.getElementById('msg').textContent !== '');
    assert.equal(await page.textContent('#msg'), 'Salvo. Reconectando à central…');
    assert.equal(await page.getAttribute('#msg', 'class'), '');
    const config = await agentConfig();
    assert.equal(config.roomName, 'Sala 07 · Plenária');
    assert.equal(config.hasKey, true);
    // The next refresh fills the fields again: the key is not shown, its
    // placeholder says one is kept.
    await page.waitForFunction(
      () => document.getElementById('key').placeholder === '•••••• (salva — vazio mantém)',
    );
    assert.equal(await page.inputValue('#key'), '');
    assert.equal(await page.inputValue('#roomName'), 'Sala 07 · Plenária');
  } finally {
    await context.close();
  }
});

test('a found central whose name holds markup is shown as text', async () => {
  const { context, page } = await openPage();
  try {
    await page.waitForSelector('#found button');
    assert.equal(await page.textContent('#found button'), FOUND_LABEL);
    assert.equal(await page.locator('#found img, #found b').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);

    await page.click('#found button');
    assert.equal(await page.inputValue('#central'), '198.18.0.7:8765');
    assert.equal(await page.textContent('#msg'), 'Central selecionada — clique em Salvar.');
  } finally {
    await context.close();
  }
});

test('the page speaks of this Linux machine: capture rights, the session start, a Linux folder', async () => {
  const { context, page } = await openPage();
  try {
    // The runner's agent holds no capture rights.
    await page.waitForFunction(() => document.querySelector('#srtNote b') !== null);
    assert.equal(
      await page.textContent('#srtNote'),
      'Observa os pacotes SRT que já chegam/saem desta máquina — não entra no caminho do sinal. ' +
        'Requer executar o agente como root ou com a capacidade CAP_NET_RAW (ex.: setcap cap_net_raw+ep no executável).',
    );
    assert.equal(
      await page.evaluate(() => {
        srtNote(true);
        return document.querySelector('#srtNote b').textContent;
      }),
      'Agente com a capacidade CAP_NET_RAW ✓',
    );
    assert.equal((await page.textContent('label:has(#autostart)')).trim(), 'Iniciar o agente junto com a sessão (bandeja)');
    assert.equal(await page.getAttribute('#watch', 'placeholder'), '/srv/gravacoes');
    const text = await page.textContent('body');
    for (const windowsWord of ['Windows', 'administrador', 'instalador', 'D:\\']) {
      assert.ok(!text.includes(windowsWord), `the page still says ${windowsWord}`);
    }
    await page.setViewportSize({ width: 560, height: 1400 });
    const shots = process.env.TVM_SHOTS || '/tmp/dashboard-shots';
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: join(shots, 'agent-page.png'), fullPage: true });
  } finally {
    await context.close();
  }
});
