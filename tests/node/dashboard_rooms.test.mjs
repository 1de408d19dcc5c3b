// The room views of the dashboard against the stand-in central: cards and
// their state boxes, columns, previews that keep their elements, the OBS
// picture and image refresh, listening, the telemetry panel, the focus view,
// the onboarding card and outside texts that must stay text.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { demoSnapshot, emptySnapshot, launchBrowser, shotsDir, withPage as withFixturePage } from './dashboard_fixture.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// A fresh central and page for one test; both are closed afterwards.
const withPage = (options, fn) => withFixturePage(browser, options, fn);

let stamp = 0;

// Pushes a snapshot and waits until the page has drawn it.
async function show(page, central, snapshot) {
  stamp += 1;
  const mark = `2026-12-14T05:00:00.${String(stamp % 1000).padStart(3, '0')}+00:00#${stamp}`;
  snapshot.serverTime = mark;
  central.push(snapshot);
  await page.waitForFunction((m) => typeof snap === 'object' && snap !== null && snap.serverTime === m, mark);
}

// A real-mode snapshot whose rooms are copies of the first demo room with
// the given changes to cfg and rt.
function snapshotWith(rooms, changes = {}) {
  const s = demoSnapshot();
  const template = s.rooms[0];
  s.mode = 'real';
  s.incidents = [];
  s.rooms = rooms.map((r, i) => {
    const room = structuredClone(template);
    room.cfg.id = r.id ?? i + 1;
    room.rt.id = room.cfg.id;
    room.cfg.name = r.name ?? `Sala ${String(room.cfg.id).padStart(2, '0')}`;
    room.rt.demo = false;
    Object.assign(room.cfg, r.cfg || {});
    Object.assign(room.rt, r.rt || {});
    return room;
  });
  return Object.assign(s, changes);
}

// What a card shows: badge text and class, state boxes, footer parts.
function readCards(page) {
  return page.evaluate(() => snap.rooms.map((r) => {
    const t = tiles.get(r.cfg.id);
    const sev = t.querySelector('.sev');
    return {
      id: r.cfg.id,
      cls: t.className,
      label: t.getAttribute('aria-label'),
      badge: sev.textContent,
      badgeCls: sev.className.replace('sev', '').trim(),
      boxes: [...t.querySelectorAll('.sbox')].map((b) => `${b.querySelector('small').textContent}=${b.querySelector('b').textContent}/${b.className.replace('sbox', '').trim()}`),
      left: t.querySelector('.foot-l').textContent,
      leftColour: t.querySelector('.foot-l').style.color,
      right: t.querySelector('.foot-r').textContent,
      media: t.querySelector('.media-slot').children.length,
      centre: t.querySelector('.ov-centre')?.textContent ?? null,
    };
  }));
}

