// The settings drawer's discovery, agents and system tabs in a real browser,
// against the scripted stand-in for the central: the scan and its polling,
// the found sources and their assignment to rooms, the first-run scan, the
// agents' approval, the system settings and the folders, and outside texts
// (scan results, agent records, network information) that must stay text.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { demoSnapshot, emptySnapshot, launchBrowser, openPage, pageErrors, shotsDir, startFakeCentral, pauseClock } from './dashboard_fixture.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const NETINFO = {
  acceptAgents: true,
  dataDir: '/home/operador/.local/share/TARVO Vondra Monitor',
  listening: true,
  port: 8765,
  remoteAccess: false,
  reportsDir: '/home/operador/.local/share/TARVO Vondra Monitor/relatorios',
  subnets: [
    { cidr: '192.168.10.0/24', iface: 'enp3s0', ip: '192.168.10.5' },
    { cidr: '10.8.0.0/24', iface: 'wg0', ip: '10.8.0.2' },
  ],
  version: '1.1.0',
};

const IDLE_DISC = { running: false, startedAt: null, finishedAt: null, spec: '', scanned: 0, results: [], warnings: [] };

const FOUND = [
  // Room 2 of the snapshots below already reads this vMix.
  { host: '192.168.10.21', vmix: { port: 8088, version: '27.0.0.49', edition: '4K', preset: 'D:\\Eventos\\Palco principal.vmix', needsAuth: false },
    obs: null, agent: { port: 8799, hostname: 'PALCO-VMIX' } },
  { host: '192.168.10.22', vmix: { port: 8088, version: '26.0.0.45', edition: 'Pro', preset: '', needsAuth: true },
    obs: { port: 4455, version: '5.5.4', needsAuth: false }, agent: null },
  { host: '192.168.10.40', vmix: null, obs: null, agent: { port: 8799, hostname: 'AUDITORIO-B' } },
  { host: '192.168.10.57', vmix: null, obs: { port: 4455, version: '5.4.2', needsAuth: true }, agent: { port: 8799, hostname: 'SALA4-OBS' } },
];

function finishedDisc(results = FOUND, warnings = []) {
  const at = new Date().toISOString();
  return { running: false, startedAt: at, finishedAt: at, spec: 'auto', scanned: 254, results, warnings };
}

// The demo snapshot with room 2 read from 192.168.10.21:8088.
function snapshotWithRoom(mode = 'demo') {
  const s = demoSnapshot();
  s.mode = mode;
  s.rooms[1].cfg.host = '192.168.10.21';
  s.rooms[1].cfg.name = 'Auditório Principal';
  return s;
}

function agent(fields) {
  const now = new Date().toISOString();
  return { agentId: 'a7Kp2mQx9Lr4', hostname: 'CAM-SALA3-PC', roomName: '', ip: '192.168.10.33', version: '1.1.0',
    software: 'vmix', connected: true, approved: false, roomId: null, connectedAt: now, lastSeen: now, ...fields };
}

function realisticAgents() {
  return [
    agent({ agentId: 'Pq8nZr2Kx5Wd', hostname: 'SALA3-VMIX', roomName: 'Sala 03 · Auditório B', ip: '192.168.10.33' }),
    agent({ agentId: 'Hm4tYc7Jb2Ns', hostname: 'STREAM-OBS-02', roomName: '', ip: '10.8.0.14', software: 'obs', version: '1.0.9', connected: false }),
    agent({ agentId: 'Lr9xWq3Ve6Ta', hostname: 'PALCO-VMIX', ip: '192.168.10.21', approved: true, roomId: 2 }),
    agent({ agentId: 'Gd5pKs8Mz4Qe', hostname: 'SALA1-VMIX', ip: '192.168.10.11', approved: true, roomId: 1, version: '1.1.0' }),
  ];
}

// A central scripted with the network information and an idle scan job, the
// snapshot pushed, and the page open on it.
async function setup(options = {}) {
  const central = await startFakeCentral({ host: options.host });
  central.reply('GET', '/api/netinfo', options.netinfo ?? NETINFO);
  central.reply('GET', '/api/discovery', options.discovery ?? IDLE_DISC);
  central.push(options.snapshot ?? demoSnapshot());
  const page = await openPage(browser, central, { viewport: options.viewport, clock: options.clock, init: options.init });
  await page.waitForFunction(() => snap !== null);
  return { central, page };
}

async function teardown({ central, page }) {
  assert.deepEqual(pageErrors(page), []);
  assert.equal(await page.evaluate(() => window.__xss), 0);
  await page.context().close();
  await central.close();
}

// Counts, on the page's side, the status requests it issues: a poll the
// page's timer fires is counted at once, before its request travels.
const COUNT_POLLS = () => {
  window.__polls = 0;
  const real = window.fetch;
  window.fetch = (input, ...rest) => {
    if (String(input).split('?')[0].endsWith('/api/discovery')) window.__polls += 1;
    return real(input, ...rest);
  };
};

async function pollsSent(page) {
  return page.evaluate(() => window.__polls);
}

