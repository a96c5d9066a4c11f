// Stormglider · Vesk Vantu — the page's controller.
//
// The one classic script of the page, loaded last in the body. Its pure
// parts (catalogue, look-ups, formats, the texts chosen per state) only
// read the page state below, so tests load this file under node; the
// start-up at the bottom runs only where a document exists.
//
// Platform wordings: four entries per language name macOS things. Each
// comes in two platform blocks (the "@if-linux" and "@if-darwin" comment
// markers, closed by "@end"); the embedding step (cmake/embed.cmake) keeps
// only the block of the platform being built. The Linux block comes last,
// so even an unstripped file reads the Linux wordings.
'use strict';

// ---------------------------------------------------------------------------
// Message catalogue: the same 43 keys in both tables, in
// catalogue order. Three entries interpolate and are functions.

const I18N = {
  en: {
    'ring.disconnected': 'DISCONNECTED',
    'ring.connecting': 'CONNECTING…',
    'ring.connected': 'CONNECTED',
    'ring.error': 'ERROR',
    'ring.loading': '···',
    'hint.connect': 'Tap to connect',
    'hint.disconnect': 'Tap to disconnect',
    'hint.connecting': 'Connecting…',
    'hint.setup': 'Tap to set up',
    'session.tagline': 'Dedicated tunnel · OpenConnect',
    'session.authenticating': 'Authenticating…',
    'session.interrupted': 'Connection interrupted',
    'session.uptime': (time, ip) => 'Session ' + str(time) + (str(ip) ? ' · ' + str(ip) : ''),
    'node.name': 'Vesk Vantu',
    'node.unconfigured': 'Unconfigured',
    'stats.download': 'Download',
    'stats.upload': 'Upload',
    'latency.none': 'Latency —',
    'latency.value': (ms) => 'Latency ' + str(ms) + ' ms',
    'otp.title': 'One-time code',
    'otp.subtitle': 'Enter the code from your authenticator',
    'otp.connect': 'Connect',
    'action.cancel': 'Cancel',
    'config.title': 'Settings',
    'config.server': 'Server VPN',
    'config.username': 'User',
    'config.password': 'Password',
    /*@if-darwin*/
    'config.keyringNote': 'Stored in your macOS Keychain.',
    /*@end*/
    /*@if-linux*/
    'config.keyringNote': 'Stored in the system keyring.',
    /*@end*/
    'config.passwordKeep': 'Leave blank to keep the current password.',
    'config.advanced': 'Advanced options',
    'config.cert': 'Self-signed certificate pin',
    'config.optional': '(optional)',
    'config.save': 'Save',
    'err.serverUser': 'Server and username are required.',
    'err.password': 'Enter your AD password.',
    'err.otp': 'Enter your one-time code.',
    /*@if-darwin*/
    'err.noOpenconnect': 'openconnect was not found inside the app. Reinstall VESK Stormglider (on an Intel Mac: brew install openconnect).',
    'err.noKeyring': 'The Keychain is not available, so the password cannot be stored.',
    'note.root': 'Opening the VPN needs an administrator: macOS will ask for an administrator password at every connect.',
    /*@end*/
    /*@if-linux*/
    'err.noOpenconnect': 'openconnect was not found. Install it with the distribution’s package manager (on Debian or Ubuntu: apt install openconnect).',
    'err.noKeyring': 'The system keyring is not available, so the password cannot be stored.',
    'note.root': 'Opening the VPN needs an administrator: the system will ask for an administrator password at every connect.',
    /*@end*/
    'note.setup': 'Set the server and your credentials to connect.',
    'err.token': 'Session token missing: restart the application.',
    'err.config': (msg) => 'Could not read configuration: ' + str(msg),
    'ok.saved': 'Settings saved.',
  },
  it: {
    'ring.disconnected': 'NON CONNESSO',
    'ring.connecting': 'CONNESSIONE…',
    'ring.connected': 'CONNESSO',
    'ring.error': 'ERRORE',
    'ring.loading': '···',
    'hint.connect': 'Tocca per connetterti',
    'hint.disconnect': 'Tocca per disconnetterti',
    'hint.connecting': 'Connessione in corso…',
    'hint.setup': 'Tocca per configurare',
    'session.tagline': 'Tunnel dedicato · OpenConnect',
    'session.authenticating': 'Autenticazione e handshake…',
    'session.interrupted': 'Connessione interrotta',
    'session.uptime': (time, ip) => 'Sessione ' + str(time) + (str(ip) ? ' · ' + str(ip) : ''),
    'node.name': 'Vesk Vantu',
    'node.unconfigured': 'Non configurato',
    'stats.download': 'Download',
    'stats.upload': 'Upload',
    'latency.none': 'Latenza —',
    'latency.value': (ms) => 'Latenza ' + str(ms) + ' ms',
    'otp.title': 'Codice OTP',
    'otp.subtitle': 'Inserisci il codice del tuo autenticatore',
    'otp.connect': 'Connetti',
    'action.cancel': 'Annulla',
    'config.title': 'Impostazioni',
    'config.server': 'Server VPN',
    'config.username': 'Utente',
    'config.password': 'Password',
    /*@if-darwin*/
    'config.keyringNote': 'Salvata nel Portachiavi di macOS.',
    /*@end*/
    /*@if-linux*/
    'config.keyringNote': 'Salvata nel portachiavi di sistema.',
    /*@end*/
    'config.passwordKeep': 'Lascia vuoto per non modificarla.',
    'config.advanced': 'Opzioni avanzate',
    'config.cert': 'Pin certificato self-signed',
    'config.optional': '(facoltativo)',
    'config.save': 'Salva',
    'err.serverUser': 'Server e utente sono obbligatori.',
    'err.password': 'Inserisci la password AD.',
    'err.otp': 'Inserisci il codice OTP.',
    /*@if-darwin*/
    'err.noOpenconnect': 'openconnect non è stato trovato nell’app. Reinstalla VESK Stormglider (su un Mac Intel: brew install openconnect).',
    'err.noKeyring': 'Il Portachiavi non è disponibile: impossibile salvare la password.',
    'note.root': 'Aprire la VPN richiede un amministratore: macOS chiederà la password di un amministratore a ogni connessione.',
    /*@end*/
    /*@if-linux*/
    'err.noOpenconnect': 'openconnect non è stato trovato. Installalo con il gestore di pacchetti della distribuzione (su Debian o Ubuntu: apt install openconnect).',
    'err.noKeyring': 'Il portachiavi di sistema non è disponibile: impossibile salvare la password.',
    'note.root': 'Aprire la VPN richiede un amministratore: il sistema chiederà la password di un amministratore a ogni connessione.',
    /*@end*/
    'note.setup': 'Imposta il server e le credenziali per connetterti.',
    'err.token': 'Token di sessione mancante: riavvia l’applicazione.',
    'err.config': (msg) => 'Impossibile leggere la configurazione: ' + str(msg),
    'ok.saved': 'Impostazioni salvate.',
  },
};