describe('room cards', () => {
  test('severity badges and card classes follow the first matching row', async () => {
    const rows = [
      [{ conn: 'connecting', severity: 'good' }, '… CONECTANDO', 'grey'],
      [{ conn: 'online', severity: 'good' }, '● OK', 'green'],
      [{ conn: 'online', severity: 'warn' }, '▲ ATENÇÃO', 'amber'],
      [{ conn: 'offline', severity: 'danger' }, '● FALHA', 'red'],
      [{ conn: 'online', severity: 'idle' }, '○ PREPARAÇÃO', 'grey'],
      [{ conn: 'disabled', severity: 'off' }, '— DESATIVADA', 'grey'],
      [{ conn: 'unconfigured', severity: 'off' }, '— SEM CONFIG', 'grey'],
      [{ conn: 'unsupported', severity: 'off' }, '— N/A', 'grey'],
    ];
    await withPage({}, async (page, central) => {
      await show(page, central, snapshotWith(rows.map(([rt]) => ({ rt }))));
      const cards = await readCards(page);
      rows.forEach(([rt, text, cls], i) => {
        assert.equal(cards[i].badge, text, JSON.stringify(rt));
        assert.equal(cards[i].badgeCls, cls, JSON.stringify(rt));
        assert.equal(cards[i].label, `Sala 0${i + 1}: ${text}`);
      });
      assert.equal(cards[0].cls, 'room is-good selected');
      assert.equal(cards[3].cls, 'room is-danger blink');
      assert.equal(cards[5].cls, 'room is-off');
    });
  });

  test('state boxes: words, colours, monitoring and connection', async () => {
    // The demo event monitors record and multi, not stream nor srt.
    const online = { conn: 'online', severity: 'good' };
    const cases = [
      [{ rt: { ...online, rec: 'on', multi: 'off', stream: 'on', srt: 'on' } }, ['REC=ATIVO/green', 'MULTI=PARADO/red', 'TX=ATIVO/grey', 'SRT=ATIVO/grey']],
      [{ rt: { ...online, rec: 'unknown', multi: 'paused', stream: 'off', srt: 'warn' } }, ['REC=N/D/grey', 'MULTI=PAUSADO/amber', 'TX=N/A/grey', 'SRT=N/A/grey']],
      [{ rt: { ...online, rec: 'reconnecting', multi: 'warn', stream: null, srt: 'na' } }, ['REC=RECONECT./amber', 'MULTI=INSTÁVEL/amber', 'TX=N/A/grey', 'SRT=N/A/grey']],
      [{ rt: { ...online, rec: null, multi: 'na' } }, ['REC=N/A/grey', 'MULTI=N/A/grey']],
      [{ rt: { conn: 'offline', severity: 'danger', rec: 'on', multi: 'on', stream: 'on', srt: 'on' } }, ['REC=N/D/grey', 'MULTI=N/D/grey', 'TX=N/D/grey', 'SRT=N/D/grey']],
      [{ rt: { conn: 'connecting', severity: 'good', rec: 'on', multi: 'off', stream: 'on', srt: 'on' } }, ['REC=—/grey', 'MULTI=—/grey', 'TX=—/grey', 'SRT=—/grey']],
      [{ rt: { conn: 'unconfigured', severity: 'off', rec: 'on' } }, ['REC=—/grey']],
      [{ cfg: { kind: 'obs' }, rt: { ...online, rec: 'on', multi: 'on' } }, ['REC=ATIVO/green', 'MULTI=N/A/grey']],
      [{ cfg: { expect: { record: false, multi: true, stream: true, srt: true, audio: true } }, rt: { ...online, rec: 'off' } }, ['REC=N/A/grey']],
    ];
    await withPage({}, async (page, central) => {
      await show(page, central, snapshotWith(cases.map(([room]) => room)));
      const cards = await readCards(page);
      cases.forEach(([room, want], i) => {
        assert.deepEqual(cards[i].boxes.slice(0, want.length), want, JSON.stringify(room));
      });
    });
  });

  test('footer left and right', async () => {
    const danger = (text, confirmed = true, level = 'danger') => ({ key: 'rec', level, text, since: '2026-12-14T05:00:00+00:00', confirmed });
    const cases = [
      [{ rt: { severity: 'danger', conditions: [danger('Gravação parada'), danger('Silêncio', true, 'warn'), danger('Disco', false)] } }, 'Gravação parada +1', 'rgb(255, 97, 118)'],
      [{ rt: { severity: 'warn', conditions: [danger('Silêncio', true, 'warn')] } }, 'Silêncio', 'rgb(255, 190, 88)'],
      [{ rt: { severity: 'idle', conditions: [danger('Gravação parada')] } }, 'Gravação parada', 'rgb(169, 174, 177)'],
      [{ rt: { severity: 'good', conditions: [danger('Disco baixo', false, 'warn')] } }, '⏳ verificando: Disco baixo'],
      [{ rt: { conn: 'disabled', severity: 'off' } }, 'Sala desativada'],
      [{ rt: { conn: 'unconfigured', severity: 'off' } }, 'Aguardando configuração'],
      [{ rt: { conn: 'connecting', severity: 'good' } }, 'Conectando…'],
      [{ rt: { conn: 'online', severity: 'good' } }, '✓ Condições esperadas OK'],
    ];
    const right = [
      [{ recRemainingMin: 135, diskFreePct: 40 }, 'REC resta 2h15 · 40% livre'],
      [{ diskFreePct: 77, demo: true }, '77% disco livre*'],
      [{ diskFreePct: 77.4 }, '77% disco livre'],
      [{ diskFreePct: null, diskFreeGb: 250 }, '250.0 GB livres'],
      [{ diskFreePct: null, diskFreeGb: null, agent: null }, 'Disco N/D · sem agente'],
      [{ diskFreePct: null, diskFreeGb: null, agent: { hostname: 'PC', version: '1', gpus: [] } }, 'Disco N/D'],
      [{ diskFreePct: null, diskFreeGb: null, conn: 'offline', severity: 'danger' }, ''],
    ];
    await withPage({}, async (page, central) => {
      await show(page, central, snapshotWith([...cases.map(([room]) => room), ...right.map(([rt]) => ({ rt }))]));
      const cards = await readCards(page);
      cases.forEach(([room, text, colour], i) => {
        assert.equal(cards[i].left, text, JSON.stringify(room));
        if (colour) assert.equal(cards[i].leftColour, colour);
      });
      right.forEach(([rt, text], i) => assert.equal(cards[cases.length + i].right, text, JSON.stringify(rt)));
    });
  });

  test('columns: override, event layout and automatic', async () => {
    const cases = [
      // [select value, event.cols, rooms, columns]
      ['-1', 3, 10, 4],
      ['0', 0, 3, 2],
      ['-1', 0, 17, 5],
      ['0', 3, 17, 3],
      ['5', 3, 4, 5],
      ['0', 0, 9, 3],
    ];
    await withPage({}, async (page, central) => {
      for (const [value, cols, n, want] of cases) {
        await page.selectOption('#colsSel', value);
        const s = snapshotWith(Array.from({ length: n }, () => ({})));
        s.event.cols = cols;
        await show(page, central, s);
        const got = await page.evaluate(() => getComputedStyle($('grid')).gridTemplateColumns.split(' ').length);
        assert.equal(got, want, `select ${value}, event ${cols}, ${n} rooms`);
        assert.equal(await page.evaluate(() => localStorage.getItem('kpw.cols')), value);
      }
    });
  });

  test('cards follow the snapshot order and leave with their room; a moved embedded page keeps playing', async () => {
    await withPage({}, async (page, central) => {
      const framed = { id: 2, cfg: { preview: { kind: 'iframe', url: `${central.url}media/player`, refreshMs: 0 } } };
      await show(page, central, snapshotWith([{ id: 1 }, framed, { id: 3 }]));
      await page.waitForFunction(() => {
        const f = tiles.get(2).querySelector('iframe');
        return f.contentWindow.location.pathname === '/media/player' && f.contentDocument.readyState === 'complete';
      });
      await page.evaluate(() => { tiles.get(2).__mark = 'two'; tiles.get(2).querySelector('iframe').contentWindow.__mark = 'page'; });
      await show(page, central, snapshotWith([framed, { id: 1 }]));
      const order = await page.evaluate(() => [...$('grid').children].map((c) => c.dataset.id));
      assert.deepEqual(order, ['2', '1']);
      assert.equal(await page.evaluate(() => tiles.get(2).__mark), 'two');
      assert.equal(await page.evaluate(() => tiles.get(2).querySelector('iframe').contentWindow.__mark), 'page');
      assert.equal(await page.evaluate(() => tiles.has(3)), false);
    });
  });
});

