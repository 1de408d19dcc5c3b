// The drawer's discovery, agents and system tabs, and the first-run scan.
//
// Scan results come from any host that answers on the network and agent
// records from peers that have not been approved yet: every text of theirs
// (host names, versions, editions, presets, requested rooms, identities) is
// outside input and goes through the html template; identities and row
// numbers travel in data-* attributes and are read back from the element.

let disc = null; // the last scan status (GET /api/discovery)
let discTimer = 0; // polls the scan status while a scan runs and the drawer is open
let netinfo = null; // the last GET /api/netinfo reply
// Bumped by every scan start, so that a status asked for before it cannot
// overwrite the new scan's status when its reply comes late.
let netScanGen = 0;
// The source rows last drawn, indexed by the data-row of their checkbox.
let netDiscRows = [];

function netSettings() {
  return (snap && snap.settings) || {};
}

function netSubnets() {
  return netinfo && Array.isArray(netinfo.subnets) ? netinfo.subnets : [];
}

// The port the central really bound: the network information's, else the
// snapshot's.
function netPort() {
  if (netinfo && netinfo.port) return netinfo.port;
  return snap ? snap.port : '';
}

// A GET whose failure is silent (status polling, network information).
async function netGet(path) {
  try {
    const res = await fetch(path, {cache: 'no-store'});
    if (!res.ok) return null;
    const data = await res.json();
    return data && typeof data === 'object' ? data : null;
  } catch (e) {
    return null;
  }
}

// Settings are saved as the whole public record with some fields replaced;
// before the first snapshot there is no record to start from, and sending
// the form's fields alone would reset every other setting to its default.
function netHaveSettings() {
  if (snap && snap.settings) return true;
  toast('Aguardando os dados da central; tente de novo em instantes.', true);
  return false;
}

// Rebuilds a tab only while it is the one shown: rebuilding another tab
// would throw away what the operator is typing there.
function netRebuildIfOpen(tab) {
  if (drawerOpen() && settingsTab === tab) renderSettings();
}

// ---- discovery ---------------------------------------------------------------

function netSubnetsText() {
  if (!netinfo) return 'Redes desta máquina: —';
  const list = netSubnets().map((s) => `${s.cidr} (${s.iface}, ${s.ip})`);
  return 'Redes desta máquina: ' + (list.length ? list.join(' · ') : 'nenhuma detectada');
}

tabBuilders.discovery = () => {
  const ranges = netSettings().scanRanges || 'auto';
  return html`
<div class="group">
  ${field('Onde procurar', html`<textarea id="netScanSpec" rows="3" placeholder="auto">${ranges}</textarea>`,
          '“auto” = as redes desta máquina · outra sub-rede: 10.20.30.0/24 · faixa: 192.168.5.10-80 · IP público ou nome DNS pela Internet ou VPN. Separe por vírgula ou quebra de linha.')}
  <p class="net-line muted" id="netSubnets">${netSubnetsText()}</p>
  <div class="row-buttons net-scan-line">
    <button type="button" class="btn primary" id="netScanBtn" data-act="startScan">⌕ Buscar vMix / OBS / agentes</button>
    <span class="net-status mono" id="netScanStatus"></span>
  </div>
  <div id="netDisc"></div>
</div>
<div class="notice">Portas verificadas: vMix 8088 (GET /api/), OBS 4455 (handshake WebSocket), agente TARVO 8799. Para outra VLAN, o roteador/firewall precisa permitir essas portas TCP a partir desta máquina. Pela Internet, prefira VPN (WireGuard, ZeroTier, Tailscale); se usar redirecionamento de porta, proteja o vMix com senha do Web Controller.</div>`;
};

tabAfter.discovery = () => renderDisc();

// Opening the tab draws the status the page holds and asks for it once when
// there is none. A held status that still says running is asked again (and
// followed while it runs): without that the scan button would stay disabled
// for the life of the page once the drawer was closed during a scan.
tabOpen.discovery = () => {
  if (!disc || disc.running) fetchDisc();
};

