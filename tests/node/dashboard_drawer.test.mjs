// The settings drawer's event, rules and room tabs and the operator actions
// (mode, arming, reports, scenarios, configuration export and import), driven
// in Chromium against the stand-in central: what each form sends, the
// questions asked first, what the page shows of the replies, and that
// outside texts never become markup.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';

import {
  demoSnapshot, emptySnapshot, launchBrowser, openPage, pageErrors, shotsDir, startFakeCentral,
} from './dashboard_fixture.mjs';

let browser;
const open = [];

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  for (const item of open) {
    await item.page.context().close().catch(() => {});
    await item.central.close();
  }
  await browser?.close();
});

// A stand-in central with the snapshot pushed and a page that has drawn it.
async function setup(snapshot, options = {}) {
  const central = await startFakeCentral(options.host ? { host: options.host } : {});
  if (options.replies) for (const [key, fn] of Object.entries(options.replies)) central.reply(...key.split(' '), fn);
  central.push(snapshot);
  // The first-run scan would open the discovery tab over the tab under test
  // (every room of these snapshots is unconfigured): this browser has scanned.
  const scanned = () => localStorage.setItem('kpw.autoScanDone', 'true');
  const init = options.init ? [scanned, options.init] : scanned;
  const page = await openPage(browser, central, { viewport: options.viewport, init });
  await page.waitForFunction(() => snap !== null && snap.rooms.length > 0);
  open.push({ central, page });
  return { central, page };
}

async function done(item) {
  assert.deepEqual(pageErrors(item.page), []);
  assert.equal(await item.page.evaluate(() => window.__xss), 0);
}

// Through the sidebar when the drawer is closed, else its own tab buttons
// (the rules tab has no sidebar entry).
async function openTab(page, tab) {
  if (!(await page.evaluate(() => drawerOpen()))) await page.click(`#nav [data-arg="${tab === 'rules' ? 'event' : tab}"]`);
  await page.click(`#drawerTabs [data-arg="${tab}"]`);
  await page.waitForFunction((t) => drawerOpen() && settingsTab === t, tab);
}

async function waitToast(page, text, bad = false) {
  await page.waitForFunction(([t, b]) => !$('toast').hidden && $('toast').textContent === t &&
      $('toast').classList.contains('bad') === b, [text, bad]);
}

// Saves the room and waits until the tab shows the stored room again.
async function saveRoomAndSettle(page) {
  await page.evaluate(() => { window.__draft = draft; });
  await page.click('[data-act="saveRoom"]');
  await page.waitForFunction(() => draft !== window.__draft);
}

const savedRoom1 = { 'POST /api/rooms': { id: 1, ok: true } };

// A snapshot whose first room is a configured vMix room with a stored
// password and agent token.
function configuredSnapshot() {
  const s = emptySnapshot(3);
  Object.assign(s.rooms[0].cfg, { host: '10.0.0.5', hasPassword: true, hasAgentToken: true, username: 'op' });
  s.settings.operator = 'Operador';
  return s;
}

