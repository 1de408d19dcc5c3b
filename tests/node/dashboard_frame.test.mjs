// The dashboard's frame against the stand-in central: chrome and KPI strip
// drawn from snapshots, incident sounds and toasts, the alarm repeat, the
// connection bar, muting kept in local storage, the keyboard and the video
// wall, the incident log with its acknowledge actions, outside texts kept as
// text, and bad stream data ignored.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import {
  demoSnapshot, emptySnapshot, incident, launchBrowser, openPage, pageErrors, shotsDir, startFakeCentral, pauseClock,
  firstScanDone, withPage as withFixturePage } from './dashboard_fixture.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// Before the page's script: the first-run network scan counts as done, so it
// never opens the drawer over the frame; then the case's own preparation.
// A fresh stand-in central and page per case; the page must raise no error.
const withPage = (options, fn) => withFixturePage(browser, options, fn);

let stamp = 0;

// Pushes a snapshot marked with a fresh serverTime and waits until the page
// has taken it.
async function show(page, central, snapshot) {
  stamp += 1;
  snapshot.serverTime = new Date(Date.parse('2026-12-14T10:00:00.000Z') + stamp * 1000).toISOString();
  central.push(snapshot);
  await page.waitForFunction((t) => snap !== null && snap.serverTime === t, snapshot.serverTime);
}

// Everything renderChrome and renderKpi write, read back from the document.
function readChrome(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    return {
      badge: [el('modeBadge').textContent, el('modeBadge').className],
      connect: [el('connectBtn').textContent, el('connectBtn').className, el('connectBtn').title],
      arm: [el('armBtn').textContent, el('armBtn').className, el('armBtn').title],
      modeBox: [el('modeDot').className, el('modeTitle').textContent, el('modeNote').textContent],
      title: el('eventTitle').textContent,
      docTitle: document.title,
      subtitle: el('subtitle').textContent,
      sound: el('soundBtn').textContent,
      demoTools: !el('demoTools').hidden,
      badges: [el('badgeOpen').hidden ? null : el('badgeOpen').textContent,
        el('badgeAgents').hidden ? null : el('badgeAgents').textContent],
      agentBar: el('agentBar').hidden ? null : el('agentBarText').textContent,
      foot: el('footStatus').textContent,
      kpis: [...el('kpis').querySelectorAll('.kpi')].map((k) => [
        k.querySelector('.kpi-label').textContent, k.querySelector('.kpi-value').textContent,
        k.className.replace('kpi ', ''), k.querySelector('.kpi-cap').textContent]),
    };
  });
}

// The demo snapshot with a warn room, a disabled room, an offline room, an OBS
// room, streaming watched in two rooms and three agents (two waiting).
function mixedSnapshot() {
  const s = demoSnapshot();
  const room = (id) => s.rooms.find((r) => r.cfg.id === id);
  Object.assign(room(3).rt, { severity: 'warn' });
  Object.assign(room(5).rt, { multi: 'na' });
  room(5).cfg.kind = 'obs';
  Object.assign(room(6).rt, { conn: 'offline', severity: 'danger' });
  Object.assign(room(9).rt, { conn: 'disabled', severity: 'off' });
  s.event.monitor.stream = true;
  for (const id of [1, 2]) {
    room(id).cfg.expect.stream = true;
    room(id).rt.stream = 'on';
  }
  s.event.profile = 'custom';
  s.unackedCritical = 5;
  s.agents = [
    { agentId: 'a1', connected: true, approved: false, roomId: null },
    { agentId: 'a2', connected: true, approved: false, roomId: 4 },
    { agentId: 'a3', connected: true, approved: true, roomId: 1 },
    { agentId: 'a4', connected: false, approved: false, roomId: null },
  ];
  return s;
}

