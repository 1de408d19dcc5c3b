// The frame: chrome, KPI strip, incident log, connection bar, sounds,
// keyboard and the video wall.

// ---- small writers -----------------------------------------------------------

// Each region of the frame is touched only when its text or attribute really
// changes, so a snapshot that changes nothing writes nothing.
const frameText = setText;
const frameAttr = setAttr;
const frameHidden = setHidden;

// ---- sounds ------------------------------------------------------------------

let frameAudio = null;
// Tones scheduled and not yet ended: the engine runs only while this is above
// zero. A running audio engine keeps a thread of the browser busy even in
// silence, all day on the screen that shows the dashboard.
let frameTonesPending = 0;

function frameAudioContext() {
  if (frameAudio) return frameAudio;
  const Engine = window.AudioContext || window.webkitAudioContext;
  if (!Engine) return null;
  try {
    frameAudio = new Engine();
  } catch (e) {
    frameAudio = null;
  }
  frameAudioIdle();
  return frameAudio;
}

// Suspends the engine when nothing is playing; a refusal leaves it as it is.
function frameAudioIdle() {
  const ctx = frameAudio;
  if (!ctx || frameTonesPending > 0 || ctx.state !== 'running' || typeof ctx.suspend !== 'function') return;
  Promise.resolve()
      .then(() => ctx.suspend())
      .catch(() => {});
}

// Resumes the engine for a sound. Called whatever the state says: a suspend
// asked for a moment ago may not show in the state yet, and the engine takes
// the two requests in order.
function frameAudioWake(ctx) {
  if (typeof ctx.resume !== 'function') return;
  Promise.resolve()
      .then(() => ctx.resume())
      .catch(() => {});
}

// Browsers start the audio engine suspended until the user touches the page:
// a press unlocks it (resume), and it goes back to sleep until a sound plays.
document.addEventListener('pointerdown', () => {
  const ctx = frameAudioContext();
  if (!ctx || ctx.state !== 'suspended' || typeof ctx.resume !== 'function') return;
  Promise.resolve()
      .then(() => ctx.resume())
      .then(() => frameAudioIdle())
      .catch(() => {});
}, true);

function frameSoundsOn() {
  return !!(snap && snap.settings && snap.settings.sound === true && !soundMuted);
}

// Square-wave tones one after another, each with a short exponential attack
// and release so it does not click. A refused or missing engine stays silent.
function beep(frequencies, duration = 0.18, gap = 0.06, volume = 0.22) {
  try {
    const ctx = frameAudioContext();
    if (!ctx) return;
    // A suspended engine's clock stands still, so the tones scheduled below
    // start once it runs again.
    frameAudioWake(ctx);
    let at = ctx.currentTime + 0.02;
    for (const f of frequencies) {
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = 'square';
      osc.frequency.value = f;
      gain.gain.setValueAtTime(0.0001, at);
      gain.gain.exponentialRampToValueAtTime(volume, at + 0.012);
      gain.gain.exponentialRampToValueAtTime(0.0001, at + duration);
      osc.connect(gain);
      gain.connect(ctx.destination);
      frameTonesPending++;
      osc.onended = () => {
        frameTonesPending = Math.max(0, frameTonesPending - 1);
        frameAudioIdle();
      };
      osc.start(at);
      osc.stop(at + duration + 0.03);
      at += duration + gap;
    }
  } catch (e) {
    // Sound is a courtesy: the toast and the page still tell the operator.
  }
}

function alarm() {
  lastAlarm = Date.now();
  beep([880, 660, 880, 660], 0.16, 0.05, 0.25);
}

function toggleSound() {
  soundMuted = !soundMuted;
  save('soundMuted', soundMuted);
  if (!soundMuted) beep([660], 0.08);
  if (snap) renderChrome();
  toast(soundMuted ? 'Som dos alertas silenciado nesta tela.' : 'Som dos alertas ativado nesta tela.');
}

// ---- per snapshot --------------------------------------------------------------

let frameAgentsSig = null;

