// The room views: the grid of room cards, the telemetry panel of the selected
// room, the focus view and listening to a room.
//
// Cards are created once per room and kept in `tiles`; each part of a card
// (top, media, overlay, state boxes, footer) is written only when its markup
// changed, and a media element only when the room's preview signature
// changed, so videos and embedded pages keep playing across snapshots.

// ---- small pieces ------------------------------------------------------------

const roomStateWords = {
  on: 'ATIVO',
  off: 'PARADO',
  paused: 'PAUSADO',
  reconnecting: 'RECONECT.',
  unknown: 'N/D',
  na: 'N/A',
  warn: 'INSTÁVEL',
};

function roomWord(state) {
  return roomStateWords[state] || 'N/D';
}

function roomKind(room) {
  return String(room.cfg.kind || '').toUpperCase();
}

function roomOnline(room) {
  return room.rt.conn === 'online';
}

function roomHas(v) {
  return !missing(v);
}

// A figure rounded for display without trailing zeros (59.94, 30).
function roomFig(v, d) {
  return String(Number(v.toFixed(d)));
}

// The file name part of a path with either kind of separator.
function roomFileName(path) {
  if (typeof path !== 'string' || path === '') return '';
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1];
}

// The room the telemetry panel shows: the selected one, else the first.
function roomShown() {
  if (!snap || snap.rooms.length === 0) return null;
  return roomById(sel) || snap.rooms[0];
}

// ---- columns -------------------------------------------------------------------

function colsFor(n) {
  let c = 0;
  if (colsOverride > 0) c = colsOverride;
  else if (colsOverride === -1) c = 0;
  else c = Number(snap && snap.event && snap.event.cols) || 0;
  if (c > 0) return Math.floor(c);
  if (n <= 4) return 2;
  if (n <= 9) return 3;
  if (n <= 16) return 4;
  return 5;
}

// ---- badges, state boxes, footer -------------------------------------------------

function roomSevInfo(room) {
  const rt = room.rt;
  if (rt.conn === 'connecting' && rt.severity === 'good') return {cls: 'grey', text: '… CONECTANDO'};
  if (rt.severity === 'good') return {cls: 'green', text: '● OK'};
  if (rt.severity === 'warn') return {cls: 'amber', text: '▲ ATENÇÃO'};
  if (rt.severity === 'danger') return {cls: 'red', text: '● FALHA'};
  if (rt.severity === 'idle') return {cls: 'grey', text: '○ PREPARAÇÃO'};
  if (rt.conn === 'disabled') return {cls: 'grey', text: '— DESATIVADA'};
  if (rt.conn === 'unconfigured') return {cls: 'grey', text: '— SEM CONFIG'};
  return {cls: 'grey', text: '— N/A'};
}

function sevBadge(room) {
  const b = roomSevInfo(room);
  return html`<span class="sev ${b.cls}">${b.text}</span>`;
}

// One state box: its value and colour class by connection, monitoring and word.
function roomStateInfo(room, value, isMonitored) {
  if (!roomOnline(room)) return {cls: 'grey', text: room.rt.conn === 'offline' ? 'N/D' : '—'};
  if (missing(value) || value === 'na') return {cls: 'grey', text: 'N/A'};
  if (!isMonitored) return {cls: 'grey', text: value === 'on' ? 'ATIVO' : 'N/A'};
  const cls = value === 'on' ? 'green' : value === 'off' ? 'red' : value === 'unknown' ? 'grey' : 'amber';
  return {cls, text: roomWord(value)};
}

// The four state boxes in their order: label, word and whether monitored.
function roomStateList(room) {
  const rt = room.rt;
  return [
    ['REC', rt.rec, monitored(room, 'record')],
    ['MULTI', room.cfg.kind === 'obs' ? 'na' : rt.multi, monitored(room, 'multi')],
    ['TX', rt.stream, monitored(room, 'stream')],
    ['SRT', rt.srt, monitored(room, 'srt')],
  ];
}

// The footer's left text, its colour (or none) and its right text.
function roomFootLeft(room) {
  const rt = room.rt;
  const conds = Array.isArray(rt.conditions) ? rt.conditions : [];
  const confirmed = conds.filter((c) => c.confirmed);
  if (confirmed.length > 0) {
    const first = confirmed[0];
    const colour = rt.severity === 'idle' ? '#a9aeb1' : first.level === 'danger' ? '#ff6176' : '#ffbe58';
    return {text: first.text, more: confirmed.length > 1 ? ' +' + (confirmed.length - 1) : '', colour};
  }
  let text;
  if (conds.length > 0) text = '⏳ verificando: ' + conds[0].text;
  else if (rt.severity === 'off') text = rt.conn === 'disabled' ? 'Sala desativada' : 'Aguardando configuração';
  else if (rt.conn === 'connecting') text = 'Conectando…';
  else text = '✓ Condições esperadas OK';
  return {text, more: '', colour: ''};
}

function roomFootRight(room) {
  const rt = room.rt;
  if (roomHas(rt.recRemainingMin)) {
    return 'REC resta ' + fmtLeft(rt.recRemainingMin) + (roomHas(rt.diskFreePct) ? ' · ' + num(rt.diskFreePct, 0) + '% livre' : '');
  }
  if (roomHas(rt.diskFreePct)) return num(rt.diskFreePct, 0) + '% disco livre' + (rt.demo ? '*' : '');
  if (roomHas(rt.diskFreeGb)) return gb(rt.diskFreeGb) + ' livres';
  if (roomOnline(room)) return rt.agent ? 'Disco N/D' : 'Disco N/D · sem agente';
  return '';
}

// ---- previews ------------------------------------------------------------------

function mediaSig(room) {
  const p = room.cfg.preview || {};
  if (p.kind === 'auto') return Number(room.rt.previewRev) > 0 ? 'obs' : 'none';
  if (p.kind === 'none' || !['video', 'image', 'iframe'].includes(p.kind) || !validUrl(p.url)) return 'none';
  return p.kind + '|' + p.url + '|' + (Number(p.refreshMs) || 0);
}

function roomObsUrl(room) {
  return '/api/preview/' + encodeURIComponent(room.cfg.id) + '?r=' + encodeURIComponent(room.rt.previewRev);
}

function mediaHtml(room, sig) {
  if (sig === 'none') return html``;
  if (sig === 'obs') return html`<img class="media obs" alt="" src="${roomObsUrl(room)}">`;
  const p = room.cfg.preview;
  if (!validUrl(p.url)) return html``;
  if (p.kind === 'video') return html`<video class="media" src="${p.url}" muted autoplay playsinline loop></video>`;
  if (p.kind === 'image') return html`<img class="media" alt="" src="${p.url}">`;
  if (p.kind === 'iframe') {
    // No sandbox: the WebRTC and player pages shown here need scripts and
    // their own origin, which a sandbox could only grant back in full.
    return html`<iframe class="media" src="${p.url}" allow="autoplay; encrypted-media" referrerpolicy="no-referrer" loading="lazy"></iframe>`;
  }
  return html``;
}

