'use strict';
// The browser suite's fake openconnect brings up a real utun79. It must never
// appear in the host's network namespace, where a user's real session lives:
// run as root, the suite's file re-runs itself (client, fake and browser
// together, so the browser still reaches the client's 127.0.0.1) through
// unshare in a network namespace of its own, with its loopback up and a /sys
// of its own (the link counters the client reads there are the namespace's),
// in a private mount namespace for that /sys. The namespace and the link go
// with its last process, whatever ends the run. The GoogleTest suites' main
// does the same for its tests of the link (VESK_PRIVATE_HOST names where a
// process runs, as there).
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');

const UNSHARE = '/usr/bin/unshare';
// The helper that dies with its parent (the test runner's child) takes the
// namespace's first process with it (--kill-child), so no run is left over.
const SETPRIV = '/usr/bin/setpriv';
const ENTER = `set -e
ip link set lo up
mount -t sysfs vesk-private-sys /sys
exec "$@"`;

function isRoot() {
  return typeof process.getuid === 'function' && process.getuid() === 0;
}

// Whether this process runs in a network namespace of its own.
function inPrivateNet() {
  return process.env.VESK_PRIVATE_HOST === 'net';
}

// As root outside a private namespace, runs this very test file again in
// one and ends with its status; returns when it is there already, when not
// root (nothing can make the link), or when unshare is missing (the tests
// that make the link skip then: see inPrivateNet).
function enterPrivateNet() {
  if (!isRoot() || inPrivateNet()) return;
  if (!fs.existsSync(UNSHARE) || !fs.existsSync(SETPRIV)) return;
  const args = ['--pdeathsig', 'KILL', '--', UNSHARE, '--mount', '--propagation', 'private', '--net', '--kill-child',
    '--', '/bin/sh', '-c', ENTER, 'sh', process.execPath, ...process.execArgv, ...process.argv.slice(1)];
  // The test runner reads the report from standard output, which the run
  // inside shares.
  const r = spawnSync(SETPRIV, args, { stdio: 'inherit', env: { ...process.env, VESK_PRIVATE_HOST: 'net' } });
  if (r.error) {
    process.stderr.write(`cannot enter a private network namespace: ${r.error.message}\n`);
    process.exit(2);
  }
  process.exit(r.status === null ? 1 : r.status);
}

module.exports = { enterPrivateNet, inPrivateNet };