const CHROME_CASES = [
  {
    name: 'demo snapshot, armed',
    snapshot: () => demoSnapshot(),
    want: {
      badge: ['DEMO', 'badge amber'],
      connect: ['⌁ Conectar fontes reais', 'btn primary', 'Sair da demonstração e monitorar vMix/OBS reais'],
      arm: ['● ALERTAS ARMADOS', 'btn danger', 'Clique para desarmar (preparação / encerramento)'],
      modeBox: ['dot amber', 'MODO DEMONSTRAÇÃO', 'Estados e métricas simulados. Nenhuma fonte conectada ou gravação controlada.'],
      title: 'Congresso • Operação Multissalas',
      docTitle: '(3) TARVO · Vondra Monitor',
      subtitle: '9 de 9 fontes configuradas · Perfil Gravação · Ambiente de demonstração',
      sound: '🔔',
      demoTools: true,
      badges: ['3', null],
      agentBar: null,
      foot: 'v1.1.0 · Leituras simuladas não representam fontes reais · porta 35679',
      kpis: [
        ['Salas sem alertas', '6 / 9', 'amber', 'Condições exigidas pelo evento'],
        ['Gravações ativas', '7 / 9', 'cyan', 'REC principal'],
        ['MultiCorder ativo', '8 / 9', 'cyan', 'Estado independente do REC'],
        ['Transmissões', '—', 'cyan', 'Não exigidas no evento'],
        ['Salas com alertas', '3', 'red', '3 crítica(s) · 0 atenção'],
      ],
    },
  },
  {
    name: 'real mode out of the window, hybrid profile, schedule with one bound, sound off',
    snapshot: () => {
      const s = demoSnapshot();
      s.mode = 'real';
      s.armedNow = false;
      s.event.armed = true;
      s.event.profile = 'hybrid';
      s.event.scheduleStart = '2026-12-14T08:00';
      s.event.scheduleEnd = '';
      s.unackedCritical = 0;
      s.settings.sound = false;
      return s;
    },
    want: {
      badge: ['LEITURA REAL', 'badge green'],
      connect: ['◉ Leitura real ativa', 'btn live', 'Clique para voltar ao modo demonstração'],
      arm: ['◌ FORA DA JANELA', 'btn warn', 'Clique para armar os alertas'],
      modeBox: ['dot green', 'LEITURA REAL ATIVA',
        'Somente leitura: vMix (API XML) e OBS (WebSocket). Métricas sem fonte aparecem como N/D. Alertas desarmados.'],
      docTitle: 'TARVO · Vondra Monitor',
      subtitle: '9 de 9 fontes configuradas · Perfil Híbrido · Consulta real somente leitura · Janela 2026-12-14 08:00 → …',
      sound: '🔕',
      demoTools: false,
    },
  },
  {
    name: 'real mode armed in the window, end bound only',
    snapshot: () => {
      const s = demoSnapshot();
      s.mode = 'real';
      s.event.profile = 'stream';
      s.event.scheduleEnd = '2026-12-14T18:30';
      return s;
    },
    want: {
      arm: ['● ALERTAS ARMADOS', 'btn danger', 'Clique para desarmar (preparação / encerramento)'],
      modeBox: ['dot green', 'LEITURA REAL ATIVA',
        'Somente leitura: vMix (API XML) e OBS (WebSocket). Métricas sem fonte aparecem como N/D. Alertas armados.'],
      subtitle: '9 de 9 fontes configuradas · Perfil Transmissão · Consulta real somente leitura · Janela … → 2026-12-14 18:30',
    },
  },
  {
    name: 'real mode disarmed, three unconfigured rooms',
    snapshot: () => {
      const s = emptySnapshot(3);
      s.armedNow = false;
      s.event.armed = false;
      return s;
    },
    want: {
      arm: ['○ ALERTAS DESARMADOS', 'btn warn', 'Clique para armar os alertas'],
      subtitle: '0 de 3 fontes configuradas · Perfil Gravação · Consulta real somente leitura',
      badges: [null, null],
      kpis: [
        ['Salas sem alertas', '0 / 0', 'green', 'Condições exigidas pelo evento'],
        ['Gravações ativas', '0', 'cyan', 'REC principal'],
        ['MultiCorder ativo', '0', 'cyan', 'Estado independente do REC'],
        ['Transmissões', '—', 'cyan', 'Não exigidas no evento'],
        ['Salas com alertas', '0', 'green', 'Críticas e atenção'],
      ],
    },
  },
  {
    name: 'counts: warn, offline, disabled and OBS rooms, streams watched, agents waiting',
    snapshot: mixedSnapshot,
    want: {
      docTitle: '(5) TARVO · Vondra Monitor',
      subtitle: '8 de 9 fontes configuradas · Perfil custom · Ambiente de demonstração',
      badges: ['3', '2'],
      agentBar: '⇅ 2 agente(s) de sala aguardando aprovação nesta central.',
      kpis: [
        ['Salas sem alertas', '3 / 8', 'amber', 'Condições exigidas pelo evento'],
        ['Gravações ativas', '5 / 8', 'cyan', 'REC principal'],
        ['MultiCorder ativo', '5 / 7', 'cyan', 'Estado independente do REC'],
        ['Transmissões', '2 / 2', 'cyan', 'Salas com streaming ativo'],
        ['Salas com alertas', '5', 'red', '4 crítica(s) · 1 atenção'],
      ],
    },
  },
  {
    name: 'nothing monitored, only warn alerts',
    snapshot: () => {
      const s = demoSnapshot();
      s.event.monitor = { record: false, multi: false, stream: false, srt: false, audio: false };
      for (const r of s.rooms) if (r.rt.severity === 'danger') r.rt.severity = 'warn';
      return s;
    },
    want: {
      kpis: [
        ['Salas sem alertas', '6 / 9', 'amber', 'Condições exigidas pelo evento'],
        ['Gravações ativas', '—', 'cyan', 'Monitoramento desativado'],
        ['MultiCorder ativo', '—', 'cyan', 'Monitoramento desativado'],
        ['Transmissões', '—', 'cyan', 'Não exigidas no evento'],
        ['Salas com alertas', '3', 'amber', 'Críticas e atenção'],
      ],
    },
  },
];

test('chrome and KPI strip follow the snapshot', async () => {
  await withPage({}, async (page, central) => {
    const initial = await page.evaluate(() => [$('modeTitle').textContent, $('connBar').hidden, $('clock').textContent]);
    assert.deepEqual(initial, ['CARREGANDO', true, '--:--:--']);
    for (const c of CHROME_CASES) {
      await show(page, central, c.snapshot());
      const got = await readChrome(page);
      for (const [key, value] of Object.entries(c.want)) assert.deepEqual(got[key], value, `${c.name}: ${key}`);
      if (c.snapshot().mode === 'real') {
        assert.match(got.foot, /^v1\.1\.0 · Atualizado \d\d:\d\d:\d\d · porta 35679$/, c.name);
      }
    }
  });
});

test('panel and column choice come from local storage', async () => {
  const init = () => {
    localStorage.setItem('kpw.hideInspector', 'true');
    localStorage.setItem('kpw.cols', '4');
  };
  await withPage({ init }, async (page, central) => {
    await show(page, central, demoSnapshot());
    const got = await page.evaluate(() => [
      $('workspace').classList.contains('no-insp'), $('panelToggle').textContent, $('colsSel').value,
      getComputedStyle($('inspector')).display]);
    assert.deepEqual(got, [true, '◧ Mostrar painel', '4', 'none']);
  });
  await withPage({}, async (page, central) => {
    await show(page, central, demoSnapshot());
    const got = await page.evaluate(() => [
      $('workspace').classList.contains('no-insp'), $('panelToggle').textContent, $('colsSel').value]);
    assert.deepEqual(got, [false, '◧ Ocultar painel', '0']);
  });
});

const toastState = (page) => page.evaluate(() => ($('toast').hidden ? null : [$('toast').textContent, $('toast').classList.contains('bad')]));
const tones = (page) => page.evaluate(() => window.__tones.map((t) => t.f));