// A failed picture stays visible but faint; a good one restores it.
function roomImgState(img) {
  img.addEventListener('error', () => img.classList.add('failed'));
  img.addEventListener('load', () => img.classList.remove('failed'));
}

// The OBS picture: fetched only when the revision changes, preloaded and
// swapped in once loaded; a failed one keeps the previous picture.
function updateObsImg(img, room) {
  const rev = room.rt.previewRev;
  if (img.__want === rev) return;
  img.__want = rev;
  const url = roomObsUrl(room);
  const pre = new Image();
  pre.addEventListener('load', () => {
    if (img.__want === rev) img.src = url;
  });
  pre.src = url;
}

// Reloads an image preview every refreshMs (from 300 ms) through a background
// image with a cache-breaking "_t=" so the shown one never goes blank.
function setupImgRefresh(key, img, url, refreshMs) {
  roomClearTimer(key);
  if (!(Number(refreshMs) >= 300)) return;
  const timer = setInterval(() => {
    if (!img.isConnected) {
      roomClearTimer(key);
      return;
    }
    const next = url + (url.includes('?') ? '&' : '?') + '_t=' + Date.now();
    const pre = new Image();
    pre.addEventListener('load', () => {
      img.src = next;
      img.classList.remove('failed');
    });
    pre.addEventListener('error', () => img.classList.add('failed'));
    pre.src = next;
  }, Number(refreshMs));
  imgTimers.set(key, timer);
}

function roomClearTimer(key) {
  if (imgTimers.has(key)) {
    clearInterval(imgTimers.get(key));
    imgTimers.delete(key);
  }
}

// Writes the media element of a card or of the focus view into `slot` when
// the signature changed (or the room did); else only refreshes the OBS
// picture. Returns whether a media element is shown.
function roomMedia(slot, room, timerKey) {
  const sig = mediaSig(room);
  const full = room.cfg.id + '#' + sig;
  if (slot.__sig !== full) {
    slot.__sig = full;
    roomClearTimer(timerKey);
    patch(slot, mediaHtml(room, sig));
    // Listening through a card's video ends with that video.
    if (timerKey === activeAudio && roomListenVia === 'video') {
      activeAudio = null;
      roomListenVia = null;
    }
    const el = slot.firstElementChild;
    if (el && el.tagName === 'IMG') {
      roomImgState(el);
      if (sig === 'obs') el.__want = room.rt.previewRev;
      else setupImgRefresh(timerKey, el, room.cfg.preview.url, room.cfg.preview.refreshMs);
    }
  } else if (sig === 'obs' && slot.firstElementChild) {
    updateObsImg(slot.firstElementChild, room);
  }
  return sig !== 'none';
}

// ---- overlay -------------------------------------------------------------------

function roomOvSource(room) {
  const rt = room.rt;
  if (rt.demo) return 'DEMO';
  if (roomOnline(room)) {
    if (room.cfg.via === 'agent') return 'AGENTE';
    return room.cfg.kind === 'obs' ? 'WEBSOCKET' : 'API REAL';
  }
  return ({
    offline: 'OFFLINE',
    connecting: 'CONECTANDO',
    unconfigured: 'NÃO CONFIGURADA',
    disabled: 'DESATIVADA',
    unsupported: 'SEM CONECTOR',
  })[rt.conn] || '—';
}

// The centre lines over a card without media: [label above, main line,
// line below], each empty when absent.
function roomOvCentre(room) {
  const rt = room.rt;
  const cfg = room.cfg;
  if (roomOnline(room)) {
    const below = cfg.kind === 'obs' ? 'PRÉVIA AUTOMÁTICA DO OBS EM INSTANTES' : 'PRÉVIA DE VÍDEO: CONFIGURE URL (OPCIONAL)';
    if (roomHas(rt.program) && rt.program !== '') return ['PROGRAMA', rt.program, below];
    return ['', 'PRÉVIA NÃO CONECTADA', below];
  }
  if (rt.conn === 'offline') {
    return ['', 'SEM COMUNICAÇÃO', parseTime(rt.lastOk) ? 'ÚLTIMA RESPOSTA ' + fmtTime(rt.lastOk) : 'NENHUMA RESPOSTA DESDE O INÍCIO'];
  }
  if (rt.conn === 'connecting') return ['', 'CONECTANDO…', (cfg.host === null || cfg.host === undefined ? '' : cfg.host) + ':' + cfg.port];
  if (rt.conn === 'unconfigured') return ['', 'SALA NÃO CONFIGURADA', '⚙ DEFINA IP OU USE “DESCOBRIR NA REDE”'];
  if (rt.conn === 'disabled') return ['', 'SALA DESATIVADA', 'SEM MONITORAMENTO'];
  return ['', 'CONECTOR NÃO DISPONÍVEL', ''];
}

function roomOvBottom(room) {
  const rt = room.rt;
  const cfg = room.cfg;
  if (roomOnline(room)) {
    if (rt.demo) return num(rt.fps, 2) + ' FPS · SIMULADO';
    const parts = [];
    if (roomHas(rt.fps)) parts.push(roomFig(rt.fps, 2) + ' FPS');
    if (rt.software) parts.push((rt.software + ' ' + String(rt.version || '').split('.').slice(0, 2).join('.')).trim());
    if (roomHas(rt.latencyMs)) parts.push(rt.latencyMs + ' ms');
    return parts.join(' · ');
  }
  if (cfg.via === 'agent') return 'agente ' + (cfg.host || '');
  if (cfg.host) return cfg.host + ':' + cfg.port;
  return '—';
}

// The overlay's elements, built once into `el` (no outside text in this
// markup); roomOverlayUpdate then writes only what changed.
function roomOverlayView(el) {
  // The source label and the tallies share the top line; when a narrow card
  // has no room for both, the tallies wrap below instead of covering it.
  el.innerHTML = '<div class="ov-top"><div class="ov-tl"></div><div class="ov-tr"><span class="tally rec" hidden><i class="rec-dot"></i>' +
      '<span></span></span><span class="tally paused" hidden>❚❚ REC</span><span class="tally air" hidden>ON AIR</span></div></div>' +
      '<div class="ov-meter" hidden><i></i><i></i></div><div class="ov-br"></div>';
  const centre = document.createElement('div');
  centre.className = 'ov-centre';
  centre.innerHTML = '<small hidden></small><b></b><small hidden></small>';
  const tr = el.children[0].children[1];
  const meter = el.children[1];
  return {
    el,
    tl: el.children[0].children[0],
    centre,
    centreLines: [...centre.children],
    rec: tr.children[0],
    recText: tr.children[0].lastElementChild,
    paused: tr.children[1],
    air: tr.children[2],
    meter,
    bars: [...meter.children],
    br: el.children[2],
  };
}

