// The settings dialog, reading and saving the settings, and the warnings
// about the machine shown at start.
import { page, isConfigured, keyringLocked } from './state.js';
import { t, tf } from './catalogue.js';
import { api } from './api.js';
import { renderNode, rerender, banner } from './render.js';
import { topDialog, syncDialogs } from './dialogs.js';
import { openOtp } from './code.js';

// ---------------------------------------------------------------------------
// Settings dialog (h0).

export function setPasswordHint() {
  let key = page.cfg && page.cfg.hasPassword ? 'config.passwordKeep' : 'config.keyringNote';
  if (page.cfg && !page.cfg.hasPassword && page.cfg.keyringLocked) key = 'config.keyringLocked';
  // The key goes into data-i18n too, so a language switch keeps this hint.
  page.el.passwordHint.dataset.i18n = key;
  page.el.passwordHint.textContent = t(key);
}

export function openConfig() {
  if (topDialog()) return false;
  page.el.server.value = (page.cfg && page.cfg.server) || '';
  page.el.username.value = (page.cfg && page.cfg.username) || '';
  page.el.servercert.value = (page.cfg && page.cfg.serverCert) || '';
  page.el.password.value = '';
  if (page.cfg && page.cfg.serverCert) page.el.advanced.open = true;
  setPasswordHint();
  page.el.configOverlay.hidden = false;
  const first = !page.el.server.value ? page.el.server : !page.el.username.value ? page.el.username : page.el.password;
  first.focus();
  return true;
}

export function closeConfig() {
  page.el.password.value = '';
  page.el.configOverlay.hidden = true;
  syncDialogs();
}

export async function saveConfig() {
  const server = page.el.server.value.trim();
  const username = page.el.username.value.trim();
  if (!server || !username) {
    banner('warn', t('err.serverUser'));
    return;
  }
  // Behind a locked keyring a password may well be stored: an empty field
  // keeps it, as it does for one that can be read.
  if (!(page.cfg && (page.cfg.hasPassword || page.cfg.keyringLocked)) && page.el.password.value === '') {
    banner('warn', t('err.password'));
    return;
  }
  const body = JSON.stringify({
    server,
    username,
    password: page.el.password.value,
    serverCert: page.el.servercert.value.trim(),
  });
  try {
    page.cfg = await api('/api/config', { method: 'POST', body });
  } catch (err) {
    banner('error', err.message);
    return;
  }
  closeConfig();
  rerender();
  banner('info', t('ok.saved'));
}


// Reads the settings into `page.cfg`; false, with the error shown, when they
// could not be read.
export async function readConfig() {
  try {
    page.cfg = await api('/api/config');
    return true;
  } catch (err) {
    banner('error', tf('err.config', err.message));
    return false;
  }
}

// The user may have unlocked the keyring since the settings were read.
export async function recheckKeyring() {
  if (!(await readConfig())) return;
  rerender();
  if (isConfigured()) {
    openOtp();
  } else if (keyringLocked()) {
    banner('warn', t('err.keyringLocked'));
  } else {
    openConfig();
    banner('info', t('note.setup'));
  }
}

// ---------------------------------------------------------------------------
// Start-up.

export async function loadConfig() {
  if (!(await readConfig())) return;
  renderNode();
  warnEnvironment();
}

export function warnEnvironment() {
  if (!page.cfg) return;
  if (page.cfg.openconnect === false) banner('error', t('err.noOpenconnect'));
  else if (page.cfg.keyring === false) banner('error', t('err.noKeyring'));
  else if (keyringLocked()) banner('warn', t('err.keyringLocked'));
  else if (page.cfg.root === false) banner('info', t('note.root'));
}