describe('updates in place', () => {
  // Nodes added or removed and texts changed under the regions redrawn per
  // snapshot, counted from the moment this is called.
  const watch = (page) => page.evaluate(() => {
    window.__mut = { nodes: 0, texts: 0, attrs: 0 };
    window.__obs?.disconnect();
    window.__obs = new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'childList') window.__mut.nodes += r.addedNodes.length + r.removedNodes.length;
        else if (r.type === 'characterData') window.__mut.texts += 1;
        else window.__mut.attrs += 1;
      }
    });
    for (const id of ['grid', 'inspector', 'kpis', 'logList']) {
      window.__obs.observe($(id), { subtree: true, childList: true, characterData: true, attributes: true });
    }
  });
  const changes = (page) => page.evaluate(() => { window.__obs.takeRecords().length; return window.__mut; });

  test('an unchanged snapshot writes nothing; a changed figure changes its text and nothing else', async () => {
    await withPage({}, async (page, central) => {
      const rooms = () => snapshotWith([1, 2, 3].map((id) => ({ id, rt: { conn: 'online', severity: 'good', rec: 'on', recDuration: 100, stream: 'on', conditions: [] } })));
      const s = rooms();
      s.incidents = [{ id: 7, roomId: 2, roomName: 'Sala 02', text: 'Disco baixo', level: 'warn', detectedAt: '2026-12-14T05:00:00+00:00', recoveredAt: null, closeReason: null, ackAt: null, ackBy: null, mode: 'real' }];
      await show(page, central, s);
      await page.evaluate(() => { window.__cards = [...$('grid').querySelectorAll('*')]; window.__panel = [...$('inspector').querySelectorAll('*')]; });
      await watch(page);
      await show(page, central, structuredClone(s));
      assert.deepEqual(await changes(page), { nodes: 0, texts: 0, attrs: 0 }, 'the same state again');

      const next = structuredClone(s);
      next.rooms[0].rt.recDuration = 101;
      next.rooms[0].rt.audioDb = -30.5;
      await show(page, central, next);
      const got = await changes(page);
      assert.equal(got.nodes, 0, 'no element is replaced for a changed figure');
      assert.ok(got.texts >= 2, `texts changed: ${got.texts}`);
      assert.equal(await page.evaluate(() => tiles.get(1).querySelector('.tally.rec').textContent), 'REC 00:01:41');
      assert.deepEqual(await page.evaluate(() => {
        const cards = [...$('grid').querySelectorAll('*')];
        const panel = [...$('inspector').querySelectorAll('*')];
        return [cards.length === window.__cards.length && cards.every((el, i) => el === window.__cards[i]),
          panel.length === window.__panel.length && panel.every((el, i) => el === window.__panel[i])];
      }), [true, true], 'every element of the cards and the panel is the one drawn first');

      // A new incident on top of the log adds its row and keeps the others.
      await watch(page);
      next.incidents.unshift({ ...next.incidents[0], id: 8, text: 'Gravação parada', level: 'danger' });
      await page.evaluate(() => { window.__row = $('logList').firstElementChild; });
      await show(page, central, next);
      assert.equal(await page.evaluate(() => $('logList').children.length === 2 && $('logList').children[1] === window.__row), true);
    });
  });

  test('a card out of sight keeps its state and label, and shows its figures once it comes near', async () => {
    await withPage({ viewport: { width: 1280, height: 720 } }, async (page, central) => {
      const online = { conn: 'online', severity: 'good', rec: 'on', recDuration: 100, conditions: [] };
      const s = snapshotWith(Array.from({ length: 30 }, (_, i) => ({ id: i + 1, rt: { ...online } })), { event: { ...demoSnapshot().event, cols: 3 } });
      await show(page, central, s);
      await page.waitForFunction(() => roomNear.size > 0 && !roomNear.has(tiles.get(30)));
      const far = () => page.evaluate(() => {
        const t = tiles.get(30);
        return { cls: t.className, label: t.getAttribute('aria-label'), rec: t.querySelector('.sbox b').textContent, tally: t.querySelector('.tally.rec').textContent };
      });
      assert.deepEqual(await far(), { cls: 'room is-good', label: 'Sala 30: ● OK', rec: 'ATIVO', tally: 'REC 00:01:40' });

      const next = structuredClone(s);
      next.rooms[0].rt.recDuration = 101;
      Object.assign(next.rooms[29].rt, { severity: 'danger', rec: 'off', recDuration: null,
        conditions: [{ key: 'rec', level: 'danger', text: 'Gravação parada', since: '2026-12-14T05:00:00+00:00', confirmed: true }] });
      await show(page, central, next);
      assert.equal(await page.evaluate(() => tiles.get(1).querySelector('.tally.rec').textContent), 'REC 00:01:41', 'a card in sight follows at once');
      const stale = await far();
      assert.deepEqual([stale.cls, stale.label], ['room is-danger blink', 'Sala 30: ● FALHA'], 'state and label follow out of sight');

      await page.evaluate(() => tiles.get(30).scrollIntoView());
      await page.waitForFunction(() => tiles.get(30).querySelector('.sbox b').textContent === 'PARADO');
      assert.equal(await page.evaluate(() => tiles.get(30).querySelector('.tally.rec').hidden), true);
      assert.equal(await page.evaluate(() => tiles.get(30).querySelector('.foot-l').textContent), 'Gravação parada');
    });
  });

  test('the tallies never cover the source label and the count of further conditions stays visible', async () => {
    const long = 'Gravação parada: o arquivo não cresce há mais de dois minutos na sala principal';
    const cond = (text) => ({ key: 'rec', level: 'danger', text, since: '2026-12-14T05:00:00+00:00', confirmed: true });
    for (const viewport of [{ width: 1280, height: 720 }, { width: 1366, height: 768 }, { width: 1920, height: 1080 }]) {
      await withPage({ viewport }, async (page, central) => {
        for (const cols of ['2', '3', '4']) {
          await page.selectOption('#colsSel', cols);
          const s = snapshotWith(Array.from({ length: 6 }, () => ({ rt: {
            conn: 'online', severity: 'danger', demo: false, rec: 'on', recDuration: 36000, stream: 'on',
            conditions: [cond(long), cond('Silêncio'), cond('Disco')] } })));
          await show(page, central, s);
          const got = await page.evaluate(() => {
            const card = tiles.get(1);
            const r = (el) => el.getBoundingClientRect();
            const over = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
            const tl = card.querySelector('.ov-tl');
            const tallies = [...card.querySelectorAll('.tally')].filter((t) => !t.hidden);
            const left = card.querySelector('.foot-l');
            const more = card.querySelector('.foot-more');
            return {
              width: Math.round(r(card).width),
              label: tl.textContent,
              cut: tl.scrollWidth > tl.clientWidth,
              covered: tallies.filter((t) => over(r(t), r(tl))).map((t) => t.textContent),
              inside: tallies.every((t) => r(t).right <= r(card.querySelector('.room-media')).right),
              more: more.textContent,
              moreShown: r(more).width > 0 && r(more).right <= r(left).right + 0.5 && r(left).right <= r(card.querySelector('.foot-r')).left,
            };
          });
          const where = `${viewport.width}×${viewport.height}, ${cols} columns (cards ${got.width} px)`;
          assert.equal(got.label, 'VMIX · API REAL', where);
          assert.equal(got.cut, false, `label cut at ${where}`);
          assert.deepEqual(got.covered, [], `tallies over the label at ${where}`);
          assert.equal(got.inside, true, `tallies inside the preview at ${where}`);
          assert.equal(got.more, ' +2', where);
          assert.equal(got.moreShown, true, `count hidden at ${where}`);
          if (cols === '3') await page.screenshot({ path: join(shotsDir(), `rooms-tallies-${viewport.width}x${viewport.height}.png`) });
        }
      });
    }
  });
});

