// The settings drawer's shell: opening on a tab, building the tab from the
// latest snapshot, closing. The tabs themselves register in tabBuilders.

const drawerTitles = {
  event: 'Perfil do evento',
  room: 'Salas e conexões',
  rules: 'Regras de alerta',
  discovery: 'Descoberta de fontes na rede',
  agents: 'Agentes das salas',
  system: 'Sistema e acesso',
};

// Run when a tab is opened, before it is built (e.g. the room tab copies the
// selected room), and when the drawer closes (e.g. the scan polling stops).
const tabOpen = Object.create(null);
const drawerCloseHooks = [];

function drawerOpen() {
  return !$('drawerBack').hidden;
}

function openSettings(tab) {
  if (typeof tab === 'string' && tab in drawerTitles) settingsTab = tab;
  for (const button of $('drawerTabs').querySelectorAll('[data-arg]')) {
    button.classList.toggle('active', button.dataset.arg === settingsTab);
  }
  $('drawerTitle').textContent = drawerTitles[settingsTab];
  $('drawerBack').hidden = false;
  if (tabOpen[settingsTab]) tabOpen[settingsTab]();
  renderSettings();
  if (['discovery', 'agents', 'system'].includes(settingsTab)) loadNetinfo();
}

// Builds the open tab anew: typed but unsaved values are discarded, as
// choosing a tab again promises.
function renderSettings() {
  if (!drawerOpen()) return;
  const body = $('drawerBody');
  const build = tabBuilders[settingsTab];
  body.__markup = null;
  patch(body, build ? build() : html``);
  if (tabAfter[settingsTab]) tabAfter[settingsTab]();
}

function closeSettings() {
  $('drawerBack').hidden = true;
  for (const hook of drawerCloseHooks) hook();
}

actions.openSettings = (el) => openSettings(el.dataset.arg);
actions.closeSettings = () => closeSettings();
// Only a click on the dark backdrop itself, not inside the drawer.
actions.drawerBackdrop = (el, event) => {
  if (event.target === el) closeSettings();
};