test('new incidents sound and toast once; recoveries chime only when recovered', async () => {
  await withPage({}, async (page, central) => {
    const s = emptySnapshot(3);
    s.armedNow = false;
    s.incidents = [
      incident(1, { level: 'danger' }),
      incident(2, { level: 'warn', roomName: 'Sala 02', text: 'Disco baixo' }),
      incident(3, { recoveredAt: new Date().toISOString(), closeReason: 'recuperado' }),
    ];
    await show(page, central, s);
    assert.deepEqual(await tones(page), [], 'incidents present at load make no sound');
    assert.equal(await toastState(page), null, 'and no toast');

    s.incidents.unshift(incident(10, { level: 'danger', roomName: 'Sala 03', text: 'Sem sinal' }));
    await show(page, central, s);
    assert.deepEqual(await tones(page), [880, 660, 880, 660]);
    assert.deepEqual(await toastState(page), ['● FALHA · Sala 03 · Sem sinal', true]);
    assert.ok(await page.evaluate(() => lastAlarm > 0), 'the alarm is timed');

    // The same incident again: already known.
    await show(page, central, s);
    assert.equal((await tones(page)).length, 4);

    s.incidents.unshift(incident(11, { level: 'warn', roomName: 'Sala 02', text: 'Áudio em silêncio' }));
    await show(page, central, s);
    assert.deepEqual((await tones(page)).slice(4), [740]);
    assert.deepEqual(await toastState(page), ['▲ Sala 02 · Áudio em silêncio', false]);

    // Recovery by another reason makes no sound; "recuperado" chimes once.
    const now = new Date().toISOString();
    Object.assign(s.incidents[1], { recoveredAt: now, closeReason: 'monitor reiniciado' });
    await show(page, central, s);
    assert.equal((await tones(page)).length, 5);
    Object.assign(s.incidents[0], { recoveredAt: now, closeReason: 'recuperado' });
    await show(page, central, s);
    assert.deepEqual((await tones(page)).slice(5), [523, 784]);
    await show(page, central, s);
    assert.equal((await tones(page)).length, 7);

    // Sounds off in the settings: the toast still tells, silently.
    s.settings.sound = false;
    s.incidents.unshift(incident(12, { level: 'danger', text: 'Transmissão parada' }));
    await show(page, central, s);
    assert.equal((await tones(page)).length, 7);
    assert.deepEqual(await toastState(page), ['● FALHA · Sala 01 · Transmissão parada', true]);
  });
});

test('the alarm repeats while armed and unacknowledged, until muted', async () => {
  await withPage({ clock: true }, async (page, central) => {
    await pauseClock(page, 2000);
    const s = emptySnapshot(2);
    s.armedNow = false;
    s.unackedCritical = 1;
    s.event.criticalSeconds = 5;
    s.incidents = [incident(1)];
    await show(page, central, s);
    await page.clock.runFor(3000);
    assert.deepEqual(await tones(page), [], 'disarmed: no repeat');

    s.armedNow = true;
    await show(page, central, s);
    await page.clock.runFor(1000);
    assert.deepEqual(await tones(page), [880, 660, 880, 660], 'armed with an unacknowledged danger');
    await page.clock.runFor(4000);
    assert.equal((await tones(page)).length, 4, 'not before criticalSeconds');
    await page.clock.runFor(2000);
    assert.equal((await tones(page)).length, 8, 'again after criticalSeconds');

    s.unackedCritical = 0;
    await show(page, central, s);
    await page.clock.runFor(25000);
    assert.equal((await tones(page)).length, 8, 'acknowledged: quiet');

    // criticalSeconds 0 means 20 s.
    s.unackedCritical = 2;
    s.event.criticalSeconds = 0;
    await show(page, central, s);
    await page.clock.runFor(1000);
    assert.equal((await tones(page)).length, 12);
    await page.clock.runFor(19000);
    assert.equal((await tones(page)).length, 12, 'within 20 s');
    await page.clock.runFor(2000);
    assert.equal((await tones(page)).length, 16, 'after 20 s');

    await page.click('#soundBtn');
    assert.deepEqual(await toastState(page), ['Som dos alertas silenciado nesta tela.', false]);
    assert.equal(await page.textContent('#soundBtn'), '🔕');
    await page.clock.runFor(60000);
    assert.equal((await tones(page)).length, 16, 'muted: quiet');

    await page.click('#soundBtn');
    assert.deepEqual(await toastState(page), ['Som dos alertas ativado nesta tela.', false]);
    assert.deepEqual((await tones(page)).slice(16), [660], 'unmuting answers with one tone');
    await page.clock.runFor(1000);
    assert.deepEqual((await tones(page)).slice(17), [880, 660, 880, 660], 'and the overdue alarm follows');
  });
});

test('the clock, the REC dot and the alarm glow move in one beat, which a late snapshot brings along', async () => {
  await withPage({ clock: true }, async (page, central) => {
    await pauseClock(page, 2000);
    const state = () => page.evaluate(() => [document.body.classList.contains('tally-off'),
      document.body.classList.contains('pulse-on'), $('clock').textContent]);
    // Without snapshots a beat comes every 600 ms.
    await page.clock.runFor(1000);
    const seen = [];
    for (let i = 0; i < 6; i++) {
      await page.clock.runFor(600);
      seen.push(await state());
    }
    for (let i = 1; i < 6; i++) assert.notEqual(seen[i][0], seen[i - 1][0], `the REC dot blinks at every beat: ${JSON.stringify(seen)}`);
    assert.equal(seen.filter((beat) => beat[1]).length, 2, `the glow lights one beat in three: ${JSON.stringify(seen)}`);
    assert.notEqual(seen[2][2], seen[0][2], 'the clock moves');

    // 400 ms into a beat a snapshot takes the beat with it; the next one
    // comes a whole beat later, and a snapshot sooner than that brings none.
    const sinceBeat = () => page.evaluate(() => Date.now() - frameBeatAt);
    let since = await sinceBeat();
    if (since > 400) {
      await page.clock.runFor(600 - since);
      since = await sinceBeat();
    }
    if (since < 400) await page.clock.runFor(400 - since);
    const before = await state();
    await show(page, central, emptySnapshot(1));
    const joined = await state();
    assert.notEqual(joined[0], before[0], 'the beat came with the snapshot');
    await page.clock.runFor(300);
    await show(page, central, emptySnapshot(2));
    assert.equal((await state())[0], joined[0], 'no beat with a snapshot 300 ms later');
    await page.clock.runFor(290);
    assert.equal((await state())[0], joined[0], 'no beat 590 ms later');
    await page.clock.runFor(10);
    assert.notEqual((await state())[0], joined[0], 'a beat 600 ms later');
  });
});