function onSnap() {
  const incidents = Array.isArray(snap.incidents) ? snap.incidents : [];
  for (const inc of incidents) {
    if (!inc || typeof inc !== 'object') continue;
    const seen = known.get(inc.id);
    if (!seen) {
      known.set(inc.id, {rec: !!inc.recoveredAt});
      if (primed && !inc.recoveredAt) {
        if (inc.level === 'danger') {
          if (frameSoundsOn()) alarm();
          toast('● FALHA · ' + inc.roomName + ' · ' + inc.text, true);
        } else {
          if (frameSoundsOn()) beep([740], 0.14);
          toast('▲ ' + inc.roomName + ' · ' + inc.text);
        }
      }
    } else if (!seen.rec && inc.recoveredAt) {
      seen.rec = true;
      if (primed && inc.closeReason === 'recuperado' && frameSoundsOn()) beep([523, 784], 0.11, 0.04, 0.12);
    }
  }
  primed = true;
  render();
  beatWithSnapshot();

  // The agents tab shows connection and approval; rebuild it when those move.
  const agents = Array.isArray(snap.agents) ? snap.agents : [];
  const sig = JSON.stringify(agents.map((a) => [a.agentId, a.connected, a.approved, a.roomId]));
  if (sig !== frameAgentsSig) {
    frameAgentsSig = sig;
    if (drawerOpen() && settingsTab === 'agents') renderSettings();
  }
}

// ---- the page's own beat -------------------------------------------------------

// What the page changes without a snapshot (the clock, the connection bar,
// the REC dot and the alarm glow) changes together, in one beat about every
// half second: a snapshot that arrives once most of a beat has gone takes the
// beat with it, and without snapshots the beat comes by itself a little
// later. The browser then draws one frame for both instead of one for each;
// at 64 rooms every frame costs the page's whole paint, whatever changed.
const frameBeatMs = 500;
let frameBeatAt = 0;
let frameBeatTimer = 0;
let frameBeats = 0;

function beat() {
  frameBeats += 1;
  // The REC dot blinks about once a second; the alarm glow lights for one
  // beat in three, a pulse every second and a half or so.
  document.body.classList.toggle('tally-off');
  document.body.classList.toggle('pulse-on', frameBeats % 3 === 0);
  tick();
  startBeat();
}

// A beat has just been (or the page has just started): the next comes by
// itself a little more than a beat from now.
function startBeat() {
  frameBeatAt = Date.now();
  clearTimeout(frameBeatTimer);
  frameBeatTimer = setTimeout(beat, frameBeatMs * 1.2);
}

function beatWithSnapshot() {
  if (Date.now() - frameBeatAt >= frameBeatMs * 0.8) beat();
}

function tick() {
  frameText($('clock'), fmtTime(new Date()));
  renderConn();
  if (snap && snap.armedNow === true && Number(snap.unackedCritical) > 0 && frameSoundsOn()) {
    const every = Number(snap.event && snap.event.criticalSeconds) || 20;
    if (Date.now() - lastAlarm > every * 1000) alarm();
  }
}

// ---- connection bar ----------------------------------------------------------------

function renderConn() {
  const bar = $('connBar');
  const stale = Date.now() - lastMsgAt > 9000;
  if (!snap || (!stale && connOk)) {
    frameHidden(bar, true);
    return;
  }
  frameText(bar, '⚠ SEM COMUNICAÇÃO COM A CENTRAL — última atualização ' + fmtTime(lastGoodAt) + ' (' + ago(lastGoodAt) +
      '). Os estados exibidos podem estar desatualizados.');
  frameHidden(bar, false);
}

// ---- unsaved configuration ------------------------------------------------------------

// While config.json lacks changes that are live (the disk refused the save),
// the warning stays up: the central says so in every snapshot until a save
// succeeds. The reason is outside text and goes in as text.
function renderSaveBar() {
  const bar = $('saveBar');
  const reason = snap && typeof snap.configSaveError === 'string' ? snap.configSaveError : null;
  if (reason === null) {
    frameHidden(bar, true);
    return;
  }
  frameText(bar, '⚠ CONFIGURAÇÃO NÃO SALVA — as alterações valem agora, mas não foram gravadas em config.json (' +
      reason + ') e se perdem se a central reiniciar. A central tenta gravar de novo.');
  frameHidden(bar, false);
}

// ---- chrome --------------------------------------------------------------------------

const frameProfiles = {record: 'Gravação', stream: 'Transmissão', hybrid: 'Híbrido'};

function frameSubtitle() {
  const rooms = snap.rooms;
  const configured = rooms.filter((r) => r.rt && r.rt.conn !== 'unconfigured' && r.rt.conn !== 'disabled').length;
  const ev = snap.event || {};
  const profile = frameProfiles[ev.profile] || (ev.profile === undefined || ev.profile === null ? '' : String(ev.profile));
  let text = configured + ' de ' + rooms.length + ' fontes configuradas · Perfil ' + profile + ' · ' +
      (snap.mode === 'demo' ? 'Ambiente de demonstração' : 'Consulta real somente leitura');
  if (ev.scheduleStart || ev.scheduleEnd) {
    const bound = (v) => (v ? String(v).replace('T', ' ') : '…');
    text += ' · Janela ' + bound(ev.scheduleStart) + ' → ' + bound(ev.scheduleEnd);
  }
  return text;
}

