// The drawer's event, room and rules tabs, and the operator actions outside
// it (mode, arming, reports, demonstration scenarios).
//
// The forms are built from the latest snapshot through `html` (room, host,
// destination and input names, test replies and error texts are outside
// input) and read back from their inputs only when an action runs; the
// central answers every change with a new snapshot, so nothing here applies a
// change to the page by itself.

// The room being edited (a deep copy of a `Room`, id 0 for a new one) and the
// last connection-test reply shown under it.
let draft = null;
let testRes = null;
let testBusy = false;

const drProfiles = [['record', 'Gravação'], ['stream', 'Transmissão'], ['hybrid', 'Híbrido']];
const drCols = [[0, 'Automático'], [2, '2 colunas'], [3, '3 colunas'], [4, '4 colunas'], [5, '5 colunas'], [6, '6 colunas']];
const drKinds = [['vmix', 'vMix (API HTTP XML)'], ['obs', 'OBS Studio (WebSocket v5)'], ['none', 'Sem conector (somente manual)']];
const drVias = [
  ['direct', 'Direto: a central consulta o vMix/OBS pela rede'],
  ['agent', 'Via agente: o agente da sala envia os dados'],
];
const drPreviewKinds = [
  ['auto', 'Automática (OBS: captura da cena)'],
  ['video', 'Vídeo HTML5 (MP4/WebM)'],
  ['image', 'Imagem / MJPEG / snapshot'],
  ['iframe', 'Página incorporada (WebRTC…)'],
  ['none', 'Sem prévia'],
];
const drDestKinds = [
  ['manual', 'Manual'],
  ['vmix-channel', 'Canal vMix'],
  ['obs-stream', 'Saída OBS'],
  ['http', 'URL HTTP'],
  ['youtube', 'YouTube'],
];
const drMonitorRows = [
  ['record', 'Gravação principal', 'Avisar quando REC parar, pausar ou o arquivo não crescer'],
  ['multi', 'MultiCorder', 'Monitorado separadamente do REC principal (vMix)'],
  ['stream', 'Transmissões', 'Avisar se o streaming esperado parar ou um destino obrigatório falhar'],
  ['srt', 'Recepção / saída SRT', 'Entradas SRT listadas em cada sala'],
  ['audio', 'Integridade de áudio', 'Sinalizar silêncio prolongado e master mutado'],
];
const drExpectRows = [
  ['record', 'REC obrigatório', 'Aciona falha quando parado/pausado'],
  ['multi', 'MultiCorder obrigatório', 'Independente do REC (apenas vMix)'],
  ['stream', 'Transmissão obrigatória', 'Pode ter vários destinos'],
  ['srt', 'SRT obrigatório', 'Informe as entradas SRT abaixo'],
  ['audio', 'Áudio obrigatório', 'Alerta de silêncio / master mutado'],
];
// [id, label, event member, min, max, step, hint]
const drRuleFields = [
  ['ruConfirm', 'Confirmar falha após (s)', 'confirmSeconds', 1, 600, 1, 'Evita alarmes por oscilações rápidas'],
  ['ruOffline', 'Máquina offline após (s)', 'offlineSeconds', 2, 600, 1, 'Heartbeat perdido com reconfirmação'],
  ['ruSilence', 'Silêncio após (s)', 'silenceSeconds', 3, 3600, 1, ''],
  ['ruSilenceDb', 'Limiar de silêncio (dBFS)', 'silenceDb', -90, -10, 1, ''],
  ['ruStall', 'Arquivo parado após (s)', 'recStallSeconds', 5, 3600, 1, 'Requer agente na máquina'],
  ['ruCritical', 'Repetir alarme sonoro a cada (s)', 'criticalSeconds', 3, 600, 1, 'Enquanto houver crítico não reconhecido'],
  ['ruDiskWarn', 'Disco: atenção abaixo de (%)', 'diskWarnPct', 1, 90, 1, ''],
  ['ruDiskCrit', 'Disco: crítico abaixo de (%)', 'diskCritPct', 1, 90, 1, ''],
  ['ruDrop', 'Quadros perdidos: atenção acima de (%)', 'dropWarnPct', 0.1, 50, 0.1, 'OBS (render + saída)'],
];

// ---- small form helpers ------------------------------------------------------

function drOptions(pairs, value) {
  return pairs.map(([v, label]) => html`<option value="${v}"${String(v) === String(value) ? html` selected` : ''}>${label}</option>`);
}