test('the connection bar shows after 9 s without events and on a stream error', async () => {
  await withPage({ clock: true }, async (page, central) => {
    await pauseClock(page, 2000);
    await page.clock.runFor(12000);
    assert.equal(await page.evaluate(() => $('connBar').hidden), true, 'never before the first snapshot');

    const s = demoSnapshot();
    s.armedNow = false;
    await show(page, central, s);
    await page.clock.runFor(9000);
    assert.equal(await page.evaluate(() => $('connBar').hidden), true, 'not yet stale at 9 s');
    await page.clock.runFor(1000);
    const text = await page.evaluate(() => ($('connBar').hidden ? null : $('connBar').textContent));
    const last = await page.evaluate(() => fmtTime(lastGoodAt));
    assert.ok(text.startsWith(`⚠ SEM COMUNICAÇÃO COM A CENTRAL — última atualização ${last} (há `), text);
    assert.ok(text.endsWith('). Os estados exibidos podem estar desatualizados.'), text);

    await show(page, central, s);
    assert.equal(await page.evaluate(() => $('connBar').hidden), true, 'the next event hides it');
  });

  await withPage({}, async (page, central) => {
    await show(page, central, demoSnapshot());
    central.dropStreams();
    await page.waitForFunction(() => !$('connBar').hidden);
    await page.waitForFunction(() => connOk && $('connBar').hidden, null, { timeout: 15000 });
    assert.ok(central.callsTo('GET', '/api/state').length >= 1, 'the state probe after the error');
  });

  await withPage({}, async (page, central) => {
    await show(page, central, demoSnapshot());
    central.reply('GET', '/api/state', { status: 401, body: { ok: false, error: 'login' } });
    central.dropStreams();
    await page.waitForURL(/\/login$/);
  });
});

// An audio engine that keeps the order of suspend and resume requests and
// ends each tone shortly after its stop, as a browser's does.
function sleepyAudio() {
  window.__engine = [];
  class Param { setValueAtTime() {} exponentialRampToValueAtTime() {} }
  class Node { connect() { return this; } }
  class Osc extends Node {
    constructor() { super(); this.frequency = { value: 0 }; }
    start() { window.__tones.push({ f: this.frequency.value }); }
    stop() { setTimeout(() => this.onended?.(), 30); }
  }
  window.AudioContext = class extends Node {
    constructor() { super(); this.state = 'running'; this.currentTime = 0; this.destination = new Node(); window.__ctx = this; }
    createOscillator() { return new Osc(); }
    createGain() { const g = new Node(); g.gain = new Param(); return g; }
    suspend() { window.__engine.push('suspend'); this.state = 'suspended'; return Promise.resolve(); }
    resume() { window.__engine.push('resume'); this.state = 'running'; return Promise.resolve(); }
  };
}

test('the audio engine sleeps while nothing plays and wakes for each sound', async () => {
  await withPage({ init: sleepyAudio }, async (page, central) => {
    const s = emptySnapshot(2);
    await show(page, central, s);
    await page.mouse.click(600, 400);
    await page.waitForFunction(() => window.__ctx && window.__ctx.state === 'suspended');
    s.incidents = [incident(20, { level: 'danger' })];
    await show(page, central, s);
    await page.waitForFunction(() => window.__tones.length === 4 && window.__ctx.state === 'suspended');
    const log = await page.evaluate(() => window.__engine);
    assert.equal(log.at(-1), 'suspend', log.join());
    assert.ok(log.includes('resume'), log.join());
    // A sound asked for right after the engine was told to sleep still plays.
    await page.evaluate(() => { beep([440]); });
    await page.waitForFunction(() => window.__tones.length === 5 && window.__ctx.state === 'suspended');
    const order = await page.evaluate(() => window.__engine.slice(-2));
    assert.deepEqual(order, ['resume', 'suspend']);
  });
});

test('muting is kept per screen in local storage; a bad stored value gives sound on', async () => {
  const cases = [
    { stored: null, muted: false },
    { stored: 'true', muted: true },
    { stored: 'false', muted: false },
    { stored: 'yes', muted: false },
    { stored: '"true"', muted: false },
    { stored: '1', muted: false },
  ];
  for (const c of cases) {
    const init = (value) => {
      if (value !== null && !sessionStorage.getItem('seeded')) {
        localStorage.setItem('kpw.soundMuted', value);
      }
      sessionStorage.setItem('seeded', '1');
    };
    const central = await startFakeCentral();
    const page = await openPage(browser, central, { init: firstScanDone });
    await page.addInitScript(init, c.stored);
    await page.reload();
    try {
      const s = emptySnapshot(2);
      await show(page, central, s);
      assert.equal(await page.textContent('#soundBtn'), c.muted ? '🔕' : '🔔', `stored ${c.stored}`);
      s.incidents = [incident(5, { level: 'warn' })];
      await show(page, central, s);
      assert.deepEqual(await tones(page), c.muted ? [] : [740], `stored ${c.stored}`);
      assert.deepEqual(pageErrors(page), []);
    } finally {
      await page.context().close();
      await central.close();
    }
  }

  await withPage({}, async (page, central) => {
    await show(page, central, emptySnapshot(2));
    await page.click('#soundBtn');
    assert.equal(await page.evaluate(() => localStorage.getItem('kpw.soundMuted')), 'true');
    await page.reload();
    await page.waitForFunction(() => snap !== null);
    assert.equal(await page.textContent('#soundBtn'), '🔕', 'survives a reload');
    assert.equal(await page.evaluate(() => soundMuted), true);
  });
});