function roomOverlayUpdate(v, room, hasMedia) {
  const rt = room.rt;
  const online = roomOnline(room);
  setText(v.tl, roomKind(room) + ' · ' + roomOvSource(room));

  // The centre text exists only without media (a picture has none over it).
  if (hasMedia) {
    if (v.centre.parentNode) v.centre.remove();
  } else {
    if (!v.centre.parentNode) v.el.insertBefore(v.centre, v.meter);
    roomOvCentre(room).forEach((line, i) => {
      setText(v.centreLines[i], line);
      if (i !== 1) setHidden(v.centreLines[i], line === '');
    });
  }

  const recOn = online && rt.rec === 'on';
  setHidden(v.rec, !recOn);
  setText(v.recText, recOn ? 'REC' + (roomHas(rt.recDuration) ? ' ' + fmtDur(rt.recDuration) : '') : '');
  setHidden(v.paused, !(online && rt.rec === 'paused'));
  setHidden(v.air, !(online && rt.stream === 'on'));

  const meter = online && !missing(rt.audioL);
  setHidden(v.meter, !meter);
  if (meter) {
    setAttr(v.meter, 'title', 'Nível de áudio ' + num(rt.audioDb, 1, ' dBFS'));
    [rt.audioL, missing(rt.audioR) ? rt.audioL : rt.audioR].forEach((level, i) => {
      setClass(v.bars[i], dbClass(toDb(level)));
      // max(2, 3 · segments) px of the bar's 30 px.
      setStyle(v.bars[i], 'transform', 'scaleY(' + (Math.max(2, 3 * levelBars(level, 10)) / 30).toFixed(3) + ')');
    });
  }
  setText(v.br, roomOvBottom(room));
}

// The four state boxes, built once into `el`.
function roomStatesView(el) {
  el.innerHTML = ['REC', 'MULTI', 'TX', 'SRT'].map((label) => '<div class="sbox"><small>' + label + '</small><b></b></div>').join('');
  return [...el.children].map((box) => ({box, value: box.lastElementChild}));
}

function roomStatesUpdate(boxes, room) {
  roomStateList(room).forEach(([, value, isMonitored], i) => {
    const b = roomStateInfo(room, value, isMonitored);
    setClass(boxes[i].box, 'sbox ' + b.cls);
    setText(boxes[i].value, b.text);
  });
}

// ---- the grid --------------------------------------------------------------------

let roomOnboardEl = null;

function roomOnboardWanted() {
  return snap.mode === 'real' && snap.rooms.every((r) => r.rt.conn === 'unconfigured') &&
      !(Array.isArray(snap.agents) && snap.agents.length > 0);
}

function roomOnboardCard() {
  if (!roomOnboardEl) {
    roomOnboardEl = document.createElement('div');
    roomOnboardEl.className = 'onboard';
    patch(roomOnboardEl, html`<b>Nenhuma sala configurada ainda</b><p>Procure automaticamente vMix / OBS / agentes na rede (inclusive outras VLANs ou endereços na Internet), ou configure os IPs manualmente.</p><div class="onboard-btns"><button type="button" class="btn primary" data-act="roomOnboard" data-arg="scan">⌕ Procurar na rede agora</button><button type="button" class="btn" data-act="roomOnboard" data-arg="agents">⇅ Usar agentes nas salas</button><button type="button" class="btn" data-act="roomOnboard" data-arg="room">⚙ Configurar manualmente</button><button type="button" class="btn warn" data-act="roomOnboard" data-arg="demo">▶ Ver demonstração</button></div>`);
  }
  return roomOnboardEl;
}

// A card far from the screen keeps its class and its accessible label, which
// say the room's state, but its figures are written only once it comes
// within half a screen of being seen: at 64 rooms most cards are out of
// sight, their figures change at every snapshot, and each change costs the
// browser work that nobody sees.
const roomNear = new Set();
const roomNearObserver = typeof IntersectionObserver === 'function' ?
    new IntersectionObserver(roomNearChanged, {rootMargin: '50% 0px'}) : null;

function roomNearChanged(entries) {
  for (const entry of entries) {
    const tile = entry.target;
    if (!entry.isIntersecting) {
      roomNear.delete(tile);
      continue;
    }
    roomNear.add(tile);
    const room = tile.__stale ? roomById(Number(tile.dataset.id)) : null;
    if (room) roomUpdateTile(tile, room);
  }
}

function roomCreateTile(id) {
  const tile = document.createElement('div');
  tile.tabIndex = 0;
  tile.setAttribute('role', 'button');
  tile.dataset.act = 'roomSelect';
  tile.dataset.dbl = 'roomFocus';
  tile.dataset.id = String(id);
  tile.innerHTML = '<div class="room-top"><span class="room-no"></span><span class="room-name"></span><span class="sev"></span></div>' +
      '<div class="room-media"><div class="media-slot"></div><div class="overlay"></div></div>' +
      '<div class="room-states"></div><div class="room-foot"><span class="foot-l"><span></span><span class="foot-more"></span></span>' +
      '<span class="foot-r"></span></div>';
  const top = tile.children[0];
  const foot = tile.children[3];
  tile.__parts = {
    no: top.children[0],
    name: top.children[1],
    sev: top.children[2],
    slot: tile.children[1].children[0],
    overlay: roomOverlayView(tile.children[1].children[1]),
    states: roomStatesView(tile.children[2]),
    left: foot.children[0],
    leftText: foot.children[0].children[0],
    leftMore: foot.children[0].children[1],
    right: foot.children[1],
  };
  tiles.set(id, tile);
  if (roomNearObserver) roomNearObserver.observe(tile);
  return tile;
}

function roomUpdateTile(tile, room) {
  const rt = room.rt;
  const sev = String(rt.severity || 'off').replace(/[^a-z]/g, '');
  setClass(tile, 'room is-' + sev + (room.cfg.id === sel ? ' selected' : '') + (rt.severity === 'danger' ? ' blink' : ''));
  const badge = roomSevInfo(room);
  setAttr(tile, 'aria-label', room.cfg.name + ': ' + badge.text);
  if (roomNearObserver && tile.__drawn && !roomNear.has(tile)) {
    tile.__stale = true;
    return;
  }
  tile.__drawn = true;
  tile.__stale = false;
  const p = tile.__parts;
  setText(p.no, roomNo(room.cfg.id));
  setText(p.name, room.cfg.name);
  setClass(p.sev, 'sev ' + badge.cls);
  setText(p.sev, badge.text);
  const hasMedia = roomMedia(p.slot, room, room.cfg.id);
  roomOverlayUpdate(p.overlay, room, hasMedia);
  roomStatesUpdate(p.states, room);
  // The count of further conditions has a box of its own so that a long
  // first text is cut with an ellipsis before it, never the count itself.
  const left = roomFootLeft(room);
  setText(p.leftText, left.text);
  setText(p.leftMore, left.more);
  setStyle(p.left, 'color', left.colour);
  setText(p.right, roomFootRight(room));
}