function renderChrome() {
  const demo = snap.mode === 'demo';
  const ev = snap.event || {};
  const settings = snap.settings || {};

  const badge = $('modeBadge');
  frameText(badge, demo ? 'DEMO' : 'LEITURA REAL');
  frameAttr(badge, 'class', demo ? 'badge amber' : 'badge green');

  const connect = $('connectBtn');
  frameText(connect, demo ? '⌁ Conectar fontes reais' : '◉ Leitura real ativa');
  frameAttr(connect, 'class', demo ? 'btn primary' : 'btn live');
  frameAttr(connect, 'title', demo ? 'Sair da demonstração e monitorar vMix/OBS reais' : 'Clique para voltar ao modo demonstração');

  const arm = $('armBtn');
  if (snap.armedNow === true) {
    frameText(arm, '● ALERTAS ARMADOS');
    frameAttr(arm, 'class', 'btn danger');
    frameAttr(arm, 'title', 'Clique para desarmar (preparação / encerramento)');
  } else {
    frameText(arm, ev.armed === true ? '◌ FORA DA JANELA' : '○ ALERTAS DESARMADOS');
    frameAttr(arm, 'class', 'btn warn');
    frameAttr(arm, 'title', 'Clique para armar os alertas');
  }

  frameAttr($('modeDot'), 'class', demo ? 'dot amber' : 'dot green');
  const modeTitle = $('modeTitle');
  frameText(modeTitle, demo ? 'MODO DEMONSTRAÇÃO' : 'LEITURA REAL ATIVA');
  frameAttr(modeTitle, 'class', demo ? 'amber' : 'green');
  frameText($('modeNote'), demo ?
      'Estados e métricas simulados. Nenhuma fonte conectada ou gravação controlada.' :
      'Somente leitura: vMix (API XML) e OBS (WebSocket). Métricas sem fonte aparecem como N/D. Alertas ' +
          (snap.armedNow === true ? 'armados' : 'desarmados') + '.');

  // A blank event name would leave the heading empty; keep the initial title.
  const name = typeof ev.name === 'string' && ev.name.trim() !== '' ? ev.name : 'Central de Monitoramento';
  frameText($('eventTitle'), name);
  const critical = Number(snap.unackedCritical) || 0;
  const title = (critical > 0 ? '(' + critical + ') ' : '') + 'TARVO · Vondra Monitor';
  if (document.title !== title) document.title = title;
  frameText($('subtitle'), frameSubtitle());

  frameText($('soundBtn'), soundMuted || settings.sound !== true ? '🔕' : '🔔');
  frameHidden($('demoTools'), !demo);
  const cols = $('colsSel');
  if (cols.value !== String(colsOverride)) cols.value = String(colsOverride);
  $('workspace').classList.toggle('no-insp', !!hideInspector);
  frameText($('panelToggle'), hideInspector ? '◧ Mostrar painel' : '◧ Ocultar painel');

  const incidents = Array.isArray(snap.incidents) ? snap.incidents : [];
  const open = incidents.filter((i) => i && !i.recoveredAt).length;
  const agents = Array.isArray(snap.agents) ? snap.agents : [];
  const waiting = agents.filter((a) => a && a.connected === true && a.approved !== true).length;
  frameText($('badgeOpen'), open);
  frameHidden($('badgeOpen'), open === 0);
  frameText($('badgeAgents'), waiting);
  frameHidden($('badgeAgents'), waiting === 0);
  frameText($('agentBarText'), '⇅ ' + waiting + ' agente(s) de sala aguardando aprovação nesta central.');
  frameHidden($('agentBar'), waiting === 0);

  renderSaveBar();

  frameText($('footStatus'), 'v' + snap.version + ' · ' +
      (demo ? 'Leituras simuladas não representam fontes reais' : 'Atualizado ' + fmtTime(snap.serverTime)) + ' · porta ' +
      snap.port);
}

// ---- KPI strip -----------------------------------------------------------------------

// One of the three "active" tiles: rooms online with the state on and
// monitored for it, over the rooms monitored for it.
function frameActiveTile(rooms, k, state, countsFor, label, caption, offCaption) {
  const ev = snap.event || {};
  if (!(ev.monitor && ev.monitor[k])) return {label, value: '—', colour: 'cyan', caption: offCaption};
  const active = rooms.filter((r) => r.rt.conn === 'online' && r.rt[state] === 'on' && monitored(r, k)).length;
  const of = rooms.filter((r) => monitored(r, k) && countsFor(r)).length;
  return {label, value: String(active) + (of > 0 ? ' / ' + of : ''), colour: 'cyan', caption};
}