describe('previews', () => {
  test('video and embedded pages keep their element until the signature changes', async () => {
    await withPage({}, async (page, central) => {
      const rooms = (url) => [
        { rt: { previewRev: 0 }, cfg: { preview: { kind: 'video', url: `${central.url}media/v.mp4`, refreshMs: 0 } } },
        { rt: { previewRev: 0 }, cfg: { preview: { kind: 'iframe', url, refreshMs: 0 } } },
      ];
      await show(page, central, snapshotWith(rooms(`${central.url}media/player`)));
      const attrs = await page.evaluate(() => {
        tiles.get(1).querySelector('video').__mark = 'v';
        const f = tiles.get(2).querySelector('iframe');
        f.__mark = 'f';
        const v = tiles.get(1).querySelector('video');
        return { allow: f.getAttribute('allow'), ref: f.getAttribute('referrerpolicy'), lazy: f.getAttribute('loading'), sandbox: f.hasAttribute('sandbox'),
          muted: v.muted, loop: v.loop, autoplay: v.autoplay, inline: v.playsInline };
      });
      assert.deepEqual(attrs, { allow: 'autoplay; encrypted-media', ref: 'no-referrer', lazy: 'lazy', sandbox: false, muted: true, loop: true, autoplay: true, inline: true });
      for (let i = 0; i < 3; i++) {
        const s = snapshotWith(rooms(`${central.url}media/player`));
        s.rooms[0].rt.audioL = 0.1 * (i + 1);
        s.rooms[1].rt.rec = i % 2 ? 'off' : 'on';
        s.rooms[1].rt.severity = i % 2 ? 'danger' : 'good';
        await show(page, central, s);
      }
      assert.deepEqual(await page.evaluate(() => [tiles.get(1).querySelector('video').__mark, tiles.get(2).querySelector('iframe').__mark]), ['v', 'f']);
      await show(page, central, snapshotWith(rooms(`${central.url}media/other`)));
      assert.deepEqual(await page.evaluate(() => [tiles.get(1).querySelector('video').__mark, tiles.get(2).querySelector('iframe').__mark ?? null]), ['v', null]);
    });
  });

  test('the OBS picture appears with the first revision and reloads only when it changes', async () => {
    await withPage({}, async (page, central) => {
      const room = (rev) => snapshotWith([{ cfg: { kind: 'obs', preview: { kind: 'auto', url: '', refreshMs: 2000 } }, rt: { previewRev: rev } }]);
      await show(page, central, room(0));
      let cards = await readCards(page);
      assert.equal(cards[0].media, 0);
      assert.match(cards[0].centre, /PRÉVIA AUTOMÁTICA DO OBS EM INSTANTES/);
      await show(page, central, room(1));
      assert.equal(await page.evaluate(() => tiles.get(1).querySelector('img').getAttribute('src')), '/api/preview/1?r=1');
      for (let i = 0; i < 3; i++) await show(page, central, room(1));
      await show(page, central, room(2));
      const until = async (n) => {
        for (let i = 0; i < 200 && central.callsTo('GET', '/api/preview/1').length < n; i++) await new Promise((r) => setTimeout(r, 25));
      };
      await until(2);
      await show(page, central, room(2));
      const paths = central.callsTo('GET', '/api/preview/1').map((c) => c.path);
      assert.deepEqual(paths, ['/api/preview/1?r=1', '/api/preview/1?r=2']);
      cards = await readCards(page);
      assert.equal(cards[0].centre, null, 'no centre text over a picture');
    });
  });

  test('image previews refresh only from 300 ms, with _t= added', async () => {
    await withPage({ clock: true }, async (page, central) => {
      const img = (name, refreshMs) => ({ cfg: { preview: { kind: 'image', url: `${central.url}media/${name}`, refreshMs } } });
      await show(page, central, snapshotWith([img('a200.jpg', 200), img('a0.jpg', 0), img('a1000.jpg?cam=1', 1000)]));
      await page.clock.runFor(5200);
      const count = (name) => central.calls.filter((c) => c.path.startsWith(`/media/${name}`)).length;
      for (let i = 0; i < 200 && count('a1000.jpg') < 6; i++) await new Promise((r) => setTimeout(r, 25));
      assert.equal(count('a200.jpg'), 1);
      assert.equal(count('a0.jpg'), 1);
      assert.ok(count('a1000.jpg') >= 6, `refreshed ${count('a1000.jpg')} times`);
      const refreshed = central.calls.filter((c) => c.path.startsWith('/media/a1000.jpg')).slice(1);
      for (const c of refreshed) assert.match(c.path, /^\/media\/a1000\.jpg\?cam=1&_t=\d+$/);
      // The stand-in answers JSON, so every picture failed: drawn faint.
      await page.waitForFunction(() => tiles.get(2).querySelector('img').classList.contains('failed'));
      assert.equal(await page.evaluate(() => getComputedStyle(tiles.get(2).querySelector('img')).opacity), '0.15');
      // A room that goes away takes its timer along.
      await show(page, central, snapshotWith([img('a200.jpg', 200)]));
      assert.equal(await page.evaluate(() => imgTimers.size), 0);
    });
  });

  test('addresses that are not http(s) show no media', async () => {
    await withPage({}, async (page, central) => {
      const bad = ['javascript:window.__xss=1', 'data:text/html,<script>window.__xss=1</script>', 'ftp://host/x.jpg', '/relative.jpg'];
      const rooms = [];
      for (const url of bad) for (const kind of ['video', 'image', 'iframe']) rooms.push({ cfg: { preview: { kind, url, refreshMs: 1000 } } });
      await show(page, central, snapshotWith(rooms));
      const cards = await readCards(page);
      for (const c of cards) {
        assert.equal(c.media, 0);
        assert.match(c.centre, /PROGRAMA/);
      }
      assert.equal(await page.evaluate(() => imgTimers.size), 0);
      assert.equal(await page.evaluate(() => window.__xss), 0);
    });
  });
});