test('keyboard: F11 wall through the desktop window, Escape order, digits select rooms', async () => {
  const init = () => {
    window.__posted = [];
    window.tvmDesktop = { post: (text) => window.__posted.push(text) };
  };
  await withPage({ init }, async (page, central) => {
    const s = demoSnapshot();
    s.armedNow = false;
    // The third room of the list has id 7: digits pick by position.
    const third = s.rooms.splice(6, 1)[0];
    s.rooms.splice(2, 0, third);
    await show(page, central, s);
    const wall = () => page.evaluate(() => document.body.classList.contains('wall'));

    await page.keyboard.press('F11');
    assert.equal(await wall(), true);
    await page.keyboard.press('F11');
    assert.equal(await wall(), false);
    await page.click('#wallBtn');
    assert.equal(await wall(), true);
    assert.deepEqual(await page.evaluate(() => window.__posted), ['fullscreen', 'fullscreen', 'fullscreen']);

    // Escape closes the focus view first, then the drawer, then the wall.
    await page.evaluate(() => {
      openSettings('event');
      openFocus(2);
    });
    const state = () => page.evaluate(() => [focusId, drawerOpen(), document.body.classList.contains('wall')]);
    assert.deepEqual(await state(), [2, true, true]);
    await page.keyboard.press('Escape');
    assert.deepEqual(await state(), [null, true, true]);
    await page.keyboard.press('Escape');
    assert.deepEqual(await state(), [null, false, true]);
    await page.keyboard.press('Escape');
    assert.deepEqual(await state(), [null, false, false]);
    assert.equal((await page.evaluate(() => window.__posted)).length, 4, 'leaving the wall posts too');

    await page.keyboard.press('3');
    assert.equal(await page.evaluate(() => sel), 7);
    await page.keyboard.press('1');
    assert.equal(await page.evaluate(() => sel), 1);
    await page.keyboard.press('9');
    assert.equal(await page.evaluate(() => sel), 9);
    assert.equal(await page.evaluate(() => localStorage.getItem('kpw.sel')), '9');

    // Typing in a drawer field does not change the room.
    await page.evaluate(() => {
      openSettings('event');
      $('drawerBody').insertAdjacentHTML('beforeend', '<input type="text" id="probeField"><textarea id="probeArea"></textarea>');
    });
    await page.fill('#probeField', '');
    await page.type('#probeField', '35');
    await page.type('#probeArea', '2');
    assert.equal(await page.evaluate(() => sel), 9);
    assert.equal(await page.inputValue('#probeField'), '35');
  });

  // In a browser, F11 asks the document for full screen; a refusal is ignored.
  await withPage({}, async (page, central) => {
    await show(page, central, demoSnapshot());
    await page.keyboard.press('F11');
    assert.equal(await page.evaluate(() => document.body.classList.contains('wall')), true);
    await page.keyboard.press('F11');
    assert.equal(await page.evaluate(() => document.body.classList.contains('wall')), false);
  });
});

test('in a browser, leaving full screen by the browser\'s own means leaves the wall too', async () => {
  const wallAndScreen = (page) => page.evaluate(() => [document.body.classList.contains('wall'), document.fullscreenElement !== null]);
  await withPage({}, async (page, central) => {
    await show(page, central, demoSnapshot());
    // The browser takes Escape for itself in full screen and the page never
    // sees the key; what the page sees is the full-screen change, as when the
    // document leaves full screen here.
    for (const enter of [() => page.keyboard.press('F11'), () => page.click('#wallBtn')]) {
      await enter();
      await page.waitForFunction(() => document.fullscreenElement !== null);
      assert.deepEqual(await wallAndScreen(page), [true, true]);
      await page.evaluate(() => document.exitFullscreen());
      await page.waitForFunction(() => document.fullscreenElement === null);
      await page.waitForFunction(() => !document.body.classList.contains('wall'));
    }
    // Full screen refused: the wall stays in the window; Escape reaches the
    // page there and leaves it.
    await page.evaluate(() => {
      document.documentElement.requestFullscreen = () => Promise.reject(new TypeError('refused'));
    });
    await page.keyboard.press('F11');
    assert.deepEqual(await wallAndScreen(page), [true, false]);
    await page.keyboard.press('Escape');
    assert.deepEqual(await wallAndScreen(page), [false, false]);
  });
  // The desktop window keeps full screen itself and flips it on each message;
  // a full-screen change of the document there does not touch the wall.
  const init = () => {
    window.__posted = [];
    window.tvmDesktop = { post: (text) => window.__posted.push(text) };
  };
  await withPage({ init }, async (page, central) => {
    await show(page, central, demoSnapshot());
    await page.keyboard.press('F11');
    await page.evaluate(() => document.dispatchEvent(new Event('fullscreenchange')));
    assert.deepEqual(await wallAndScreen(page), [true, false]);
    assert.deepEqual(await page.evaluate(() => window.__posted), ['fullscreen']);
  });
});

// Incidents for the log: newest first; ids 1..n.
function logIncidents() {
  const base = Date.parse('2026-12-14T10:00:00Z');
  const at = (min) => new Date(base + min * 60000).toISOString();
  const list = [];
  // 13 open dangers, unacknowledged.
  for (let id = 1; id <= 13; id++) list.push(incident(id, { level: 'danger', detectedAt: at(id), text: `Falha ${id}` }));
  // 3 open warns, one acknowledged.
  for (let id = 14; id <= 16; id++) list.push(incident(id, { level: 'warn', detectedAt: at(id), text: `Atenção ${id}` }));
  list[15].ackAt = at(20);
  list[15].ackBy = 'Ana';
  // 4 closed: two recovered, one restarted, one acknowledged.
  for (let id = 17; id <= 20; id++) {
    list.push(incident(id, { level: id % 2 ? 'danger' : 'warn', detectedAt: at(id), recoveredAt: at(id + 2) ,
      closeReason: 'recuperado', text: `Encerrada ${id}`, mode: 'demo' }));
  }
  list[18].closeReason = 'monitor reiniciado';
  list[19].ackAt = at(30);
  list[19].ackBy = 'Bruno';
  return list.reverse();
}

// Each row as its parts: time, title, detail line, pill, button.
const logRows = (page) => page.evaluate(() => [...$('logList').querySelectorAll('.log-row')].map((r) => ['.log-time', '.log-title',
  '.log-sub', '.pill', 'button'].map((part) => r.querySelector(part).textContent).join(' | ')));
const moreButton = (page) => page.evaluate(() => $('logMore').textContent.trim());