function frameKpiTiles() {
  const rooms = snap.rooms.filter((r) => r.rt && r.rt.severity !== 'off');
  const good = rooms.filter((r) => r.rt.severity === 'good').length;
  const dangers = rooms.filter((r) => r.rt.severity === 'danger').length;
  const alerts = rooms.filter((r) => r.rt.severity === 'danger' || r.rt.severity === 'warn').length;
  const any = () => true;
  return [
    {label: 'Salas sem alertas', value: good + ' / ' + rooms.length, colour: good === rooms.length ? 'green' : 'amber',
      caption: 'Condições exigidas pelo evento'},
    frameActiveTile(rooms, 'record', 'rec', any, 'Gravações ativas', 'REC principal', 'Monitoramento desativado'),
    frameActiveTile(rooms, 'multi', 'multi', (r) => r.cfg.kind === 'vmix', 'MultiCorder ativo', 'Estado independente do REC',
        'Monitoramento desativado'),
    frameActiveTile(rooms, 'stream', 'stream', any, 'Transmissões', 'Salas com streaming ativo', 'Não exigidas no evento'),
    {label: 'Salas com alertas', value: String(alerts), colour: dangers > 0 ? 'red' : alerts > 0 ? 'amber' : 'green',
      caption: dangers > 0 ? dangers + ' crítica(s) · ' + (alerts - dangers) + ' atenção' : 'Críticas e atenção'},
  ];
}

function renderKpi() {
  morph($('kpis'), frameKpiTiles().map((t) => html`<div class="kpi ${t.colour}"><div class="kpi-label">${t.label}</div>
<div class="kpi-value">${t.value}</div><div class="kpi-cap">${t.caption}</div></div>`));
}

// ---- incident log ----------------------------------------------------------------------

const frameLogFilters = Object.freeze({
  __proto__: null,
  all: () => true,
  active: (i) => !i.recoveredAt,
  danger: (i) => i.level === 'danger',
  unack: (i) => !i.ackAt,
});

function frameLogRow(i) {
  const open = !i.recoveredAt;
  const danger = i.level === 'danger';
  let state;
  if (open) {
    state = html`<span class="${danger ? 'red' : 'amber'}">ATIVA</span> desde ${fmtTime(i.detectedAt)}`;
  } else {
    const took = (new Date(i.recoveredAt).getTime() - new Date(i.detectedAt).getTime()) / 1000;
    const reason = i.closeReason && i.closeReason !== 'recuperado' ? html` · ${i.closeReason}` : '';
    state = html`encerrada ${fmtTime(i.recoveredAt)} (${fmtDur(Number.isFinite(took) ? took : null)})${reason}`;
  }
  const ackText = i.ackAt ? 'ciente: ' + (i.ackBy === null || i.ackBy === undefined ? '' : i.ackBy) + ' ' + fmtTime(i.ackAt) :
                            'aguardando ciência do operador';
  const pill = open ? html`<span class="pill ${danger ? 'red' : 'amber'}">${danger ? 'CRÍTICO' : 'ATENÇÃO'}</span>` :
                      html`<span class="pill green">RECUPERADA</span>`;
  const button = i.ackAt ? html`<button type="button" class="btn log-ack" disabled>✓ Ciente</button>` :
                           html`<button type="button" class="btn log-ack" data-act="ack" data-id="${i.id}">Reconhecer</button>`;
  const rowClass = open ? (danger ? 'log-row open danger' : 'log-row open warn') : 'log-row';
  // Keyed by the incident: a new incident on top moves the rows below it
  // instead of rewriting every row's texts.
  return html`<div class="${rowClass}" data-key="${i.id}"><span class="log-time">${fmtTime(i.detectedAt)}</span>
<div class="log-main"><div class="log-title">${i.roomName} · ${i.text}</div>
<div class="log-sub">${fmtDate(i.detectedAt)} · ${state} · ${ackText}${i.mode === 'demo' ? ' · DEMO' : ''}</div></div>
${pill}${button}</div>`;
}