// The column choices, plus a stored width the selector does not offer (1, or
// one written into config.json by hand): saving the profile must not turn it
// into another width the operator never chose.
function drColsOptions(value) {
  const cols = Number(value) || 0;
  const pairs = drCols.slice();
  if (!pairs.some(([v]) => v === cols)) {
    pairs.push([cols, cols === 1 ? '1 coluna' : cols + ' colunas']);
    pairs.sort((a, b) => a[0] - b[0]);
  }
  return drOptions(pairs, cols);
}

function drNumberInput(id, value, min, max, step) {
  return html`<input type="number" id="${id}" value="${missing(value) ? '' : value}" min="${min}"${
      max === null ? '' : html` max="${max}"`} step="${step}">`;
}

function drVal(id) {
  const el = $(id);
  return el ? el.value : '';
}

function drChecked(id) {
  const el = $(id);
  return !!(el && el.checked);
}

function drGroup(title, body) {
  return html`<div class="group"><div class="group-title">${title}</div>${body}</div>`;
}

function drWaiting() {
  return html`<p class="muted">Conectando à central…</p>`;
}

// ---- operator actions outside the drawer ---------------------------------------

// Others call it (the onboarding card, the discovery tab); resolves to the
// central's reply, or null when the request failed.
async function setMode(mode) {
  const res = await api('/api/mode', {mode});
  if (res) {
    const now = typeof res.mode === 'string' ? res.mode : mode;
    toast(now === 'demo' ? 'Modo demonstração: dados simulados.' : 'Leitura real ativada: consultando vMix/OBS (somente leitura).');
  }
  return res;
}

async function toggleMode() {
  if (!snap) return null;
  if (snap.mode === 'real') {
    if (!confirm('Voltar ao modo DEMONSTRAÇÃO?\n\nO monitoramento real das salas será pausado.')) return null;
    return setMode('demo');
  }
  return setMode('real');
}

async function toggleArm() {
  if (!snap) return;
  const armed = !(snap.event && snap.event.armed);
  if (!armed &&
      !confirm('Desarmar os alertas?\n\nUse em preparação ou após o encerramento. Ocorrências abertas serão encerradas.')) {
    return;
  }
  const res = await api('/api/arm', {armed, by: operatorName()});
  if (res) toast(armed ? 'Alertas ARMADOS.' : 'Alertas desarmados (modo preparação).');
}

// On the central's own machine the report is saved (and shown) there; a
// remote browser downloads it instead.
async function exportReport(fmt) {
  if (isLocal()) {
    const res = await api('/api/report/save', {fmt, open: true});
    if (res) toast('Relatório salvo: ' + (res.path || ''));
    return;
  }
  window.open('/api/report?fmt=' + encodeURIComponent(fmt) + '&download=' + (fmt === 'html' ? 0 : 1), '_blank');
}

async function applyScenario() {
  const scenario = drVal('scenarioSel');
  const roomId = sel;
  const res = await api('/api/demo/scenario', {roomId, scenario});
  if (!res) return;
  const room = roomById(roomId);
  toast((room ? room.cfg.name : 'Sala ' + roomNo(roomId)) + ': ' + (res.label || scenario) + ' (simulado).');
}

actions.toggleMode = () => toggleMode();
actions.toggleArm = () => toggleArm();
actions.exportReport = (el) => exportReport(el.dataset.arg);
actions.applyScenario = () => applyScenario();

// ---- event tab ---------------------------------------------------------------

tabBuilders.event = () => {
  if (!snap) return drWaiting();
  const ev = snap.event || {};
  const monitor = ev.monitor || {};
  const operator = operatorName();
  return html`
    <div class="dr-grid2">
      ${field('Nome do evento', html`<input type="text" id="evName" maxlength="120" value="${ev.name}">`)}
      ${field('Perfil operacional', html`<select id="evProfile" data-change="profilePreset">${drOptions(drProfiles, ev.profile)}</select>`)}
      ${field('Colunas do multiview', html`<select id="evCols">${drColsOptions(ev.cols)}</select>`)}
      ${field('Nome do operador (para reconhecimentos)', html`<input type="text" id="evOperator" maxlength="60" value="${operator}">`)}
    </div>
    ${drGroup('O que deve ser obrigatório?', drMonitorRows.map(([k, label, text]) => switchRow('evMon_' + k, label, text, !!monitor[k])))}
    ${drGroup('Janela operacional (opcional)', html`<div class="dr-grid2">
      ${field('Início', drScheduleInput('evStart', ev.scheduleStart), 'Antes do início não há alarmes (preparação)')}
      ${field('Término', drScheduleInput('evEnd', ev.scheduleEnd), 'Após o término os alertas param automaticamente')}
    </div>`)}
    <div class="row-buttons">
      <button type="button" class="btn primary" data-act="saveEvent">Salvar perfil</button>
      <button type="button" class="btn" data-act="exportConfig">Exportar configuração</button>
      <button type="button" class="btn" data-act="openImport">Importar configuração</button>
      <button type="button" class="btn danger" data-act="resetStats">Novo evento: zerar contadores</button>
    </div>
    <p class="dr-help">O evento define os tipos de verificação. Em cada sala você escolhe quais serviços são esperados. “Não exigido” nunca aparece como falha.</p>`;
};