describe('listening', () => {
  test('no source, an unplayable source, and a card video', async () => {
    await withPage({}, async (page, central) => {
      await show(page, central, snapshotWith([
        { cfg: { audioUrl: '', preview: { kind: 'none', url: '', refreshMs: 0 } } },
        { cfg: { audioUrl: `${central.url}media/sound.mp3`, preview: { kind: 'none', url: '', refreshMs: 0 } } },
        { cfg: { audioUrl: '', preview: { kind: 'video', url: `${central.url}media/v.mp4`, refreshMs: 0 } } },
        { cfg: { audioUrl: 'javascript:window.__xss=1', preview: { kind: 'none', url: '', refreshMs: 0 } } },
      ]));
      const listen = async (id) => {
        await page.click(`#grid .room[data-id="${id}"]`);
        await page.click('#inspActions [data-act="toggleAudio"]');
      };
      for (const id of [1, 4]) {
        await listen(id);
        await page.waitForFunction(() => !$('toast').hidden);
        assert.equal(await page.textContent('#toast'), 'Sem fonte de áudio para escuta. Configure “URL de pré-escuta” ou uma prévia de vídeo com áudio na sala.');
        assert.equal(await page.evaluate(() => [activeAudio, $('listenAudio').hasAttribute('src'), $('toast').classList.contains('bad')].join()), ',false,true');
        await page.evaluate(() => { $('toast').hidden = true; });
      }
      await listen(2);
      await page.waitForFunction(() => !$('toast').hidden);
      assert.equal(await page.textContent('#toast'), 'Não foi possível reproduzir esta fonte de áudio. Use MP3/AAC/Opus/WebM, Icecast ou gateway WebRTC.');
      assert.equal(await page.evaluate(() => [activeAudio, $('listenAudio').hasAttribute('src')].join()), ',false');

      await listen(3);
      await page.waitForFunction(() => activeAudio === 3);
      assert.deepEqual(await page.evaluate(() => { const v = tiles.get(3).querySelector('video'); return [v.muted, v.volume]; }), [false, 0.9]);
      assert.equal(await page.textContent('#inspActions [data-act="toggleAudio"]'), '■ Parar áudio');
      await page.click('#inspActions [data-act="toggleAudio"]');
      assert.deepEqual(await page.evaluate(() => [activeAudio, tiles.get(3).querySelector('video').muted]), [null, true]);
      assert.equal(await page.textContent('#inspActions [data-act="toggleAudio"]'), '♫ Ouvir sala');
      assert.equal(await page.evaluate(() => window.__xss), 0);
    });
  });
});