describe('room tab', () => {
  test('the keep-password matrix', async () => {
    const item = await setup(configuredSnapshot(), { replies: savedRoom1 });
    const { page, central } = item;
    const cases = [
      { name: 'untouched', act: async () => {}, keepPassword: true, password: '', keepAgentToken: true, agentToken: '' },
      { name: 'clear ticked, empty field', act: () => page.check('#rmClearPass'), keepPassword: false, password: '',
        keepAgentToken: true, agentToken: '' },
      { name: 'typed password', act: () => page.fill('#rmPass', 'n0va"<b>'), keepPassword: false, password: 'n0va"<b>',
        keepAgentToken: true, agentToken: '' },
      { name: 'typed token', act: () => page.fill('#rmToken', 'tok-1'), keepPassword: true, password: '',
        keepAgentToken: false, agentToken: 'tok-1' },
    ];
    for (const c of cases) {
      central.calls.length = 0;
      await openTab(page, 'room');
      assert.equal(await page.getAttribute('#rmPass', 'placeholder'), '•••••• (salva — deixe vazio para manter)');
      assert.equal(await page.getAttribute('#rmToken', 'placeholder'), '•••••• (salvo)');
      await c.act();
      await saveRoomAndSettle(page);
      const [call] = central.callsTo('POST', '/api/rooms');
      assert.equal(call.body.keepPassword, c.keepPassword, c.name);
      assert.equal(call.body.room.password, c.password, c.name);
      assert.equal(call.body.keepAgentToken, c.keepAgentToken, c.name);
      assert.equal(call.body.room.agentToken, c.agentToken, c.name);
      for (const flag of ['hasPassword', 'hasAgentToken', '_clearPass']) assert.ok(!(flag in call.body.room), `${c.name}: ${flag}`);
    }
    await done(item);
  });

  test('a room without a stored password shows where secrets are kept; typed secrets survive a rebuild', async () => {
    const item = await setup(emptySnapshot(2));
    const { page, central } = item;
    await openTab(page, 'room');
    assert.equal(await page.locator('#rmClearPass').count(), 0);
    assert.match(await page.textContent('#drawerBody'),
        /Armazenada criptografada \(chave deste usuário em ~\/\.config\/tarvo-vondra-monitor\/secret\.key\)/);
    assert.equal(await page.getAttribute('#rmToken', 'placeholder'), 'opcional');
    await page.fill('#rmHost', '10.0.0.9');
    await page.fill('#rmPass', 'segredo');
    await page.fill('#rmToken', 'tk');
    await page.click('[data-act="addDest"]');
    assert.equal(await page.inputValue('#rmPass'), 'segredo');
    assert.equal(await page.inputValue('#rmToken'), 'tk');
    assert.equal(await page.inputValue('#rmHost'), '10.0.0.9');
    assert.doesNotMatch(await page.innerHTML('#drawerBody'), /segredo/);
    await page.click('[data-act="saveRoom"]');
    await waitToast(page, 'Sala 01 salva.');
    const [call] = central.callsTo('POST', '/api/rooms');
    assert.equal(call.body.room.password, 'segredo');
    assert.equal(call.body.keepPassword, false);
    assert.equal(call.body.room.agentToken, 'tk');
    await done(item);
  });

  test('switching the kind sets the default port, drops MultiCorder and relabels the fields', async () => {
    const item = await setup(configuredSnapshot());
    const { page } = item;
    await openTab(page, 'room');
    const form = () => page.evaluate(() => ({
      port: $('rmPort').value, multi: $('rmExp_multi').checked, user: $('rmUser').disabled,
      text: $('drawerBody').textContent,
    }));
    let f = await form();
    assert.deepEqual([f.port, f.multi, f.user], ['8088', true, false]);
    assert.match(f.text, /Usuário Web Controller/);
    assert.match(f.text, /Senha Web Controller/);
    assert.match(f.text, /vMix padrão 8088/);
    await page.selectOption('#rmKind', 'obs');
    await page.waitForFunction(() => $('rmPort').value === '4455');
    f = await form();
    assert.deepEqual([f.multi, f.user], [false, true]);
    assert.match(f.text, /Usuário \(não usado no OBS\)/);
    assert.match(f.text, /Senha do OBS WebSocket/);
    assert.match(f.text, /OBS padrão 4455/);
    await page.selectOption('#rmKind', 'vmix');
    await page.waitForFunction(() => $('rmPort').value === '8088');
    f = await form();
    assert.deepEqual([f.multi, f.user], [false, false]);
    assert.match(f.text, /Senha Web Controller/);
    // Another port is the operator's own and stays.
    await page.fill('#rmPort', '9000');
    await page.selectOption('#rmKind', 'obs');
    await page.waitForFunction(() => $('rmUser').disabled);
    assert.equal(await page.inputValue('#rmPort'), '9000');
    await done(item);
  });

  test('a saved new room is selected and shown again from the next snapshot', async () => {
    const s = emptySnapshot(2);
    const item = await setup(s, { replies: { 'POST /api/rooms': { ok: true, id: 7 } } });
    const { page, central } = item;
    await openTab(page, 'room');
    await page.click('[data-act="newRoom"]');
    assert.equal(await page.inputValue('#rmSel'), '0');
    assert.equal(await page.locator('[data-act="removeRoom"]').count(), 0);
    await page.fill('#rmName', '  Auditório  ');
    await page.fill('#rmHost', '10.0.0.7');
    await page.click('[data-act="saveRoom"]');
    await waitToast(page, 'Auditório salva.');
    const [call] = central.callsTo('POST', '/api/rooms');
    assert.equal(call.body.room.id, 0);
    assert.equal(call.body.room.kind, 'vmix');
    assert.equal(call.body.room.agentPort, 8799);
    assert.deepEqual(call.body.room.expect, { record: true, multi: true, stream: false, srt: false, audio: true });
    assert.equal(await page.evaluate(() => [sel, localStorage.getItem('kpw.sel')].join()), '7,7');
    const room = structuredClone(s.rooms[1]);
    Object.assign(room.cfg, { id: 7, name: 'Auditório', host: '10.0.0.7', notes: 'gravado pela central' });
    s.rooms.push(room);
    central.push(s);
    await page.waitForFunction(() => draft && draft.id === 7 && $('rmNotes') && $('rmNotes').value === 'gravado pela central');
    assert.equal(await page.inputValue('#rmSel'), '7');
    assert.match(await page.textContent('#rmSel option:checked'), /^07 · Auditório — 10\.0\.0\.7$/);
    await done(item);
  });

  test('only a direct room with a connector and no host asks before saving', async () => {
    const item = await setup(emptySnapshot(2), { replies: savedRoom1 });
    const { page, central } = item;
    const cases = [
      { kind: 'vmix', via: 'direct', answer: false, asked: true, sent: false },
      { kind: 'obs', via: 'direct', answer: true, asked: true, sent: true },
      { kind: 'vmix', via: 'agent', answer: false, asked: false, sent: true },
      { kind: 'none', via: 'direct', answer: false, asked: false, sent: true },
    ];
    for (const c of cases) {
      central.calls.length = 0;
      await page.evaluate((a) => { window.__asked = []; window.__confirm = a; }, c.answer);
      await openTab(page, 'room');
      await page.selectOption('#rmKind', c.kind);
      await page.selectOption('#rmVia', c.via);
      if (c.sent) {
        await saveRoomAndSettle(page);
      } else {
        await page.click('[data-act="saveRoom"]');
        await page.waitForFunction(() => window.__asked.length === 1);
      }
      const asked = await page.evaluate(() => window.__asked);
      assert.deepEqual(asked, c.asked ? ['Salvar sem IP/host? A sala ficará “não configurada”.'] : [], JSON.stringify(c));
      assert.equal(central.callsTo('POST', '/api/rooms').length, c.sent ? 1 : 0, JSON.stringify(c));
    }
    await done(item);
  });

  test('destination rows are added, read back and removed', async () => {
    const item = await setup(configuredSnapshot(), { replies: savedRoom1 });
    const { page, central } = item;
    await openTab(page, 'room');
    assert.match(await page.textContent('#drawerBody'), /Nenhum destino cadastrado\./);
    await page.click('[data-act="addDest"]');
    await page.click('[data-act="addDest"]');
    await page.click('[data-act="addDest"]');
    const rows = () => page.evaluate(() => Array.from(document.querySelectorAll('#rmDests [data-row]'), (r) => [
      r.querySelector('[data-f=name]').value, r.querySelector('[data-f=kind]').value, r.querySelector('[data-f=channel]').value,
    ]));
    assert.deepEqual(await rows(), [['Destino 1', 'vmix-channel', '1'], ['Destino 2', 'vmix-channel', '2'],
      ['Destino 3', 'vmix-channel', '3']]);
    await page.fill('#rmDests [data-row="2"] [data-f=url]', ' https://example.test/live ');
    await page.fill('#rmDests [data-row="2"] [data-f=name]', '   ');
    await page.uncheck('#rmDests [data-row="2"] [data-f=required]');
    await page.click('#rmDests [data-row="0"] [data-act="delDest"]');
    assert.deepEqual(await rows(), [['Destino 2', 'vmix-channel', '2'], ['Destino', 'vmix-channel', '3']]);
    await saveRoomAndSettle(page);
    const [call] = central.callsTo('POST', '/api/rooms');
    assert.deepEqual(call.body.room.destinations, [
      { id: '', name: 'Destino 2', kind: 'vmix-channel', channel: 2, url: '', required: true },
      { id: '', name: 'Destino', kind: 'vmix-channel', channel: 3, url: 'https://example.test/live', required: false },
    ]);
    // An OBS room's new rows check the OBS output.
    await page.selectOption('#rmKind', 'obs');
    await page.click('[data-act="addDest"]');
    assert.deepEqual(await rows(), [['Destino 1', 'obs-stream', '1']]);
    await page.click('#rmDests [data-row="0"] [data-act="delDest"]');
    assert.match(await page.textContent('#drawerBody'), /Nenhum destino cadastrado\./);
    await done(item);
  });

  test('room fields, picking, moving and removing', async () => {
    const s = configuredSnapshot();
    s.rooms[1].cfg.host = 'obs-b.local';
    const item = await setup(s, { replies: savedRoom1 });
    const { page, central } = item;
    await openTab(page, 'room');
    await page.fill('#rmSrt', ' SRT Palco, 3,\n, Sala B ');
    await page.selectOption('#rmPrevKind', 'iframe');
    assert.equal(await page.textContent('#rmPrevKind option:checked'), 'Página incorporada (WebRTC…)');
    await page.fill('#rmPrevUrl', ' https://cam.test/v ');
    await page.fill('#rmPrevMs', '');
    await page.fill('#rmWinStart', '08:30');
    await page.fill('#rmNotes', 'palco <b>');
    await page.uncheck('#rmEnabled');
    await page.click('[data-act="saveRoom"]');
    await waitToast(page, 'Sala 01 salva.');
    const [call] = central.callsTo('POST', '/api/rooms');
    const r = call.body.room;
    assert.deepEqual(r.srtInputs, ['SRT Palco', '3', 'Sala B']);
    assert.deepEqual(r.preview, { kind: 'iframe', url: 'https://cam.test/v', refreshMs: 0 });
    assert.deepEqual([r.windowStart, r.notes, r.enabled, r.host, r.port, r.username], ['08:30', 'palco <b>', false, '10.0.0.5', 8088, 'op']);
    // Picking another room drops the unsaved edits and selects it.
    await page.selectOption('#rmSel', '2');
    await page.waitForFunction(() => draft.id === 2 && sel === 2);
    assert.equal(await page.inputValue('#rmHost'), 'obs-b.local');
    await page.click('[data-act="moveRoom"][data-arg="-1"]');
    await waitToast(page, 'Ordem atualizada.');
    assert.deepEqual(central.callsTo('POST', '/api/rooms/move')[0].body, { id: 2, dir: -1 });
    await page.evaluate(() => { window.__confirm = false; });
    await page.click('[data-act="removeRoom"]');
    assert.deepEqual(await page.evaluate(() => window.__asked), ['Remover Sala 02 da configuração?']);
    assert.equal(central.callsTo('DELETE', '/api/rooms/2').length, 0);
    await page.evaluate(() => { window.__confirm = true; });
    await page.click('[data-act="removeRoom"]');
    await waitToast(page, 'Sala removida.');
    const [del] = central.callsTo('DELETE', '/api/rooms/2');
    assert.equal(del.body, null);
    await page.waitForFunction(() => draft.id === 1 && sel === 1 && $('rmHost').value === '10.0.0.5');
    await done(item);
  });

  test('the connection test shows its notice, the inputs found and the agent line', async () => {
    const item = await setup(configuredSnapshot());
    const { page, central } = item;
    const cases = [
      { reply: { ok: true, summary: 'vMix 27 4K · REC ATIVO', agent: 'Agente OK · pc · CPU 5% · 1 disco(s)',
        inputs: [{ title: 'Câmera 1' }, { inputName: 'SRT Palco' }, { title: '' }] },
        cls: 'green', text: 'vMix 27 4K · REC ATIVO\nAgente OK · pc · CPU 5% · 1 disco(s)',
        hint: 'Entradas encontradas: Câmera 1 · SRT Palco' },
      { reply: { ok: false, error: 'vMix pediu senha (HTTP 401)' }, cls: 'red', text: 'vMix pediu senha (HTTP 401)',
        hint: 'vMix: estado da entrada (Running). OBS: estado da fonte de mídia.' },
      { reply: { status: 502, body: 'gateway' }, cls: 'red', text: 'HTTP 502',
        hint: 'vMix: estado da entrada (Running). OBS: estado da fonte de mídia.' },
      { reply: { status: 400, body: { ok: false, error: 'informe o IP ou host' } }, cls: 'red', text: 'informe o IP ou host',
        hint: 'vMix: estado da entrada (Running). OBS: estado da fonte de mídia.' },
    ];
    await openTab(page, 'room');
    await page.fill('#rmPass', 'digitada');
    for (const c of cases) {
      central.calls.length = 0;
      let release;
      const gate = new Promise((r) => { release = r; });
      central.reply('POST', '/api/test-connection', async () => { await gate; return c.reply; });
      await page.click('#rmTestBtn');
      await page.waitForFunction(() => $('rmTestStatus').textContent === '◌ testando…' && $('rmTestBtn').disabled);
      release();
      await page.waitForFunction((t) => $('rmTestNotice') && $('rmTestNotice').textContent === t && !$('rmTestBtn').disabled, c.text);
      assert.ok(await page.evaluate((cls) => $('rmTestNotice').classList.contains(cls), c.cls));
      const hint = await page.evaluate(() => $('rmSrt').nextElementSibling.textContent);
      assert.equal(hint, c.hint);
      const [call] = central.callsTo('POST', '/api/test-connection');
      assert.equal(call.body.room.password, 'digitada');
      assert.equal(call.contentType, 'application/json');
      assert.equal(await page.inputValue('#rmPass'), 'digitada');
    }
    // A failed test is the tab's notice, never a toast.
    assert.ok(await page.evaluate(() => $('toast').hidden));
    await done(item);
  });

  test('outside texts stay text', async () => {
    const payload = '<img src=x onerror="window.__xss=1">"\'';
    const s = configuredSnapshot();
    Object.assign(s.rooms[0].cfg, {
      name: payload, host: `h${payload}`, via: 'agent', agentId: 'ag1', notes: `</textarea>${payload}`,
      srtInputs: [payload], audioUrl: 'javascript:window.__xss=1',
      preview: { kind: 'video', url: 'javascript:window.__xss=1', refreshMs: 0 },
      destinations: [{ id: 'd1', name: payload, kind: 'http', channel: 1, url: `javascript:window.__xss=1"${payload}`, required: true }],
    });
    s.agents = [{ agentId: 'ag1', hostname: payload, connected: true, approved: true, roomId: 1 }];
    const item = await setup(s, { replies: { 'POST /api/test-connection': {
      ok: false, error: payload, agent: payload, inputs: [{ title: payload }, { inputName: `<script>window.__xss=1</script>` }],
    } } });
    const { page } = item;
    await openTab(page, 'room');
    const body = page.locator('#drawerBody');
    assert.equal(await page.textContent('#rmSel option:checked'), `01 · ${payload} — h${payload}`);
    assert.equal(await page.inputValue('#rmName'), payload);
    assert.equal(await page.inputValue('#rmNotes'), `</textarea>${payload}`);
    assert.equal(await page.inputValue('#rmDests [data-row="0"] [data-f=name]'), payload);
    assert.equal(await page.inputValue('#rmDests [data-row="0"] [data-f=url]'), `javascript:window.__xss=1"${payload}`);
    assert.match(await body.textContent(), new RegExp(`Agente vinculado: ${payload.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} · conectado`));
    await page.click('#rmTestBtn');
    await page.waitForFunction(() => $('rmTestNotice') !== null);
    assert.equal(await page.textContent('#rmTestNotice'), `${payload}\n${payload}`);
    assert.equal(await page.evaluate(() => $('rmSrt').nextElementSibling.textContent),
        `Entradas encontradas: ${payload} · <script>window.__xss=1</script>`);
    item.central.reply('POST', '/api/test-connection', { ok: true, summary: payload, inputs: null });
    await page.click('#rmTestBtn');
    await page.waitForFunction(() => $('rmTestNotice').classList.contains('green'));
    assert.equal(await page.textContent('#rmTestNotice'), payload);
    assert.equal(await page.locator('#drawerBody img, #drawerBody script, #drawerBody video, #drawerBody iframe').count(), 0);
    assert.equal(await page.locator('#drawerBody [onerror]').count(), 0);
    await done(item);
  });
});

