'use strict';
// The browser suite stores a password through the session bus's keyring and
// starts clients with homes of its own, so it runs only in the private
// environment of tests/keyring-session (the same rules as the GoogleTest
// suites' main): a scratch HOME inside VESK_TEST_SANDBOX, no XDG folder
// outside it, and the sandbox's own session bus.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function resolved(p) {
  try {
    return fs.realpathSync(p);
  } catch (_) {
    return path.resolve(p);
  }
}

function within(dir, p) {
  const rel = path.relative(dir, resolved(p));
  return rel === '' || (!rel.startsWith('..') && !path.isAbsolute(rel));
}

// Why env is not the sandbox, or '' when it is.
function sandboxProblem(env, realHome) {
  const box = env.VESK_TEST_SANDBOX || '';
  if (!box) return 'VESK_TEST_SANDBOX is not set';
  if (!path.isAbsolute(box) || !fs.statSync(box, { throwIfNoEntry: false })?.isDirectory()) {
    return `VESK_TEST_SANDBOX "${box}" is not an absolute path to a folder`;
  }
  const sandbox = resolved(box);
  if (sandbox === path.parse(sandbox).root) return 'VESK_TEST_SANDBOX is the root folder';
  const home = env.HOME || '';
  if (!home || !path.isAbsolute(home) || !within(sandbox, home)) {
    return `HOME "${home}" is not inside the sandbox "${box}"`;
  }
  if (realHome && resolved(home) === resolved(realHome)) return `HOME "${home}" is the user's real home`;
  for (const name of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'XDG_RUNTIME_DIR']) {
    const v = env[name] || '';
    if (v && !within(sandbox, v)) return `${name} "${v}" is outside the sandbox "${box}"`;
  }
  const bus = env.DBUS_SESSION_BUS_ADDRESS || '';
  if (!bus || bus !== env.VESK_TEST_BUS) {
    return "the session bus is not the sandbox's own (DBUS_SESSION_BUS_ADDRESS differs from VESK_TEST_BUS)";
  }
  return '';
}

// Throws, so the suite fails with the reason instead of running.
function refuseOutsideSandbox() {
  const problem = sandboxProblem(process.env, os.userInfo().homedir);
  if (problem) {
    throw new Error(`refusing to run outside the test sandbox: ${problem}. ` +
      'Run the suite through tests/keyring-session (scripts/test does), which gives it a scratch HOME ' +
      'and a private session bus with a throw-away keyring.');
  }
}

module.exports = { sandboxProblem, refuseOutsideSandbox };