function netStopPolling() {
  if (discTimer) clearInterval(discTimer);
  discTimer = 0;
}

function netStartPolling() {
  netStopPolling();
  if (drawerOpen()) discTimer = setInterval(fetchDisc, 1000);
}

drawerCloseHooks.push(netStopPolling);

async function startScan() {
  const area = $('netScanSpec');
  // An emptied field means "auto", as its placeholder shows; the stored
  // ranges are only the default when the tab is not on screen.
  const typed = area ? area.value : netSettings().scanRanges || 'auto';
  const spec = String(typed).trim() || 'auto';
  const gen = ++netScanGen;
  const reply = await api('/api/discovery/scan', {spec});
  if (!reply || gen !== netScanGen) return;
  save('autoScanDone', true);
  disc = {running: true, scanned: reply.scanning, results: [], warnings: [], startedAt: null, finishedAt: null};
  renderDisc();
  netStartPolling();
}

async function fetchDisc() {
  const gen = netScanGen;
  const reply = await netGet('/api/discovery');
  if (!reply || gen !== netScanGen) return;
  disc = reply;
  if (!reply.running) netStopPolling();
  else if (!discTimer) netStartPolling();
  renderDisc();
}

// The room that already reads this host and port, if any.
function netRoomFor(host, port, agent) {
  if (!snap) return null;
  return snap.rooms.find((r) => r.cfg.host === host && (agent ? r.cfg.agentPort : r.cfg.port) === port) || null;
}

function netDiscRow(index, row, result) {
  const room = netRoomFor(row.host, row.port, row.kind === 'agent');
  const check = row.kind === 'agent' ? '' :
      room ? html`<input type="checkbox" data-row="${index}" disabled>` :
             html`<input type="checkbox" data-row="${index}" checked>`;
  const agent = result.agent ? `✓ ${result.agent.hostname}` : '—';
  return html`<tr class="${room ? 'net-taken' : ''}">
  <td class="net-check">${check}</td>
  <td class="mono">${row.host}:${row.port}</td>
  <td>${row.source}</td>
  <td>${agent}</td>
  <td>${room ? html`<span class="pill">${room.cfg.name}</span>` : html`<span class="pill cyan">NOVO</span>`}</td>
</tr>`;
}

function netAuthPill(part) {
  return part.needsAuth ? html` <span class="pill amber">SENHA</span>` : '';
}

function netDiscMarkup() {
  netDiscRows = [];
  if (!disc) return html``;
  const results = Array.isArray(disc.results) ? disc.results : [];
  const warnings = Array.isArray(disc.warnings) ? disc.warnings : [];
  const body = [];
  results.forEach((result) => {
    const agentPort = result.agent ? result.agent.port : 0;
    const rows = [];
    if (result.vmix) {
      const v = result.vmix;
      rows.push({kind: 'vmix', host: result.host, port: v.port, agentPort, source: html`vMix ${v.version} ${v.edition}${
          netAuthPill(v)}${v.preset ? html`<small class="net-preset">${v.preset}</small>` : ''}`});
    }
    if (result.obs) {
      const o = result.obs;
      rows.push({kind: 'obs', host: result.host, port: o.port, agentPort, source: html`OBS WebSocket ${o.version}${netAuthPill(o)}`});
    }
    if (!rows.length && result.agent) {
      rows.push({kind: 'agent', host: result.host, port: result.agent.port, agentPort, source: 'Somente agente TARVO'});
    }
    for (const row of rows) {
      body.push(netDiscRow(netDiscRows.length, row, result));
      netDiscRows.push(row);
    }
  });
  const warn = warnings.length ? html`<div class="notice amber">${warnings.join('\n')}</div>` : '';
  if (body.length) {
    return html`${warn}
<table class="net-table net-found">
  <thead><tr><th class="net-check"></th><th class="net-w-addr">Endereço</th><th class="net-w-src">Fonte</th><th class="net-w-agent">Agente</th><th>Sala</th></tr></thead>
  <tbody>${body}</tbody>
</table>
<div class="row-buttons"><button type="button" class="btn primary" data-act="addFound">+ Adicionar selecionadas às salas</button></div>
<small class="hint">As fontes ocupam primeiro as salas sem IP; depois novas salas são criadas. Fontes marcadas com SENHA precisam da senha em “Sala / Conexões”.</small>`;
  }
  // "Nothing found" only after a scan has ended, not before the first one.
  const none = !disc.running && disc.finishedAt ?
      html`<div class="notice amber">Nenhuma fonte encontrada. Verifique se o Web Controller do vMix está ativo (Settings › Web Controller, porta 8088), se o OBS WebSocket está habilitado (Ferramentas › Configurações do WebSocket) e se o firewall permite as portas.</div>` :
      '';
  return html`${warn}${none}`;
}