describe('event and rules tabs', () => {
  test('the event profile: presets, what is sent, the operator rule', async () => {
    const cases = [
      { stored: 'Maria', typed: '   ', settings: 'Operador' },
      { stored: 'Operador', typed: '', settings: null },
      { stored: 'Operador', typed: ' Ana ', settings: 'Ana' },
    ];
    const s = emptySnapshot(2);
    const item = await setup(s);
    const { page, central } = item;
    for (const c of cases) {
      central.calls.length = 0;
      s.settings.operator = c.stored;
      central.push(s);
      await page.waitForFunction((o) => snap.settings.operator === o, c.stored);
      await openTab(page, 'event');
      assert.equal(await page.inputValue('#evOperator'), c.stored);
      await page.fill('#evName', '  Congresso <b>  ');
      await page.selectOption('#evProfile', 'stream');
      assert.deepEqual(await page.evaluate(() => ['record', 'multi', 'stream', 'srt', 'audio'].map((k) => $('evMon_' + k).checked)),
          [false, false, true, false, true]);
      await page.selectOption('#evProfile', 'hybrid');
      await page.check('#evMon_srt');
      await page.selectOption('#evCols', '4');
      await page.fill('#evStart', '2026-05-10T08:00');
      await page.fill('#evOperator', c.typed);
      await page.click('[data-act="saveEvent"]');
      await waitToast(page, 'Perfil do evento salvo.');
      assert.ok(!(await page.evaluate(() => drawerOpen())));
      const [ev] = central.callsTo('POST', '/api/event');
      assert.deepEqual(ev.body, { ...s.event, name: 'Congresso <b>', profile: 'hybrid', cols: 4,
        monitor: { record: true, multi: true, stream: true, srt: true, audio: true }, scheduleStart: '2026-05-10T08:00', scheduleEnd: '' });
      const sent = central.callsTo('POST', '/api/settings');
      if (c.settings === null) assert.equal(sent.length, 0);
      else assert.deepEqual(sent.map((x) => x.body), [{ settings: { ...s.settings, operator: c.settings } }]);
      await page.evaluate(() => { $('toast').hidden = true; });
    }
    // A refused event keeps the drawer open with the form as typed.
    central.reply('POST', '/api/event', { status: 400, body: { ok: false, error: 'recusado' } });
    await openTab(page, 'event');
    await page.fill('#evName', 'Outro nome');
    await page.click('[data-act="saveEvent"]');
    await waitToast(page, 'recusado', true);
    assert.ok(await page.evaluate(() => drawerOpen()));
    assert.equal(await page.inputValue('#evName'), 'Outro nome');
    await done(item);
  });

  test('a stored width or schedule bound the form cannot show survives a save, and is replaced only when edited', async () => {
    const offered = ['Automático', '2 colunas', '3 colunas', '4 colunas', '5 colunas', '6 colunas'];
    // kept: whether the field cannot show the stored bound as it is (its
    // text is then shown under the field).
    const cases = [
      { cols: 1, options: ['Automático', '1 coluna', ...offered.slice(1)], start: '2026-12-14T09:00+01:00', end: '2026-12-14T18:00:00', kept: [true, true] },
      { cols: 9, options: [...offered, '9 colunas'], start: '2026-12-14T09:00:30', end: '2026-12-14T18:00Z', kept: [false, true] },
      { cols: 0, options: offered, start: '2026-12-14 09:00', end: '', kept: [true, false] },
      { cols: 4, options: offered, start: '2026-12-14T09:00', end: 'amanhã cedo', kept: [false, true] },
    ];
    const s = emptySnapshot(2);
    const item = await setup(s);
    const { page, central } = item;
    const save = async () => {
      central.calls.length = 0;
      await page.evaluate(() => { $('toast').hidden = true; });
      await page.click('[data-act="saveEvent"]');
      await waitToast(page, 'Perfil do evento salvo.');
      return central.callsTo('POST', '/api/event')[0].body;
    };
    for (const c of cases) {
      Object.assign(s.event, { cols: c.cols, scheduleStart: c.start, scheduleEnd: c.end });
      central.push(s);
      await page.waitForFunction((v) => snap.event.scheduleStart === v, c.start);
      await openTab(page, 'event');
      assert.equal(await page.inputValue('#evCols'), String(c.cols));
      assert.deepEqual(await page.$$eval('#evCols option', (o) => o.map((x) => x.textContent)), c.options);
      const notes = await page.evaluate(() => ['evStartKept', 'evEndKept'].map((id) => ($(id).hidden ? null : $(id).textContent)));
      assert.deepEqual(notes, [c.start, c.end].map((bound, i) =>
        (c.kept[i] ? `Valor salvo: ${bound} — mantido enquanto este campo não for alterado.` : null)), c.start);
      // Untouched, the whole event goes back as it was stored.
      assert.deepEqual(await save(), s.event, `${c.cols} ${c.start} ${c.end}`);

      // An edited bound is sent as typed; the other one stays as stored.
      await openTab(page, 'event');
      await page.fill('#evStart', '2026-12-15T08:30');
      assert.equal(await page.evaluate(() => $('evStartKept').hidden), true);
      assert.deepEqual(await save(), { ...s.event, scheduleStart: '2026-12-15T08:30' });
    }
    // Emptying a field the operator sees filled clears that bound.
    await openTab(page, 'event');
    await page.fill('#evStart', '');
    assert.deepEqual(await save(), { ...s.event, scheduleStart: '' });
    await done(item);
  });

  test('the rules: nine numbers and the sound, both requests must succeed', async () => {
    const s = emptySnapshot(2);
    const item = await setup(s, { replies: { 'POST /api/settings': { status: 500, body: { ok: false, error: 'disco cheio' } } } });
    const { page, central } = item;
    await openTab(page, 'rules');
    assert.equal(await page.inputValue('#ruSilenceDb'), '-55');
    assert.equal(await page.getAttribute('#ruDrop', 'step'), '0.1');
    const values = { ruConfirm: '7', ruOffline: '9', ruSilence: '40', ruSilenceDb: '-48', ruStall: '60', ruCritical: '30',
      ruDiskWarn: '20', ruDiskCrit: '8', ruDrop: '2.5' };
    for (const [id, v] of Object.entries(values)) await page.fill(`#${id}`, v);
    await page.fill('#ruStall', '');
    await page.uncheck('#ruSound');
    // The settings refused: the error stays, and so does the drawer with the
    // form as typed; the second try succeeds.
    const cases = [{ toast: 'disco cheio', bad: true, open: true }, { toast: 'Regras de alerta salvas e aplicadas.', bad: false, open: false }];
    for (const c of cases) {
      central.calls.length = 0;
      await page.click('[data-act="saveRules"]');
      await waitToast(page, c.toast, c.bad);
      assert.equal(await page.evaluate(() => drawerOpen()), c.open);
      const [ev] = central.callsTo('POST', '/api/event');
      assert.deepEqual(ev.body, { ...s.event, confirmSeconds: 7, offlineSeconds: 9, silenceSeconds: 40, silenceDb: -48,
        recStallSeconds: 0, criticalSeconds: 30, diskWarnPct: 20, diskCritPct: 8, dropWarnPct: 2.5 });
      const [st] = central.callsTo('POST', '/api/settings');
      assert.deepEqual(st.body, { settings: { ...s.settings, sound: false } });
      central.reply('POST', '/api/settings', { ok: true, restartRequired: false });
    }
    await done(item);
  });

  test('new event, configuration export and import', async () => {
    const exported = JSON.stringify({ event: { name: 'Exportado' }, rooms: [] }, null, 2);
    const item = await setup(emptySnapshot(2), { replies: { 'GET /api/config/export': exported } });
    const { page, central } = item;
    await openTab(page, 'event');
    // New event: asked first, nothing sent on no.
    await page.evaluate(() => { window.__confirm = false; });
    await page.click('[data-act="resetStats"]');
    assert.deepEqual(await page.evaluate(() => window.__asked),
        ['Zerar os contadores de tempo (uptime, REC, falhas) para um novo evento?\n\nO histórico de ocorrências e a auditoria são mantidos.']);
    assert.equal(central.callsTo('POST', '/api/stats/reset').length, 0);
    await page.evaluate(() => { window.__confirm = true; window.__asked = []; });
    await page.click('[data-act="resetStats"]');
    await waitToast(page, 'Contadores zerados.');
    assert.deepEqual(central.callsTo('POST', '/api/stats/reset')[0].body, {});

    // Export: the central's text as the download.
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-act="exportConfig"]')]);
    assert.equal(download.suggestedFilename(), 'vondra-ops-config.json');
    assert.equal(await readFile(await download.path(), 'utf8'), exported);
    await waitToast(page, 'Configuração exportada (sem senhas).');
    central.reply('GET', '/api/config/export', { status: 500, body: { ok: false, error: 'sem acesso' } });
    await page.click('[data-act="exportConfig"]');
    await waitToast(page, 'Falha ao exportar: sem acesso', true);

    // Import through the picker; the same file can be chosen twice.
    const config = { event: { name: 'Congresso "B"' }, rooms: [{ id: 1, name: 'A' }, { id: 2, name: 'B' }], settings: { pollMs: 900 } };
    const file = { name: 'c.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(config)) };
    await page.evaluate(() => { window.__confirm = false; window.__asked = []; });
    await page.setInputFiles('#importFile', file);
    await page.waitForFunction(() => window.__asked.length === 1);
    assert.equal(await page.evaluate(() => window.__asked[0]),
        'Importar "Congresso "B"" com 2 salas? A configuração atual de salas será substituída.');
    await page.waitForFunction(() => $('importFile').value === '');
    assert.equal(central.callsTo('POST', '/api/config/import').length, 0);
    await page.evaluate(() => { window.__confirm = true; });
    await page.setInputFiles('#importFile', file);
    await waitToast(page, 'Configuração importada.');
    assert.deepEqual(central.callsTo('POST', '/api/config/import').map((c) => c.body), [config]);
    assert.ok(!(await page.evaluate(() => drawerOpen())));

    const cases = [
      { text: '{"rooms": [', toast: /^Arquivo inválido: .+/ },
      { text: 'null', toast: /^Arquivo inválido: o arquivo não contém um objeto JSON$/ },
    ];
    for (const c of cases) {
      await page.setInputFiles('#importFile', { name: 'x.json', mimeType: 'application/json', buffer: Buffer.from(c.text) });
      await page.waitForFunction(() => !$('toast').hidden && $('toast').classList.contains('bad') && $('toast').textContent.startsWith('Arquivo'));
      assert.match(await page.textContent('#toast'), c.toast);
    }
    assert.equal(central.callsTo('POST', '/api/config/import').length, 1);
    // A file without an event name or rooms.
    await page.evaluate(() => { window.__confirm = false; window.__asked = []; });
    await page.setInputFiles('#importFile', { name: 'y.json', mimeType: 'application/json', buffer: Buffer.from('{}') });
    await page.waitForFunction(() => window.__asked.length === 1);
    assert.equal(await page.evaluate(() => window.__asked[0]),
        'Importar "configuração" com 0 salas? A configuração atual de salas será substituída.');
    await done(item);
  });
});