function roomDropTile(id) {
  const tile = tiles.get(id);
  if (tile) {
    tile.remove();
    roomNear.delete(tile);
    if (roomNearObserver) roomNearObserver.unobserve(tile);
  }
  tiles.delete(id);
  roomClearTimer(id);
  if (activeAudio === id && roomListenVia === 'video') roomStopAudio();
}

function renderGrid() {
  const grid = $('grid');
  const rooms = snap.rooms;
  const ids = new Set(rooms.map((r) => r.cfg.id));
  for (const id of [...tiles.keys()]) {
    if (!ids.has(id)) roomDropTile(id);
  }
  const cols = colsFor(rooms.length);
  const colsText = String(cols);
  if (grid.style.getPropertyValue('--cols') !== colsText) grid.style.setProperty('--cols', colsText);
  grid.classList.toggle('many', cols > 2);
  const colsSel = $('colsSel');
  if (colsSel && colsSel.value !== String(colsOverride)) colsSel.value = String(colsOverride);

  const wanted = [];
  if (roomOnboardWanted()) wanted.push(roomOnboardCard());
  for (const room of rooms) {
    const tile = tiles.get(room.cfg.id) || roomCreateTile(room.cfg.id);
    roomUpdateTile(tile, room);
    wanted.push(tile);
  }
  // Cards already in place stay untouched: taking an embedded page out of the
  // document reloads it. A card that must move goes by moveBefore where the
  // browser has it (the page keeps playing), else by a plain insert.
  for (let i = 0; i < wanted.length; i++) {
    const el = wanted[i];
    const at = grid.children[i] || null;
    if (at === el) continue;
    if (el.parentNode === grid && typeof grid.moveBefore === 'function') grid.moveBefore(el, at);
    else grid.insertBefore(el, at);
  }
  while (grid.children.length > wanted.length) grid.lastElementChild.remove();
}

// ---- telemetry panel -------------------------------------------------------------

const roomColours = {grey: '#8ca5b5', green: '#00df86', red: '#ff526d', amber: '#e8aa46', cyan: '#93e6ee'};

function roomStateColour(state, isMonitored) {
  if (!isMonitored) return roomColours.grey;
  if (state === 'on') return roomColours.green;
  if (state === 'off') return roomColours.red;
  if (missing(state) || state === 'unknown' || state === 'na') return roomColours.grey;
  return roomColours.amber;
}

function roomTelItem(label, value, colour, caption) {
  return html`<div class="tel-item"><small>${label}</small><b style="${colour ? 'color:' + colour : ''}">${value}</b><span>${caption || ''}</span></div>`;
}

// REC / MultiCorder value and colour of the telemetry grid.
function roomTelState(room, state, isMonitored) {
  const ndOff = !roomOnline(room);
  let value;
  if (isMonitored) value = ndOff ? 'N/D' : roomWord(state);
  else value = state === 'on' ? 'ATIVO (não exigido)' : 'N/A';
  return {value, colour: ndOff ? roomColours.grey : roomStateColour(state, isMonitored)};
}

function roomTelItems(room) {
  const rt = room.rt;
  const cfg = room.cfg;
  const ev = snap.event || {};
  const online = roomOnline(room);
  const items = [];

  const connValue = ({online: 'ONLINE', offline: 'OFFLINE', connecting: 'CONECTANDO'})[rt.conn] || '—';
  const connColour = rt.conn === 'online' ? roomColours.green : rt.conn === 'offline' ? roomColours.red : roomColours.grey;
  let connCap = '';
  if (online) connCap = (roomHas(rt.latencyMs) ? rt.latencyMs : '?') + ' ms · ' + fmtTime(rt.lastOk);
  else if (parseTime(rt.lastOk)) connCap = 'última resposta ' + ago(rt.lastOk);
  items.push(roomTelItem('Conexão', connValue, connColour, connCap));

  items.push(roomTelItem('Software', rt.software ? (rt.software + ' ' + (rt.version || '')).trim() : 'N/D', null,
      [rt.edition, rt.preset].filter((v) => v).join(' · ')));

  const rec = roomTelState(room, rt.rec, monitored(room, 'record'));
  items.push(roomTelItem('REC principal', rec.value, rec.colour,
      roomHas(rt.recDuration) ? 'duração ' + fmtDur(rt.recDuration) : roomFileName(rt.recFile)));

  if (cfg.kind === 'obs') {
    items.push(roomTelItem('MultiCorder', 'N/A (OBS)', roomColours.grey, 'estado global'));
  } else {
    const multi = roomTelState(room, rt.multi, monitored(room, 'multi'));
    items.push(roomTelItem('MultiCorder', multi.value, multi.colour, 'estado global'));
  }

  const tx = roomTelState(room, rt.stream, monitored(room, 'stream'));
  let txCap = '';
  if (Array.isArray(rt.streamChannels) && rt.streamChannels.length > 0) {
    txCap = rt.streamChannels.map((c) => 'C' + c[0] + ':' + (c[1] ? 'ON' : 'off')).join(' ');
  } else if (roomHas(rt.streamDuration)) {
    txCap = 'duração ' + fmtDur(rt.streamDuration);
  }
  items.push(roomTelItem('Transmissão', tx.value, tx.colour, txCap));

  items.push(roomTelItem('Programa (PGM)', roomHas(rt.program) && rt.program !== '' ? rt.program : 'N/D', roomColours.cyan,
      roomHas(rt.previewInput) && rt.previewInput !== '' ? 'preview: ' + rt.previewInput : ''));

  let audio = 'N/D';
  if (rt.audioMuted) audio = 'MUTADO';
  else if (roomHas(rt.audioDb)) audio = num(rt.audioDb, 1, ' dBFS');
  const silent = rt.audioMuted || (roomHas(rt.audioDb) && roomHas(ev.silenceDb) && rt.audioDb < ev.silenceDb);
  items.push(roomTelItem('Áudio master', audio, silent ? roomColours.amber : null,
      roomHas(rt.masterVolume) ? 'volume ' + num(rt.masterVolume, 0) + '%' : ''));

  let fileCap = '';
  if (roomHas(rt.recRateMbps)) {
    fileCap = 'escrita ' + num(rt.recRateMbps, 1) + ' Mbps' + (roomHas(rt.recFileAgeS) ? ' · modif. há ' + rt.recFileAgeS + ' s' : '');
  } else if (!rt.agent && !rt.demo) {
    fileCap = 'requer agente na máquina';
  }
  items.push(roomTelItem('Arquivo de gravação', roomHas(rt.recBytes) ? (rt.recBytes / 1073741824).toFixed(2) + ' GB' : 'N/D', null, fileCap));

  let disk = 'N/D';
  if (roomHas(rt.diskFreePct)) disk = num(rt.diskFreePct, 0) + '%';
  else if (roomHas(rt.diskFreeGb)) disk = gb(rt.diskFreeGb);
  let diskCap = '';
  if (roomHas(rt.diskFreeGb) && rt.diskLabel) diskCap = gb(rt.diskFreeGb) + ' livres · ' + rt.diskLabel;
  else if (rt.diskLabel) diskCap = rt.diskLabel;
  else if (!rt.agent) diskCap = 'requer agente na máquina';
  const diskLow = roomHas(rt.diskFreePct) && roomHas(ev.diskWarnPct) && rt.diskFreePct < ev.diskWarnPct;
  items.push(roomTelItem('Disco disponível', disk, diskLow ? roomColours.amber : null, diskCap));

  let cpu = 'N/D';
  if (roomHas(rt.cpu)) {
    cpu = num(rt.cpu, 0) + '%';
    if (roomHas(rt.mem)) cpu += cfg.kind === 'obs' ? ' · ' + num(rt.mem, 0) + ' MB' : ' · ' + num(rt.mem, 0) + '%';
  }
  items.push(roomTelItem('CPU / Memória', cpu, null, rt.agent && rt.agent.hostname ? 'agente ' + rt.agent.hostname : ''));

  let fpsCap = '';
  if (roomHas(rt.skippedPct)) fpsCap = 'perdidos ' + num(rt.skippedPct, 2) + '%';
  else if (roomHas(rt.skippedTotal)) fpsCap = 'total ' + rt.skippedTotal;
  items.push(roomTelItem('FPS / Quadros perdidos', roomHas(rt.fps) ? num(rt.fps, 2) + ' fps' : 'N/D', null, fpsCap));

  if (cfg.via === 'agent') {
    items.push(roomTelItem('Máquina (agente)', cfg.host || '—', null,
        rt.agent ? rt.agent.hostname + ' · v' + rt.agent.version : 'aguardando agente'));
  } else {
    items.push(roomTelItem('IP / Host', (cfg.host || '—') + ':' + cfg.port, null,
        cfg.agentPort ? 'agente :' + cfg.agentPort + ' ' + (rt.agent ? '✓' : '—') : ''));
  }
  return items;
}