// The schedule fields and the stored bound each was built from. The
// browser's field shows only its own form (no time zone, seconds only when
// not zero): a stored bound it cannot show reads back as another text or as
// empty, so a bound is sent from the field only once the operator has
// edited it; until then the stored text is kept and shown under the field.
const drScheduleFields = [['evStart', 'scheduleStart'], ['evEnd', 'scheduleEnd']];

function drScheduleInput(id, stored) {
  return html`<input type="datetime-local" id="${id}" value="${stored}" data-change="scheduleEdited"><small class="hint dr-kept" id="${
      id}Kept" hidden>Valor salvo: ${stored} — mantido enquanto este campo não for alterado.</small>`;
}

tabAfter.event = () => {
  const ev = (snap && snap.event) || {};
  for (const [id, key] of drScheduleFields) {
    const input = $(id);
    const kept = $(id + 'Kept');
    const stored = typeof ev[key] === 'string' ? ev[key] : '';
    if (input && kept) kept.hidden = stored === '' || input.value === stored;
  }
};

changeActions.scheduleEdited = (el) => {
  el.dataset.edited = 'true';
  const kept = $(el.id + 'Kept');
  if (kept) kept.hidden = true;
};

function drScheduleValue(id, stored) {
  const input = $(id);
  if (input && input.dataset.edited === 'true') return input.value;
  return typeof stored === 'string' ? stored : '';
}

// The profile sets record / MultiCorder / streams; SRT and audio stay.
function profilePreset() {
  const profile = drVal('evProfile');
  const set = (k, on) => {
    const el = $('evMon_' + k);
    if (el) el.checked = on;
  };
  if (profile === 'record') {
    set('record', true);
    set('multi', true);
    set('stream', false);
  } else if (profile === 'stream') {
    set('record', false);
    set('multi', false);
    set('stream', true);
  } else if (profile === 'hybrid') {
    set('record', true);
    set('multi', true);
    set('stream', true);
  }
}

async function saveEvent() {
  if (!snap) return;
  const monitor = {};
  for (const [k] of drMonitorRows) monitor[k] = drChecked('evMon_' + k);
  const event = {
    ...snap.event,
    name: drVal('evName').trim(),
    profile: drVal('evProfile'),
    cols: numberValue('evCols'),
    monitor: {...(snap.event && snap.event.monitor), ...monitor},
    scheduleStart: drScheduleValue('evStart', snap.event && snap.event.scheduleStart),
    scheduleEnd: drScheduleValue('evEnd', snap.event && snap.event.scheduleEnd),
  };
  const operator = drVal('evOperator').trim() || 'Operador';
  const settings = snap.settings || {};
  const saved = await api('/api/event', event);
  let operatorSaved = true;
  if (operator !== settings.operator) operatorSaved = !!(await api('/api/settings', {settings: {...settings, operator}}));
  // A refused operator name keeps the drawer open with its error toast and
  // the form as typed.
  if (saved && operatorSaved) {
    toast('Perfil do evento salvo.');
    closeSettings();
  }
}

async function resetStats() {
  if (!confirm('Zerar os contadores de tempo (uptime, REC, falhas) para um novo evento?\n\nO histórico de ocorrências e a auditoria são mantidos.')) return;
  const res = await api('/api/stats/reset', {});
  if (res) toast('Contadores zerados.');
}