describe('telemetry panel', () => {
  test('head, tabs, the twelve items, machine block, destinations and alerts', async () => {
    await withPage({}, async (page, central) => {
      const s = demoSnapshot();
      const room = s.rooms[1];
      room.cfg.destinations = [{ id: 'd1', name: 'YouTube principal', kind: 'youtube', channel: 1, url: 'https://example.com/live', required: true }];
      room.rt.destinations = [
        { name: 'YouTube principal', kind: 'youtube', detail: 'ao vivo', checkedAt: '2026-12-14T05:11:00+00:00', required: true, state: 'on' },
        { name: 'Backup', kind: 'http', detail: 'HTTP 404', checkedAt: null, required: false, state: 'error' },
      ];
      room.rt.agent = { hostname: 'SALA02-PC', version: '2.1.0', gpus: [{ name: 'NVIDIA GeForce RTX 3060', utilPct: 41, tempC: 63, encoderPct: 12 }], acOnline: false, batteryPct: 80, netTxMbps: 12.34, netRxMbps: 1.5, swCpu: 22, uptimeS: 7260, srtCapture: 'ativa' };
      room.rt.link = { rttMs: 450, jitterMs: 3.25, lossPct: 0.5 };
      room.rt.error = 'tempo esgotado';
      await show(page, central, s);
      await page.click('#grid .room[data-id="2"]');
      await page.waitForFunction(() => $('inspHead').textContent.includes('02 / TELEMETRIA'));
      const head = await page.evaluate(() => ({
        title: $('inspHead').querySelector('b').textContent,
        tabs: [...$('inspHead').querySelectorAll('.itab')].map((t) => t.textContent),
        items: [...$('inspBody').querySelector('.tel-grid').children].map((i) => i.querySelector('small').textContent),
        machine: [...$('inspBody').querySelectorAll('.tel-grid')][1].textContent,
        actions: [...$('inspActions').querySelectorAll('button')].map((b) => b.textContent),
        body: $('inspBody').textContent,
      }));
      assert.equal(head.title, 'Sala 02 · VMIX');
      assert.deepEqual(head.tabs, ['Telemetria', 'Destinos (1)', 'Alertas (1)']);
      assert.deepEqual(head.items, ['Conexão', 'Software', 'REC principal', 'MultiCorder', 'Transmissão', 'Programa (PGM)', 'Áudio master', 'Arquivo de gravação', 'Disco disponível', 'CPU / Memória', 'FPS / Quadros perdidos', 'IP / Host']);
      assert.deepEqual(head.actions, ['♫ Ouvir sala', '⤢ Foco na sala', '⚙ Editar sala']);
      for (const text of ['STATUS DE OPERAÇÃO', 'DADOS DEMO', 'MÁQUINA E REDE', 'AGENTE (CONSULTA)', 'RTX 3060', '41% · 63°C · encoder 12%', 'NA BATERIA', '12.3 Mbps', '↓ 1.5 Mbps', 'CPU do vMix', 'máquina ligada há 2h01', 'Análise SRT: ativa', 'tempo esgotado', 'SRT / ENTRADAS MONITORADAS', 'SRT Palco', 'NÍVEL DE ÁUDIO MASTER (dBFS) · SIMULADO', 'ÚLTIMAS 8 AMOSTRAS', 'Monitor de áudio', 'VU simulado.', 'agente :8799 ✓', 'PARADO']) {
        assert.ok(head.body.includes(text), `panel shows ${text}`);
      }
      assert.match(head.machine, /450 ms/);
      assert.equal(await page.evaluate(() => $('inspBody').querySelectorAll('svg.spark polyline').length), 1);
      assert.equal(await page.evaluate(() => $('inspBody').querySelectorAll('.vu').length), 2);

      await page.click('#inspHead [data-arg="destinations"]');
      const dest = await page.evaluate(() => [...$('inspBody').querySelectorAll('.r-row')].map((r) => r.innerText.replace(/\s+/g, ' ')));
      assert.equal(dest.length, 2);
      assert.match(dest[0], /^YouTube principal YouTube \(página pública\) · ao vivo · \d\d:\d\d:\d\d ATIVA$/);
      assert.equal(dest[1], 'Backup URL HTTP · HTTP 404 · não obrigatório ERRO');
      assert.deepEqual(await page.evaluate(() => [...$('inspActions').querySelectorAll('button')].map((b) => b.textContent)), ['Editar destinos']);

      await page.click('#inspHead [data-arg="alerts"]');
      const alerts = await page.evaluate(() => $('inspBody').innerText);
      assert.match(alerts, /ANOMALIAS DESTA SALA[\s\S]*Gravação parada[\s\S]*confirmada · desde[\s\S]*CRÍTICO[\s\S]*HISTÓRICO RECENTE[\s\S]*→ ATIVA/);

      await page.click('#inspHead [data-arg="telemetry"]');
      await page.click('#inspHead [data-act="openSettings"]');
      await page.waitForFunction(() => !$('drawerBack').hidden);
      assert.equal(await page.evaluate(() => settingsTab), 'room');
      await page.evaluate(() => closeSettings());

      await page.click('#panelToggle');
      assert.deepEqual(await page.evaluate(() => [$('inspector').hidden, $('inspBody').innerHTML, localStorage.getItem('kpw.hideInspector')]), [true, '', 'true']);
      await page.click('#panelToggle');
      assert.equal(await page.evaluate(() => $('inspector').hidden), false);
    });
  });

  test('the selection survives a reload, Enter selects, a vanished room shows the first', async () => {
    await withPage({}, async (page, central) => {
      await show(page, central, snapshotWith([{}, {}, {}]));
      await page.focus('#grid .room[data-id="3"]');
      await page.keyboard.press('Enter');
      assert.equal(await page.evaluate(() => [sel, localStorage.getItem('kpw.sel'), tiles.get(3).classList.contains('selected')].join()), '3,3,true');
      await show(page, central, snapshotWith([{}, {}]));
      assert.match(await page.textContent('#inspHead'), /01 \/ TELEMETRIA/);
    });
  });
});

