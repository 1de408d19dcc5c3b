// The page's state and the functions every area of the dashboard shares.
//
// Every text that reaches the page from outside its own code (room, input and
// destination names, incident texts, operator names, agent host names and
// versions, scan results, error texts) is outside input: markup is built only
// through the `html` template below, which escapes every interpolated value,
// or the text is set with textContent. Handlers are never written into the
// markup: elements name their action in data-act / data-dbl / data-change and
// one delegated listener per event kind calls the registered function.

// ---- page state ------------------------------------------------------------

let snap = null;
let sel = store('sel', 1);
let detailTab = 'telemetry';
let settingsTab = 'event';
let logFilter = 'all';
let logExpanded = false;
let focusId = null;
let hideInspector = store('hideInspector', false);
let colsOverride = store('cols', 0);
let soundMuted = store('soundMuted', false);
let lastMsgAt = 0;
let connOk = false;
let lastGoodAt = null;
const known = new Map();
let primed = false;
let lastAlarm = 0;
let activeAudio = null;
const tiles = new Map();
const imgTimers = new Map();

// ---- elements, storage -----------------------------------------------------

function $(id) {
  return document.getElementById(id);
}

// Reads kpw.{key}; a missing value, one that does not parse or one of
// another type than the default gives the default.
function store(key, fallback) {
  try {
    const text = localStorage.getItem('kpw.' + key);
    if (text === null) return fallback;
    const value = JSON.parse(text);
    if (fallback !== null && fallback !== undefined && typeof value !== typeof fallback) return fallback;
    return value;
  } catch (e) {
    return fallback;
  }
}

function save(key, value) {
  try {
    localStorage.setItem('kpw.' + key, JSON.stringify(value));
  } catch (e) {
    // A full or forbidden storage only loses the preference.
  }
}

// ---- markup ----------------------------------------------------------------

// Markup the page built itself; anything else is text and gets escaped.
class Markup {
  constructor(text) {
    this.s = text;
  }
  toString() {
    return this.s;
  }
}

function esc(value) {
  return String(value === null || value === undefined ? '' : value).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;',
    '<': '&lt;',
    '>': '&gt;',
    '"': '&quot;',
    "'": '&#39;',
  })[c]);
}

function markupPiece(value) {
  if (value instanceof Markup) return value.s;
  if (Array.isArray(value)) return value.map(markupPiece).join('');
  if (value === null || value === undefined || value === false) return '';
  return esc(value);
}

// html`<b>${name}</b>`: every interpolated value is escaped (attribute
// values included) unless it is Markup from another html`` call; lists are
// joined; null, undefined and false give nothing.
function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += markupPiece(values[i]) + strings[i + 1];
  return new Markup(out);
}

// Writes the markup into the element only when it differs from what this
// function wrote there last, so unchanged regions keep their elements (and
// playing videos, focus, selections). Returns whether it wrote.
function patch(el, markup) {
  const text = markupPiece(markup);
  if (el.__markup === text) return false;
  el.__markup = text;
  el.innerHTML = text;
  return true;
}

// ---- in-place updates ------------------------------------------------------
//
// The regions redrawn on every snapshot (cards, telemetry panel, KPIs, the
// log) keep their elements: a figure that changed changes one text node, a
// state that changed one class. A replaced element costs the browser a new
// style and layout of its whole subtree; at 64 rooms three times a second
// that was most of the page's time.

// The element's text, written only when it differs; a lone text node keeps
// its identity and only its data changes.
function setText(el, value) {
  const text = value === null || value === undefined ? '' : String(value);
  const node = el.firstChild;
  if (node && node.nodeType === Node.TEXT_NODE && !node.nextSibling) {
    if (node.data !== text) node.data = text;
  } else if (el.textContent !== text) {
    el.textContent = text;
  }
}

function setClass(el, cls) {
  if (el.className !== cls) el.className = cls;
}

function setAttr(el, name, value) {
  const text = String(value);
  if (el.getAttribute(name) !== text) el.setAttribute(name, text);
}

function setHidden(el, hidden) {
  if (el.hidden !== hidden) el.hidden = hidden;
}

// One inline style property; the value last written is kept beside it
// because the browser reads colours back in another form than they were set.
function setStyle(el, prop, value) {
  const styles = el.__styles || (el.__styles = Object.create(null));
  if (styles[prop] === value) return;
  styles[prop] = value;
  el.style.setProperty(prop, value);
}

// morph(el, markup): like patch, but the new markup is laid over the
// element's current children instead of replacing them: elements of the same
// tag in the same place are kept and only their differing attributes and
// texts are written; children with a data-key are matched by key wherever
// they moved (log rows). Markup is still built only by html``, so every
// outside text is escaped exactly as before.
function morph(el, markup) {
  const text = markupPiece(markup);
  if (el.__markup === text) return false;
  el.__markup = text;
  const next = document.createElement('template');
  next.innerHTML = text;
  morphChildren(el, next.content);
  return true;
}

function morphKey(node) {
  return node.nodeType === Node.ELEMENT_NODE && node.hasAttribute('data-key') ? node.getAttribute('data-key') : null;
}

