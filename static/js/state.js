// The page's shared state: what the last answers said and the elements the
// modules write to. One object, so that every module reads the same values.

export const POLL_MS = 1000;
export const OTP_LEN = 6;

export const page = {
  lang: 'en',
  cfg: null,        // last configResp; never holds a password
  lastStatus: null, // last rendered snapshot
  lastState: '',    // state of the last rendered snapshot
  el: null,         // elements by id, the cells and the language buttons
  lastLog: null,    // last answer of GET /api/log: { lines, cert }
  configLoad: null, // the first settings read, which the ring's choice needs
};

export function isConfigured() {
  const cfg = page.cfg;
  return !!(cfg && cfg.server && cfg.username && cfg.hasPassword);
}

// A password may be stored, but the keyring is locked.
export function keyringLocked() {
  const cfg = page.cfg;
  return !!(cfg && cfg.server && cfg.username && !cfg.hasPassword && cfg.keyringLocked);
}