function machineBlock(room) {
  const rt = room.rt;
  const a = rt.agent || {};
  const link = rt.link;
  const items = [];
  let netCap = '';
  if (link) netCap = 'jitter ' + num(link.jitterMs, 1) + ' ms · perda ' + num(link.lossPct, 1) + '%';
  else if (room.cfg.via !== 'agent') netCap = 'somente com agente na sala';
  const netBad = link && ((roomHas(link.lossPct) && link.lossPct > 5) || (roomHas(link.rttMs) && link.rttMs > 400));
  items.push(roomTelItem('Rede sala ↔ central', link && roomHas(link.rttMs) ? num(link.rttMs, 0) + ' ms' : 'N/D', netBad ? roomColours.amber : null, netCap));

  const lowTime = roomHas(rt.recRemainingMin) && rt.recRemainingMin < 120;
  items.push(roomTelItem('Tempo de gravação restante', fmtLeft(rt.recRemainingMin), lowTime ? roomColours.amber : null,
      roomHas(rt.recRateMbps) ? 'escrita ' + num(rt.recRateMbps, 1) + ' Mbps' : ''));

  const gpus = Array.isArray(a.gpus) ? a.gpus : [];
  let gpuCap = gpus.map((g) => num(g.utilPct, 0) + '% · ' + num(g.tempC, 0) + '°C').join(' | ');
  if (gpus.length > 0 && roomHas(gpus[0].encoderPct)) gpuCap += ' · encoder ' + num(gpus[0].encoderPct, 0) + '%';
  const gpuName = gpus.length > 0 ? String(gpus[0].name || '').replace(/^NVIDIA GeForce /, '').replace(/^NVIDIA /, '') : 'N/D';
  items.push(roomTelItem('GPU', gpuName || 'N/D', null, gpuCap));

  let power = 'N/D';
  let powerColour = null;
  if (a.acOnline === true) power = 'NA TOMADA';
  else if (a.acOnline === false) {
    power = 'NA BATERIA';
    powerColour = roomColours.red;
  }
  items.push(roomTelItem('Energia', power, powerColour, roomHas(a.batteryPct) ? 'bateria ' + num(a.batteryPct, 0) + '%' : ''));

  items.push(roomTelItem('Upload / Download', num(a.netTxMbps, 1, ' Mbps'), null, roomHas(a.netRxMbps) ? '↓ ' + num(a.netRxMbps, 1, ' Mbps') : ''));

  items.push(roomTelItem(room.cfg.kind === 'obs' ? 'CPU do OBS' : 'CPU do vMix', num(a.swCpu, 0, '%'), null,
      roomHas(a.uptimeS) ? 'máquina ligada há ' + fmtLeft(a.uptimeS / 60) : ''));

  return html`<div class="insp-label"><span>MÁQUINA E REDE</span><span class="r-tag cyan">${
      room.cfg.via === 'agent' ? 'AGENTE NA SALA' : 'AGENTE (CONSULTA)'}</span></div><div class="tel-grid">${items}</div>${
      a.srtCapture ? html`<div class="srt-cap">Análise SRT: ${a.srtCapture}</div>` : ''}`;
}

function roomStatePill(state) {
  const cls = state === 'on' ? 'green' : state === 'off' ? 'red' : state === 'warn' ? 'amber' : '';
  return html`<span class="pill ${cls}">${roomWord(state)}</span>`;
}

// The history graph: a 300 × 65 line with a faint fill under it.
function drawSpark(values, kind) {
  const v = (Array.isArray(values) ? values : []).filter((x) => typeof x === 'number' && Number.isFinite(x));
  if (v.length < 2) return html`<div class="spark-wait">Aguardando amostras…</div>`;
  let low = 0;
  let high;
  if (kind === 'audio_db') {
    low = -60;
    high = 0;
  } else {
    const top = Math.max(...v);
    high = top > 0 ? 1.15 * top : 1;
  }
  const n = v.length;
  const pts = v.map((x, i) => {
    const y = 62 - Math.min(60, Math.max(2, (58 * (x - low)) / (high - low)));
    return (300 * i / (n - 1)).toFixed(1) + ',' + y.toFixed(1);
  });
  const line = pts.join(' ');
  const fill = '0,65 ' + line + ' 300,65';
  return html`<svg class="spark" viewBox="0 0 300 65" preserveAspectRatio="none" width="100%" height="65"><line x1="0" y1="51" x2="300" y2="51" class="g"></line><line x1="0" y1="29" x2="300" y2="29" class="g"></line><polygon points="${fill}" fill="#02df86" fill-opacity="0.12"></polygon><polyline points="${line}" fill="none" stroke="#02df86" stroke-width="1.6" vector-effect="non-scaling-stroke"></polyline></svg>`;
}