function netDiscStatus() {
  if (!disc) return '';
  const found = Array.isArray(disc.results) ? disc.results.length : 0;
  if (disc.running) return `◌ buscando em ${disc.scanned} endereço(s)…`;
  if (disc.finishedAt) return `Concluído ${fmtTime(disc.finishedAt)} · ${disc.scanned} endereço(s) · ${found} host(s) com fontes`;
  return '';
}

// Draws the scan's status and results into the discovery tab when it is on
// screen; an unchanged list keeps its rows (and the operator's ticks).
function renderDisc() {
  const box = $('netDisc');
  if (!box) return;
  $('netScanBtn').disabled = !!(disc && disc.running);
  $('netScanStatus').textContent = netDiscStatus();
  patch(box, netDiscMarkup());
}

async function addFound() {
  const items = [];
  for (const box of document.querySelectorAll('#netDisc input[data-row]')) {
    if (!box.checked || box.disabled) continue;
    const row = netDiscRows[Number(box.dataset.row)];
    if (row && row.kind !== 'agent') items.push({kind: row.kind, host: row.host, port: row.port, agentPort: row.agentPort || 0, name: ''});
  }
  if (!items.length) {
    toast('Selecione ao menos uma fonte.', true);
    return;
  }
  const reply = await api('/api/rooms/bulk', {items});
  if (!reply) return;
  toast(`${reply.added} fonte(s) adicionadas às salas` + (reply.skipped ? ` · ${reply.skipped} já existiam` : '') + '.');
  if (!snap || snap.mode !== 'real') await setMode('real');
  setTimeout(renderDisc, 800);
}

// 1800 ms after the page loads: a central in real mode whose rooms are all
// unconfigured, on a browser that never started a scan, opens the discovery
// tab and scans.
function firstRunCheck() {
  if (!snap || snap.mode !== 'real') return;
  if (!snap.rooms.every((r) => r.rt && r.rt.conn === 'unconfigured')) return;
  if (store('autoScanDone', false) === true) return;
  openSettings('discovery');
  startScan();
}

// ---- network information -------------------------------------------------------

async function loadNetinfo() {
  const reply = await netGet('/api/netinfo');
  if (!reply) return;
  netinfo = reply;
  const subnets = $('netSubnets');
  if (subnets) subnets.textContent = netSubnetsText();
  const remote = $('netRemoteLine');
  if (remote) remote.textContent = netRemoteText(netSettings().remoteAccess);
  const info = $('netSysInfo');
  if (info) patch(info, netSysInfo());
  netRebuildIfOpen('agents');
}

// ---- agents --------------------------------------------------------------------

function netAgentRoom(agent) {
  const room = agent.roomId !== null && agent.roomId !== undefined ? roomById(agent.roomId) : null;
  if (room) return room.cfg.name;
  if (agent.roomName) return `pediu: ${agent.roomName}`;
  return '—';
}