// Waits up to about 20 s (a loaded machine) for a condition outside the page.
async function until(check, what) {
  for (let i = 0; i < 2000; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.fail(`timed out waiting for ${what}`);
}

async function openTab(page, tab) {
  await page.evaluate((t) => openSettings(t), tab);
  await page.waitForFunction((t) => drawerOpen() && settingsTab === t, tab);
}

async function expectToast(page, text, bad = false) {
  await page.waitForFunction((t) => !$('toast').hidden && $('toast').textContent === t, text);
  assert.equal(await page.evaluate(() => $('toast').classList.contains('bad')), bad, `toast "${text}" bad=${bad}`);
}

async function shot(page, name) {
  await page.screenshot({ path: join(shotsDir(), `network-${name}.png`) });
}

describe('network scan', () => {
  test('an emptied field scans "auto", marks the browser and polls every second until the scan ends', async () => {
    const snapshot = snapshotWithRoom();
    snapshot.settings.scanRanges = '10.9.0.0/24';
    const env = await setup({ clock: true, snapshot, init: COUNT_POLLS });
    const { central, page } = env;
    await pauseClock(page, 500);
    let polls = 0;
    central.reply('POST', '/api/discovery/scan', { ok: true, scanning: 254 });
    // The status on opening the tab (no scan yet), one while the scan
    // runs, then the end.
    central.reply('GET', '/api/discovery', () => {
      polls += 1;
      if (polls === 1) return IDLE_DISC;
      if (polls === 2) return { ...IDLE_DISC, running: true, startedAt: new Date().toISOString(), scanned: 254, results: FOUND.slice(0, 1) };
      return finishedDisc();
    });
    await openTab(page, 'discovery');
    // Opening the tab without a held status asks for it once.
    await until(() => polls === 1, 'the first status');
    assert.equal(await page.inputValue('#netScanSpec'), '10.9.0.0/24');
    await page.fill('#netScanSpec', '  \n ');
    await page.click('#netScanBtn');
    await until(() => central.callsTo('POST', '/api/discovery/scan').length === 1, 'the scan request');
    assert.deepEqual(central.callsTo('POST', '/api/discovery/scan')[0].body, { spec: 'auto' });
    await page.waitForFunction(() => $('netScanStatus').textContent === '◌ buscando em 254 endereço(s)…');
    assert.equal(await page.evaluate(() => localStorage.getItem('kpw.autoScanDone')), 'true');
    assert.equal(await page.isDisabled('#netScanBtn'), true);

    for (const expected of [2, 3]) {
      await page.clock.runFor(1000);
      await until(() => polls === expected, `poll ${expected}`);
    }
    await page.waitForFunction(() => $('netScanStatus').textContent.startsWith('Concluído '));
    const status = await page.textContent('#netScanStatus');
    assert.match(status, /^Concluído \d\d:\d\d:\d\d · 254 endereço\(s\) · 4 host\(s\) com fontes$/);
    assert.equal(await page.isDisabled('#netScanBtn'), false);
    // The reply that said running false ended the polling.
    await page.clock.runFor(5000);
    assert.equal(await pollsSent(page), 3);
    await teardown(env);
  });

  test('closing the drawer stops the polling; reopening follows a scan still running', async () => {
    const env = await setup({ clock: true, init: COUNT_POLLS });
    const { central, page } = env;
    await pauseClock(page, 500);
    central.reply('POST', '/api/discovery/scan', { ok: true, scanning: 16 });
    await openTab(page, 'discovery');
    await until(() => central.callsTo('GET', '/api/discovery').length === 1, 'the first status');
    central.reply('GET', '/api/discovery', { ...IDLE_DISC, running: true, scanned: 16, startedAt: new Date().toISOString() });
    await page.fill('#netScanSpec', '10.0.0.5-20');
    await page.click('#netScanBtn');
    await until(() => central.callsTo('POST', '/api/discovery/scan').length === 1, 'the scan request');
    assert.deepEqual(central.callsTo('POST', '/api/discovery/scan')[0].body, { spec: '10.0.0.5-20' });
    // The page polls once it has the scan's answer, not when the request left.
    await page.waitForFunction(() => discTimer !== 0);
    await page.clock.runFor(1000);
    await until(() => central.callsTo('GET', '/api/discovery').length === 2, 'one poll');

    await page.click('#drawer [data-act=closeSettings]');
    assert.equal(await page.evaluate(() => drawerOpen()), false);
    await page.clock.runFor(5000);
    assert.equal(await pollsSent(page), 2, 'no poll after closing');

    // The held status still says running: reopening asks again and follows
    // the scan to its end, so the scan button does not stay disabled.
    await openTab(page, 'discovery');
    await until(() => central.callsTo('GET', '/api/discovery').length === 3, 'the status on reopening');
    await page.waitForFunction(() => discTimer !== 0);
    central.reply('GET', '/api/discovery', finishedDisc([]));
    await page.clock.runFor(1000);
    await until(() => central.callsTo('GET', '/api/discovery').length === 4, 'the poll that ends');
    await page.waitForFunction(() => !$('netScanBtn').disabled);
    assert.match(await page.textContent('#netDisc'), /^Nenhuma fonte encontrada\. Verifique se o Web Controller/);
    await page.clock.runFor(3000);
    assert.equal(await pollsSent(page), 4);
    await teardown(env);
  });

  test('a refused scan keeps the tab as it was and does not mark the browser', async () => {
    const env = await setup();
    const { central, page } = env;
    central.reply('POST', '/api/discovery/scan', { status: 409, body: { ok: false, error: 'busca já em andamento' } });
    await openTab(page, 'discovery');
    await page.click('#netScanBtn');
    await expectToast(page, 'busca já em andamento', true);
    assert.equal(await page.evaluate(() => localStorage.getItem('kpw.autoScanDone')), null);
    assert.equal(await page.isDisabled('#netScanBtn'), false);
    await teardown(env);
  });
});

describe('found sources', () => {
  async function withResults(mode, warnings = []) {
    const env = await setup({ snapshot: snapshotWithRoom(mode), discovery: finishedDisc(FOUND, warnings) });
    await openTab(env.page, 'discovery');
    await env.page.waitForSelector('#netDisc table');
    return env;
  }

  test('rows per source: the room that already reads it, SENHA, the agent, and agent-only rows without a checkbox', async () => {
    const env = await withResults('demo', ['10.0.0.0/16: use máscara /20 ou menor (máx. 4096 IPs)', 'Limitado a 4096 endereços']);
    const { page } = env;
    const rows = await page.$$eval('#netDisc tbody tr', (trs) => trs.map((tr) => {
      const box = tr.querySelector('input[type=checkbox]');
      return { cells: [...tr.cells].slice(1).map((td) => td.textContent.trim().replace(/\s+/g, ' ')),
        box: box ? (box.disabled ? 'disabled' : box.checked ? 'ticked' : 'unticked') : 'none' };
    }));
    assert.deepEqual(rows, [
      { cells: ['192.168.10.21:8088', 'vMix 27.0.0.49 4KD:\\Eventos\\Palco principal.vmix', '✓ PALCO-VMIX', 'Auditório Principal'], box: 'disabled' },
      { cells: ['192.168.10.22:8088', 'vMix 26.0.0.45 Pro SENHA', '—', 'NOVO'], box: 'ticked' },
      { cells: ['192.168.10.22:4455', 'OBS WebSocket 5.5.4', '—', 'NOVO'], box: 'ticked' },
      { cells: ['192.168.10.40:8799', 'Somente agente TARVO', '✓ AUDITORIO-B', 'NOVO'], box: 'none' },
      { cells: ['192.168.10.57:4455', 'OBS WebSocket 5.4.2 SENHA', '✓ SALA4-OBS', 'NOVO'], box: 'ticked' },
    ]);
    assert.equal(await page.$eval('#netDisc tbody tr:first-child input', (b) => b.checked), false);
    assert.equal(await page.$eval('#netDisc .notice.amber', (n) => n.innerText),
      '10.0.0.0/16: use máscara /20 ou menor (máx. 4096 IPs)\nLimitado a 4096 endereços');
    assert.match(await page.textContent('#netDisc'), /As fontes ocupam primeiro as salas sem IP; depois novas salas são criadas\./);
    await teardown(env);
  });

  for (const { mode, modes } of [{ mode: 'demo', modes: ['real'] }, { mode: 'real', modes: [] }]) {
    test(`adding the ticked sources in ${mode} mode ${modes.length ? 'switches to real mode' : 'keeps the mode'}`, async () => {
      const env = await withResults(mode);
      const { central, page } = env;
      central.reply('POST', '/api/rooms/bulk', { ok: true, added: 2, skipped: 1 });
      // Records the mode switch whether or not the drawer's setMode is in
      // place yet; a real one also posts /api/mode.
      await page.evaluate(() => {
        window.__modes = [];
        const real = setMode;
        window.setMode = (m) => { window.__modes.push(m); return real(m); };
      });
      await page.uncheck('#netDisc input[data-row="4"]');
      await page.click('[data-act=addFound]');
      await until(() => central.callsTo('POST', '/api/rooms/bulk').length === 1, 'the bulk request');
      assert.deepEqual(central.callsTo('POST', '/api/rooms/bulk')[0].body, { items: [
        { kind: 'vmix', host: '192.168.10.22', port: 8088, agentPort: 0, name: '' },
        { kind: 'obs', host: '192.168.10.22', port: 4455, agentPort: 0, name: '' },
      ] });
      await page.waitForFunction((n) => window.__modes.length === n, modes.length);
      assert.deepEqual(await page.evaluate(() => window.__modes), modes);
      for (const call of central.callsTo('POST', '/api/mode')) assert.deepEqual(call.body, { mode: 'real' });
      if (!modes.length) await expectToast(page, '2 fonte(s) adicionadas às salas · 1 já existiam.');
      await teardown(env);
    });
  }

  test('the count toast without skipped sources; nothing ticked asks for a source', async () => {
    const env = await withResults('real');
    const { central, page } = env;
    central.reply('POST', '/api/rooms/bulk', { ok: true, added: 1, skipped: 0 });
    await page.uncheck('#netDisc input[data-row="2"]');
    await page.uncheck('#netDisc input[data-row="4"]');
    await page.click('[data-act=addFound]');
    await expectToast(page, '1 fonte(s) adicionadas às salas.');
    assert.deepEqual(central.callsTo('POST', '/api/rooms/bulk')[0].body.items.map((i) => i.port), [8088]);

    await page.uncheck('#netDisc input[data-row="1"]');
    await page.click('[data-act=addFound]');
    await expectToast(page, 'Selecione ao menos uma fonte.', true);
    assert.equal(central.callsTo('POST', '/api/rooms/bulk').length, 1);
    await teardown(env);
  });
});

describe('first-run scan', () => {
  const configured = () => {
    const s = emptySnapshot(3);
    s.rooms[2].rt.conn = 'online';
    return s;
  };
  const cases = [
    { name: 'real mode, every room unconfigured, never scanned', snapshot: () => emptySnapshot(3), scans: true },
    { name: 'demo mode', snapshot: () => ({ ...emptySnapshot(3), mode: 'demo' }), scans: false },
    { name: 'a room already configured', snapshot: configured, scans: false },
    { name: 'a scan already started in this browser', snapshot: () => emptySnapshot(3), flag: true, scans: false },
  ];
  for (const c of cases) {
    test(`${c.name}: ${c.scans ? 'opens the discovery tab and scans' : 'nothing'}`, async () => {
      const init = c.flag ? () => localStorage.setItem('kpw.autoScanDone', 'true') : undefined;
      const env = await setup({ snapshot: c.snapshot(), clock: true, init });
      const { central, page } = env;
      central.reply('POST', '/api/discovery/scan', { ok: true, scanning: 254 });
      await pauseClock(page, 500);
      await page.clock.runFor(2000);
      assert.equal(await page.evaluate(() => drawerOpen() && settingsTab === 'discovery'), c.scans);
      if (c.scans) {
        await until(() => central.callsTo('POST', '/api/discovery/scan').length === 1, 'the scan request');
        assert.deepEqual(central.callsTo('POST', '/api/discovery/scan')[0].body, { spec: 'auto' });
        await page.waitForFunction(() => localStorage.getItem('kpw.autoScanDone') === 'true');
      } else {
        assert.equal(central.callsTo('POST', '/api/discovery/scan').length, 0);
      }
      await teardown(env);
    });
  }
});

describe('network information', () => {
  test('fills the subnet, agent address, remote address and system lines', async () => {
    const snapshot = demoSnapshot();
    snapshot.settings.remoteAccess = true;
    snapshot.settings.hasRemotePassword = true;
    const env = await setup({ snapshot });
    const { central, page } = env;
    await openTab(page, 'discovery');
    await page.waitForFunction(() => $('netSubnets').textContent.includes('enp3s0'));
    assert.equal(await page.textContent('#netSubnets'), 'Redes desta máquina: 192.168.10.0/24 (enp3s0, 192.168.10.5) · 10.8.0.0/24 (wg0, 10.8.0.2)');
    await openTab(page, 'agents');
    await page.waitForFunction(() => $('netAgentAddr').textContent.includes('192.168.10.5:8765'));
    assert.equal(await page.textContent('#netAgentAddr'),
      'Endereço desta central para os agentes: 192.168.10.5:8765 · 10.8.0.2:8765 (na mesma rede o agente encontra sozinho).');
    await openTab(page, 'system');
    await page.waitForFunction(() => $('netRemoteLine').textContent.includes('http://'));
    assert.equal(await page.textContent('#netRemoteLine'), 'Acesse de outro dispositivo: http://192.168.10.5:8765/ · http://10.8.0.2:8765/');
    assert.equal(await page.$eval('#netSysInfo', (e) => e.innerText),
      `Versão 1.1.0 · Dados: ${NETINFO.dataDir}\nRelatórios: ${NETINFO.reportsDir}`);
    assert.equal(central.callsTo('GET', '/api/netinfo').length, 3);
    await teardown(env);
  });

  test('a failed request is silent and the lines stay as they were', async () => {
    const env = await setup({ netinfo: { status: 500, body: { ok: false, error: 'falhou' } } });
    const { central, page } = env;
    await openTab(page, 'discovery');
    await until(() => central.callsTo('GET', '/api/netinfo').length === 1, 'the request');
    await openTab(page, 'system');
    await page.waitForFunction(() => performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/api/netinfo')).length === 2);
    assert.equal(await page.evaluate(() => $('toast').hidden), true);
    assert.equal(await page.textContent('#netRemoteLine'), 'Acesso remoto desativado: a central só aceita conexões desta máquina.');
    await openTab(page, 'discovery');
    assert.equal(await page.textContent('#netSubnets'), 'Redes desta máquina: —');
    await teardown(env);
  });
});

describe('agents tab', () => {
  function agentsSnapshot() {
    const s = snapshotWithRoom('real');
    s.agents = realisticAgents();
    return s;
  }

  test('key, switches, the two tables and their rows', async () => {
    const env = await setup({ snapshot: agentsSnapshot() });
    const { page } = env;
    await openTab(page, 'agents');
    assert.equal(await page.textContent('.net-key'), '4XMUTT');
    assert.equal(await page.isChecked('#netAcceptAgents'), true);
    assert.equal(await page.isChecked('#netAutoAccept'), false);
    const groups = await page.$$eval('#drawerBody .group-title', (g) => g.map((e) => e.textContent));
    assert.deepEqual(groups, ['Chave de pareamento', 'Aguardando aprovação (2)', 'Agentes vinculados (2)']);
    const rows = await page.$$eval('#drawerBody tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.innerText.trim())));
    assert.equal(rows.length, 4);
    assert.match(rows[0][0], /^SALA3-VMIX\n192\.168\.10\.33 · v1\.1\.0 · vmix$/);
    assert.match(rows[0][1], /^CONECTADO\n+visto \d\d:\d\d:\d\d$/);
    assert.equal(rows[0][2], 'pediu: Sala 03 · Auditório B');
    assert.match(rows[0][3], /^Aprovar\s*Recusar$/);
    assert.match(rows[1][0], /^STREAM-OBS-02\n10\.8\.0\.14 · v1\.0\.9 · obs$/);
    assert.match(rows[1][1], /^DESCONECTADO/);
    assert.equal(rows[1][2], '—');
    assert.equal(rows[2][2], 'Auditório Principal');
    assert.equal(rows[2][3], 'Desconectar');
    await teardown(env);
  });

  test('empty lists and a key not yet drawn', async () => {
    const s = demoSnapshot();
    s.settings.agentKey = '';
    const env = await setup({ snapshot: s });
    await openTab(env.page, 'agents');
    assert.equal(await env.page.textContent('.net-key'), '—');
    const text = await env.page.textContent('#drawerBody');
    assert.match(text, /Aguardando aprovação \(0\)\s*Nenhum agente aguardando\./);
    assert.match(text, /Agentes vinculados \(0\)\s*Nenhum agente vinculado ainda\./);
    await teardown(env);
  });

  test('a snapshot that changes the agents rebuilds the open tab', async () => {
    const env = await setup({ snapshot: agentsSnapshot() });
    const { central, page } = env;
    await openTab(page, 'agents');
    const s = agentsSnapshot();
    s.agents.push(agent({ agentId: 'Nw2bXe7Rk3Fy', hostname: 'SALA7-OBS', software: 'obs', roomName: 'Sala 07' }));
    central.push(s);
    await page.waitForFunction(() => snap.agents.length === 5);
    // The frame's snapshot handler rebuilds the tab when the agents change;
    // calling the rebuild here keeps this test independent of it.
    await page.evaluate(() => renderSettings());
    await page.waitForFunction(() => $('drawerBody').textContent.includes('Aguardando aprovação (3)'));
    assert.match(await page.textContent('#drawerBody'), /SALA7-OBS/);
    await teardown(env);
  });

  test('switches flipped but not saved survive the rebuilds; opening the tab again shows the stored settings', async () => {
    const env = await setup({ snapshot: agentsSnapshot() });
    const { central, page } = env;
    const switches = () => page.evaluate(() => [$('netAcceptAgents').checked, $('netAutoAccept').checked]);
    await openTab(page, 'agents');
    // The network information rebuilds the tab once it comes in.
    await page.waitForFunction(() => $('netAgentAddr').textContent.includes('192.168.10.5:8765'));
    assert.deepEqual(await switches(), [true, false]);
    await page.uncheck('#netAcceptAgents');
    await page.check('#netAutoAccept');
    // An agent arrives: the frame rebuilds the tab from that snapshot.
    const s = agentsSnapshot();
    s.agents.push(agent({ agentId: 'Nw2bXe7Rk3Fy', hostname: 'SALA7-OBS', software: 'obs', roomName: 'Sala 07' }));
    central.push(s);
    await page.waitForFunction(() => $('drawerBody').textContent.includes('SALA7-OBS'));
    assert.deepEqual(await switches(), [false, true]);
    // Flipped back to the stored value, a switch follows the settings again.
    await page.check('#netAcceptAgents');
    await page.evaluate(() => loadNetinfo());
    assert.deepEqual(await switches(), [true, true]);
    // Rebuilt twice, the flip is still unsaved and still shown.
    await page.evaluate(() => renderSettings());
    assert.deepEqual(await switches(), [true, true]);
    await page.click('[data-act=saveAgentsCfg]');
    await expectToast(page, 'Configuração de agentes salva.');
    assert.deepEqual(central.callsTo('POST', '/api/settings')[0].body.settings, { ...s.settings, acceptAgents: true, autoAcceptAgents: true });
    // Choosing the tab again, or closing and reopening the drawer, starts from
    // the settings the snapshot holds.
    for (const reopen of [() => openSettings('agents'), () => { closeSettings(); openSettings('agents'); }]) {
      await page.uncheck('#netAcceptAgents');
      await page.evaluate(reopen);
      assert.deepEqual(await switches(), [true, false]);
    }
    await teardown(env);
  });

  test('approve: the request, the toast and the rebuild from the next snapshot', async () => {
    const env = await setup({ snapshot: agentsSnapshot() });
    const { central, page } = env;
    central.reply('POST', '/api/agents/approve', () => {
      const s = agentsSnapshot();
      s.agents[0].approved = true;
      s.agents[0].roomId = 3;
      central.push(s);
      return { ok: true, roomId: 3 };
    });
    await openTab(page, 'agents');
    await page.click('[data-act=approveAgent][data-id=Pq8nZr2Kx5Wd]');
    await expectToast(page, 'Agente aprovado e vinculado à sala 3.');
    assert.deepEqual(central.callsTo('POST', '/api/agents/approve')[0].body, { agentId: 'Pq8nZr2Kx5Wd' });
    await page.waitForFunction(() => $('drawerBody').textContent.includes('Agentes vinculados (3)'));
    await teardown(env);
  });

  const asked = [
    { name: 'reject', act: 'rejectAgent', sel: '[data-act=rejectAgent][data-id=Hm4tYc7Jb2Ns]', path: '/api/agents/reject',
      question: 'Desconectar/recusar este agente?', body: { agentId: 'Hm4tYc7Jb2Ns' }, reply: { ok: true }, toast: 'Agente desconectado.' },
    { name: 'new key', act: 'newAgentKey', sel: '[data-act=newAgentKey]', path: '/api/agents/key',
      question: 'Gerar nova chave? Agentes já vinculados continuam conectados.', body: {}, reply: { ok: true, key: 'K7P3QX' }, toast: 'Nova chave: K7P3QX' },
  ];
  for (const c of asked) {
    test(`${c.name}: asks first; "no" sends nothing, "yes" sends and toasts`, async () => {
      const env = await setup({ snapshot: agentsSnapshot() });
      const { central, page } = env;
      central.reply('POST', c.path, c.reply);
      await openTab(page, 'agents');
      await page.evaluate(() => { window.__confirm = false; });
      // The answer comes back inside the click, so a "no" returns before
      // anything could be sent.
      await page.click(c.sel);
      assert.deepEqual(await page.evaluate(() => window.__asked), [c.question]);
      assert.equal(await page.evaluate(() => performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/agents/')).length), 0);
      await page.evaluate(() => { window.__confirm = true; });
      await page.click(c.sel);
      await expectToast(page, c.toast);
      assert.deepEqual(central.callsTo('POST', c.path).map((x) => x.body), [c.body]);
      await teardown(env);
    });
  }

  for (const restart of [true, false]) {
    test(`saving the agent switches ${restart ? 'asks for a restart' : 'is applied'}`, async () => {
      const env = await setup({ snapshot: agentsSnapshot() });
      const { central, page } = env;
      central.reply('POST', '/api/settings', { ok: true, remoteAccess: false, restartRequired: restart });
      await openTab(page, 'agents');
      await page.uncheck('#netAcceptAgents');
      await page.check('#netAutoAccept');
      await page.click('[data-act=saveAgentsCfg]');
      await expectToast(page, restart ? 'Salvo. Reinicie a central para aplicar.' : 'Configuração de agentes salva.');
      const body = central.callsTo('POST', '/api/settings')[0].body;
      assert.deepEqual(Object.keys(body), ['settings']);
      const expected = { ...agentsSnapshot().settings, acceptAgents: false, autoAcceptAgents: true };
      assert.deepEqual(body.settings, expected);
      await teardown(env);
    });
  }
});

describe('system tab', () => {
  test('the fields come from the settings; secrets only as placeholders', async () => {
    const s = demoSnapshot();
    Object.assign(s.settings, { pollMs: 2000, previewMs: 3000, port: 9000, webhookUrl: 'https://hooks.example/x', telegramChat: '-100200',
      hasRemotePassword: true, hasTelegram: true });
    const env = await setup({ snapshot: s });
    const { page } = env;
    await openTab(page, 'system');
    const values = await page.evaluate(() => ['netPollMs', 'netPreviewMs', 'netPortField', 'netWebhook', 'netTgChat', 'netRemotePass', 'netTgToken']
      .map((id) => $(id).value));
    assert.deepEqual(values, ['2000', '3000', '9000', 'https://hooks.example/x', '-100200', '', '']);
    assert.equal(await page.getAttribute('#netRemotePass', 'placeholder'), '•••••• (definida — vazio mantém)');
    assert.equal(await page.getAttribute('#netTgToken', 'placeholder'), '•••••• (salvo — vazio mantém)');
    assert.deepEqual(await page.evaluate(() => [$('netPollMs').min, $('netPollMs').max, $('netPollMs').step, $('netPortField').min]),
      ['500', '10000', '100', '1024']);
    await teardown(env);
  });

  test('remote access without any password is refused before any request', async () => {
    const env = await setup();
    const { central, page } = env;
    await openTab(page, 'system');
    assert.equal(await page.getAttribute('#netRemotePass', 'placeholder'), 'mínimo 6 caracteres');
    await page.check('#netRemoteAccess');
    await page.click('[data-act=saveSystem]');
    await expectToast(page, 'Defina uma senha para liberar o acesso remoto.', true);
    assert.equal(central.callsTo('POST', '/api/settings').length, 0);
    await teardown(env);
  });

  const saves = [
    { name: 'a new password and no token', stored: false, pass: ' segredo1 ', token: '', restart: true,
      sent: { newRemotePassword: ' segredo1 ', telegramToken: null }, toast: 'Salvo. Reinicie o aplicativo para aplicar porta/acesso remoto.' },
    { name: 'a stored password and a new token', stored: true, pass: '', token: '  123456:AAbbCC  ', restart: false,
      sent: { newRemotePassword: null, telegramToken: '123456:AAbbCC' }, toast: 'Configurações do sistema salvas.' },
  ];
  for (const c of saves) {
    test(`save with ${c.name}`, async () => {
      const s = demoSnapshot();
      s.settings.hasRemotePassword = c.stored;
      const env = await setup({ snapshot: s });
      const { central, page } = env;
      central.reply('POST', '/api/settings', () => {
        // The central holds the interval within its range; the next
        // snapshot shows what it stored.
        const next = demoSnapshot();
        Object.assign(next.settings, { pollMs: 500, remoteAccess: true, hasRemotePassword: true, hasTelegram: c.token !== '' });
        central.push(next);
        return { ok: true, remoteAccess: true, restartRequired: c.restart };
      });
      await openTab(page, 'system');
      await page.fill('#netPollMs', '100');
      await page.fill('#netPreviewMs', '');
      await page.fill('#netPortField', '8770');
      await page.check('#netRemoteAccess');
      await page.fill('#netRemotePass', c.pass);
      await page.fill('#netWebhook', '  https://hooks.example/tvm  ');
      await page.fill('#netTgToken', c.token);
      await page.fill('#netTgChat', ' -100123 ');
      await page.click('[data-act=saveSystem]');
      await expectToast(page, c.toast);
      const body = central.callsTo('POST', '/api/settings')[0].body;
      assert.deepEqual(Object.keys(body).sort(), ['newRemotePassword', 'settings', 'telegramToken']);
      assert.equal(body.newRemotePassword, c.sent.newRemotePassword);
      assert.equal(body.telegramToken, c.sent.telegramToken);
      assert.deepEqual(body.settings, { ...s.settings, pollMs: 100, previewMs: 0, port: 8770, remoteAccess: true,
        webhookUrl: 'https://hooks.example/tvm', telegramChat: '-100123' });
      // The secrets leave the form; the tab is then rebuilt from the
      // snapshot that carries the stored values.
      assert.deepEqual(await page.evaluate(() => [$('netRemotePass').value, $('netTgToken').value]), ['', '']);
      await page.waitForFunction(() => $('netPollMs').value === '500');
      assert.equal(await page.getAttribute('#netRemotePass', 'placeholder'), '•••••• (definida — vazio mantém)');
      await teardown(env);
    });
  }

  test('before the first snapshot nothing is saved (the other settings would fall to their defaults)', async () => {
    const central = await startFakeCentral();
    central.reply('GET', '/api/netinfo', NETINFO);
    const page = await openPage(browser, central);
    const env = { central, page };
    for (const [tab, act] of [['system', 'saveSystem'], ['agents', 'saveAgentsCfg']]) {
      await openTab(page, tab);
      await page.click(`[data-act=${act}]`);
      await expectToast(page, 'Aguardando os dados da central; tente de novo em instantes.', true);
    }
    assert.equal(central.callsTo('POST', '/api/settings').length, 0);
    await teardown(env);
  });

  test('a refused save keeps the form as typed', async () => {
    const env = await setup();
    const { central, page } = env;
    central.reply('POST', '/api/settings', { status: 400, body: { ok: false, error: 'a senha de acesso remoto precisa de 6+ caracteres' } });
    await openTab(page, 'system');
    await page.check('#netRemoteAccess');
    await page.fill('#netRemotePass', '12345');
    await page.click('[data-act=saveSystem]');
    await expectToast(page, 'a senha de acesso remoto precisa de 6+ caracteres', true);
    assert.equal(await page.inputValue('#netRemotePass'), '12345');
    await teardown(env);
  });

  for (const c of [
    { reply: { ok: true }, toast: 'Notificação de teste enviada.', bad: false },
    { reply: { status: 400, body: { ok: false, error: 'configure um webhook ou Telegram primeiro' } }, toast: 'configure um webhook ou Telegram primeiro', bad: true },
  ]) {
    test(`test notice: ${c.toast}`, async () => {
      const env = await setup();
      const { central, page } = env;
      central.reply('POST', '/api/notify/test', c.reply);
      await openTab(page, 'system');
      await page.click('[data-act=testNotify]');
      await expectToast(page, c.toast, c.bad);
      assert.deepEqual(central.callsTo('POST', '/api/notify/test')[0].body, {});
      await teardown(env);
    });
  }

  test('on the central\'s machine: folder buttons, the report in a new tab', async () => {
    const env = await setup();
    const { central, page } = env;
    await openTab(page, 'system');
    await page.click('[data-act=netOpenFolder][data-arg=reports]');
    await page.click('[data-act=netOpenFolder][data-arg=data]');
    await until(() => central.callsTo('POST', '/api/open').length === 2, 'two open requests');
    assert.deepEqual(central.callsTo('POST', '/api/open').map((c) => c.body), [{ what: 'reports' }, { what: 'data' }]);
    const [popup] = await Promise.all([page.context().waitForEvent('page'), page.click('[data-act=netReportHtml]')]);
    await popup.waitForLoadState();
    assert.equal(new URL(popup.url()).pathname + new URL(popup.url()).search, '/api/report?fmt=html');
    await teardown(env);
  });

  test('from another machine: no folder buttons', async () => {
    const env = await setup({ host: '127.0.0.2' });
    const { page } = env;
    await openTab(page, 'system');
    assert.equal(await page.locator('[data-act=netOpenFolder]').count(), 0);
    assert.equal(await page.locator('[data-act=netReportHtml]').count(), 1);
    await teardown(env);
  });
});

describe('texts for a Linux operator', () => {
  test('the agents, system and room tabs name the Linux executable, tray and folders', async () => {
    const env = await setup({ snapshot: snapshotWithRoom('real'), netinfo: NETINFO });
    const { page } = env;
    const notices = [];
    for (const tab of ['agents', 'system']) {
      await openTab(page, tab);
      notices.push(await page.textContent('#drawerBody .notice'));
      await page.locator('#drawerBody .notice').scrollIntoViewIfNeeded();
      await shot(page, `${tab}-linux-texts`);
    }
    await openTab(page, 'room');
    const roomHelp = await page.$$eval('#drawerBody .dr-help', (ps) => ps.map((p) => p.textContent).find((t) => t.includes('--agent')));
    assert.match(notices[0], /^Instale o TARVO Vondra Monitor em cada máquina vMix\/OBS e rode-o com --agent\. O agente fica na bandeja do sistema, lê/);
    assert.equal(notices[1], 'Agente para as máquinas vMix/OBS: instale o TARVO Vondra Monitor na máquina da sala e rode ' +
      'TarvoVondraMonitor --agent. Opcional: --watch /srv/gravacoes --token UKOZQFA. Ele só lê disco, CPU/RAM e o tamanho dos arquivos de mídia.');
    assert.match(roomHelp, /^O agente \(TarvoVondraMonitor --agent, na máquina da sala\) informa disco livre/);
    for (const text of [...notices, roomHelp]) {
      for (const windowsWord of ['Windows', '.exe', 'instalador', 'instalável', 'D:\\', 'Agente desta máquina']) {
        assert.ok(!text.includes(windowsWord), `"${text}" still says ${windowsWord}`);
      }
    }
    await teardown(env);
  });
});

describe('outside texts stay text', () => {
  const P = `<img src=x onerror="window.__xss=1">"'`;
  const J = 'javascript:window.__xss=1';
  const ID = `x" data-act="closeSettings" onclick="window.__xss=1`;

  test('agent records, scan results, warnings and network information', async () => {
    const s = snapshotWithRoom('real');
    s.agents = [agent({ agentId: ID, hostname: P, version: P, roomName: P, ip: J, software: P })];
    const results = [
      { host: `"><svg onload=window.__xss=1>`, vmix: { port: 8088, version: P, edition: P, preset: J, needsAuth: true },
        obs: { port: 4455, version: P, needsAuth: false }, agent: { port: 8799, hostname: P } },
      { host: J, vmix: null, obs: null, agent: { port: 8799, hostname: P } },
    ];
    const netinfo = { ...NETINFO, remoteAccess: true, dataDir: P, reportsDir: J, version: P,
      subnets: [{ cidr: P, iface: P, ip: `"><img src=x onerror=window.__xss=1>` }] };
    s.settings.remoteAccess = true;
    s.settings.hasRemotePassword = true;
    const env = await setup({ snapshot: s, discovery: finishedDisc(results, [P]), netinfo });
    const { central, page } = env;
    central.reply('POST', '/api/agents/approve', { ok: true, roomId: 4 });

    await openTab(page, 'discovery');
    await page.waitForSelector('#netDisc table');
    await page.waitForFunction(() => $('netSubnets').textContent.includes('img'));
    const discText = await page.textContent('#drawerBody');
    for (const shown of [`vMix ${P} ${P}`, J, `OBS WebSocket ${P}`, `✓ ${P}`, `"><svg onload=window.__xss=1>:8088`, `Redes desta máquina: ${P} (${P}, "><img`]) {
      assert.ok(discText.includes(shown), `shown as text: ${shown}`);
    }
    assert.equal(await page.locator('#drawerBody img, #drawerBody svg, #drawerBody [onerror], #drawerBody [onload]').count(), 0);
    await page.click('[data-act=addFound]');
    await until(() => central.callsTo('POST', '/api/rooms/bulk').length === 1, 'the bulk request');
    assert.deepEqual(central.callsTo('POST', '/api/rooms/bulk')[0].body.items.map((i) => i.host),
      [results[0].host, results[0].host]);

    await openTab(page, 'agents');
    await page.waitForFunction(() => $('netAgentAddr').textContent.includes('img'));
    const agentText = await page.textContent('#drawerBody');
    for (const shown of [P, `${J} · v${P} · ${P}`, `pediu: ${P}`]) assert.ok(agentText.includes(shown), `shown as text: ${shown}`);
    assert.equal(await page.locator('#drawerBody img, #drawerBody [onclick], #drawerBody [onerror]').count(), 0);
    // The identity went into the attribute whole and comes back whole.
    await page.click('[data-act=approveAgent]');
    await until(() => central.callsTo('POST', '/api/agents/approve').length === 1, 'the approval');
    assert.deepEqual(central.callsTo('POST', '/api/agents/approve')[0].body, { agentId: ID });
    assert.equal(await page.evaluate(() => drawerOpen()), true);

    await openTab(page, 'system');
    await page.waitForFunction(() => $('netSysInfo').textContent.includes('img'));
    assert.equal(await page.$eval('#netSysInfo', (e) => e.innerText), `Versão ${P} · Dados: ${P}\nRelatórios: ${J}`);
    assert.ok((await page.textContent('#netRemoteLine')).includes('http://"><img src=x onerror=window.__xss=1>:8765/'));
    assert.equal(await page.locator('#drawerBody img, #drawerBody a').count(), 0);
    await teardown(env);
  });
});

describe('look', () => {
  function lookSnapshot() {
    const s = snapshotWithRoom('real');
    s.event.name = 'Congresso Brasileiro de Cardiologia 2026';
    s.port = 8765;
    s.agents = realisticAgents();
    Object.assign(s.settings, { remoteAccess: true, hasRemotePassword: true, hasTelegram: true, telegramChat: '-1002233445566',
      webhookUrl: 'https://discord.com/api/webhooks/1234/abcd', scanRanges: 'auto\n10.20.30.0/24' });
    return s;
  }
  for (const viewport of [{ width: 1920, height: 1080 }, { width: 1366, height: 768 }]) {
    test(`the three tabs at ${viewport.width}×${viewport.height}`, async () => {
      const env = await setup({ snapshot: lookSnapshot(), viewport, discovery: finishedDisc(FOUND, ['10.20.0.0/16: use máscara /20 ou menor (máx. 4096 IPs)']),
        netinfo: { ...NETINFO, remoteAccess: true } });
      const { page } = env;
      await openTab(page, 'discovery');
      await page.waitForSelector('#netDisc table');
      await page.waitForFunction(() => $('netSubnets').textContent.includes('enp3s0'));
      await shot(page, `discovery-${viewport.width}`);
      await openTab(page, 'agents');
      await page.waitForFunction(() => $('netAgentAddr').textContent.includes('8765'));
      await shot(page, `agents-${viewport.width}`);
      await openTab(page, 'system');
      await page.waitForFunction(() => $('netRemoteLine').textContent.includes('http://'));
      await shot(page, `system-${viewport.width}`);
      // Nothing in the drawer is wider than the drawer.
      const overflow = await page.evaluate(() => $('drawer').scrollWidth - $('drawer').clientWidth);
      assert.ok(overflow <= 0, `drawer overflows by ${overflow} px`);
      await teardown(env);
    });
  }
});