function vuBars(level) {
  const lit = levelBars(level, 13);
  const segs = [];
  for (let i = 0; i < 13; i++) {
    const on = i < lit;
    const cls = on ? 'on ' + dbClass(-60 + (60 * (i + 1)) / 13) : '';
    segs.push(html`<i class="${cls}" style="height:${(6 + Math.min(16, 1.2 * i)).toFixed(1)}px"></i>`);
  }
  return html`<div class="vu">${segs}</div>`;
}

function roomAudioBox(room) {
  const rt = room.rt;
  let help;
  if (!missing(rt.audioL)) {
    help = rt.demo ? 'VU simulado.' : 'VU real do ' + (room.cfg.kind === 'obs' ? 'OBS (pico das entradas)' : 'master do vMix') + ' (amostrado a cada leitura).';
  } else {
    help = 'VU indisponível nesta fonte.';
  }
  help += ' A escuta exige URL de áudio/vídeo compatível com o navegador (HLS não nativo; use MP4/MP3/WebM, Icecast ou gateway WebRTC).';
  return html`<div class="audio-box"><div class="audio-head"><b>Monitor de áudio</b><small>Uma sala por vez • L/R</small></div><div class="vu-pair"><span>L</span>${
      vuBars(rt.audioL)}<span>R</span>${vuBars(missing(rt.audioR) ? rt.audioL : rt.audioR)}</div><p>${help}</p></div>`;
}

function roomTelTab(room) {
  const rt = room.rt;
  const online = roomOnline(room);
  let tag;
  if (rt.demo) tag = html`<span class="r-tag amber">DADOS DEMO</span>`;
  else if (online) tag = html`<span class="r-tag cyan">${room.cfg.kind === 'obs' ? 'OBS WEBSOCKET' : 'API vMix XML'}</span>`;
  else tag = html`<span class="r-tag">SEM LEITURA</span>`;
  const srt = Array.isArray(rt.srtDetail) ? rt.srtDetail : [];
  const history = Array.isArray(rt.history) ? rt.history : [];
  const graphCap = (rt.historyKind === 'kbps' ? 'SAÍDA DE STREAM (kbps)' : 'NÍVEL DE ÁUDIO MASTER (dBFS)') + (rt.demo ? ' · SIMULADO' : '');
  return html`<div class="insp-label"><span>STATUS DE OPERAÇÃO</span>${tag}</div><div class="tel-grid">${roomTelItems(room)}</div>${
      rt.agent || rt.link ? machineBlock(room) : ''}${
      rt.error ? html`<div class="notice ${online ? 'amber' : 'red'} insp-error">${rt.error}</div>` : ''}${
      srt.length > 0 ? html`<div class="insp-label"><span>SRT / ENTRADAS MONITORADAS</span></div><div class="r-rows">${
          srt.map((s) => html`<div class="r-row"><div><b>${s.name}</b><small>${s.detail}</small></div>${roomStatePill(s.state)}</div>`)}</div>` : ''}<div class="insp-label"><span>${
      graphCap}</span><span class="r-tag">ÚLTIMAS ${history.length} AMOSTRAS</span></div><div class="spark-box">${drawSpark(history, rt.historyKind)}</div>${roomAudioBox(room)}`;
}

const roomDestKinds = {
  manual: 'manual',
  'vmix-channel': 'canal vMix',
  'obs-stream': 'saída OBS',
  http: 'URL HTTP',
  youtube: 'YouTube (página pública)',
};

const roomDestPills = {
  on: ['green', 'ATIVA'],
  off: ['red', 'INATIVA'],
  error: ['red', 'ERRO'],
  manual: ['cyan', 'MANUAL'],
};

function roomDestTab(room) {
  const list = Array.isArray(room.rt.destinations) ? room.rt.destinations : [];
  const rows = list.map((d) => {
    const pill = roomDestPills[d.state] || ['', 'N/D'];
    const line = (roomDestKinds[d.kind] || d.kind || '') + (d.detail ? ' · ' + d.detail : '') +
        (parseTime(d.checkedAt) ? ' · ' + fmtTime(d.checkedAt) : '') + (d.required === false ? ' · não obrigatório' : '');
    return html`<div class="r-row"><div><b>${d.name}</b><small>${line}</small></div><span class="pill ${pill[0]}">${pill[1]}</span></div>`;
  });
  return html`<div class="insp-label"><span>ROTAS DE TRANSMISSÃO</span></div><p class="insp-note">Cada destino tem diagnóstico próprio. O estado global de TX sozinho não garante entrega em cada plataforma.</p>${
      rows.length > 0 ? html`<div class="r-rows">${rows}</div>` : html`<div class="insp-empty">Nenhum destino cadastrado</div>`}`;
}

function roomAlertsTab(room) {
  const conds = Array.isArray(room.rt.conditions) ? room.rt.conditions : [];
  const condRows = conds.map((c) => html`<div class="r-row"><div><b>${c.text}</b><small>${c.confirmed ? 'confirmada' : 'em verificação'} · desde ${
      fmtTime(c.since)}</small></div>${c.level === 'danger' ? html`<span class="pill red">CRÍTICO</span>` : html`<span class="pill amber">ATENÇÃO</span>`}</div>`);
  const incidents = (Array.isArray(snap.incidents) ? snap.incidents : []).filter((i) => i.roomId === room.cfg.id).slice(0, 12);
  const incRows = incidents.map((i) => html`<div class="r-row"><div><b>${i.text}</b><small>${fmtTime(i.detectedAt)} → ${
      i.recoveredAt ? fmtTime(i.recoveredAt) : 'ATIVA'}${i.ackBy ? ' · ciente: ' + i.ackBy : ''}</small></div>${
      i.recoveredAt ? html`<span class="pill green">ENCERRADA</span>` : html`<span class="pill red">ATIVA</span>`}</div>`);
  return html`<div class="insp-label"><span>ANOMALIAS DESTA SALA</span></div>${
      condRows.length > 0 ? html`<div class="r-rows">${condRows}</div>` : html`<div class="insp-empty">Sem falhas ativas nesta sala</div>`}<div class="insp-label"><span>HISTÓRICO RECENTE</span></div>${
      incRows.length > 0 ? html`<div class="r-rows">${incRows}</div>` : html`<div class="insp-empty">Nenhuma ocorrência registrada.</div>`}`;
}