test('incident log: filters, 12 rows and the expansion, row texts', async () => {
  await withPage({}, async (page, central) => {
    const s = emptySnapshot(2);
    s.incidents = logIncidents();
    await show(page, central, s);

    const filters = [
      { filter: 'all', rows: 12, more: 'Mostrar todas (20)', expanded: 20 },
      { filter: 'active', rows: 12, more: 'Mostrar todas (16)', expanded: 16 },
      { filter: 'danger', rows: 12, more: 'Mostrar todas (15)', expanded: 15 },
      { filter: 'unack', rows: 12, more: 'Mostrar todas (18)', expanded: 18 },
    ];
    for (const f of filters) {
      await page.selectOption('#logFilterSel', f.filter);
      assert.equal((await logRows(page)).length, f.rows, f.filter);
      assert.equal(await moreButton(page), f.more, f.filter);
      await page.click('#logMore button');
      assert.equal((await logRows(page)).length, f.expanded, f.filter);
      assert.equal(await moreButton(page), 'Mostrar menos', f.filter);
      await page.click('#logMore button');
      assert.equal((await logRows(page)).length, 12, f.filter);
    }

    // Exactly 13 matching: 12 rows and the offer of all 13.
    s.incidents = logIncidents().filter((i) => i.level === 'danger' && !i.recoveredAt);
    await page.selectOption('#logFilterSel', 'all');
    await show(page, central, s);
    assert.equal((await logRows(page)).length, 12);
    assert.equal(await moreButton(page), 'Mostrar todas (13)');

    // 12 or fewer: no button.
    s.incidents = s.incidents.slice(0, 12);
    await show(page, central, s);
    assert.equal(await moreButton(page), '');

    // Row texts, one of each kind.
    s.incidents = logIncidents().filter((i) => [20, 19, 18, 16, 14, 13].includes(i.id));
    await show(page, central, s);
    const f = await page.evaluate((list) => Object.fromEntries(list.map((i) => [i.id, {
      t: fmtTime(i.detectedAt), d: fmtDate(i.detectedAt), r: fmtTime(i.recoveredAt), a: fmtTime(i.ackAt),
    }])), s.incidents);
    assert.deepEqual(await logRows(page), [
      `${f[20].t} | Sala 01 · Encerrada 20 | ${f[20].d} · encerrada ${f[20].r} (00:02:00) · ciente: Bruno ${f[20].a} · DEMO | RECUPERADA | ✓ Ciente`,
      `${f[19].t} | Sala 01 · Encerrada 19 | ${f[19].d} · encerrada ${f[19].r} (00:02:00) · monitor reiniciado · aguardando ciência do operador · DEMO | RECUPERADA | Reconhecer`,
      `${f[18].t} | Sala 01 · Encerrada 18 | ${f[18].d} · encerrada ${f[18].r} (00:02:00) · aguardando ciência do operador · DEMO | RECUPERADA | Reconhecer`,
      `${f[16].t} | Sala 01 · Atenção 16 | ${f[16].d} · ATIVA desde ${f[16].t} · ciente: Ana ${f[16].a} | ATENÇÃO | ✓ Ciente`,
      `${f[14].t} | Sala 01 · Atenção 14 | ${f[14].d} · ATIVA desde ${f[14].t} · aguardando ciência do operador | ATENÇÃO | Reconhecer`,
      `${f[13].t} | Sala 01 · Falha 13 | ${f[13].d} · ATIVA desde ${f[13].t} · aguardando ciência do operador | CRÍTICO | Reconhecer`,
    ]);
    const looks = await page.evaluate(() => [...$('logList').querySelectorAll('.log-row')].map((r) => [
      r.className, r.querySelector('.pill').className, r.querySelector('button').disabled,
      r.querySelector('.log-sub span') ? r.querySelector('.log-sub span').className : null]));
    assert.deepEqual(looks, [
      ['log-row', 'pill green', true, null],
      ['log-row', 'pill green', false, null],
      ['log-row', 'pill green', false, null],
      ['log-row open warn', 'pill amber', true, 'amber'],
      ['log-row open warn', 'pill amber', false, 'amber'],
      ['log-row open danger', 'pill red', false, 'red'],
    ]);

    s.incidents = [];
    await show(page, central, s);
    assert.equal(await page.evaluate(() => $('logList').textContent), 'Nenhuma ocorrência registrada');

    // "Ocorrências" expands the log and marks its button.
    s.incidents = logIncidents();
    await show(page, central, s);
    await page.click('#navAlerts');
    assert.equal((await logRows(page)).length, 20);
    assert.deepEqual(await page.evaluate(() => [$('navAlerts').classList.contains('active'), $('navOverview').classList.contains('active')]), [true, false]);
    await page.click('#navOverview');
    assert.deepEqual(await page.evaluate(() => [$('navAlerts').classList.contains('active'), $('navOverview').classList.contains('active')]), [false, true]);
  });
});

test('incident log: acknowledge one, all, and hide the acknowledged', async () => {
  await withPage({}, async (page, central) => {
    const s = emptySnapshot(2);
    s.settings.operator = 'Carla Souza';
    s.incidents = [incident(7), incident(8, { level: 'warn' })];
    await show(page, central, s);

    // The button is disabled at once, before the central answers.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    central.reply('POST', '/api/incidents/7/ack', async () => { await held; return { ok: true, acknowledged: true }; });
    const button = page.locator('#logList button[data-id="7"]');
    await button.click();
    assert.equal(await button.isDisabled(), true);
    release();
    await page.waitForFunction(() => !$('toast').hidden);
    assert.deepEqual(await toastState(page), ['Ocorrência reconhecida (registro mantido na auditoria).', false]);
    const acks = central.callsTo('POST', '/api/incidents/7/ack');
    assert.equal(acks.length, 1);
    assert.deepEqual(acks[0].body, { by: 'Carla Souza' });
    assert.equal(acks[0].contentType, 'application/json');

    // Refused: the toast tells, the button stays disabled until the next snapshot.
    central.reply('POST', '/api/incidents/8/ack', { status: 409, body: { ok: false, error: 'já reconhecida' } });
    const other = page.locator('#logList button[data-id="8"]');
    await other.click();
    await page.waitForFunction(() => $('toast').textContent === 'já reconhecida');
    assert.deepEqual(await toastState(page), ['já reconhecida', true]);
    assert.equal(await other.isDisabled(), true);
    await show(page, central, s);
    assert.equal(await page.locator('#logList button[data-id="8"]').isDisabled(), false);

    // Ack all asks first.
    central.reply('POST', '/api/incidents/ack-all', { ok: true, count: 4 });
    await page.evaluate(() => { window.__confirm = false; });
    await page.click('#logSec [data-act="ackAll"]');
    assert.deepEqual(await page.evaluate(() => window.__asked), ['Reconhecer todas as ocorrências pendentes?']);
    assert.equal(central.callsTo('POST', '/api/incidents/ack-all').length, 0);
    await page.evaluate(() => { window.__confirm = true; });
    await page.click('#logSec [data-act="ackAll"]');
    await page.waitForFunction(() => $('toast').textContent === '4 ocorrência(s) reconhecidas.');
    assert.deepEqual(central.callsTo('POST', '/api/incidents/ack-all').map((c) => c.body), [{ by: 'Carla Souza' }]);

    central.reply('POST', '/api/incidents/archive', { ok: true, count: 2 });
    await page.click('#logSec [data-act="archiveAcked"]');
    await page.waitForFunction(() => $('toast').textContent.startsWith('2 ocorrência(s) ocultadas'));
    assert.deepEqual(await toastState(page), ['2 ocorrência(s) ocultadas do painel. Continuam no relatório e na auditoria.', false]);
    assert.deepEqual(central.callsTo('POST', '/api/incidents/archive').map((c) => c.body), [{ all: false }]);
    assert.equal(await page.getAttribute('#logSec [data-act="archiveAcked"]', 'title'),
      'Oculta do painel as reconhecidas e encerradas (permanecem na auditoria)');
  });

  // A lapsed session: the API answers 401 and the page goes to the login.
  await withPage({}, async (page, central) => {
    const s = emptySnapshot(2);
    s.incidents = [incident(3)];
    await show(page, central, s);
    central.reply('POST', '/api/incidents/3/ack', { status: 401, body: { ok: false, error: 'login' } });
    await page.click('#logList button[data-id="3"]');
    await page.waitForURL(/\/login$/);
  });
});