// The export is saved byte for byte as the central wrote it.
async function exportConfig() {
  let text;
  try {
    const res = await fetch('/api/config/export', {cache: 'no-store'});
    if (res.status === 401) {
      goLogin();
      return;
    }
    text = await res.text();
    if (!res.ok) {
      let reason = 'HTTP ' + res.status;
      try {
        const data = JSON.parse(text);
        if (data && typeof data.error === 'string' && data.error !== '') reason = data.error;
      } catch (e) {
        // Not JSON: the status says enough.
      }
      throw new Error(reason);
    }
  } catch (e) {
    toast('Falha ao exportar: ' + (e && e.message ? e.message : String(e)), true);
    return;
  }
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([text], {type: 'application/json'}));
  link.download = 'vondra-ops-config.json';
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  toast('Configuração exportada (sem senhas).');
}

function openImport() {
  const input = $('importFile');
  input.value = '';
  input.click();
}

async function importConfig(file) {
  let parsed;
  try {
    parsed = JSON.parse(await file.text());
  } catch (e) {
    toast('Arquivo inválido: ' + (e && e.message ? e.message : String(e)), true);
    return;
  }
  // null would travel as no body at all; a bare number or text is no
  // configuration either.
  if (parsed === null || typeof parsed !== 'object') {
    toast('Arquivo inválido: o arquivo não contém um objeto JSON', true);
    return;
  }
  const ev = parsed.event;
  const name = ev && typeof ev === 'object' && typeof ev.name === 'string' && ev.name !== '' ? ev.name : 'configuração';
  const count = Array.isArray(parsed.rooms) ? parsed.rooms.length : 0;
  if (!confirm('Importar "' + name + '" com ' + count + ' salas? A configuração atual de salas será substituída.')) return;
  const res = await api('/api/config/import', parsed);
  if (!res) return;
  toast('Configuração importada.');
  closeSettings();
}

// The picker is emptied once read, so the same file can be chosen again.
$('importFile').addEventListener('change', (event) => {
  const input = event.target;
  const file = input.files && input.files[0];
  if (!file) return;
  importConfig(file).finally(() => {
    input.value = '';
  });
});

actions.saveEvent = () => saveEvent();
actions.exportConfig = () => exportConfig();
actions.openImport = () => openImport();
actions.resetStats = () => resetStats();
changeActions.profilePreset = () => profilePreset();

// ---- rules tab -----------------------------------------------------------------

tabBuilders.rules = () => {
  if (!snap) return drWaiting();
  const ev = snap.event || {};
  const sound = !!(snap.settings && snap.settings.sound);
  return html`
    ${drGroup('Tempos de confirmação', html`<div class="dr-grid2">${
      drRuleFields.map(([id, label, key, min, max, step, hint]) => field(label, drNumberInput(id, ev[key], min, max, step), hint))}</div>`)}
    ${drGroup('Notificação', switchRow('ruSound', 'Alarme sonoro na central', 'Bipe duplo em falhas críticas, repetido até o reconhecimento', sound))}
    <div class="row-buttons"><button type="button" class="btn primary" data-act="saveRules">Salvar regras</button></div>
    <p class="dr-help">Ocorrências ficam visíveis até o reconhecimento; reconhecer registra ciência sem apagar o problema. Ao recuperar, a ocorrência é encerrada com horário e duração (auditável). Webhook e Telegram ficam em “Sistema”.</p>`;
};

async function saveRules() {
  if (!snap) return;
  const event = {...snap.event};
  for (const [id, , key] of drRuleFields) event[key] = numberValue(id);
  const settings = {...snap.settings, sound: drChecked('ruSound')};
  const eventSaved = await api('/api/event', event);
  const settingsSaved = await api('/api/settings', {settings});
  if (eventSaved && settingsSaved) {
    toast('Regras de alerta salvas e aplicadas.');
    closeSettings();
  }
}

actions.saveRules = () => saveRules();

// ---- room tab --------------------------------------------------------------------

function drCopyRoom(room) {
  return room ? structuredClone(room.cfg) : null;
}

// The selected room, else the first one, becomes the edited room.
tabOpen.room = () => {
  draft = snap ? drCopyRoom(roomById(sel) || snap.rooms[0]) : null;
  testRes = null;
};

function drBlankRoom() {
  return {
    id: 0, name: '', kind: 'vmix', host: '', port: 8088, https: false, username: '', password: '', agentPort: 8799,
    agentToken: '', expect: {record: true, multi: true, stream: false, srt: false, audio: true}, srtInputs: [],
    preview: {kind: 'auto', url: '', refreshMs: 2000}, audioUrl: '', destinations: [], enabled: true,
    windowStart: '', windowEnd: '', notes: '', via: 'direct', agentId: '',
  };
}