function renderInspector() {
  const panel = $('inspector');
  const head = $('inspHead');
  const body = $('inspBody');
  const acts = $('inspActions');
  setHidden(panel, !!hideInspector);
  const workspace = $('workspace');
  if (workspace) workspace.classList.toggle('no-insp', !!hideInspector);
  if (hideInspector) {
    morph(head, html``);
    morph(body, html``);
    morph(acts, html``);
    return;
  }
  const room = roomShown();
  if (!room) {
    morph(head, html``);
    morph(body, html`<div class="insp-empty">Nenhuma sala cadastrada</div>`);
    morph(acts, html``);
    return;
  }
  const n = Array.isArray(room.rt.conditions) ? room.rt.conditions.length : 0;
  const nDest = Array.isArray(room.cfg.destinations) ? room.cfg.destinations.length : 0;
  const tab = (id, label) => html`<button type="button" class="itab${detailTab === id ? ' active' : ''}" data-act="showDetail" data-arg="${id}">${label}</button>`;
  morph(head, html`<div class="insp-top"><div><small>${roomNo(room.cfg.id)} / TELEMETRIA</small><b>${room.cfg.name} · ${roomKind(room)}</b></div><button type="button" class="btn icon" data-act="openSettings" data-arg="room" title="Configurar sala">⚙</button></div><div class="itabs">${
      tab('telemetry', 'Telemetria')}${tab('destinations', 'Destinos (' + nDest + ')')}${tab('alerts', 'Alertas' + (n > 0 ? ' (' + n + ')' : ''))}</div>`);
  if (detailTab === 'destinations') {
    morph(body, roomDestTab(room));
    morph(acts, html`<button type="button" class="btn" data-act="openSettings" data-arg="room">Editar destinos</button>`);
  } else if (detailTab === 'alerts') {
    morph(body, roomAlertsTab(room));
    morph(acts, html``);
  } else {
    morph(body, roomTelTab(room));
    const listening = activeAudio === room.cfg.id;
    morph(acts, html`<button type="button" class="btn${listening ? ' primary' : ''}" data-act="toggleAudio">${
        listening ? '■ Parar áudio' : '♫ Ouvir sala'}</button><button type="button" class="btn" data-act="openFocus" data-id="${
        room.cfg.id}">⤢ Foco na sala</button><button type="button" class="btn" data-act="openSettings" data-arg="room">⚙ Editar sala</button>`);
  }
}

// ---- focus view ----------------------------------------------------------------

function roomFocusMeter(label, level) {
  const has = !missing(level);
  const db = toDb(level);
  const fill = has ? Math.min(1, Math.max(0, (db + 60) / 60)) : 0;
  return html`<div class="fbar"><div class="fbar-track" data-fill="${fill.toFixed(3)}"><i style="height:${(100 - fill * 100).toFixed(1)}%"></i></div><small>${label} ${has ? num(db, 1) : 'N/D'}</small></div>`;
}

function roomFocusKv(room) {
  const rt = room.rt;
  const cfg = room.cfg;
  const nd = (v) => (missing(v) || v === '' ? 'N/D' : v);
  const rows = [];
  rows.push(['Conexão', roomOnline(room) ? 'ONLINE · ' + (roomHas(rt.latencyMs) ? rt.latencyMs : '?') + ' ms' : String(rt.conn || '').toUpperCase()]);
  rows.push(['Software', rt.software ? [rt.software, rt.version, rt.edition].filter((v) => v).join(' ') : 'N/D']);
  rows.push(['Programa', nd(rt.program)]);
  rows.push(['Preview', nd(rt.previewInput)]);
  rows.push(['REC', roomWord(rt.rec) + (roomHas(rt.recDuration) ? ' · ' + fmtDur(rt.recDuration) : '')]);
  rows.push(['MultiCorder', cfg.kind === 'obs' ? 'N/A' : roomWord(rt.multi)]);
  rows.push(['Transmissão', roomWord(rt.stream)]);
  rows.push(['Arquivo', nd(roomFileName(rt.recFile))]);
  rows.push(['Tamanho / escrita', roomHas(rt.recBytes) ? (rt.recBytes / 1073741824).toFixed(2) + ' GB' + (roomHas(rt.recRateMbps) ? ' · ' + num(rt.recRateMbps, 1) + ' Mbps' : '') : 'N/D']);
  let disk = 'N/D';
  if (roomHas(rt.diskFreePct)) disk = num(rt.diskFreePct, 0) + '%' + (roomHas(rt.diskFreeGb) ? ' · ' + gb(rt.diskFreeGb) : '');
  else if (roomHas(rt.diskFreeGb)) disk = gb(rt.diskFreeGb);
  rows.push(['Disco', disk]);
  rows.push(['CPU', roomHas(rt.cpu) ? num(rt.cpu, 0) + '%' : 'N/D']);
  rows.push(['FPS', roomHas(rt.fps) ? num(rt.fps, 2) : 'N/D']);
  rows.push(['Agente', rt.agent ? rt.agent.hostname + ' · v' + rt.agent.version : 'não detectado']);
  rows.push(['Última resposta', parseTime(rt.lastOk) ? fmtTime(rt.lastOk) + ' (' + ago(rt.lastOk) + ')' : '—']);
  return html`<dl class="kv">${rows.map((r) => html`<dt>${r[0]}</dt><dd>${r[1]}</dd>`)}</dl>`;
}

function roomFocusConds(room) {
  const conds = Array.isArray(room.rt.conditions) ? room.rt.conditions : [];
  if (conds.length === 0) return html`<div class="notice green">✓ Condições esperadas OK</div>`;
  return html`<div class="r-rows">${conds.map((c) => html`<div class="r-row"><div><b>${c.text}</b><small>${
      c.confirmed ? 'confirmada' : 'verificando'} desde ${fmtTime(c.since)}</small></div>${
      c.level === 'danger' ? html`<span class="pill red">CRÍTICO</span>` : html`<span class="pill amber">ATENÇÃO</span>`}</div>`)}</div>`;
}

let roomFocusParts = null;

function roomFocusSkeleton() {
  const box = $('focusBox');
  box.__markup = null;
  box.innerHTML = '<div class="f-head"></div><div class="f-cols"><div class="f-left"><div class="room-media f-media"><div class="media-slot"></div>' +
      '<div class="overlay"></div></div><div class="room-states f-states"></div><div class="f-conds"></div></div>' +
      '<div class="f-right"><div class="f-audio"></div><div class="f-kv"></div></div></div>';
  roomFocusParts = {
    head: box.querySelector('.f-head'),
    slot: box.querySelector('.media-slot'),
    overlay: roomOverlayView(box.querySelector('.overlay')),
    states: roomStatesView(box.querySelector('.f-states')),
    conds: box.querySelector('.f-conds'),
    audio: box.querySelector('.f-audio'),
    kv: box.querySelector('.f-kv'),
  };
}