test('outside texts in incidents and the event stay text', async () => {
  await withPage({}, async (page, central) => {
    const payload = '<img src=x onerror="window.__xss=1">"\'';
    const link = 'javascript:window.__xss=1';
    const s = emptySnapshot(2);
    s.event.name = `Evento ${payload}`;
    s.event.profile = `<b onmouseover="window.__xss=1">perfil</b>`;
    s.incidents = [incident(1, {
      roomName: `Sala ${payload}`, text: `${link} ${payload}`, ackAt: new Date().toISOString(), ackBy: `Op ${payload}`,
      recoveredAt: new Date().toISOString(), closeReason: `fim ${payload}`,
    })];
    await show(page, central, s);
    // A new one after load, for the toast.
    s.incidents.unshift(incident(2, { roomName: `Sala ${payload}`, text: `Falha ${payload}` }));
    await show(page, central, s);

    const row = await page.evaluate(() => $('logList').querySelector('.log-row:last-child').textContent);
    for (const fragment of [`Sala ${payload} · ${link} ${payload}`, `ciente: Op ${payload}`, ` · fim ${payload}`]) {
      assert.ok(row.includes(fragment), fragment);
    }
    assert.deepEqual(await toastState(page), [`● FALHA · Sala ${payload} · Falha ${payload}`, true]);
    assert.equal(await page.textContent('#eventTitle'), `Evento ${payload}`);
    assert.ok((await page.textContent('#subtitle')).includes('Perfil <b onmouseover="window.__xss=1">perfil</b>'));
    const counts = await page.evaluate(() => [
      document.querySelectorAll('#logList img, #toast img, #top img').length,
      document.querySelectorAll('#logList b, #subtitle b').length,
      document.querySelectorAll('a[href^="javascript"]').length]);
    assert.deepEqual(counts, [0, 0, 0]);
    await page.hover('#subtitle');
    assert.equal(await page.evaluate(() => window.__xss), 0);
  });
});

test('a bad "state" event is ignored and the previous snapshot stays', async () => {
  await withPage({}, async (page, central) => {
    const s = demoSnapshot();
    await show(page, central, s);
    const before = await page.evaluate(() => [snap.serverTime, $('eventTitle').textContent, $('kpis').innerHTML]);
    // Counted after the page's own handler of the same event has run.
    await page.evaluate(() => {
      window.__events = 0;
      source.addEventListener('state', () => { window.__events += 1; });
    });
    let events = 0;
    for (const bad of ['not json {', '{"mode":"real","incidents":[]}', 'null', '[1,2]', '{"rooms":{}}']) {
      central.push(bad);
      events += 1;
      await page.waitForFunction((n) => window.__events === n, events);
      const after = await page.evaluate(() => [snap.serverTime, $('eventTitle').textContent, $('kpis').innerHTML]);
      assert.deepEqual(after, before, bad);
    }
    const next = demoSnapshot();
    next.event.name = 'Depois';
    await show(page, central, next);
    assert.equal(await page.textContent('#eventTitle'), 'Depois');
  });
});

test('the agents tab is rebuilt only when an agent\'s state changes', async () => {
  await withPage({}, async (page, central) => {
    const s = emptySnapshot(2);
    s.agents = [{ agentId: 'a1', connected: true, approved: false, roomId: null, hostname: 'PC-1' }];
    await show(page, central, s);
    // The drawer shown on the agents tab with a counting builder in place of
    // the tab's own (which also loads data of its own).
    await page.evaluate(() => {
      window.__builds = 0;
      tabBuilders.agents = () => { window.__builds += 1; return html`<p>agentes</p>`; };
      delete tabAfter.agents;
      settingsTab = 'agents';
      $('drawerBack').hidden = false;
    });
    const builds = () => page.evaluate(() => window.__builds);
    assert.equal(await builds(), 0);
    s.agents[0].hostname = 'PC-1-renomeado';
    await show(page, central, s);
    assert.equal(await builds(), 0, 'other fields do not count');
    s.agents[0].approved = true;
    await show(page, central, s);
    assert.equal(await builds(), 1);
    s.agents[0].roomId = 2;
    await show(page, central, s);
    assert.equal(await builds(), 2);
    s.agents.push({ agentId: 'a2', connected: false, approved: false, roomId: 2 });
    await page.evaluate(() => { settingsTab = 'event'; });
    await show(page, central, s);
    assert.equal(await builds(), 2, 'another tab is left alone');
    await page.evaluate(() => { settingsTab = 'agents'; $('drawerBack').hidden = true; });
    s.agents.pop();
    await show(page, central, s);
    assert.equal(await builds(), 2, 'a closed drawer is left alone');
  });
});