describe('focus view', () => {
  test('opens on double click, closes by backdrop, button and when the room leaves', async () => {
    await withPage({}, async (page, central) => {
      const s = demoSnapshot();
      await show(page, central, s);
      await page.dblclick('#grid .room[data-id="2"]');
      await page.waitForFunction(() => !$('focusBack').hidden);
      const text = await page.evaluate(() => $('focusBox').innerText);
      assert.match(text, /02 \/ FOCO NA SALA/);
      assert.match(text, /Sala 02 · VMIX · :8088/);
      assert.match(text, /ÁUDIO L \/ R \(dBFS\)/);
      assert.match(text, /Última resposta/);
      assert.equal(await page.evaluate(() => [focusId, sel].join()), '2,2');
      // Inside the box nothing closes; outside it does.
      await page.click('#focusBox .f-kv');
      assert.equal(await page.evaluate(() => $('focusBack').hidden), false);
      await page.mouse.click(5, 5);
      assert.deepEqual(await page.evaluate(() => [$('focusBack').hidden, focusId]), [true, null]);

      await page.click('#inspActions [data-act="openFocus"]');
      await page.waitForFunction(() => !$('focusBack').hidden);
      await page.click('#focusBox [data-act="closeFocus"]');
      assert.equal(await page.evaluate(() => $('focusBack').hidden), true);

      await page.dblclick('#grid .room[data-id="2"]');
      await page.waitForFunction(() => !$('focusBack').hidden);
      const without = demoSnapshot();
      without.rooms = without.rooms.filter((r) => r.cfg.id !== 2);
      await show(page, central, without);
      assert.deepEqual(await page.evaluate(() => [$('focusBack').hidden, focusId, $('focusBox').innerHTML]), [true, null, '']);
    });
  });
});

describe('onboarding card', () => {
  test('shown while nothing is configured, with its four buttons', async () => {
    await withPage({}, async (page, central) => {
      await show(page, central, emptySnapshot(3));
      const card = await page.evaluate(() => {
        const first = $('grid').firstElementChild;
        return { cls: first.className, text: first.querySelector('b').textContent, buttons: [...first.querySelectorAll('button')].map((b) => b.textContent) };
      });
      assert.equal(card.cls, 'onboard');
      assert.equal(card.text, 'Nenhuma sala configurada ainda');
      assert.deepEqual(card.buttons, ['⌕ Procurar na rede agora', '⇅ Usar agentes nas salas', '⚙ Configurar manualmente', '▶ Ver demonstração']);
      await page.evaluate(() => {
        window.setMode = (m) => { window.__mode = m; };
        window.startScan = () => { window.__scanned = (window.__scanned || 0) + 1; };
      });
      await page.click('.onboard [data-arg="scan"]');
      assert.deepEqual(await page.evaluate(() => [settingsTab, drawerOpen(), window.__scanned]), ['discovery', true, 1]);
      await page.evaluate(() => closeSettings());
      for (const [arg, tab] of [['agents', 'agents'], ['room', 'room']]) {
        await page.click(`.onboard [data-arg="${arg}"]`);
        assert.deepEqual(await page.evaluate(() => [settingsTab, drawerOpen()]), [tab, true]);
        await page.evaluate(() => closeSettings());
      }
      await page.click('.onboard [data-arg="demo"]');
      assert.equal(await page.evaluate(() => window.__mode), 'demo');

      const withAgent = emptySnapshot(3);
      withAgent.agents = [{ agentId: 'a1', connected: true, approved: false, roomId: null }];
      await show(page, central, withAgent);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#grid .onboard').length), 0);
      await show(page, central, emptySnapshot(3));
      assert.equal(await page.evaluate(() => document.querySelectorAll('#grid .onboard').length), 1);
      const one = emptySnapshot(3);
      one.rooms[1].rt.conn = 'offline';
      await show(page, central, one);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#grid .onboard').length), 0);
    });
  });
});