function netAgentRow(agent) {
  return html`<tr>
  <td><b>${agent.hostname || '—'}</b><small>${agent.ip} · v${agent.version} · ${agent.software || '?'}</small></td>
  <td><span class="pill ${agent.connected ? 'green' : ''}">${agent.connected ? 'CONECTADO' : 'DESCONECTADO'}</span><small>visto ${
      fmtTime(agent.lastSeen)}</small></td>
  <td>${netAgentRoom(agent)}</td>
  <td class="net-actions">${
      agent.approved ? '' : html`<button type="button" class="btn primary" data-act="approveAgent" data-id="${agent.agentId}">Aprovar</button>`}<button type="button" class="btn danger" data-act="rejectAgent" data-id="${
      agent.agentId}">${agent.approved ? 'Desconectar' : 'Recusar'}</button></td>
</tr>`;
}

function netAgentTable(list, empty) {
  if (!list.length) return html`<p class="muted net-empty">${empty}</p>`;
  return html`<table class="net-table net-agents">
  <thead><tr><th class="net-w-host">Máquina</th><th class="net-w-state">Estado</th><th>Sala</th><th class="net-w-act"></th></tr></thead>
  <tbody>${list.map(netAgentRow)}</tbody>
</table>`;
}

function renderAgentsHtml() {
  const s = netSettings();
  const agents = snap && Array.isArray(snap.agents) ? snap.agents : [];
  const pending = agents.filter((a) => !a.approved);
  const linked = agents.filter((a) => a.approved);
  const port = netPort();
  const addresses = netinfo ? netSubnets().map((n) => `${n.ip}:${port}`).join(' · ') || '—' : '—';
  return html`
<div class="notice">Instale o TARVO Vondra Monitor em cada máquina vMix/OBS e rode-o com --agent. O agente fica na bandeja do sistema, lê o vMix/OBS localmente (sem precisar ativar o Web Controller), mede disco, CPU, GPU, energia, rede e SRT, e envia tudo para esta central — funciona em outra VLAN, atrás de NAT e pela Internet (só esta central precisa estar acessível).</div>
<div class="group net-gap">
  <div class="group-title">Chave de pareamento</div>
  <div class="net-key-line"><span class="net-key">${s.agentKey || '—'}</span><button type="button" class="btn" data-act="newAgentKey">Gerar nova chave</button></div>
  <small class="hint">Agentes com esta chave entram direto. Sem a chave, aparecem abaixo para você aprovar.</small>
</div>
<div class="group">
  ${switchRow('netAcceptAgents', 'Aceitar agentes das salas', `A central escuta na rede (porta ${snap ? snap.port : port}). Requer reiniciar se alterado.`, !!s.acceptAgents)}
  ${switchRow('netAutoAccept', 'Aprovar automaticamente qualquer agente da rede', 'Prático em rede isolada do evento; deixe desmarcado em redes compartilhadas.', !!s.autoAcceptAgents)}
  <div class="row-buttons"><button type="button" class="btn primary" data-act="saveAgentsCfg">Salvar</button></div>
  <p class="net-line" id="netAgentAddr">Endereço desta central para os agentes: <span class="mono net-addr">${addresses}</span> (na mesma rede o agente encontra sozinho).</p>
</div>
<div class="group">
  <div class="group-title">Aguardando aprovação (${pending.length})</div>
  ${netAgentTable(pending, 'Nenhum agente aguardando.')}
</div>
<div class="group">
  <div class="group-title">Agentes vinculados (${linked.length})</div>
  ${netAgentTable(linked, 'Nenhum agente vinculado ainda.')}
</div>`;
}

// The tab is rebuilt while it is shown (an agent arrives or leaves, the
// network information comes in): a switch the operator flipped and has not
// saved keeps its position through that, and still counts as unsaved.
// Opening the tab starts from the stored settings again.
const netAgentSwitches = ['netAcceptAgents', 'netAutoAccept'];
let netUnsavedSwitches = [];

tabOpen.agents = () => {
  for (const id of netAgentSwitches) {
    const box = $(id);
    if (box) box.checked = box.defaultChecked;
  }
};