describe('operator actions', () => {
  test('mode and arming ask where they must and send their requests; setMode resolves to the reply', async () => {
    const cases = [
      { name: 'real -> demo, no', snap: { mode: 'real' }, act: 'toggleMode', confirm: false,
        asked: ['Voltar ao modo DEMONSTRAÇÃO?\n\nO monitoramento real das salas será pausado.'], path: '/api/mode', body: null },
      { name: 'real -> demo', snap: { mode: 'real' }, act: 'toggleMode', confirm: true,
        asked: ['Voltar ao modo DEMONSTRAÇÃO?\n\nO monitoramento real das salas será pausado.'], path: '/api/mode',
        body: { mode: 'demo' }, reply: { mode: 'demo', ok: true }, toast: 'Modo demonstração: dados simulados.' },
      { name: 'demo -> real', snap: { mode: 'demo' }, act: 'toggleMode', confirm: false, asked: [], path: '/api/mode',
        body: { mode: 'real' }, reply: { mode: 'real', ok: true }, toast: 'Leitura real ativada: consultando vMix/OBS (somente leitura).' },
      { name: 'disarm, no', snap: { armed: true }, act: 'toggleArm', confirm: false,
        asked: ['Desarmar os alertas?\n\nUse em preparação ou após o encerramento. Ocorrências abertas serão encerradas.'],
        path: '/api/arm', body: null },
      { name: 'disarm', snap: { armed: true }, act: 'toggleArm', confirm: true,
        asked: ['Desarmar os alertas?\n\nUse em preparação ou após o encerramento. Ocorrências abertas serão encerradas.'],
        path: '/api/arm', body: { armed: false, by: 'Zé' }, reply: { armed: false, ok: true }, toast: 'Alertas desarmados (modo preparação).' },
      { name: 'arm', snap: { armed: false }, act: 'toggleArm', confirm: false, asked: [], path: '/api/arm',
        body: { armed: true, by: 'Zé' }, reply: { armed: true, ok: true }, toast: 'Alertas ARMADOS.' },
    ];
    const s = emptySnapshot(2);
    s.settings.operator = 'Zé';
    const item = await setup(s);
    const { page, central } = item;
    for (const c of cases) {
      central.calls.length = 0;
      s.mode = c.snap.mode ?? 'real';
      s.event.armed = c.snap.armed ?? true;
      s.serverTime = c.name;
      central.push(s);
      await page.waitForFunction((t) => snap.serverTime === t, c.name);
      if (c.reply) central.reply('POST', c.path, c.reply);
      await page.evaluate((a) => { window.__confirm = a; window.__asked = []; $('toast').hidden = true; }, c.confirm);
      await page.click(`[data-act="${c.act}"]`);
      if (c.body) {
        await waitToast(page, c.toast);
        assert.deepEqual(central.callsTo('POST', c.path).map((x) => x.body), [c.body], c.name);
      } else {
        await page.waitForFunction(() => window.__asked.length === 1);
        assert.equal(central.callsTo('POST', c.path).length, 0, c.name);
      }
      assert.deepEqual(await page.evaluate(() => window.__asked), c.asked, c.name);
    }
    // Other areas call setMode and get the reply, or null on a refusal.
    central.reply('POST', '/api/mode', { status: 400, body: { ok: false, error: 'não' } });
    assert.equal(await page.evaluate(() => setMode('demo')), null);
    central.reply('POST', '/api/mode', { mode: 'demo', ok: true });
    assert.deepEqual(await page.evaluate(() => setMode('demo')), { mode: 'demo', ok: true });
    await done(item);
  });

  test('reports: saved on the central\'s own machine, downloaded elsewhere', async () => {
    const local = await setup(emptySnapshot(2), { replies: { 'POST /api/report/save': { ok: true, path: '/data/relatorios/r.csv' } } });
    await local.page.click('.top-right [data-act="exportReport"][data-arg="csv"]');
    await waitToast(local.page, 'Relatório salvo: /data/relatorios/r.csv');
    assert.deepEqual(local.central.callsTo('POST', '/api/report/save').map((c) => c.body), [{ fmt: 'csv', open: true }]);
    await done(local);

    const remote = await setup(emptySnapshot(2), { host: '127.0.0.2' });
    for (const [fmt, path] of [['csv', '/api/report?fmt=csv&download=1'], ['html', '/api/report?fmt=html&download=0']]) {
      const [tab] = await Promise.all([remote.page.context().waitForEvent('page'),
        remote.page.click(`.top-right [data-act="exportReport"][data-arg="${fmt}"]`)]);
      await tab.waitForLoadState('domcontentloaded').catch(() => {});
      assert.equal(new URL(tab.url()).pathname + new URL(tab.url()).search, path);
      await tab.close();
    }
    assert.equal(remote.central.callsTo('POST', '/api/report/save').length, 0);
    await done(remote);
  });

  test('a demonstration scenario on the selected room', async () => {
    const s = demoSnapshot();
    const item = await setup(s, { init: () => localStorage.setItem('kpw.sel', '3'),
      replies: { 'POST /api/demo/scenario': { label: 'Gravação interrompida', ok: true } } });
    const { page, central } = item;
    await page.evaluate(() => { $('demoTools').hidden = false; });
    await page.selectOption('#scenarioSel', 'recordOff');
    await page.click('[data-act="applyScenario"]');
    await waitToast(page, `${s.rooms[2].cfg.name}: Gravação interrompida (simulado).`);
    assert.deepEqual(central.callsTo('POST', '/api/demo/scenario').map((c) => c.body), [{ roomId: 3, scenario: 'recordOff' }]);
    await done(item);
  });
});