// Stand-ins for the room cards (drawn by the room views): a header, the
// preview and a footer inside each `.room` of `#grid`.
function standInCards(page, n, cols) {
  return page.evaluate(([count, columns]) => {
    const grid = $('grid');
    grid.style.gridTemplateColumns = `repeat(${columns}, minmax(0, 1fr))`;
    grid.style.gap = '8px';
    grid.innerHTML = '';
    for (let i = 1; i <= count; i++) {
      const card = document.createElement('div');
      card.className = 'room';
      card.style.cssText = 'border:1px solid #292b2d;border-radius:5px;background:#111213';
      card.innerHTML = `<div style="padding:6px">${roomNo(i)} Sala</div><div class="media" style="aspect-ratio:16/9;background:#1d2a2e"></div><div style="padding:6px">rodapé</div>`;
      grid.append(card);
    }
  }, [n, cols]);
}

test('wall mode keeps only the title, clock, wall button and the stretched grid', async () => {
  await withPage({ viewport: { width: 1600, height: 900 } }, async (page, central) => {
    await show(page, central, demoSnapshot());
    await standInCards(page, 9, 3);
    await page.evaluate(() => toggleWall(true));
    const got = await page.evaluate(() => {
      const shown = (el) => el.getClientRects().length > 0;
      const grid = $('grid').getBoundingClientRect();
      const cards = [...document.querySelectorAll('#grid .room')].map((c) => c.getBoundingClientRect().height);
      const card = document.querySelector('#grid .room').getBoundingClientRect();
      const media = document.querySelector('#grid .room .media').getBoundingClientRect();
      return {
        hidden: ['side', 'kpis', 'inspector', 'logSec', 'foot', 'subtitle', 'connectBtn', 'armBtn', 'soundBtn']
            .filter((id) => !shown($(id))),
        heads: [...document.querySelectorAll('.sec-head, .eyebrow')].filter(shown).length,
        topButtons: [...document.querySelectorAll('.top-right > *')].filter(shown).map((el) => el.id),
        title: shown($('eventTitle')),
        gridHeight: Math.round(grid.height),
        gridWidth: Math.round(grid.width),
        rowsEqual: Math.max(...cards) - Math.min(...cards) < 1,
        mediaShare: media.height / card.height,
        fits: document.documentElement.scrollHeight <= innerHeight,
      };
    });
    assert.deepEqual(got.hidden, ['side', 'kpis', 'inspector', 'logSec', 'foot', 'subtitle', 'connectBtn', 'armBtn', 'soundBtn']);
    assert.equal(got.heads, 0);
    assert.deepEqual(got.topButtons, ['clock', 'wallBtn']);
    assert.equal(got.title, true);
    assert.equal(got.gridHeight, 900 - 62);
    assert.ok(got.gridWidth > 1500, `the side column is gone: ${got.gridWidth}`);
    assert.ok(got.rowsEqual, 'equal rows');
    assert.ok(got.mediaShare > 0.6, `the preview fills its card: ${got.mediaShare}`);
    assert.ok(got.fits, 'no scrolling');

    await page.evaluate(() => toggleWall(false));
    assert.equal(await page.evaluate(() => $('side').getClientRects().length > 0 && !$('kpis').hidden), true);
  });
});

test('an unsaved configuration keeps its warning until a save succeeds', async () => {
  await withPage({}, async (page, central) => {
    const bar = () => page.evaluate(() => ($('saveBar').hidden ? null : $('saveBar').textContent));
    await show(page, central, demoSnapshot());
    assert.equal(await bar(), null, 'a snapshot without the member shows nothing');

    // The reply of a change the disk refused: live, but not saved.
    central.reply('POST', '/api/event', { name: 'X', ok: true, saved: false, saveError: 'No space left on device' });
    const data = await page.evaluate(() => api('/api/event', { name: 'X' }));
    assert.equal(data.ok, true, 'the change itself went through');
    assert.deepEqual(await toastState(page), ['Alteração aplicada, mas não salva em config.json: No space left on device', true]);

    const reason = 'No space left on device <img src=x onerror="window.__xss=1">';
    for (let i = 0; i < 2; i++) {
      const s = demoSnapshot();
      s.configSaveError = reason;
      await show(page, central, s);
      assert.equal(await bar(), '⚠ CONFIGURAÇÃO NÃO SALVA — as alterações valem agora, mas não foram gravadas em config.json (' +
          reason + ') e se perdem se a central reiniciar. A central tenta gravar de novo.', `snapshot ${i + 1}`);
    }
    assert.equal(await page.evaluate(() => $('saveBar').querySelector('img')), null, 'the reason stays text');
    assert.equal(await page.evaluate(() => window.__xss), 0);

    const saved = demoSnapshot();
    saved.configSaveError = null;
    await show(page, central, saved);
    assert.equal(await bar(), null, 'gone once a save succeeded');
  });
});

test('screenshots of the frame', async () => {
  const dir = shotsDir();
  for (const viewport of [{ width: 1920, height: 1080 }, { width: 1366, height: 768 }]) {
    await withPage({ viewport }, async (page, central) => {
      const s = demoSnapshot();
      s.incidents.push(incident(40, { level: 'warn', roomId: 3, roomName: 'Sala 03', text: 'Áudio em silêncio', mode: 'demo' }));
      s.incidents.push(incident(41, { recoveredAt: new Date().toISOString(), closeReason: 'recuperado', ackAt: new Date().toISOString(), ackBy: 'Operador', mode: 'demo' }));
      s.agents = [{ agentId: 'a1', connected: true, approved: false, roomId: null }];
      await show(page, central, s);
      await page.waitForFunction(() => $('clock').textContent !== '--:--:--');
      await page.screenshot({ path: join(dir, `frame-${viewport.width}x${viewport.height}.png`), fullPage: true });
    });
  }
  await withPage({ viewport: { width: 1920, height: 1080 } }, async (page, central) => {
    await show(page, central, demoSnapshot());
    await standInCards(page, 9, 3);
    await page.evaluate(() => toggleWall(true));
    await page.waitForFunction(() => $('clock').textContent !== '--:--:--');
    await page.screenshot({ path: join(dir, 'frame-wall-1920x1080.png') });
  });
});