function renderLog() {
  const filterSel = $('logFilterSel');
  if (filterSel.value !== logFilter) filterSel.value = logFilter;
  if (!snap) return;
  const incidents = (Array.isArray(snap.incidents) ? snap.incidents : []).filter((i) => i && typeof i === 'object');
  const list = incidents.filter(frameLogFilters[logFilter] || frameLogFilters.all);
  const rows = list.slice(0, logExpanded ? 150 : 12);
  morph($('logList'), rows.length ? rows.map(frameLogRow) : html`<div class="log-empty">Nenhuma ocorrência registrada</div>`);
  morph($('logMore'), list.length > 12 ?
      html`<button type="button" class="btn" data-act="toggleLogExpand">${
          logExpanded ? 'Mostrar menos' : 'Mostrar todas (' + list.length + ')'}</button>` :
      html``);
}

function setLogFilter(value) {
  logFilter = value in frameLogFilters ? value : 'all';
  renderLog();
}

async function ack(id, button) {
  if (button) button.disabled = true;
  const res = await api('/api/incidents/' + encodeURIComponent(id) + '/ack', {by: operatorName()});
  if (res) {
    toast('Ocorrência reconhecida (registro mantido na auditoria).');
  } else {
    // The button stays disabled until the next snapshot redraws the log; make
    // sure that snapshot does redraw it even when nothing else changed.
    $('logList').__markup = null;
  }
}

async function ackAll() {
  if (!confirm('Reconhecer todas as ocorrências pendentes?')) return;
  const res = await api('/api/incidents/ack-all', {by: operatorName()});
  if (res) toast((Number(res.count) || 0) + ' ocorrência(s) reconhecidas.');
}

async function archiveAcked() {
  const res = await api('/api/incidents/archive', {all: false});
  if (res) toast((Number(res.count) || 0) + ' ocorrência(s) ocultadas do painel. Continuam no relatório e na auditoria.');
}

// ---- navigation -----------------------------------------------------------------------

function navigate(where) {
  const alerts = where === 'alerts';
  $('navOverview').classList.toggle('active', !alerts);
  $('navAlerts').classList.toggle('active', alerts);
  if (alerts) {
    logExpanded = true;
    renderLog();
    $('logSec').scrollIntoView({behavior: 'smooth', block: 'start'});
  } else {
    window.scrollTo({top: 0, behavior: 'smooth'});
  }
}

// ---- video wall ---------------------------------------------------------------------------

function toggleWall(on) {
  const body = document.body;
  const want = typeof on === 'boolean' ? on : !body.classList.contains('wall');
  body.classList.toggle('wall', want);
  if (inDesktopWindow()) {
    // The window keeps its own full-screen state and flips it on each message.
    postToWindow('fullscreen');
    return;
  }
  try {
    if (want) {
      if (!document.fullscreenElement && document.documentElement.requestFullscreen) {
        Promise.resolve(document.documentElement.requestFullscreen()).catch(() => {});
      }
    } else if (document.fullscreenElement && document.exitFullscreen) {
      Promise.resolve(document.exitFullscreen()).catch(() => {});
    }
  } catch (e) {
    // A refused full screen leaves the wall layout in the window as it is.
  }
}

// In a browser, Escape (or the browser's own control) ends full screen
// without the page ever seeing the key; the wall ends with it, as the
// operator expects, instead of staying on in a normal window.
document.addEventListener('fullscreenchange', () => {
  if (!document.fullscreenElement && !inDesktopWindow() && document.body.classList.contains('wall')) toggleWall(false);
});

// ---- keyboard -------------------------------------------------------------------------------

function frameTyping(target) {
  if (!(target instanceof Element)) return false;
  return target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]') !== null;
}

document.addEventListener('keydown', (e) => {
  if (e.key === 'F11') {
    e.preventDefault();
    toggleWall();
    return;
  }
  if (e.key === 'Escape') {
    if (focusId !== null) closeFocus();
    else if (drawerOpen()) closeSettings();
    else if (document.body.classList.contains('wall')) toggleWall(false);
    return;
  }
  if (e.key >= '1' && e.key <= '9' && e.key.length === 1 && !e.ctrlKey && !e.altKey && !e.metaKey && !frameTyping(e.target)) {
    const room = snap && snap.rooms[Number(e.key) - 1];
    if (room) selectRoom(room.cfg.id);
  }
});

// ---- handlers -------------------------------------------------------------------------------

actions.navigate = (el) => navigate(el.dataset.arg);
actions.toggleSound = () => toggleSound();
actions.toggleWall = () => toggleWall();
actions.ack = (el) => ack(Number(el.dataset.id), el);
actions.ackAll = () => ackAll();
actions.archiveAcked = () => archiveAcked();
actions.toggleLogExpand = () => {
  logExpanded = !logExpanded;
  renderLog();
};
changeActions.setLogFilter = (el) => setLogFilter(el.value);