// ---------------------------------------------------------------------------
// Constants and page state.

const TOKEN = readToken();
const POLL_MS = 1000;
const OTP_LEN = 6;

let lang = 'en';
let cfg = null;        // last configResp; never holds a password
let lastStatus = null; // last rendered snapshot
let lastState = '';    // state of the last rendered snapshot
let el = null;         // elements by id, the cells and the language buttons
let configLoad = null; // the first settings read, which the ring's choice needs

function str(v) {
  return v === undefined || v === null ? '' : String(v);
}

function readToken() {
  try {
    if (typeof location === 'undefined') return '';
    return new URLSearchParams(location.search).get('token') || '';
  } catch (_) {
    return '';
  }
}

// ---------------------------------------------------------------------------
// Message look-up. A key missing from the current language's table yields
// the key itself; the other language is never consulted.

function entry(key) {
  const table = I18N[lang];
  return table && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

function t(key) {
  const e = entry(key);
  if (e === undefined) return key;
  return typeof e === 'function' ? e() : e;
}

function tf(key, ...args) {
  const e = entry(key);
  if (e === undefined) return key;
  return typeof e === 'function' ? e(...args) : e;
}

// ---------------------------------------------------------------------------
// Pure formats and the texts chosen per state.

// Rate in bits per second → the number and unit shown in a throughput box.
function speedParts(bps) {
  const r = Number(bps) || 0;
  if (r >= 1e6) {
    // One decimal, halves upward; integer tenths avoid binary surprises.
    const tenths = Math.round(r / 1e5);
    const sep = lang === 'it' ? ',' : '.';
    return { value: Math.floor(tenths / 10) + sep + (tenths % 10), unit: 'Mb/s' };
  }
  if (r >= 1000) return { value: String(Math.round(r / 1000)), unit: 'kb/s' };
  return { value: '0', unit: 'Mb/s' };
}

function setSpeed(valueEl, unitEl, bps) {
  const p = speedParts(bps);
  valueEl.textContent = p.value;
  unitEl.textContent = p.unit;
  return p;
}

function pad2(n) {
  return n < 10 ? '0' + n : String(n);
}

function fmtUptime(seconds) {
  let s = Math.floor(Number(seconds) || 0);
  if (!(s > 0)) s = 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return pad2(h) + ':' + pad2(m) + ':' + pad2(s % 60);
}

function isConfigured() {
  return !!(cfg && cfg.server && cfg.username && cfg.hasPassword);
}

function hintFor(state) {
  if (state === 'connected') return t('hint.disconnect');
  if (state === 'connecting') return t('hint.connecting');
  return isConfigured() ? t('hint.connect') : t('hint.setup');
}

function sessionTextFor(state, s) {
  if (state === 'connected') return tf('session.uptime', fmtUptime(s && s.uptime), (s && s.ip) || '');
  if (state === 'connecting') return t('session.authenticating');
  if (state === 'error') return t('session.interrupted');
  return t('session.tagline');
}

function latencyTextFor(ms) {
  const v = Number(ms) || 0;
  return v > 0 ? tf('latency.value', Math.round(v)) : t('latency.none');
}

// What the node panel shows, from `cfg` and the last snapshot.
function nodeView() {
  if (!(cfg && cfg.server)) {
    return {
      empty: true,
      badge: '–',
      name: t('node.unconfigured'),
      host: t('hint.setup'),
      label: t('node.unconfigured') + ' — ' + t('config.title'),
    };
  }
  const live = lastStatus && (lastStatus.state === 'connected' || lastStatus.state === 'connecting');
  return {
    empty: false,
    badge: 'VV',
    name: t('node.name'),
    host: live && lastStatus.server ? lastStatus.server : cfg.server,
    label: t('config.title') + ' — ' + cfg.server,
  };
}

// The language at start: a stored "it" or "en", else the browser's.
function chooseLang(stored, browserLang) {
  if (stored === 'it' || stored === 'en') return stored;
  return String(browserLang || '').toLowerCase().startsWith('it') ? 'it' : 'en';
}

// Digits only; a cell keeps the last digit it holds.
function lastDigit(text) {
  const d = String(text || '').replace(/[^0-9]/g, '');
  return d ? d[d.length - 1] : '';
}

// The digits a paste writes into the cells, from the first cell onward.
function pastedDigits(text) {
  return String(text || '').replace(/[^0-9]/g, '').slice(0, OTP_LEN);
}

// The cell focused after a paste that wrote n digits.
function focusAfterPaste(n) {
  return Math.min(n, OTP_LEN - 1);
}

// ---------------------------------------------------------------------------
// API wrapper: every request carries the bearer token.

async function api(path, opts) {
  const o = opts || {};
  const headers = Object.assign(
    { Authorization: 'Bearer ' + TOKEN, 'Content-Type': 'application/json' },
    o.headers || {});
  const res = await fetch(path, Object.assign({}, o, { headers }));
  let body = null;
  try {
    const text = await res.text();
    body = text ? JSON.parse(text) : null;
  } catch (_) {
    body = null;
  }
  if (res.status < 200 || res.status > 299) {
    const msg = body && typeof body.error === 'string' && body.error ? body.error : 'error ' + res.status;
    throw new Error(msg);
  }
  return body;
}

// ---------------------------------------------------------------------------
// Rendering.

function render(snapshot) {
  const s = snapshot || {};
  lastStatus = s;
  const state = s.state || 'disconnected';
  document.body.dataset.state = state;

  el.ringLabel.textContent = t('ring.' + state);
  el.ringHint.textContent = hintFor(state);
  el.sessionText.textContent = sessionTextFor(state, s);

  if (state === 'connected') {
    setSpeed(el.downValue, el.downUnit, s.downBps);
    setSpeed(el.upValue, el.upUnit, s.upBps);
    el.latencyText.textContent = latencyTextFor(s.latencyMs);
  } else {
    el.downValue.textContent = '—';
    el.downUnit.textContent = '';
    el.upValue.textContent = '—';
    el.upUnit.textContent = '';
    el.latencyText.textContent = t('latency.none');
  }

  renderNode();

  if (state === 'error' && lastState !== 'error') {
    banner('error', s.error || t('session.interrupted'));
  } else if (state !== 'error' && state !== lastState && lastState) {
    // The first render keeps a warning shown at start.
    clearBanner();
  }
  lastState = state;
}

function renderNode() {
  const v = nodeView();
  el.node.classList.toggle('node--empty', v.empty);
  el.nodeBadge.textContent = v.badge;
  el.nodeName.textContent = v.name;
  el.nodeHost.textContent = v.host;
  el.node.setAttribute('aria-label', v.label);
}

function rerender() {
  if (lastStatus) render(lastStatus);
  else renderNode();
}

function banner(kind, message) {
  el.banner.className = 'banner banner--' + kind;
  el.banner.textContent = message;
  el.banner.hidden = false;
}

function clearBanner() {
  el.banner.hidden = true;
  el.banner.textContent = '';
}

// ---------------------------------------------------------------------------
// Language.

function setLang(l) {
  if (l !== 'it' && l !== 'en') return;
  lang = l;
  try {
    localStorage.setItem('vesk.lang', l);
  } catch (_) {
    // Storage may be unavailable; the choice still holds for this page.
  }
  applyI18n();
}

function applyI18n() {
  document.documentElement.lang = lang;
  document.querySelectorAll('[data-i18n]').forEach((node) => {
    const e = entry(node.dataset.i18n);
    if (typeof e === 'string') node.textContent = e;
  });
  el.langBtns.forEach((b) => b.setAttribute('aria-pressed', b.dataset.lang === lang ? 'true' : 'false'));
  rerender();
}

// ---------------------------------------------------------------------------
// Ring, connect, disconnect.

function ringTapped() {
  const st = document.body.dataset.state;
  if (st === 'connected' || st === 'connecting') {
    disconnect();
  } else if (!isConfigured()) {
    openConfig();
    banner('info', t('note.setup'));
  } else {
    openOtp();
  }
}

// The window's "Connect…" in its panel item asks through this: a tap on the
// ring while no session runs. The status is read first: the item may have
// ended a session a moment ago, before this page's next poll.
function requestCode() {
  return Promise.resolve(configLoad)
    .then(() => api('/api/status'))
    .then(render, () => {})
    .then(() => {
      const st = document.body.dataset.state;
      if (st !== 'connected' && st !== 'connecting') ringTapped();
    });
}

async function connect(code) {
  closeOtp();
  clearBanner();
  render(Object.assign({}, lastStatus || {}, { state: 'connecting' }));
  try {
    render(await api('/api/connect', { method: 'POST', body: JSON.stringify({ otp: code }) }));
  } catch (err) {
    render({ state: 'error', error: err.message });
  }
}

async function disconnect() {
  try {
    render(await api('/api/disconnect', { method: 'POST' }));
  } catch (err) {
    banner('error', err.message);
  }
}

// ---------------------------------------------------------------------------
// One-time code dialog (i0).

function openOtp() {
  el.cells.forEach((c) => { c.value = ''; });
  el.otpOverlay.hidden = false;
  el.cells[0].focus();
}

function closeOtp() {
  el.otpOverlay.hidden = true;
}

function otpCode() {
  return el.cells.map((c) => c.value).join('').replace(/[^0-9]/g, '');
}

function submitOtp() {
  const code = otpCode();
  if (!code) {
    banner('warn', t('err.otp'));
    return;
  }
  connect(code);
}

function wireCell(cell, i) {
  const cells = el.cells;
  cell.addEventListener('input', () => {
    cell.value = lastDigit(cell.value);
    if (cell.value && i < OTP_LEN - 1) cells[i + 1].focus();
  });
  cell.addEventListener('keydown', (ev) => {
    if (ev.key === 'Backspace') {
      if (!cell.value && i > 0) {
        ev.preventDefault();
        cells[i - 1].focus();
        cells[i - 1].value = '';
      }
    } else if (ev.key === 'ArrowLeft') {
      if (i > 0) {
        ev.preventDefault();
        cells[i - 1].focus();
      }
    } else if (ev.key === 'ArrowRight') {
      if (i < OTP_LEN - 1) {
        ev.preventDefault();
        cells[i + 1].focus();
      }
    }
  });
  cell.addEventListener('paste', (ev) => {
    ev.preventDefault();
    const data = ev.clipboardData || (typeof window !== 'undefined' && window.clipboardData);
    const digits = pastedDigits(data ? data.getData('text') : '');
    for (let k = 0; k < digits.length; k++) cells[k].value = digits[k];
    cells[focusAfterPaste(digits.length)].focus();
  });
}

// ---------------------------------------------------------------------------
// Settings dialog (h0).

function setPasswordHint() {
  const key = cfg && cfg.hasPassword ? 'config.passwordKeep' : 'config.keyringNote';
  // The key goes into data-i18n too, so a language switch keeps this hint.
  el.passwordHint.dataset.i18n = key;
  el.passwordHint.textContent = t(key);
}

function openConfig() {
  el.server.value = (cfg && cfg.server) || '';
  el.username.value = (cfg && cfg.username) || '';
  el.servercert.value = (cfg && cfg.serverCert) || '';
  el.password.value = '';
  if (cfg && cfg.serverCert) el.advanced.open = true;
  setPasswordHint();
  el.configOverlay.hidden = false;
  const first = !el.server.value ? el.server : !el.username.value ? el.username : el.password;
  first.focus();
}

function closeConfig() {
  el.password.value = '';
  el.configOverlay.hidden = true;
}

async function saveConfig() {
  const server = el.server.value.trim();
  const username = el.username.value.trim();
  if (!server || !username) {
    banner('warn', t('err.serverUser'));
    return;
  }
  if (!(cfg && cfg.hasPassword) && el.password.value === '') {
    banner('warn', t('err.password'));
    return;
  }
  const body = JSON.stringify({
    server,
    username,
    password: el.password.value,
    serverCert: el.servercert.value.trim(),
  });
  try {
    cfg = await api('/api/config', { method: 'POST', body });
  } catch (err) {
    banner('error', err.message);
    return;
  }
  el.password.value = '';
  el.configOverlay.hidden = true;
  rerender();
  banner('info', t('ok.saved'));
}

// ---------------------------------------------------------------------------
// Start-up.

async function loadConfig() {
  try {
    cfg = await api('/api/config');
  } catch (err) {
    banner('error', tf('err.config', err.message));
    return;
  }
  renderNode();
  warnEnvironment();
}

function warnEnvironment() {
  if (!cfg) return;
  if (cfg.openconnect === false) banner('error', t('err.noOpenconnect'));
  else if (cfg.keyring === false) banner('error', t('err.noKeyring'));
  else if (cfg.root === false) banner('info', t('note.root'));
}

function poll() {
  api('/api/status').then(render, () => {
    // A failed poll changes nothing on screen.
  });
}

// A click on the dimmed backdrop closes; a press that began inside the
// sheet and ended outside it does not.
function onBackdrop(overlay, close) {
  let downOnBackdrop = false;
  overlay.addEventListener('mousedown', (ev) => { downOnBackdrop = ev.target === overlay; });
  overlay.addEventListener('click', (ev) => {
    if (ev.target === overlay && downOnBackdrop) close();
    downOnBackdrop = false;
  });
}

function collectElements() {
  const ids = ['ring', 'ringLabel', 'ringHint', 'sessionText', 'node', 'nodeBadge', 'nodeName',
    'nodeHost', 'downValue', 'downUnit', 'upValue', 'upUnit', 'latencyText', 'otpOverlay',
    'otpForm', 'configOverlay', 'configForm', 'server', 'username', 'password', 'passwordHint',
    'servercert', 'advanced', 'banner'];
  const out = {};
  ids.forEach((id) => { out[id] = document.getElementById(id); });
  out.cells = Array.from(document.querySelectorAll('.otp__cell'));
  out.langBtns = Array.from(document.querySelectorAll('.lang__btn'));
  return out;
}

function start() {
  el = collectElements();
  window.veskRequestCode = requestCode;

  el.ring.addEventListener('click', ringTapped);
  el.node.addEventListener('click', () => {
    const st = document.body.dataset.state;
    if (st !== 'connected' && st !== 'connecting') openConfig();
  });
  el.otpForm.addEventListener('submit', (ev) => { ev.preventDefault(); submitOtp(); });
  el.configForm.addEventListener('submit', (ev) => { ev.preventDefault(); saveConfig(); });
  el.langBtns.forEach((b) => b.addEventListener('click', () => setLang(b.dataset.lang)));
  document.querySelectorAll('[data-close]').forEach((b) => {
    b.addEventListener('click', () => {
      if (b.dataset.close === 'otp') closeOtp();
      else if (b.dataset.close === 'config') closeConfig();
    });
  });
  onBackdrop(el.otpOverlay, () => { el.otpOverlay.hidden = true; });
  onBackdrop(el.configOverlay, () => { el.configOverlay.hidden = true; });
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    if (!el.otpOverlay.hidden) closeOtp();
    else if (!el.configOverlay.hidden) closeConfig();
  });
  el.cells.forEach(wireCell);

  let stored = null;
  try {
    stored = localStorage.getItem('vesk.lang');
  } catch (_) {
    stored = null;
  }
  lang = chooseLang(stored, typeof navigator !== 'undefined' ? navigator.language : '');
  applyI18n();

  if (!TOKEN) {
    banner('error', t('err.token'));
    return;
  }
  configLoad = loadConfig();
  configLoad.finally(() => {
    poll();
    setInterval(poll, POLL_MS);
  });
}

if (typeof document !== 'undefined' && document.getElementById('ring')) start();