function drViaHint(room) {
  if (room.via === 'agent') {
    if (room.agentId) {
      const agent = snap && Array.isArray(snap.agents) ? snap.agents.find((a) => a.agentId === room.agentId) : null;
      const who = agent && agent.hostname ? agent.hostname : room.agentId;
      return 'Agente vinculado: ' + who + ' · ' + (agent && agent.connected ? 'conectado' : 'desconectado') +
          ' — a sala é preenchida automaticamente quando o agente conecta.';
    }
    return 'Nenhum agente vinculado ainda: instale o agente na máquina da sala e aprove em “Agentes”.';
  }
  return 'Direto exige o Web Controller (8088) ou a API TCP (8099) do vMix acessível pela rede.';
}

function drSrtHint() {
  const inputs = testRes && Array.isArray(testRes.inputs) ? testRes.inputs.slice(0, 30) : [];
  const names = inputs.map((i) => (i && typeof i === 'object' ? (i.title || i.inputName || '') : '')).filter((n) => n !== '');
  if (names.length) return 'Entradas encontradas: ' + names.map(String).join(' · ');
  return 'vMix: estado da entrada (Running). OBS: estado da fonte de mídia.';
}

function drTestNotice() {
  if (!testRes) return '';
  const text = testRes.ok ? testRes.summary : testRes.error;
  const agent = typeof testRes.agent === 'string' && testRes.agent !== '' ? '\n' + testRes.agent : '';
  return html`<div class="notice ${testRes.ok ? 'green' : 'red'} dr-test" id="rmTestNotice">${missing(text) ? '' : String(text)}${agent}</div>`;
}

function renderDests() {
  const rows = draft.destinations || [];
  if (!rows.length) return html`<p class="muted dr-empty">Nenhum destino cadastrado.</p>`;
  return html`<div class="dr-dests" id="rmDests">
    <div class="dr-dest dr-dest-head"><span>Nome</span><span>Verificação</span><span>Canal</span><span>URL</span><span title="Obrigatório">Obr.</span><span></span></div>
    ${rows.map((d, i) => html`<div class="dr-dest" data-row="${i}">
      <input type="text" data-f="name" maxlength="80" value="${d.name}">
      <select data-f="kind">${drOptions(drDestKinds, d.kind)}</select>
      <input type="number" data-f="channel" min="1" max="5" step="1" value="${d.channel || 1}">
      <input type="text" data-f="url" placeholder="https://…" value="${d.url}">
      <input type="checkbox" data-f="required" title="Obrigatório"${d.required ? html` checked` : ''}>
      <button type="button" class="btn dr-x" data-act="delDest" data-i="${i}" title="Remover">✕</button>
    </div>`)}
  </div>`;
}

function drRoomSelector() {
  const rooms = snap ? snap.rooms : [];
  const options = rooms.map((r) => html`<option value="${r.cfg.id}"${r.cfg.id === draft.id ? html` selected` : ''}>${
      roomNo(r.cfg.id)} · ${r.cfg.name}${r.cfg.host ? ' — ' + r.cfg.host : ''}</option>`);
  if (draft.id === 0) options.push(html`<option value="0" selected>+ Nova sala</option>`);
  return html`<select id="rmSel" data-change="pickRoom">${options}</select>`;
}