tabBuilders.agents = () => {
  netUnsavedSwitches = netAgentSwitches.map((id) => $(id)).filter((box) => box && box.checked !== box.defaultChecked)
      .map((box) => [box.id, box.checked]);
  return renderAgentsHtml();
};

tabAfter.agents = () => {
  for (const [id, on] of netUnsavedSwitches) {
    const box = $(id);
    if (box) box.checked = on;
  }
};

// The snapshot that follows a change shows it within a tick; the tab is
// rebuilt from it.
function netRebuildAgentsSoon() {
  setTimeout(() => netRebuildIfOpen('agents'), 600);
}

async function approveAgent(id) {
  const reply = await api('/api/agents/approve', {agentId: id});
  if (!reply) return;
  toast(`Agente aprovado e vinculado à sala ${reply.roomId}.`);
  netRebuildAgentsSoon();
}

async function rejectAgent(id) {
  if (!confirm('Desconectar/recusar este agente?')) return;
  const reply = await api('/api/agents/reject', {agentId: id});
  if (!reply) return;
  toast('Agente desconectado.');
  netRebuildAgentsSoon();
}

async function newAgentKey() {
  if (!confirm('Gerar nova chave? Agentes já vinculados continuam conectados.')) return;
  const reply = await api('/api/agents/key', {});
  if (!reply) return;
  toast(`Nova chave: ${reply.key}`);
  netRebuildAgentsSoon();
}

async function saveAgentsCfg() {
  if (!netHaveSettings()) return;
  const settings = {...netSettings(), acceptAgents: $('netAcceptAgents').checked, autoAcceptAgents: $('netAutoAccept').checked};
  const reply = await api('/api/settings', {settings});
  if (!reply) return;
  toast(reply.restartRequired ? 'Salvo. Reinicie a central para aplicar.' : 'Configuração de agentes salva.');
}

actions.startScan = () => startScan();
actions.addFound = () => addFound();
actions.approveAgent = (el) => approveAgent(el.dataset.id);
actions.rejectAgent = (el) => rejectAgent(el.dataset.id);
actions.newAgentKey = () => newAgentKey();
actions.saveAgentsCfg = () => saveAgentsCfg();

// ---- system --------------------------------------------------------------------

function netRemoteText(remoteAccess) {
  if (!remoteAccess) return 'Acesso remoto desativado: a central só aceita conexões desta máquina.';
  const port = netPort();
  const list = netSubnets().map((n) => `http://${n.ip}:${port}/`);
  return 'Acesse de outro dispositivo: ' + (list.length ? list.join(' · ') : '—');
}

function netSysInfo() {
  const source = netinfo || snap || {};
  return html`Versão ${source.version || '—'} · Dados: ${source.dataDir || '—'}<br>Relatórios: ${source.reportsDir || '—'}`;
}