function openFocus(id) {
  if (!roomById(id)) return;
  sel = id;
  save('sel', id);
  if (focusId !== id && roomFocusParts) roomClearTimer('f' + focusId);
  focusId = id;
  if (!roomFocusParts) roomFocusSkeleton();
  $('focusBack').hidden = false;
  render();
}

function closeFocus() {
  if (focusId !== null) roomClearTimer('f' + focusId);
  focusId = null;
  $('focusBack').hidden = true;
  const box = $('focusBox');
  box.innerHTML = '';
  box.__markup = null;
  roomFocusParts = null;
}

function renderFocus() {
  if (focusId === null) return;
  const room = roomById(focusId);
  if (!room) {
    closeFocus();
    return;
  }
  if (!roomFocusParts) roomFocusSkeleton();
  const p = roomFocusParts;
  const cfg = room.cfg;
  const listening = activeAudio === cfg.id;
  morph(p.head, html`<div class="f-title"><small>${roomNo(cfg.id)} / FOCO NA SALA</small><div><b>${cfg.name} · ${roomKind(room)} · ${cfg.host}:${cfg.port}</b>${
      sevBadge(room)}</div></div><div class="f-btns"><button type="button" class="btn${listening ? ' primary' : ''}" data-act="toggleAudio">${
      listening ? '■ Parar áudio' : '♫ Ouvir'}</button><button type="button" class="btn icon" data-act="roomFocusSettings" title="Configurar sala">⚙</button><button type="button" class="btn" data-act="closeFocus">✕ Fechar <kbd>Esc</kbd></button></div>`);
  const hasMedia = roomMedia(p.slot, room, 'f' + cfg.id);
  roomOverlayUpdate(p.overlay, room, hasMedia);
  roomStatesUpdate(p.states, room);
  morph(p.conds, roomFocusConds(room));
  const rt = room.rt;
  morph(p.audio, html`<div class="insp-label"><span>ÁUDIO L / R (dBFS)</span></div><div class="f-meters"><div class="f-scale">${
      [0, -12, -24, -36, -48, -60].map((v) => html`<span>${v}</span>`)}</div>${roomFocusMeter('L', rt.audioL)}${
      roomFocusMeter('R', missing(rt.audioR) ? rt.audioL : rt.audioR)}</div>`);
  morph(p.kv, roomFocusKv(room));
}

// ---- listening -----------------------------------------------------------------

let roomListenVia = null;
let roomListenToken = 0;

// Stops every sound of the room views: the audio element and every video.
function roomStopAudio() {
  roomListenToken++;
  const audio = $('listenAudio');
  audio.pause();
  if (audio.hasAttribute('src')) {
    audio.removeAttribute('src');
    audio.load();
  }
  for (const video of document.querySelectorAll('#grid video, #focusBox video')) video.muted = true;
  activeAudio = null;
  roomListenVia = null;
}

function roomListenRedraw() {
  renderInspector();
  if (focusId !== null) renderFocus();
}

function toggleAudio() {
  const room = roomShown();
  if (!room) return;
  const id = room.cfg.id;
  if (activeAudio === id) {
    roomStopAudio();
    roomListenRedraw();
    return;
  }
  roomStopAudio();
  const token = roomListenToken;
  if (validUrl(room.cfg.audioUrl)) {
    const audio = $('listenAudio');
    audio.src = room.cfg.audioUrl;
    audio.volume = 0.9;
    roomListenVia = 'audio';
    Promise.resolve()
        .then(() => audio.play())
        .then(() => {
          if (token !== roomListenToken) return;
          activeAudio = id;
          roomListenRedraw();
        })
        .catch(() => {
          if (token !== roomListenToken) return;
          roomStopAudio();
          roomListenRedraw();
          toast('Não foi possível reproduzir esta fonte de áudio. Use MP3/AAC/Opus/WebM, Icecast ou gateway WebRTC.', true);
        });
    return;
  }
  const tile = tiles.get(id);
  const video = tile ? tile.querySelector('video') : null;
  if (video) {
    video.muted = false;
    video.volume = 0.9;
    video.play().catch(() => {});
    activeAudio = id;
    roomListenVia = 'video';
    roomListenRedraw();
    return;
  }
  toast('Sem fonte de áudio para escuta. Configure “URL de pré-escuta” ou uma prévia de vídeo com áudio na sala.', true);
}

// ---- panel, columns, selection ---------------------------------------------------

function selectRoom(id) {
  sel = id;
  save('sel', id);
  render();
}

function showDetail(tab) {
  if (!['telemetry', 'destinations', 'alerts'].includes(tab)) return;
  detailTab = tab;
  renderInspector();
}

function toggleInspector() {
  hideInspector = !hideInspector;
  save('hideInspector', hideInspector);
  render();
}

function setCols(value) {
  const v = Number(value);
  colsOverride = [0, -1, 2, 3, 4, 5].includes(v) ? v : 0;
  save('cols', colsOverride);
  render();
}

// ---- handlers ------------------------------------------------------------------

actions.roomSelect = (el) => selectRoom(Number(el.dataset.id));
dblActions.roomFocus = (el) => openFocus(Number(el.dataset.id));
actions.openFocus = (el) => openFocus(Number(el.dataset.id));
actions.closeFocus = () => closeFocus();
// Only a click on the dark backdrop itself, not inside the box.
actions.focusBackdrop = (el, event) => {
  if (event.target === el) closeFocus();
};
actions.roomFocusSettings = () => {
  closeFocus();
  openSettings('room');
};
actions.showDetail = (el) => showDetail(el.dataset.arg);
actions.toggleInspector = () => toggleInspector();
actions.toggleAudio = () => toggleAudio();
changeActions.setCols = (el) => setCols(el.value);
actions.roomOnboard = (el) => {
  const what = el.dataset.arg;
  if (what === 'scan') {
    openSettings('discovery');
    if (typeof startScan === 'function') startScan();
  } else if (what === 'agents') {
    openSettings('agents');
  } else if (what === 'room') {
    openSettings('room');
  } else if (what === 'demo') {
    setMode('demo');
  }
};

// Enter on a focused card selects it, like a click.
$('grid').addEventListener('keydown', (event) => {
  if (event.key !== 'Enter') return;
  const card = event.target instanceof Element ? event.target.closest('.room[data-id]') : null;
  if (card && card === event.target) selectRoom(Number(card.dataset.id));
});