tabBuilders.room = () => {
  if (!draft) {
    return html`<p class="muted">Nenhuma sala</p>
      <div class="row-buttons"><button type="button" class="btn" data-act="newRoom">+ Nova sala</button></div>`;
  }
  const r = draft;
  const obs = r.kind === 'obs';
  const expect = r.expect || {};
  const preview = r.preview || {};
  const passHint = r.hasPassword ?
      html`<label class="dr-check"><input type="checkbox" id="rmClearPass"> remover senha salva</label>` :
      'Armazenada criptografada (chave deste usuário em ~/.config/tarvo-vondra-monitor/secret.key)';
  return html`
    <div class="dr-grid2">
      ${field('Sala', drRoomSelector())}
      ${field('Tipo de fonte', html`<select id="rmKind" data-change="kindChanged">${drOptions(drKinds, r.kind)}</select>`)}
      ${field('Nome exibido', html`<input type="text" id="rmName" maxlength="90" value="${r.name}">`)}
      <div class="dr-switch-cell">${switchRow('rmEnabled', 'Sala ativa', 'Desmarque para pausar o monitoramento desta sala', r.enabled !== false)}</div>
    </div>
    ${field('Como a central recebe os dados', html`<select id="rmVia">${drOptions(drVias, r.via === 'agent' ? 'agent' : 'direct')}</select>`, drViaHint(r))}
    <div class="dr-grid-host">
      ${field('IP / host / DNS', html`<input type="text" id="rmHost" placeholder="192.168.0.21 ou vmix-sala1.local" value="${r.host}">`, 'Mesma rede, outra VLAN roteada, VPN ou Internet')}
      ${field('Porta', drNumberInput('rmPort', r.port, 1, 65535, 1), obs ? 'OBS padrão 4455' : 'vMix padrão 8088')}
      <div class="dr-switch-cell">${switchRow('rmHttps', 'HTTPS / WSS', 'via proxy TLS', !!r.https)}</div>
    </div>
    <div class="dr-grid2">
      ${field(obs ? 'Usuário (não usado no OBS)' : 'Usuário Web Controller',
              html`<input type="text" id="rmUser" autocomplete="off" value="${r.username}"${obs ? html` disabled` : ''}>`,
              'Somente se o vMix exigir senha')}
      ${field(obs ? 'Senha do OBS WebSocket' : 'Senha Web Controller',
              html`<input type="password" id="rmPass" autocomplete="new-password"${
                  r.hasPassword ? html` placeholder="•••••• (salva — deixe vazio para manter)"` : ''}>`,
              passHint)}
    </div>
    <div class="dr-test-line">
      <button type="button" class="btn live" id="rmTestBtn" data-act="testConn"${testBusy ? html` disabled` : ''}>⚡ Testar conexão</button>
      <span class="dr-test-status" id="rmTestStatus">${testBusy ? html`<span class="dr-spin">◌</span> testando…` : ''}</span>
    </div>
    ${drTestNotice()}
    ${drGroup('Operações esperadas nesta sala', html`<div class="dr-grid2 dr-switches">${
      drExpectRows.map(([k, label, text]) => switchRow('rmExp_' + k, label, text, !!expect[k]))}</div>`)}
    ${field('Entradas SRT monitoradas (nome ou número da entrada, separados por vírgula)',
            html`<input type="text" id="rmSrt" placeholder="SRT Palco, 3" value="${(r.srtInputs || []).join(', ')}">`, drSrtHint())}
    ${drGroup('Destinos de transmissão', html`${renderDests()}
      <div class="row-buttons"><button type="button" class="btn" data-act="addDest">+ Adicionar destino</button></div>
      <p class="dr-help">“Canal vMix” lê o estado do canal de streaming 1–5; “Saída OBS” usa o stream do OBS; “URL HTTP” verifica se um link responde; “YouTube” verifica se a página pública está ao vivo (heurística, sem credenciais). “Manual” só lista.</p>`)}
    ${drGroup('Prévia de vídeo e escuta', html`
      <div class="dr-grid-preview">
        ${field('Tipo de prévia', html`<select id="rmPrevKind">${drOptions(drPreviewKinds, preview.kind || 'auto')}</select>`)}
        ${field('URL', html`<input type="text" id="rmPrevUrl" placeholder="http://…" value="${preview.url}">`)}
        ${field('Atualizar (ms)', drNumberInput('rmPrevMs', preview.refreshMs, 0, null, 100), '0 = contínuo')}
      </div>
      ${field('URL de pré-escuta (áudio compatível com o navegador)', html`<input type="text" id="rmAudio" placeholder="http://192.168.0.21:8000/sala1.mp3" value="${r.audioUrl}">`)}`)}
    ${drGroup('Agente local (opcional, recomendado)', html`
      <div class="dr-grid2">
        ${field('Porta do agente', drNumberInput('rmAgentPort', r.agentPort, 0, 65535, 1), '0 desativa · padrão 8799')}
        ${field('Token do agente', html`<input type="password" id="rmToken" autocomplete="new-password" placeholder="${r.hasAgentToken ? '•••••• (salvo)' : 'opcional'}">`)}
      </div>
      <p class="dr-help">O agente (TarvoVondraMonitor --agent, na máquina da sala) informa disco livre, CPU/RAM e o crescimento real do arquivo de gravação. Sem ele essas métricas ficam N/D.</p>`)}
    ${drGroup('Janela diária e observações', html`
      <div class="dr-grid2">
        ${field('Monitorar a partir de (HH:MM)', html`<input type="time" id="rmWinStart" value="${r.windowStart}">`)}
        ${field('Até (HH:MM)', html`<input type="time" id="rmWinEnd" value="${r.windowEnd}">`)}
      </div>
      ${field('Observações', html`<textarea id="rmNotes" rows="2">${r.notes}</textarea>`)}`)}
    <div class="row-buttons">
      <button type="button" class="btn primary" data-act="saveRoom">Salvar sala</button>
      <button type="button" class="btn" data-act="newRoom">+ Nova sala</button>
      ${r.id !== 0 ? html`<button type="button" class="btn" data-act="moveRoom" data-arg="-1" title="Mover para cima">↑</button>
      <button type="button" class="btn" data-act="moveRoom" data-arg="1" title="Mover para baixo">↓</button>
      <button type="button" class="btn danger dr-push" data-act="removeRoom">Remover</button>` : ''}
    </div>
    <div class="notice dr-readonly">Somente leitura: a central apenas consulta GET /api/ do vMix e requisições de status do OBS. Nunca inicia, para ou altera gravações e transmissões.</div>`;
};

