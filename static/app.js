// Stormglider · Vesk Vantu — the page's entry: finds the elements, wires
// the controls and starts the first settings read and the status watch.
// The modules under js/ do the rest, one job each; their pure parts only
// read the shared page state, so tests load them under node without a
// document, where nothing starts.
import { page } from './js/state.js';
import { t } from './js/catalogue.js';
import { TOKEN } from './js/api.js';
import { banner } from './js/render.js';
import { chooseLang, windowPort, storedLang, keepLang, setLang, applyI18n } from './js/lang.js';
import { watchDialogs } from './js/dialogs.js';
import { submitOtp, wireCell } from './js/code.js';
import { openConfig, saveConfig, loadConfig } from './js/settings.js';
import { openLog, copyLog, trustAndConnect } from './js/trouble.js';
import { ringTapped, requestCode } from './js/session.js';
import { watchStatus } from './js/status.js';

export function collectElements() {
  const ids = ['ring', 'ringLabel', 'ringHint', 'sessionText', 'node', 'nodeBadge', 'nodeName',
    'nodeHost', 'downValue', 'downUnit', 'upValue', 'upUnit', 'latencyText', 'otpOverlay',
    'otpForm', 'configOverlay', 'configForm', 'server', 'username', 'password', 'passwordHint',
    'servercert', 'advanced', 'banner',
    'logOpen', 'logOverlay', 'logText', 'logEmpty', 'logStatus', 'logCopy', 'trouble', 'troubleHint',
    'trust', 'trustHost', 'trustPin', 'trustBtn', 'troubleLog'];
  const out = {};
  ids.forEach((id) => { out[id] = document.getElementById(id); });
  out.app = document.querySelector('.app');
  out.titlebar = document.querySelector('.titlebar');
  out.cells = Array.from(document.querySelectorAll('.otp__cell'));
  out.langBtns = Array.from(document.querySelectorAll('.lang__btn'));
  return out;
}

export function start() {
  page.el = collectElements();
  window.veskRequestCode = requestCode;

  page.el.ring.addEventListener('click', ringTapped);
  page.el.node.addEventListener('click', () => {
    const st = document.body.dataset.state;
    if (st !== 'connected' && st !== 'connecting') openConfig();
  });
  page.el.otpForm.addEventListener('submit', (ev) => { ev.preventDefault(); submitOtp(); });
  page.el.configForm.addEventListener('submit', (ev) => { ev.preventDefault(); saveConfig(); });
  page.el.langBtns.forEach((b) => b.addEventListener('click', () => setLang(b.dataset.lang)));
  watchDialogs();
  page.el.cells.forEach(wireCell);
  page.el.logOpen.addEventListener('click', openLog);
  page.el.troubleLog.addEventListener('click', openLog);
  page.el.logCopy.addEventListener('click', copyLog);
  page.el.trustBtn.addEventListener('click', trustAndConnect);

  page.lang = chooseLang(storedLang(), typeof navigator !== 'undefined' ? navigator.language : '');
  // The window learns the language the page starts in, chosen or not.
  if (windowPort()) keepLang();
  applyI18n();

  if (!TOKEN) {
    banner('error', t('err.token'));
    return;
  }
  page.configLoad = loadConfig();
  page.configLoad.finally(watchStatus);
  // The window's "Connect…" may have come before this module ran.
  if (window.veskCodeWanted) {
    window.veskCodeWanted = false;
    requestCode();
  }
}

if (typeof document !== 'undefined' && document.getElementById('ring')) start();