describe('look', () => {
  test('screenshots of the event, rules and room tabs', async () => {
    const s = demoSnapshot();
    Object.assign(s.rooms[0].cfg, {
      host: '192.168.0.21', hasPassword: true, srtInputs: ['SRT Palco', '3'],
      destinations: [
        { id: 'd1', name: 'YouTube Principal', kind: 'youtube', channel: 1, url: 'https://youtube.test/live/abc', required: true },
        { id: 'd2', name: 'Canal 2', kind: 'vmix-channel', channel: 2, url: '', required: false },
      ],
    });
    const item = await setup(s, { replies: { 'POST /api/test-connection': {
      ok: true, summary: 'vMix 27.0.0.49 4K · REC ATIVO · MULTI ATIVO · TX PARADO · 3 entradas · 12 ms',
      agent: 'Agente OK · SALA01-PC · CPU 14% · 2 disco(s)', inputs: [{ title: 'Câmera 1' }, { title: 'SRT Palco' }, { title: 'Slides' }],
    } } });
    const { page } = item;
    for (const viewport of [{ width: 1920, height: 1080 }, { width: 1366, height: 768 }]) {
      await page.setViewportSize(viewport);
      for (const tab of ['event', 'rules', 'room']) {
        await openTab(page, tab);
        if (tab === 'room') {
          await page.click('#rmTestBtn');
          await page.waitForFunction(() => $('rmTestNotice') !== null);
        }
        await page.screenshot({ path: join(shotsDir(), `drawer-${tab}-${viewport.width}.png`) });
        if (tab === 'room') {
          await page.evaluate(() => { $('drawer').scrollTop = $('drawer').scrollHeight; });
          await page.screenshot({ path: join(shotsDir(), `drawer-room-end-${viewport.width}.png`) });
        }
        // Nothing wider than the drawer.
        const overflow = await page.evaluate(() => $('drawer').scrollWidth - $('drawer').clientWidth);
        assert.ok(overflow <= 0, `${tab} at ${viewport.width}: ${overflow}px wider than the drawer`);
      }
    }
    await done(item);
  });
});