tabBuilders.system = () => {
  const s = netSettings();
  const passHint = s.hasRemotePassword ? '•••••• (definida — vazio mantém)' : 'mínimo 6 caracteres';
  const tokenHint = s.hasTelegram ? '•••••• (salvo — vazio mantém)' : '123456789:AAExemploDeTokenDoBot';
  return html`
<div class="group">
  <div class="group-title">Coleta</div>
  <div class="net-cols">
    ${field('Intervalo de leitura (ms)', html`<input type="number" id="netPollMs" min="500" max="10000" step="100" value="${s.pollMs}">`, 'Padrão 1500 ms (leve para o vMix)')}
    ${field('Prévia OBS a cada (ms)', html`<input type="number" id="netPreviewMs" min="500" max="30000" step="100" value="${s.previewMs}">`)}
  </div>
</div>
<div class="group">
  <div class="group-title">Acesso remoto (outros computadores / celular)</div>
  ${switchRow('netRemoteAccess', 'Permitir acesso pela rede', 'Outros dispositivos abrem a central no navegador com senha. Requer reiniciar o app.', !!s.remoteAccess)}
  <div class="net-cols">
    ${field('Porta da central', html`<input type="number" id="netPortField" min="1024" max="65535" value="${s.port}">`)}
    ${field('Senha de acesso remoto', html`<input type="password" id="netRemotePass" autocomplete="new-password" placeholder="${passHint}">`)}
  </div>
  <p class="net-line" id="netRemoteLine">${netRemoteText(s.remoteAccess)}</p>
</div>
<div class="group">
  <div class="group-title">Notificações externas</div>
  ${field('Webhook (Discord, Slack, Teams, n8n, Zapier…)', html`<input type="text" id="netWebhook" placeholder="https://…" value="${s.webhookUrl || ''}">`, 'Envia JSON com content/text/title/room/message')}
  <div class="net-cols">
    ${field('Telegram: token do bot', html`<input type="password" id="netTgToken" autocomplete="new-password" placeholder="${tokenHint}">`)}
    ${field('Telegram: chat ID', html`<input type="text" id="netTgChat" value="${s.telegramChat || ''}">`)}
  </div>
</div>
<div class="row-buttons">
  <button type="button" class="btn primary" data-act="saveSystem">Salvar sistema</button>
  <button type="button" class="btn" data-act="testNotify">Enviar notificação de teste</button>
</div>
<div class="group">
  <div class="group-title">Arquivos</div>
  <div class="row-buttons">${
      isLocal() ? html`<button type="button" class="btn" data-act="netOpenFolder" data-arg="reports">📁 Pasta de relatórios</button><button type="button" class="btn" data-act="netOpenFolder" data-arg="data">📁 Pasta de dados</button>` : ''}<button type="button" class="btn" data-act="netReportHtml">Ver relatório no navegador</button></div>
  <p class="net-line muted" id="netSysInfo">${netSysInfo()}</p>
  <div class="notice">Agente para as máquinas vMix/OBS: instale o TARVO Vondra Monitor na máquina da sala e rode TarvoVondraMonitor --agent. Opcional: --watch /srv/gravacoes --token UKOZQFA. Ele só lê disco, CPU/RAM e o tamanho dos arquivos de mídia.</div>
</div>`;
};

async function saveSystem() {
  if (!netHaveSettings()) return;
  const password = $('netRemotePass').value;
  const token = $('netTgToken').value.trim();
  const settings = {
    ...netSettings(),
    pollMs: numberValue('netPollMs'),
    previewMs: numberValue('netPreviewMs'),
    remoteAccess: $('netRemoteAccess').checked,
    port: numberValue('netPortField'),
    webhookUrl: $('netWebhook').value.trim(),
    telegramChat: $('netTgChat').value.trim(),
  };
  if (settings.remoteAccess && password === '' && !netSettings().hasRemotePassword) {
    toast('Defina uma senha para liberar o acesso remoto.', true);
    return;
  }
  const reply = await api('/api/settings', {settings, newRemotePassword: password === '' ? null : password, telegramToken: token === '' ? null : token});
  if (!reply) return;
  toast(reply.restartRequired ? 'Salvo. Reinicie o aplicativo para aplicar porta/acesso remoto.' : 'Configurações do sistema salvas.');
  // The secrets leave the form at once; the rest is rebuilt from the
  // snapshot that carries the change (the current one still shows the
  // settings from before the save, and the central may have held a number
  // within its range).
  for (const id of ['netRemotePass', 'netTgToken']) {
    const input = $(id);
    if (input) input.value = '';
  }
  setTimeout(() => netRebuildIfOpen('system'), 600);
}

async function testNotify() {
  const reply = await api('/api/notify/test', {});
  if (reply) toast('Notificação de teste enviada.');
}

actions.saveSystem = () => saveSystem();
actions.testNotify = () => testNotify();
actions.netOpenFolder = (el) => api('/api/open', {what: el.dataset.arg === 'data' ? 'data' : 'reports'});
actions.netReportHtml = () => window.open('/api/report?fmt=html', '_blank', 'noopener');
