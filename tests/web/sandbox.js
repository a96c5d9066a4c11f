'use strict';
// The browser suite stores a password through the session bus's keyring and
// starts clients with homes of its own, so it runs only in the private
// environment of tests/keyring-session. The check is that script's own
// (`tests/keyring-session --check`), which the GoogleTest suites' main asks too.
const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

const CHECK = path.join(__dirname, '..', 'keyring-session');
const NAMES = ['VESK_TEST_SANDBOX', 'HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME',
  'XDG_RUNTIME_DIR', 'DBUS_SESSION_BUS_ADDRESS', 'VESK_TEST_BUS'];

// Why env is not the sandbox, or '' when it is.
function sandboxProblem(env, realHome) {
  const given = { PATH: '/usr/bin:/bin' };
  for (const name of NAMES) if (env[name] !== undefined) given[name] = env[name];
  const r = spawnSync('/bin/sh', [CHECK, '--check', realHome || ''], { env: given, encoding: 'utf8' });
  if (r.error) return `the sandbox check ${CHECK} --check could not run: ${r.error.message}`;
  const text = (r.stdout + r.stderr).trim();
  if (r.status === 0) return '';
  return text || `the sandbox check ${CHECK} --check failed (status ${r.status}, signal ${r.signal})`;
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
