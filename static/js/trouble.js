// Troubleshooting: the hint and the trust offer under a session's error,
// the connection log view.
import { POLL_MS, page } from './state.js';
import { str, t } from './catalogue.js';
import { api } from './api.js';
import { setProp, rerender, banner } from './render.js';
import { openOtp } from './code.js';

let logTimer = null; // refreshes the open log view

// ---------------------------------------------------------------------------
// Troubleshooting, pure: which plain-language hint an error gets, and
// whether the server's certificate can be offered for trust.

// Why a session ended, by the "errorCode" of the status (its "error" text
// is for reading, never for matching): what openconnect, sudo, polkit or
// the tunnel device said, told apart by the client.
export const REASON_HINTS = new Map([
  ['cert_changed', 'trouble.certChanged'],
  ['reconnect_address', 'trouble.reconnectAddress'],
  ['cookie_rejected', 'trouble.cookieRejected'],
  ['server_ended', 'trouble.serverEnded'],
  ['reconnect_timeout', 'trouble.reconnectTimeout'],
  ['elevation_refused', 'trouble.elevation'],
  ['polkit_dismissed', 'trouble.polkitDismissed'],
  ['polkit_no_agent', 'trouble.polkitRefused'],
  ['polkit_refused', 'trouble.polkitRefused'],
  ['tun_failed', 'trouble.tun'],
  ['login_failed', 'trouble.login'],
  ['unknown_host', 'trouble.unknownHost'],
  ['unreachable', 'trouble.unreachable'],
]);

// The client's own refusals of a request, by the "code" of the API's error
// answer (its text is for reading, never for matching).
export const CODE_HINTS = new Map([
  ['keyring_locked', 'err.keyringLocked'], // the password is behind a lock
]);

// The log tells about this error only when the error is one of its lines;
// a refused request, say, has nothing to do with the last session's log.
export function logTellsOf(error, log) {
  const lines = (log && Array.isArray(log.lines)) ? log.lines : [];
  const e = str(error).trim();
  return !e || lines.some((l) => str(l).trim() === e) ? lines : [];
}

// { key, cert }: the hint's message key ('' for none), and the certificate
// to offer for trust (null for none), for a snapshot in "error": its
// "error" text, its "errorCode", its "server", and "code" when it is the
// page's own look of a refused request (the hint is then that code's
// alone). A certificate is offered only while no pin is saved for a
// server; with another pin saved the certificate changed, and trusting it
// must take a deliberate visit to the settings.
export function troubleFor(s, log, config) {
  const snap = s || {};
  if (snap.code) return { key: CODE_HINTS.get(snap.code) || '', cert: null };
  const lines = logTellsOf(snap.error, log);
  const cert = lines.length && log.cert && log.cert.pin ? log.cert : null;
  const pin = (config && config.serverCert) || '';
  if (cert && !pin) {
    const sameServer = config && config.server && config.server === snap.server;
    return { key: 'trouble.certUntrusted', cert: sameServer ? cert : null };
  }
  if (cert && pin === cert.pin) return { key: '', cert: null };
  if (cert) return { key: 'trouble.certChanged', cert: null };
  return { key: REASON_HINTS.get(str(snap.errorCode)) || '', cert: null };
}

// ---------------------------------------------------------------------------
// Troubleshooting: the hint and the trust offer under a session's error,
// the log view, the locked keyring.

export function renderTrouble() {
  const s = page.lastStatus || {};
  if (page.lastState !== 'error') {
    setProp(page.el.trouble, 'hidden', true);
    setProp(page.el.trust.dataset, 'shown', '');
    return;
  }
  const tr = troubleFor(s, page.lastLog, page.cfg);
  setProp(page.el.troubleHint, 'textContent', tr.key ? t(tr.key) : '');
  setProp(page.el.trust, 'hidden', !tr.cert);
  setProp(page.el.trustHost, 'textContent', tr.cert ? str(tr.cert.host) : '');
  setProp(page.el.trustPin, 'textContent', tr.cert ? str(tr.cert.pin) : '');
  setProp(page.el.trust.dataset, 'pin', tr.cert ? str(tr.cert.pin) : '');
  const appearing = page.el.trouble.hidden || (tr.cert && page.el.trust.dataset.shown !== 'true');
  setProp(page.el.trust.dataset, 'shown', tr.cert ? 'true' : '');
  setProp(page.el.trouble, 'hidden', false);
  // In a short window the block sits below the fold; bring it in once.
  if (appearing && page.el.trouble.scrollIntoView) page.el.trouble.scrollIntoView({ block: 'nearest' });
}

export async function loadLog() {
  let log;
  try {
    log = await api('/api/log');
  } catch (err) {
    if (!page.el.logOverlay.hidden) page.el.logStatus.textContent = err.message;
    return;
  }
  page.lastLog = log && Array.isArray(log.lines) ? log : { lines: [], cert: null };
  renderLogView();
  renderTrouble();
}

export function renderLogView() {
  const lines = (page.lastLog && page.lastLog.lines) || [];
  const text = lines.join('\n');
  page.el.logEmpty.hidden = lines.length > 0;
  if (page.el.logText.textContent === text) return;
  // Follow the newest lines unless the reader has scrolled up.
  const pre = page.el.logText;
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  pre.textContent = text;
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

export function openLog() {
  page.el.logStatus.textContent = '';
  renderLogView();
  page.el.logOverlay.hidden = false;
  page.el.logText.scrollTop = page.el.logText.scrollHeight;
  page.el.logText.focus();
  loadLog();
  clearInterval(logTimer);
  logTimer = setInterval(() => {
    if (page.el.logOverlay.hidden) {
      clearInterval(logTimer);
      logTimer = null;
    } else {
      loadLog();
    }
  }, POLL_MS);
}

export function closeLog() {
  page.el.logOverlay.hidden = true;
  clearInterval(logTimer);
  logTimer = null;
}

export async function copyLog() {
  const text = page.el.logText.textContent;
  let ok = false;
  try {
    await navigator.clipboard.writeText(text);
    ok = true;
  } catch (_) {
    // Without the clipboard API: the selection and the copy command.
    const range = document.createRange();
    range.selectNodeContents(page.el.logText);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    try {
      ok = document.execCommand('copy');
    } catch (__) {
      ok = false;
    }
  }
  page.el.logStatus.textContent = t(ok ? 'log.copied' : 'log.copyFailed');
}

// Saves the pin openconnect named (the password stays as stored) and asks
// for the code at once.
export async function trustAndConnect() {
  const pin = page.el.trust.dataset.pin;
  if (!pin || !page.cfg) return;
  page.el.trustBtn.disabled = true;
  try {
    page.cfg = await api('/api/config', {
      method: 'POST',
      body: JSON.stringify({ server: page.cfg.server, username: page.cfg.username, password: '', serverCert: pin }),
    });
  } catch (err) {
    banner('error', err.message);
    return;
  } finally {
    page.el.trustBtn.disabled = false;
  }
  rerender();
  openOtp();
}