// A rebuild (kind switch, a destination added, a test) keeps what was typed
// into the secret fields: the edited room holds it, the markup never does.
tabAfter.room = () => {
  if (!draft) return;
  const pass = $('rmPass');
  if (pass) pass.value = draft.password || '';
  const token = $('rmToken');
  if (token) token.value = draft.agentToken || '';
  const clear = $('rmClearPass');
  if (clear) clear.checked = !!draft._clearPass;
};

function drSplitList(text) {
  return text.split(/[,\r\n]+/).map((s) => s.trim()).filter((s) => s !== '');
}

// Copies the form into the edited room.
function readRoom() {
  if (!draft || !$('rmName')) return;
  const r = draft;
  r.kind = drVal('rmKind');
  r.name = drVal('rmName');
  r.enabled = drChecked('rmEnabled');
  r.via = drVal('rmVia') || 'direct';
  r.host = drVal('rmHost').trim();
  r.port = numberValue('rmPort');
  r.https = drChecked('rmHttps');
  r.username = drVal('rmUser');
  r.password = drVal('rmPass');
  r._clearPass = drChecked('rmClearPass');
  r.expect = {...r.expect};
  for (const [k] of drExpectRows) r.expect[k] = drChecked('rmExp_' + k);
  r.srtInputs = drSplitList(drVal('rmSrt'));
  r.preview = {...r.preview, kind: drVal('rmPrevKind'), url: drVal('rmPrevUrl').trim(), refreshMs: numberValue('rmPrevMs')};
  r.audioUrl = drVal('rmAudio').trim();
  r.agentPort = numberValue('rmAgentPort');
  r.agentToken = drVal('rmToken');
  r.windowStart = drVal('rmWinStart');
  r.windowEnd = drVal('rmWinEnd');
  r.notes = drVal('rmNotes');
  const old = r.destinations || [];
  const rows = document.querySelectorAll('#rmDests [data-row]');
  r.destinations = Array.from(rows, (row, i) => {
    const get = (f) => row.querySelector('[data-f="' + f + '"]');
    const channel = Number(get('channel').value);
    return {
      ...(old[i] || {}),
      id: old[i] && old[i].id ? old[i].id : '',
      name: get('name').value.trim() || 'Destino',
      kind: get('kind').value,
      channel: Number.isFinite(channel) && channel > 0 ? channel : 1,
      url: get('url').value.trim(),
      required: get('required').checked,
    };
  });
}

function pickRoom(id) {
  if (!id) return;
  const room = roomById(id);
  if (!room) return;
  draft = drCopyRoom(room);
  testRes = null;
  selectRoom(id);
  renderSettings();
}

function kindChanged() {
  readRoom();
  if (!draft) return;
  if (draft.kind === 'obs' && (draft.port === 8088 || draft.port === 0)) draft.port = 4455;
  if (draft.kind === 'vmix' && (draft.port === 4455 || draft.port === 0)) draft.port = 8088;
  if (draft.kind === 'obs') draft.expect = {...draft.expect, multi: false};
  renderSettings();
}

function addDest() {
  readRoom();
  if (!draft) return;
  const n = draft.destinations.length;
  draft.destinations.push({
    id: '', name: 'Destino ' + (n + 1), kind: draft.kind === 'obs' ? 'obs-stream' : 'vmix-channel', channel: n + 1, url: '',
    required: true,
  });
  renderSettings();
}

function delDest(i) {
  readRoom();
  if (!draft || !(i >= 0 && i < draft.destinations.length)) return;
  draft.destinations.splice(i, 1);
  renderSettings();
}