function morphChildren(parent, next) {
  const keyed = new Map();
  for (let c = parent.firstChild; c; c = c.nextSibling) {
    const key = morphKey(c);
    if (key !== null) keyed.set(key, c);
  }
  let cur = parent.firstChild;
  let want = next.firstChild;
  while (want) {
    const after = want.nextSibling;
    const key = morphKey(want);
    let match = null;
    if (key !== null) {
      match = keyed.get(key) || null;
      if (match && match.nodeName !== want.nodeName) match = null;
      if (match) keyed.delete(key);
    } else if (cur && morphKey(cur) === null && cur.nodeType === want.nodeType && cur.nodeName === want.nodeName) {
      match = cur;
    }
    if (!match) {
      parent.insertBefore(want, cur);
    } else {
      if (match === cur) cur = cur.nextSibling;
      else parent.insertBefore(match, cur);
      morphNode(match, want);
    }
    want = after;
  }
  while (cur) {
    const gone = cur;
    cur = cur.nextSibling;
    parent.removeChild(gone);
  }
}

function morphNode(node, want) {
  if (node.nodeType !== Node.ELEMENT_NODE) {
    if (node.data !== want.data) node.data = want.data;
    return;
  }
  for (const attr of [...node.attributes]) {
    if (!want.hasAttribute(attr.name)) node.removeAttribute(attr.name);
  }
  for (const attr of want.attributes) {
    if (node.getAttribute(attr.name) !== attr.value) node.setAttribute(attr.name, attr.value);
  }
  morphChildren(node, want);
}

// An absolute http: or https: address; anything else never reaches a src or
// an href.
function validUrl(value) {
  if (typeof value !== 'string' || value === '') return false;
  try {
    const url = new URL(value);
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch (e) {
    return false;
  }
}

// ---- delegated handlers ----------------------------------------------------

// data-act="name" on click, data-dbl="name" on double click, data-change="name"
// on change: each area registers its functions here; fn(element, event).
const actions = Object.create(null);
const dblActions = Object.create(null);
const changeActions = Object.create(null);

function dispatchFrom(table, attr, event) {
  const el = event.target instanceof Element ? event.target.closest('[' + attr + ']') : null;
  if (!el || el.disabled) return;
  const fn = table[el.getAttribute(attr)];
  if (fn) fn(el, event);
}

document.addEventListener('click', (e) => dispatchFrom(actions, 'data-act', e));
document.addEventListener('dblclick', (e) => dispatchFrom(dblActions, 'data-dbl', e));
document.addEventListener('change', (e) => dispatchFrom(changeActions, 'data-change', e));

// ---- the desktop window ----------------------------------------------------

// Inside the central's desktop window the web view offers the page one
// function, window.tvmDesktop.post(text); a browser has none. This is the
// page's only way to speak to the window.
function inDesktopWindow() {
  return !!(window.tvmDesktop && typeof window.tvmDesktop.post === 'function');
}

function postToWindow(text) {
  if (!inDesktopWindow()) return false;
  try {
    window.tvmDesktop.post(String(text));
    return true;
  } catch (e) {
    return false;
  }
}

// ---- requests and notices --------------------------------------------------

function goLogin() {
  location.href = '/login';
}

// GET without a body, else POST (or the given method) with a JSON body.
// Failures are toasted and give null; 401 leads to the login page.
async function api(path, body, method) {
  const hasBody = body !== undefined && body !== null;
  const options = {method: method || (hasBody ? 'POST' : 'GET'), cache: 'no-store', headers: {}};
  if (hasBody) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, options);
  } catch (e) {
    toast('Central inacessível: ' + (e && e.message ? e.message : String(e)), true);
    return null;
  }
  let data = {};
  try {
    data = await res.json();
  } catch (e) {
    data = {};
  }
  if (data === null || typeof data !== 'object') data = {};
  if (res.status === 401) {
    goLogin();
    return null;
  }
  if (!res.ok || data.ok === false) {
    toast(typeof data.error === 'string' && data.error !== '' ? data.error : 'Erro HTTP ' + res.status, true);
    return null;
  }
  // The change is live but config.json does not have it; the page's warning
  // follows from the next snapshot and stays until a save succeeds.
  if (data.saved === false) {
    toast('Alteração aplicada, mas não salva em config.json: ' +
        (typeof data.saveError === 'string' ? data.saveError : 'erro desconhecido'), true);
  }
  return data;
}

let toastTimer = 0;

function toast(message, bad) {
  const el = $('toast');
  el.textContent = String(message);
  el.classList.toggle('bad', !!bad);
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.hidden = true;
  }, 4500);
}

// ---- formatting ------------------------------------------------------------

function missing(v) {
  return v === null || v === undefined || (typeof v === 'number' && Number.isNaN(v));
}

function parseTime(ts) {
  if (missing(ts) || ts === '') return null;
  const d = new Date(ts);
  return Number.isNaN(d.getTime()) ? null : d;
}