describe('outside texts', () => {
  test('names, conditions, hosts and addresses with markup stay text', async () => {
    const payload = `<img src=x onerror="window.__xss=1">"'`;
    const js = 'javascript:window.__xss=1';
    await withPage({}, async (page, central) => {
      const s = demoSnapshot();
      const room = s.rooms[0];
      room.cfg.name = `Sala ${payload}`;
      room.cfg.host = `h${payload}`;
      room.cfg.via = 'agent';
      room.cfg.audioUrl = js;
      room.cfg.preview = { kind: 'iframe', url: js, refreshMs: 0 };
      room.cfg.destinations = [{ id: 'x', name: `D${payload}`, kind: 'http', channel: 0, url: js, required: true }];
      Object.assign(room.rt, {
        program: `P${payload}`, previewInput: `I${payload}`, software: `S${payload}`, version: `V${payload}`, edition: `E${payload}`, preset: `R${payload}`,
        error: `Err${payload}`, recFile: `C:\\rec\\F${payload}.mp4`, diskLabel: `L${payload}`, severity: 'danger',
        conditions: [{ key: 'rec', level: 'danger', text: `C${payload}`, since: '2026-12-14T05:00:00+00:00', confirmed: true }],
        destinations: [{ name: `D${payload}`, kind: `K${payload}`, detail: `T${payload}`, checkedAt: null, required: true, state: 'on' }],
        srtDetail: [{ name: `SRT${payload}`, detail: `SD${payload}`, state: `x${payload}` }],
        agent: { hostname: `A${payload}`, version: `AV${payload}`, gpus: [{ name: `G${payload}`, utilPct: 1, tempC: 2, encoderPct: 3 }], srtCapture: `SC${payload}` },
      });
      s.incidents = [{ id: 9, roomId: 1, roomName: room.cfg.name, text: `Inc${payload}`, level: 'danger', detectedAt: '2026-12-14T05:00:00+00:00', recoveredAt: null, closeReason: null, ackAt: '2026-12-14T05:01:00+00:00', ackBy: `Op${payload}`, mode: 'demo' }];
      await show(page, central, s);
      await page.click('#grid .room[data-id="1"]');
      const seen = [];
      seen.push(await page.evaluate(() => tiles.get(1).innerText + tiles.get(1).getAttribute('aria-label')));
      for (const tab of ['telemetry', 'destinations', 'alerts']) {
        await page.click(`#inspHead [data-arg="${tab}"]`);
        seen.push(await page.evaluate(() => $('inspector').innerText));
      }
      await page.click('#inspHead [data-arg="telemetry"]');
      await page.dblclick('#grid .room[data-id="1"]');
      seen.push(await page.evaluate(() => $('focusBox').innerText));
      const all = seen.join('\n');
      for (const text of ['Sala ', 'P', 'I', 'C', 'A', 'SRT', 'D', 'Err', 'Inc', 'Op', 'SC', 'L']) {
        assert.ok(all.includes(text + payload), `${text} shown as text`);
      }
      await page.click('#focusBox [data-act="toggleAudio"]');
      await page.waitForFunction(() => !$('toast').hidden);
      assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"], iframe, #grid video').length), 0);
      assert.equal(await page.evaluate(() => $('listenAudio').hasAttribute('src')), false);
      assert.equal(await page.evaluate(() => window.__xss), 0);
    });
  });
});

describe('screenshots', () => {
  test('the demo grid and panel, a room in failure and the focus view', async () => {
    const dir = shotsDir();
    for (const viewport of [{ width: 1920, height: 1080 }, { width: 1366, height: 768 }]) {
      await withPage({ viewport }, async (page, central) => {
        const s = demoSnapshot();
        s.rooms[1].rt.agent = { hostname: 'SALA02-PC', version: '2.1.0', gpus: [{ name: 'NVIDIA GeForce RTX 3060', utilPct: 41, tempC: 63, encoderPct: 12 }], acOnline: true, batteryPct: null, netTxMbps: 12.3, netRxMbps: 1.5, swCpu: 22, uptimeS: 7260, srtCapture: null };
        s.rooms[1].rt.link = { rttMs: 18, jitterMs: 2.1, lossPct: 0 };
        s.rooms[1].rt.error = 'Gravação parada há 45 s';
        await show(page, central, s);
        await page.screenshot({ path: join(dir, `rooms-demo-${viewport.width}.png`) });
        await page.click('#grid .room[data-id="2"]');
        await page.screenshot({ path: join(dir, `rooms-failure-${viewport.width}.png`) });
        await page.locator('#inspector').screenshot({ path: join(dir, `rooms-panel-${viewport.width}.png`) });
        await page.dblclick('#grid .room[data-id="2"]');
        await page.waitForFunction(() => !$('focusBack').hidden);
        await page.screenshot({ path: join(dir, `rooms-focus-${viewport.width}.png`) });
      });
    }
  });
});