// An empty password field keeps the stored password unless "remover senha
// salva" is ticked; a typed one replaces it. An empty token field keeps the
// stored token. The snapshot never carries the stored secrets: a room copied
// from it has neither member until the form fills them.
function roomPayload() {
  readRoom();
  const room = structuredClone(draft);
  room.password = room.password || '';
  room.agentToken = room.agentToken || '';
  delete room._clearPass;
  delete room.hasPassword;
  delete room.hasAgentToken;
  return {
    room,
    keepPassword: room.password === '' && !draft._clearPass,
    keepAgentToken: room.agentToken === '',
  };
}

async function saveRoom() {
  if (!draft) return;
  const payload = roomPayload();
  const room = payload.room;
  if (room.via !== 'agent' && room.kind !== 'none' && room.host === '' &&
      !confirm('Salvar sem IP/host? A sala ficará “não configurada”.')) {
    return;
  }
  const saved = draft;
  const res = await api('/api/rooms', payload);
  if (!res) return;
  const id = Number(res.id);
  if (Number.isInteger(id) && id > 0) selectRoom(id);
  toast((room.name.trim() || 'Sala') + ' salva.');
  setTimeout(() => {
    // Another room picked (or a new one begun) meanwhile stays as it is.
    if (draft !== saved || !(Number.isInteger(id) && id > 0)) return;
    const stored = roomById(id);
    if (stored) {
      draft = drCopyRoom(stored);
    } else if (draft) {
      // The snapshot has not caught up: keep the form, but as the stored
      // room, so saving again updates it instead of adding another.
      draft.id = id;
    }
    if (settingsTab === 'room') renderSettings();
  }, 700);
}

// Straight to the central (not through `api`): the outcome goes into the
// tab's notice, not a toast.
async function testConn() {
  if (!draft || testBusy) return;
  const payload = roomPayload();
  const tested = draft;
  testBusy = true;
  const button = $('rmTestBtn');
  if (button) button.disabled = true;
  const status = $('rmTestStatus');
  if (status) patch(status, html`<span class="dr-spin">◌</span> testando…`);
  let result;
  try {
    const res = await fetch('/api/test-connection', {
      method: 'POST',
      cache: 'no-store',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(payload),
    });
    let data = {};
    try {
      data = await res.json();
    } catch (e) {
      data = {};
    }
    if (data === null || typeof data !== 'object' || Array.isArray(data)) data = {};
    if (!res.ok && !(typeof data.error === 'string' && data.error !== '')) data = {ok: false, error: 'HTTP ' + res.status};
    result = data;
  } catch (e) {
    result = {ok: false, error: 'Central inacessível: ' + (e && e.message ? e.message : String(e))};
  }
  testBusy = false;
  // Another room picked meanwhile: this reply is not about it.
  if (draft !== tested) {
    const again = $('rmTestBtn');
    if (again) again.disabled = false;
    const line = $('rmTestStatus');
    if (line) line.textContent = '';
    return;
  }
  testRes = result;
  if (settingsTab === 'room' && drawerOpen()) {
    readRoom();
    renderSettings();
  }
}

function newRoom() {
  draft = drBlankRoom();
  testRes = null;
  renderSettings();
}

async function removeRoom() {
  if (!draft || draft.id === 0) return;
  const id = draft.id;
  if (!confirm('Remover ' + (draft.name || 'Sala ' + roomNo(id)) + ' da configuração?')) return;
  const res = await api('/api/rooms/' + encodeURIComponent(id), undefined, 'DELETE');
  if (!res) return;
  toast('Sala removida.');
  const next = snap ? snap.rooms.find((r) => r.cfg.id !== id) : null;
  draft = drCopyRoom(next);
  testRes = null;
  if (next) selectRoom(next.cfg.id);
  setTimeout(() => {
    if (settingsTab === 'room') renderSettings();
  }, 500);
}

async function moveRoom(dir) {
  if (!draft || draft.id === 0) return;
  const res = await api('/api/rooms/move', {id: draft.id, dir});
  if (res) toast('Ordem atualizada.');
}

changeActions.pickRoom = (el) => pickRoom(Number(el.value));
changeActions.kindChanged = () => kindChanged();
actions.addDest = () => addDest();
actions.delDest = (el) => delDest(Number(el.dataset.i));
actions.saveRoom = () => saveRoom();
actions.testConn = () => testConn();
actions.newRoom = () => newRoom();
actions.removeRoom = () => removeRoom();
actions.moveRoom = (el) => moveRoom(Number(el.dataset.arg));