// One formatter each, made once: toLocaleTimeString builds a new one at every
// call, and a snapshot formats dozens of times.
const fmtTimeFormat = new Intl.DateTimeFormat('pt-BR', {hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false});
const fmtDateFormat = new Intl.DateTimeFormat('pt-BR');

function fmtTime(ts) {
  const d = parseTime(ts);
  if (!d) return '—';
  return fmtTimeFormat.format(d);
}

function fmtDate(ts) {
  const d = parseTime(ts);
  return d ? fmtDateFormat.format(d) : '';
}

function two(n) {
  return String(n).padStart(2, '0');
}

function fmtDur(s) {
  if (missing(s) || typeof s !== 'number') return '—';
  const t = Math.max(0, Math.floor(s));
  return two(Math.floor(t / 3600)) + ':' + two(Math.floor((t % 3600) / 60)) + ':' + two(t % 60);
}

function fmtLeft(minutes) {
  if (missing(minutes) || typeof minutes !== 'number') return '—';
  const m = Math.max(0, Math.floor(minutes));
  return m >= 60 ? Math.floor(m / 60) + 'h' + two(m % 60) : m + ' min';
}

function ago(ts) {
  const d = parseTime(ts);
  if (!d) return '—';
  const s = Math.max(0, (Date.now() - d.getTime()) / 1000);
  if (s < 60) return 'há ' + Math.floor(s) + ' s';
  if (s < 3600) return 'há ' + Math.floor(s / 60) + ' min';
  return 'há ' + (s / 3600).toFixed(1) + ' h';
}

function gb(v) {
  if (missing(v) || typeof v !== 'number') return 'N/D';
  if (v >= 1000) return (v / 1024).toFixed(2) + ' TB';
  return (v < 10 ? v.toFixed(2) : v.toFixed(1)) + ' GB';
}

function num(v, d, unit) {
  if (missing(v) || typeof v !== 'number') return 'N/D';
  return v.toFixed(d) + (unit || '');
}

// The two-digit room number of the cards and selectors.
function roomNo(id) {
  return two(id);
}

// ---- audio levels ----------------------------------------------------------

function toDb(level) {
  if (missing(level) || typeof level !== 'number') return -120;
  return 20 * Math.log10(Math.max(level, 0.000001));
}

function levelBars(level, n) {
  return Math.round(n * Math.min(1, Math.max(0, (toDb(level) + 60) / 60)));
}

function dbClass(db) {
  if (db >= -1) return 'clip';
  if (db >= -9) return 'hot';
  return '';
}

// ---- snapshot helpers ------------------------------------------------------

// Monitored for k when both the event and the room expect it.
function monitored(room, k) {
  return !!(snap && snap.event && snap.event.monitor && snap.event.monitor[k] && room.cfg.expect && room.cfg.expect[k]);
}

function roomById(id) {
  if (!snap) return null;
  return snap.rooms.find((r) => r.cfg.id === id) || null;
}

// The operator named in the settings: who acknowledges and arms.
function operatorName() {
  return snap && snap.settings ? snap.settings.operator : '';
}

// The page runs on the central's own machine.
function isLocal() {
  return ['127.0.0.1', 'localhost', '[::1]'].includes(location.hostname);
}

// ---- form pieces shared by the drawer's tabs ---------------------------------

// A checkbox with a bold label and a small description.
function switchRow(id, label, description, checked) {
  return html`<label class="switch-row"><input type="checkbox" id="${id}"${checked ? html` checked` : ''}><span><b>${label}</b>${
      description ? html`<small>${description}</small>` : ''}</span></label>`;
}

// A number field's value, sent as a number: an empty or unreadable field
// gives 0.
function numberValue(id) {
  const el = $(id);
  const value = el ? Number(el.value) : 0;
  return Number.isFinite(value) ? value : 0;
}

// A label, the input's markup and an optional hint.
function field(label, input, hint) {
  return html`<div class="field"><label>${label}</label>${input}${hint ? html`<small class="hint">${hint}</small>` : ''}</div>`;
}

// ---- the state stream --------------------------------------------------------

let source = null;

function connect() {
  if (source) source.close();
  source = new EventSource('/api/stream');
  source.addEventListener('state', (event) => {
    lastMsgAt = Date.now();
    connOk = true;
    let data;
    try {
      data = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    if (!data || typeof data !== 'object' || !Array.isArray(data.rooms)) return;
    snap = data;
    lastGoodAt = data.serverTime;
    onSnap();
  });
  source.addEventListener('error', () => {
    connOk = false;
    renderConn();
    fetch('/api/state', {cache: 'no-store'})
        .then((res) => {
          if (res.status === 401) goLogin();
        })
        .catch(() => {});
  });
}

// Every region from the last snapshot, each written only when it changed.
function render() {
  if (!snap) return;
  renderChrome();
  renderKpi();
  renderGrid();
  renderInspector();
  renderLog();
  if (focusId !== null) renderFocus();
  renderConn();
}

// The drawer's tabs: each area registers a builder of its tab's markup and,
// when the tab needs it, a function run once the markup is in place.
const tabBuilders = Object.create(null);
const tabAfter = Object.create(null);
