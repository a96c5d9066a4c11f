// The ring: connect, disconnect, and the window's request for a code.
import { page, isConfigured, keyringLocked } from './state.js';
import { t } from './catalogue.js';
import { api } from './api.js';
import { render, banner, clearBanner } from './render.js';
import { openOtp, closeOtp } from './code.js';
import { openConfig, recheckKeyring } from './settings.js';
import { streamMark, renderUnlessNewer, recheckSoon } from './status.js';

// ---------------------------------------------------------------------------
// Ring, connect, disconnect.

export function ringTapped() {
  const st = document.body.dataset.state;
  if (st === 'connected' || st === 'connecting') {
    disconnect();
  } else if (keyringLocked()) {
    recheckKeyring();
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
export function requestCode() {
  return Promise.resolve(page.configLoad)
    .then(() => api('/api/status'))
    .then(render, () => {})
    .then(() => {
      const st = document.body.dataset.state;
      if (st !== 'connected' && st !== 'connecting') ringTapped();
    });
}

export async function connect(code) {
  closeOtp();
  clearBanner();
  page.lastLog = null; // the last session's output says nothing of this one
  render(Object.assign({}, page.lastStatus || {}, { state: 'connecting' }));
  const seen = streamMark();
  try {
    renderUnlessNewer(seen, await api('/api/connect', { method: 'POST', body: JSON.stringify({ otp: code }) }));
  } catch (err) {
    render({ state: 'error', error: err.message, code: err.code });
  }
  recheckSoon();
}

export async function disconnect() {
  const seen = streamMark();
  try {
    renderUnlessNewer(seen, await api('/api/disconnect', { method: 'POST' }));
  } catch (err) {
    banner('error', err.message);
  }
  recheckSoon();
}

